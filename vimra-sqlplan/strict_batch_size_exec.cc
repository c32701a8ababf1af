#include "vimra-sqlplan/strict_batch_size_exec.h"

#include <cstdint>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "vimra-core/debug_format.h"

namespace vimra::sqlplan {

namespace {

class StrictBatchSizeStream final : public sql::RecordBatchStream {
 public:
  StrictBatchSizeStream(sql::SendableRecordBatchStream input, size_t batch_size)
      : input_(std::move(input)), batch_size_(row_count(batch_size)), schema_(input_->schema()) {
    // An error passes at once and the rows held before it still come out: a consumer that
    // polls on gets them, and the input's later batches.
    set_after_error(rt::AfterError::GoOn);
  }

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    for (;;) {
      if (held_.has_value() && held_->num_rows() >= batch_size_) return emit_front();
      auto item = input_->next();
      if (!item.has_value()) return item;  // the held rows stay
      if (!item->has_value()) {
        if (held_.has_value() && held_->num_rows() > 0) {
          auto last = std::move(*held_);
          held_.reset();
          return last;
        }
        held_.reset();
        return std::nullopt;
      }
      auto batch = std::move(**item);
      if (held_.has_value()) {
        auto joined = join(*held_, batch);
        held_.reset();
        // The rows of both are lost; the next poll goes on with the next input batch.
        if (!joined.has_value()) return std::unexpected(sql::SqlError::wrap_external(std::move(joined).error()));
        held_ = std::move(*joined);
      } else {
        held_ = std::move(batch);
      }
    }
  }

  void on_end() override {
    held_.reset();
    input_.reset();
  }

  // The first batch_size held rows; the rest stays held. Slices share the buffers.
  sql::BatchResult emit_front() {
    auto out = held_->slice(0, batch_size_);
    int64_t rest = held_->num_rows() - batch_size_;
    if (rest > 0) {
      held_ = held_->slice(batch_size_, rest);
    } else {
      held_.reset();
    }
    return out;
  }

  // A size of 0 would emit empty batches for ever; one beyond the row-count range would
  // turn negative.
  static int64_t row_count(size_t batch_size) {
    return static_cast<int64_t>(std::clamp<size_t>(batch_size, 1, static_cast<size_t>(INT64_MAX)));
  }

  static arrow::Result<arrow::RecordBatch> join(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
    if (a.num_columns() == 0) {
      arrow::RecordBatchOptions o;
      o.row_count = a.num_rows() + b.num_rows();
      return arrow::RecordBatch::try_new_with_options(a.schema(), {}, o);
    }
    return arrow::compute::concat_batches(a.schema(), {a, b});
  }

  sql::SendableRecordBatchStream input_;
  int64_t batch_size_;
  arrow::SchemaRef schema_;
  std::optional<arrow::RecordBatch> held_;
};

}  // namespace

sql::SendableRecordBatchStream strict_batch_size_stream(sql::SendableRecordBatchStream input, size_t batch_size) {
  return std::make_unique<StrictBatchSizeStream>(std::move(input), batch_size);
}

StrictBatchSizeExec::StrictBatchSizeExec(sql::ExecutionPlanRef input, size_t batch_size)
    : input_(std::move(input)), batch_size_(batch_size) {
  // A size of 0 would emit empty batches for ever.
  if (batch_size_ == 0) batch_size_ = 1;
}

sql::Result<sql::ExecutionPlanRef> StrictBatchSizeExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (children.empty()) return std::unexpected(sql::SqlError::internal("StrictBatchSizeExec requires one child"));
  return make(std::move(children[0]), batch_size_);
}

sql::Result<sql::SendableRecordBatchStream> StrictBatchSizeExec::execute(size_t partition,
                                                                          const sql::TaskContextRef& ctx) const {
  auto input = VIMRA_TRY(input_->execute(partition, ctx));
  return strict_batch_size_stream(std::move(input), batch_size_);
}

sql::Result<sql::Statistics> StrictBatchSizeExec::partition_statistics(std::optional<size_t> partition) const {
  // Re-batching keeps every row: the input's figures hold as they are, for one partition or all.
  return input_->partition_statistics(partition);
}

std::string StrictBatchSizeExec::display(sql::DisplayFormatType) const { return "StrictBatchSizeExec"; }

std::string StrictBatchSizeExec::debug_string() const {
  return debug::Struct("StrictBatchSizeExec")
      .field_text("input", input_->debug_string())
      .field_text("batch_size", std::to_string(batch_size_))
      .finish();
}

}  // namespace vimra::sqlplan
