/*
 * Turns reads of a version-1 data file into streams of tasks. Range and whole-file reads are first
 * cut into pieces using the batch offsets in the file's metadata; PieceTasks then reads the pieces
 * through an ordered window and yields a task holding each piece's batch or error. A take skips
 * the cutting: its stream reads all the rows on the first pull, and reorder_take restores the
 * caller's order. A bad range or batch size is reported before a stream exists, while a failed
 * file read arrives inside its task.
 */
#include "vimra/reader/v1_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/tasks.h"

namespace vimra {

namespace {

using io::ReadBatchParams;

// Offsets are running totals, so neighbours differ by one batch's rows: {0, 3, 3, 8} gives lengths
// 3, 0 and 5. An index with no following offset counts as 0 rows.
uint32_t batch_length(std::span<const int32_t> offsets, size_t batch) {
  if (batch + 1 >= offsets.size()) return 0;
  return static_cast<uint32_t>(offsets[batch + 1]) - static_cast<uint32_t>(offsets[batch]);
}

uint64_t file_rows(std::span<const int32_t> offsets) {
  return offsets.empty() ? 0 : static_cast<uint32_t>(offsets.back());
}

// A zero size would keep the loop in append_pieces from advancing. The cutters check it only when
// there are rows to cut, so an empty read accepts 0.
Status check_batch_size(uint32_t batch_size) {
  if (batch_size != 0) return {};
  return std::unexpected(VimraError::invalid_input("the batch size of a read must be at least 1"));
}

// Pieces of [start, stop) of one batch, at most `batch_size` rows each.
void append_pieces(std::vector<V1BatchPiece>& out, int32_t batch, uint64_t start, uint64_t stop, uint32_t batch_size) {
  // Rows 0..10 at size 4 become 0..4, 4..8 and 8..10; an empty span adds nothing. The 64-bit
  // position cannot wrap when a step passes the 32-bit maximum.
  for (uint64_t at = start; at < stop; at += batch_size) {
    out.push_back(V1BatchPiece{batch, at, std::min<uint64_t>(at + batch_size, stop)});
  }
}

}  // namespace

// Walks the batches, with `offset` relative to the current batch and `remaining` the rows still
// wanted. For offsets {0, 3, 3, 8}, range 2..7 and size 2: batch 0 gives 2..3 and leaves 4 rows,
// batch 1 is empty, and batch 2 gives 0..2 and 2..4.
Result<std::vector<V1BatchPiece>> cut_v1_range(std::span<const int32_t> batch_offsets, uint64_t start, uint64_t end,
                                               uint32_t batch_size) {
  const uint64_t rows = file_rows(batch_offsets);
  // Refusing start > end here keeps the unsigned `end - start` below from wrapping.
  if (start > end || end > rows) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Cannot read rows {}..{} of a version-1 file of {} rows", start, end, rows)));
  }
  std::vector<V1BatchPiece> out;
  if (start == end) return out;
  VIMRA_TRY(check_batch_size(batch_size));
  uint64_t offset = start;
  uint64_t remaining = end - start;
  for (size_t batch = 0; remaining != 0 && batch + 1 < batch_offsets.size(); ++batch) {
    const uint64_t length = batch_length(batch_offsets, batch);
    // Equality must skip too: a start exactly on a batch boundary belongs to the next batch, and a
    // batch of 0 rows has nothing to give.
    if (offset >= length) {
      offset -= length;
      continue;
    }
    const uint64_t stop = std::min(length, offset + remaining);
    remaining = offset + remaining - stop;
    append_pieces(out, static_cast<int32_t>(batch), offset, stop, batch_size);
    offset = 0;
  }
  return out;
}

Result<std::vector<V1BatchPiece>> cut_v1_file(std::span<const int32_t> batch_offsets, uint32_t batch_size) {
  std::vector<V1BatchPiece> out;
  // A batch needs two offsets, so a shorter list holds none.
  if (batch_offsets.size() < 2) return out;
  if (file_rows(batch_offsets) != 0) VIMRA_TRY(check_batch_size(batch_size));
  for (size_t batch = 0; batch + 1 < batch_offsets.size(); ++batch) {
    append_pieces(out, static_cast<int32_t>(batch), 0, batch_length(batch_offsets, batch), batch_size);
  }
  return out;
}

// Finds each requested row's place in the sorted list and takes the batch by those places. Indices
// {7, 2, 7} sort to {2, 7, 7} and give positions {1, 0, 1}. `ascending` must hold one row per
// index, repeats included, or the positions would point at the wrong rows.
Result<arrow::RecordBatch> reorder_take(const arrow::RecordBatch& ascending, std::span<const uint32_t> indices) {
  // An empty list counts as sorted, as does one with repeats, so neither needs a second take.
  if (std::is_sorted(indices.begin(), indices.end())) return ascending;
  std::vector<uint32_t> sorted(indices.begin(), indices.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> positions;
  positions.reserve(indices.size());
  // Equal row numbers are equal rows: any of their places serves.
  for (uint32_t i : indices) {
    positions.push_back(static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), i) - sorted.begin()));
  }
  return VIMRA_TRY(arrow::compute::take_record_batch(ascending, *arrow::UInt32Array::from_vector(std::move(positions))));
}

std::string V1Reader::debug_string() const {
  return fmt::format("V1Reader {{ reader: {}, projection: {} }}", reader_.debug_string(), projection_->debug_string());
}

namespace {

// A task that hands back a batch already read.
ReadBatchTask ready_task(arrow::RecordBatch batch) {
  // Counted before the batch is moved into the task.
  const auto rows = static_cast<uint32_t>(batch.num_rows());
  return ReadBatchTask{[batch = std::move(batch)]() -> Result<arrow::RecordBatch> { return batch; }, rows};
}

}  // namespace

namespace {

// The tasks of a range read, one per piece in order: each piece is read (a few ahead, on the
// task pool) before its task is handed out, so the task only hands back its batch or the
// read's failure; the tasks of a read run on the CPU pool and must not wait for others. A
// failed piece fails its own task only: the next pieces' tasks follow.
class PieceTasks final : public Stream<ReadBatchTask> {
 public:
  using Outcome = Result<arrow::RecordBatch>;

  // Each read captures its own copy of the reader, projection handle and piece, so it doesn't
  // depend on the V1Reader that started it.
  PieceTasks(const datafile::v1::LegacyFileReader& reader, std::vector<V1BatchPiece> pieces,
             std::shared_ptr<const Schema> projection)
      : rows_(row_counts(pieces)) {
    set_after_error(rt::AfterError::GoOn);
    std::vector<Work<Outcome>> reads;
    reads.reserve(pieces.size());
    for (const V1BatchPiece& piece : pieces) {
      reads.emplace_back([reader, projection, piece]() -> Result<Outcome> {
        // The read's result is wrapped as a value, so a failed read passes through the window as
        // an ordinary item and pull can turn it into a failed task.
        return Outcome(reader.read_batch(piece.batch, ReadBatchParams::range(piece.start, piece.end), *projection));
      });
    }
    // Keeps the window at one read or more even if the store reports a parallelism of 0.
    const auto ahead = static_cast<size_t>(std::max<uint64_t>(1, reader.object_reader()->io_parallelism()));
    reads_ = ordered_window<Outcome>(rt::stream_from_vector<Work<Outcome>, VimraError>(std::move(reads)), ahead);
  }

 private:
  static std::vector<uint32_t> row_counts(const std::vector<V1BatchPiece>& pieces) {
    std::vector<uint32_t> rows;
    rows.reserve(pieces.size());
    // The narrowing is lossless, since a piece has at most `batch_size` rows, itself a 32-bit
    // number.
    for (const V1BatchPiece& p : pieces) rows.push_back(static_cast<uint32_t>(p.end - p.start));
    return rows;
  }

  Result<std::optional<ReadBatchTask>> pull() override {
    auto next = reads_->next();
    // A read task that ended without a result.
    if (!next.has_value()) return std::unexpected(std::move(next).error());
    if (!next->has_value()) return std::optional<ReadBatchTask>();
    // The count comes from the piece rather than the batch, so a failed read can still report its
    // rows.
    const uint32_t rows = rows_[yielded_++];
    Outcome outcome = std::move(**next);
    if (!outcome) {
      ReadBatchTask failed = encoding::failed_read_task(std::move(outcome).error());
      failed.num_rows = rows;
      return std::optional<ReadBatchTask>(std::move(failed));
    }
    return std::optional<ReadBatchTask>(ReadBatchTask{
        [batch = std::move(*outcome)]() -> Result<arrow::RecordBatch> { return batch; }, rows});
  }
  // Drops the window along with what it holds. pull dereferences `reads_`, so it must not run
  // after this.
  void on_end() override { reads_.reset(); }
  rt::SizeHint remaining() const override { return {rows_.size() - yielded_, rows_.size() - yielded_}; }

  std::vector<uint32_t> rows_;
  size_t yielded_ = 0;
  BoxStream<Outcome> reads_;
};

}  // namespace

Result<ReadTaskStream> V1Reader::read_pieces(std::vector<V1BatchPiece> pieces,
                                             std::shared_ptr<const Schema> projection) const {
  return ReadTaskStream(std::make_unique<PieceTasks>(reader_, std::move(pieces), std::move(projection)));
}

Result<ReadTaskStream> V1Reader::read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                                  std::shared_ptr<const Schema> projection) const {
  auto pieces = VIMRA_TRY(cut_v1_range(reader_.metadata()->batch_offsets, start, end, batch_size));
  return read_pieces(std::move(pieces), std::move(projection));
}

Result<ReadTaskStream> V1Reader::read_ranges_tasks(std::shared_ptr<const std::vector<RowRange>>, uint32_t,
                                                   std::shared_ptr<const Schema>) const {
  return std::unexpected(VimraError::internal("Attempt to perform FilteredRead on v1 files"));
}

Result<ReadTaskStream> V1Reader::read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  auto pieces = VIMRA_TRY(cut_v1_file(reader_.metadata()->batch_offsets, batch_size));
  return read_pieces(std::move(pieces), std::move(projection));
}

// The stream's function runs after this call returns, so it keeps its own reader and a copy of the
// row numbers, which the span only borrows. An empty list still yields one task.
Result<ReadTaskStream> V1Reader::take_all_tasks(std::span<const uint32_t> rows, uint32_t,
                                                std::shared_ptr<const Schema> projection,
                                                std::optional<uint32_t>) const {
  // One task of all the rows, read when the stream hands it out (see read_pieces). The
  // fragment pairs the rows with their row ids in the order asked for; the file's take
  // gives them ascending.
  return rt::stream_from_fn<ReadBatchTask, VimraError>(
      [reader = reader_, projection = std::move(projection), indices = std::vector<uint32_t>(rows.begin(), rows.end()),
       done = false]() mutable -> Result<std::optional<ReadBatchTask>> {
        if (done) return std::optional<ReadBatchTask>();
        // Set before the read, so a failed take is handed out once and the next pull ends the
        // stream.
        done = true;
        auto taken = reader.take(indices, *projection);
        // A reordering error replaces the batch in `taken`, so the check below handles both
        // failures.
        if (taken) taken = reorder_take(*taken, indices);
        if (!taken) {
          ReadBatchTask failed = encoding::failed_read_task(std::move(taken).error());
          failed.num_rows = static_cast<uint32_t>(indices.size());
          return std::optional<ReadBatchTask>(std::move(failed));
        }
        return std::optional<ReadBatchTask>(ready_task(std::move(*taken)));
      });
}

}  // namespace vimra
