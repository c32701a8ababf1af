/*
 * Turns a batch reader into a stream whose waiting reads run on the blocking pool, and re-divides
 * batch streams by row count. BackgroundIterator lends its reader to one pool task at a time and
 * takes it back with the item. The regrouping streams read their input on demand: CutStream splits
 * batches without joining them, while RowChunker gathers slices into groups that ConcatChunkStream
 * joins into single batches. Except for row chunks of size 0, they are set to go on after an
 * error, so their state must stay usable when a pull returns early.
 */
#include "vimra-sqlplan/background.h"

#include <fmt/format.h>

#include <deque>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "platform/rt/pool.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"

namespace vimra::sqlplan {

// ---- BackgroundIterator ----

struct BackgroundIterator::State {
  // The phase tells whether `reader` may be dereferenced: it is set in Idle, and null in both
  // Running and Ended.
  enum class Phase { Idle, Running, Ended };
  Phase phase = Phase::Idle;
  std::unique_ptr<RecordBatchReader> reader;  // Idle only; the step owns it while running
  // Taken just before the reader leaves for the pool, so that remaining() has an answer while
  // there is no reader to ask.
  rt::SizeHint running_hint{0, 0};
};

namespace {

// What one blocking step hands back: the item, with the reader while it goes on (at its
// end the reader is dropped on the blocking thread).
struct Step {
  std::unique_ptr<RecordBatchReader> reader;
  arrow::Result<std::optional<arrow::RecordBatch>> item;
};

}  // namespace

BackgroundIterator::BackgroundIterator(std::unique_ptr<RecordBatchReader> reader) : state_(std::make_unique<State>()) {
  state_->reader = std::move(reader);
  set_after_error(rt::AfterError::GoOn);
}
BackgroundIterator::~BackgroundIterator() = default;

// An error item is not an end: the reader is kept and the phase returns to Idle, so the next pull
// asks it again. Only a successful empty item leads to Ended, after which another pull fails the
// check.
arrow::Result<std::optional<arrow::RecordBatch>> BackgroundIterator::pull() {
  VIMRA_CHECK(state_->phase == State::Phase::Idle, "BackgroundIterator polled after its end");
  // A reader that need not wait is called on the current thread, which spares it the trip through
  // the pool.
  if (state_->reader->pulls_without_waiting()) {
    auto item = state_->reader->next();
    if (item.has_value() && !item->has_value()) {
      state_->reader.reset();
      state_->phase = State::Phase::Ended;
    }
    return item;
  }
  // The hint has to be read before the lambda's capture moves the reader out of the state.
  const auto [lower, upper] = state_->reader->size_hint();
  state_->running_hint = {lower, upper};
  state_->phase = State::Phase::Running;
  auto step = rt::spawn_blocking([reader = std::move(state_->reader)]() mutable {
    auto item = reader->next();
    if (item.has_value() && !item->has_value()) {
      reader.reset();
      return Step{nullptr, std::move(item)};
    }
    return Step{std::move(reader), std::move(item)};
  });
  auto done = step.get();
  if (!done.has_value()) {
    // The reader died inside `next` or the pool dropped the step: nothing can go on.
    detail::check_failed("background step completed",
                         std::source_location::current(),
                         fmt::format("Background task failed: {}", done.error().to_string()));
  }
  // A null reader is the step's sign for the end; after an error the step still hands the reader
  // back.
  if (done->reader == nullptr) {
    state_->phase = State::Phase::Ended;
    return std::move(done->item);
  }
  state_->reader = std::move(done->reader);
  state_->phase = State::Phase::Idle;
  return std::move(done->item);
}

// Both phases without a reader are handled first, since the last branch dereferences it.
rt::SizeHint BackgroundIterator::remaining() const {
  if (state_->phase == State::Phase::Ended) return {0, 0};
  if (state_->phase == State::Phase::Running) return state_->running_hint;
  const auto [lower, upper] = state_->reader->size_hint();
  return {lower, upper};
}

namespace {

// `schema_` must stay declared before `iter_`: members are initialised in declaration order, and
// the schema has to be read before the reader is moved into the iterator.
class ReaderStream final : public sql::RecordBatchStream {
 public:
  explicit ReaderStream(std::unique_ptr<RecordBatchReader> reader)
      : schema_(reader->schema()), iter_(std::move(reader)) {
    set_after_error(rt::AfterError::GoOn);
  }

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    return VIMRA_TRY(iter_.next());
  }
  rt::SizeHint remaining() const override { return iter_.size_hint(); }

  arrow::SchemaRef schema_;
  BackgroundIterator iter_;
};

}  // namespace

sql::SendableRecordBatchStream stream_from_reader(std::unique_ptr<RecordBatchReader> reader) {
  return std::make_unique<ReaderStream>(std::move(reader));
}

// ---- re-chunking ----

namespace {

using VBatchResult = std::expected<std::optional<arrow::RecordBatch>, VimraError>;

// Cuts at every multiple of `n_` rows counted over the whole input, not per batch. With n = 10,
// batches of 7 and 8 rows come out as 7, 3 and 5: the second starts at row 7, so 3 rows reach the
// boundary and 5 remain. Small pieces are not merged.
class CutStream final : public rt::Stream<arrow::RecordBatch, VimraError> {
 public:
  CutStream(sql::SendableRecordBatchStream input, uint64_t n) : input_(std::move(input)), n_(n) {
    set_after_error(rt::AfterError::GoOn);
  }

 private:
  // Releases the input and any uncut rest without waiting for the stream object to be destroyed.
  // pull() dereferences `input_`, so it must not run after this.
  void on_end() override {
    input_.reset();
    cutting_.reset();
  }

  VBatchResult pull() override {
    for (;;) {
      if (cutting_.has_value()) {
        // Only a batch that arrived with no rows gets here, and it is dropped, even when n is 0. A
        // cut always leaves at least one row behind, because the comparison below is strict.
        if (rows_left_ == 0) {
          cutting_.reset();
        } else if (n_ != 0 && rows_seen_ + rows_left_ > n_) {
          // `rows_seen_` is below `n_` here, so the slice has at least one row and the loop
          // advances.
          auto take = static_cast<int64_t>(n_ - rows_seen_);
          auto out = cutting_->slice(0, take);
          rows_left_ -= static_cast<uint64_t>(take);
          cutting_ = cutting_->slice(take, static_cast<int64_t>(rows_left_));
          rows_seen_ = 0;
          return out;
        } else {
          auto out = std::move(*cutting_);
          cutting_.reset();
          rows_seen_ = n_ == 0 ? 0 : (rows_seen_ + rows_left_) % n_;
          rows_left_ = 0;
          return out;
        }
      }
      auto item = VIMRA_TRY(input_->next());
      if (!item.has_value()) return std::nullopt;
      auto rows = static_cast<uint64_t>(item->num_rows());
      cutting_ = std::move(*item);
      // `carry_` is this batch's starting position within its group of `n_` rows. It is advanced
      // for the following batch straight away, while `rows_seen_` tracks the cuts inside this one.
      rows_seen_ = carry_;
      rows_left_ = rows;
      // n of 0 cuts nothing: every batch passes whole.
      carry_ = n_ == 0 ? 0 : (carry_ + rows) % n_;
    }
  }

 private:
  sql::SendableRecordBatchStream input_;
  uint64_t n_;
  uint64_t carry_ = 0;
  std::optional<arrow::RecordBatch> cutting_;
  uint64_t rows_seen_ = 0;
  uint64_t rows_left_ = 0;
};

// Each chunk holds exactly `n_` rows except the last, which may be shorter. With n = 10, batches
// of 7 and 8 rows give a chunk of 7 + 3 and then one of 5, taken from offset 3 of the second
// batch.
class RowChunker final : public rt::Stream<std::vector<arrow::RecordBatch>, VimraError> {
 public:
  // Only the refusal of chunks of 0 rows ends it.
  RowChunker(sql::SendableRecordBatchStream input, uint64_t n) : input_(std::move(input)), n_(n) {
    set_after_error(n_ == 0 ? rt::AfterError::End : rt::AfterError::GoOn);
  }

 private:
  void on_end() override {
    input_.reset();
    queue_.clear();
  }

  std::expected<std::optional<std::vector<arrow::RecordBatch>>, VimraError> pull() override {
    // Chunks of 0 rows would end the output at once, dropping every row without a word.
    if (n_ == 0) return std::unexpected(VimraError::invalid_input("row chunk size must be at least 1"));
    // Reads ahead until a full chunk is queued or the input ends. An input error returns from here
    // with the queue untouched, so the next pull resumes with the rows already gathered.
    while (queued_rows_ - offset_ < n_ && !input_done_) {
      auto item = VIMRA_TRY(input_->next());
      if (!item.has_value()) {
        input_done_ = true;
        break;
      }
      queued_rows_ += static_cast<uint64_t>(item->num_rows());
      queue_.push_back(std::move(*item));
    }
    std::vector<arrow::RecordBatch> chunk;
    uint64_t collected = 0;
    while (collected < n_ && !queue_.empty()) {
      arrow::RecordBatch b = std::move(queue_.front());
      queue_.pop_front();
      auto rows = static_cast<uint64_t>(b.num_rows());
      queued_rows_ -= rows;
      // Dropping an empty batch cannot disturb `offset_`: it is nonzero only while a partly
      // emitted batch, which has rows, is at the front.
      if (rows == 0) continue;
      uint64_t available = rows - offset_;
      uint64_t needed = n_ - collected;
      if (available > needed) {
        chunk.push_back(b.slice(static_cast<int64_t>(offset_), static_cast<int64_t>(needed)));
        offset_ += needed;
        collected += needed;
        // The whole row count goes back, not just the rest, because `queued_rows_` includes
        // emitted rows and the loop above subtracts `offset_` from it. A batch that exactly fills
        // the chunk takes the other branch and is not requeued.
        queued_rows_ += rows;
        queue_.push_front(std::move(b));
      } else {
        chunk.push_back(offset_ == 0 ? std::move(b)
                                     : b.slice(static_cast<int64_t>(offset_), static_cast<int64_t>(available)));
        offset_ = 0;
        collected += available;
      }
    }
    // With `n_` at least 1, no rows collected means that the input has ended and the queue is
    // drained. An input of only empty batches therefore yields no chunk at all.
    if (chunk.empty()) return std::nullopt;
    return chunk;
  }

 private:
  sql::SendableRecordBatchStream input_;
  uint64_t n_;
  std::deque<arrow::RecordBatch> queue_;
  uint64_t queued_rows_ = 0;  // rows of every queued batch, the emitted part of the first included
  uint64_t offset_ = 0;       // rows of the first queued batch already emitted
  bool input_done_ = false;
};

class ConcatChunkStream final : public sql::RecordBatchStream {
 public:
  ConcatChunkStream(arrow::SchemaRef schema, rt::BoxStream<std::vector<arrow::RecordBatch>, VimraError> chunks)
      : schema_(std::move(schema)), chunks_(std::move(chunks)) {
    set_after_error(rt::AfterError::GoOn);
  }

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    auto chunk = VIMRA_TRY(chunks_->next());
    if (!chunk.has_value()) return std::nullopt;
    // The chunk has already left the chunker, so if joining fails its rows are lost to the output
    // and the next pull continues with the following chunk.
    return VIMRA_TRY(concat_chunk(*chunk));
  }

  // A failure here is the engine's own: it reaches the SQL layer as an execution error
  // holding its text.
  Result<arrow::RecordBatch> concat_chunk(const std::vector<arrow::RecordBatch>& chunk) const {
    // Without columns there is no array to take a length from, so the rows are summed and passed
    // explicitly: batches of 7 and 3 rows give a batch of 10.
    if (schema_->num_fields() == 0) {
      int64_t rows = 0;
      for (const auto& b : chunk) rows += b.num_rows();
      arrow::RecordBatchOptions o;
      o.row_count = rows;
      return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema_, {}, o));
    }
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(schema_->num_fields());
    for (size_t c = 0; c < schema_->num_fields(); ++c) {
      std::vector<arrow::ArrayRef> parts;
      parts.reserve(chunk.size());
      for (const auto& b : chunk) {
        // Columns are matched by position. A batch with too few is reported before the column is
        // accessed; surplus columns are ignored.
        if (c >= b.num_columns()) {
          return std::unexpected(VimraError::from_arrow_error(arrow::Error::invalid_argument(
              fmt::format("batch has {} columns, the stream's schema {}", b.num_columns(), schema_->num_fields()))));
        }
        parts.push_back(b.column(c));
      }
      auto joined = VIMRA_TRY(arrow::compute::concat(parts));
      columns.push_back(std::move(joined));
    }
    return VIMRA_TRY(arrow::RecordBatch::try_new(schema_, std::move(columns)));
  }

  arrow::SchemaRef schema_;
  rt::BoxStream<std::vector<arrow::RecordBatch>, VimraError> chunks_;
};

}  // namespace

// An `n` of 0 means no cutting here, unlike in the two functions below, where it becomes an error
// item on the first pull.
rt::BoxStream<arrow::RecordBatch, VimraError> cut_at_row_multiples(sql::SendableRecordBatchStream input, uint64_t n) {
  return std::make_unique<CutStream>(std::move(input), n);
}

rt::BoxStream<std::vector<arrow::RecordBatch>, VimraError> group_into_row_chunks(sql::SendableRecordBatchStream input,
                                                                                uint64_t n) {
  return std::make_unique<RowChunker>(std::move(input), n);
}

sql::SendableRecordBatchStream concat_row_chunks(sql::SendableRecordBatchStream input, uint64_t n) {
  // The schema is read in its own statement because argument evaluation order is unspecified, and
  // `input` could otherwise be moved from first.
  auto schema = input->schema();
  return std::make_unique<ConcatChunkStream>(schema, group_into_row_chunks(std::move(input), n));
}

// The closure owns the input, which lives as long as the returned stream; batches pass through
// unchanged.
std::unique_ptr<arrow::BatchStream<VimraError>> engine_stream(sql::SendableRecordBatchStream input) {
  arrow::SchemaRef schema = input->schema();
  return arrow::with_schema<VimraError>(
      std::move(schema), rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                             [s = std::move(input)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                               return VIMRA_TRY(s->next());
                             }));
}

}  // namespace vimra::sqlplan
