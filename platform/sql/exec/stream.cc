/*
 * Builds the streams that executing a plan hands out, each a private class over the base stream's
 * pull(), on_end() and remaining() hooks. A pull is passed on to an inner stream, a callback, a
 * source built on demand or a vector in memory. Where errors can arise, set_after_error() tells
 * the base class whether the stream goes on after one. on_end() lets go of whatever feeds the
 * stream, so those resources need not wait for the stream object to be destroyed.
 */
#include "platform/sql/exec/stream.h"

namespace sql {

namespace {

class AdapterStream final : public RecordBatchStream {
 public:
  AdapterStream(arrow::SchemaRef schema, rt::BoxStream<arrow::RecordBatch, SqlError> inner)
      : schema_(std::move(schema)), inner_(std::move(inner)) {
    // Read from the member, because the parameter has already been moved from by the time the body
    // runs.
    set_after_error(inner_->after_error());
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  BatchResult pull() override { return inner_->next(); }
  void on_end() override { inner_.reset(); }
  rt::SizeHint remaining() const override { return inner_->size_hint(); }

  arrow::SchemaRef schema_;
  rt::BoxStream<arrow::RecordBatch, SqlError> inner_;
};

class FnStream final : public RecordBatchStream {
 public:
  FnStream(arrow::SchemaRef schema, std::function<BatchResult()> f, rt::AfterError after,
           std::function<rt::SizeHint()> hint)
      : schema_(std::move(schema)), f_(std::move(f)), hint_(std::move(hint)) {
    set_after_error(after);
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  BatchResult pull() override { return f_(); }
  void on_end() override {
    f_ = nullptr;
    hint_ = nullptr;
  }
  // hint_ is empty both after on_end() and when the stream was made without a hint; either way the
  // answer is a default SizeHint.
  rt::SizeHint remaining() const override { return hint_ ? hint_() : rt::SizeHint{}; }

  arrow::SchemaRef schema_;
  std::function<BatchResult()> f_;
  std::function<rt::SizeHint()> hint_;
};

// AdapterStream copies after_error() once, in its constructor, which can be before the first pull
// here. The `after` given by the caller should therefore match the policy of the source that
// `make` will build.
class DeferredStream final : public RecordBatchStream {
 public:
  using Make = std::function<Result<SendableRecordBatchStream>()>;
  DeferredStream(arrow::SchemaRef schema, Make make, rt::AfterError after)
      : schema_(std::move(schema)), make_(std::move(make)) {
    set_after_error(after);
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  BatchResult pull() override {
    if (!inner_) {
      auto made = make_();
      // Dropped before the result is checked, so that what the callback captured is freed on
      // failure as well as on success.
      make_ = nullptr;
      if (!made) {
        // A failed build is the one item, even of a stream that would go on after errors.
        set_after_error(rt::AfterError::End);
        return std::unexpected(std::move(made).error());
      }
      inner_ = std::move(*made);
      // The built source's own policy replaces the one announced at construction.
      set_after_error(inner_->after_error());
    }
    return inner_->next();
  }
  void on_end() override { inner_.reset(); }
  rt::SizeHint remaining() const override { return inner_ ? inner_->size_hint() : rt::SizeHint{}; }

  arrow::SchemaRef schema_;
  Make make_;
  SendableRecordBatchStream inner_;
};

class MemoryStream final : public RecordBatchStream {
 public:
  MemoryStream(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  BatchResult pull() override {
    if (next_ >= batches_.size()) return std::optional<arrow::RecordBatch>();
    // The batch is moved out, not copied. That is sound because next_ only goes forward, so an
    // emptied slot is not read again.
    return std::optional<arrow::RecordBatch>(std::move(batches_[next_++]));
  }
  void on_end() override { batches_.clear(); }
  // Both bounds are equal because the count is exact: with three batches and one pulled, it gives
  // {2, 2}.
  rt::SizeHint remaining() const override { return {batches_.size() - next_, batches_.size() - next_}; }

  arrow::SchemaRef schema_;
  std::vector<arrow::RecordBatch> batches_;
  size_t next_ = 0;
};

}  // namespace

SendableRecordBatchStream stream_adapter(arrow::SchemaRef schema, rt::BoxStream<arrow::RecordBatch, SqlError> inner) {
  return std::make_unique<AdapterStream>(std::move(schema), std::move(inner));
}

SendableRecordBatchStream stream_from_fn(arrow::SchemaRef schema, std::function<BatchResult()> f, rt::AfterError after) {
  return std::make_unique<FnStream>(std::move(schema), std::move(f), after, nullptr);
}

SendableRecordBatchStream stream_from_fn(arrow::SchemaRef schema, std::function<BatchResult()> f,
                                         std::function<rt::SizeHint()> hint, rt::AfterError after) {
  return std::make_unique<FnStream>(std::move(schema), std::move(f), after, std::move(hint));
}

SendableRecordBatchStream deferred_stream(arrow::SchemaRef schema, std::function<Result<SendableRecordBatchStream>()> make,
                                          rt::AfterError after) {
  return std::make_unique<DeferredStream>(std::move(schema), std::move(make), after);
}

SendableRecordBatchStream memory_stream(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches) {
  return std::make_unique<MemoryStream>(std::move(schema), std::move(batches));
}

// The first pull finds next_ equal to the size, both 0, and ends the stream; schema() still
// answers.
SendableRecordBatchStream empty_stream(arrow::SchemaRef schema) { return memory_stream(std::move(schema), {}); }

Result<std::vector<arrow::RecordBatch>> collect(RecordBatchStream& s) { return rt::collect(s); }

}  // namespace sql
