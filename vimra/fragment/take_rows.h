#pragma once
// Taking chosen rows of one dataset version as one batch, in the order asked for: by row
// address, by stable row id, or by dataset-wide row offset. Calls block like the reads
// under them; the per-fragment reads of one take run up to the store's I/O parallelism
// at once.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-core/row_range.h"
#include "vimra-core/schema.h"
#include "vimra-sqlplan/projection_plan.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/record_batch_stream.h"
#include "vimra/fragment/fragment.h"

namespace vimra::row_take {

using sqlplan::ProjectionPlan;

// Which columns a take returns: a schema of stored columns, or named SQL expressions.
struct ProjectionSpec {
  std::variant<std::shared_ptr<const Schema>, std::vector<std::pair<std::string, std::string>>> value;

  static ProjectionSpec schema(std::shared_ptr<const Schema> s) { return {std::move(s)}; }
  static ProjectionSpec expressions(std::vector<std::pair<std::string, std::string>> e) { return {std::move(e)}; }

  // A schema reads the dataset's fields it names, in the dataset's order, never a row
  // column. Expressions read the columns they reference; a repeated output name is IO
  // "Duplicate column name: {}".
  Result<ProjectionPlan> into_plan(const std::shared_ptr<const Dataset>& dataset) const;
};

// The plan's result columns computed over a batch of its physical projection; without
// output expressions the batch itself.
Result<arrow::RecordBatch> apply_to_batch(const ProjectionPlan& plan, const arrow::RecordBatch& batch);

struct TakeRequest {
  std::optional<std::vector<uint64_t>> row_ids;
  // When present it is used as it is and the row ids are not looked at.
  std::optional<std::vector<uint64_t>> row_addresses;
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const ProjectionPlan> projection;
  // Appends `_rowaddr` (the requested addresses, in request order) as the last column.
  bool with_row_address = false;

  // An empty request gives an empty batch of the plan's output schema (no `_rowaddr`).
  Result<arrow::RecordBatch> execute() const;
};

// The non-empty request's rows (called by `TakeRequest::execute` only).
Result<arrow::RecordBatch> take_rows(const TakeRequest& request);

// The inputs of one fragment's read.
struct FragmentTakeRequest {
  std::shared_ptr<const Schema> projection;
  // Ascending.
  std::vector<uint32_t> offsets;
  FileFragment fragment;
  bool with_row_address = false;
  // The take's one I/O scheduler, shared by every fragment it reads; none: the open makes one.
  std::shared_ptr<io::ScanScheduler> scheduler;
};

// One fragment's rows at the offsets, ascending: one consecutive run (two or more) is a
// range read, anything else an offset take.
Result<arrow::RecordBatch> take_from_fragment(const FragmentTakeRequest& request);

// Physical rows [start, end) of the reader as one batch.
Result<arrow::RecordBatch> read_range_as_batch(const FragmentReader& reader, uint32_t start, uint32_t end);

// Sorted unique addresses into ascending offsets per fragment id.
void group_addresses_by_fragment(std::span<const uint64_t> addresses, std::map<uint32_t, std::vector<uint32_t>>& map);

// For every requested address found among `rowaddrs`, its position; missing ones are left out.
std::vector<uint64_t> row_address_positions(std::span<const uint64_t> requested, const arrow::UInt64Array& rowaddrs);

// The rows of a struct array at `positions`: a row is valid where its position is and the
// struct row it names is (no bitmap when the struct has none); every child is taken with
// `take_array_rows`. A position at or past the length is an Arrow error.
Result<std::shared_ptr<const arrow::StructArray>> take_struct_array(const arrow::StructArray& array,
                                                                    const arrow::UInt64Array& positions);
// The rows of any array at `positions`: a struct by `take_struct_array`, any other through
// Arrow's take kernel.
Result<arrow::ArrayRef> take_array_rows(const arrow::ArrayRef& array, const arrow::UInt64Array& positions);

// The batch (last column `_rowaddr`, each address once) as the requested rows in request
// order, repetitions included, without `_rowaddr`.
Result<arrow::RecordBatch> restore_request_order(const arrow::RecordBatch& batch, std::span<const uint64_t> requested);

// Dataset-wide row offsets (deleted rows not counted, fragments in manifest order) as row
// addresses, in the same order; an offset at or past the row count is 2^64 - 1.
Result<std::vector<uint64_t>> offsets_to_row_addresses(const Dataset& dataset, std::span<const uint64_t> offsets);

// Block numbers as ranges of dataset row positions: block i is [i * block_size, min((i + 1) * block_size, total)).
// A block past the end is a range that takes no rows.
rt::BoxStream<RowRange, VimraError> chunk_range_stream(rt::BoxStream<uint64_t, VimraError> blocks, uint64_t block_size,
                                                       uint64_t total_rows);

// The rows of one range of dataset positions, [start, end), by `Dataset::take` with the
// projection; a range that does not end above its start takes no rows.
Result<arrow::RecordBatch> take_range_task(RowRange range, const Dataset& dataset,
                                           const std::shared_ptr<const Schema>& projection);

// The batches of row ranges taken by dataset row position, in range order. Ranges are read
// together, up to kRangesPerTake ranges or kRowsPerTake rows in one take on the task pool,
// each handed back as its own batch; at most `width` (at least 1, and no more than the
// compute slots) takes are started and not yet handed out whole, and ranges are pulled from
// the range stream only for a take there is room for, so with width 1 the next take starts
// once every batch of the last one has been handed out. A range's take error is that range's
// item, the SQL layer's external error carrying the engine error; an error of the range
// stream is an item in its place. Either way the ranges after it still come. Dropping the
// stream leaves the takes it started to finish on their own.
class RangeTakeStream final : public sql::RecordBatchStream {
 public:
  static constexpr size_t kRangesPerTake = 256;
  static constexpr uint64_t kRowsPerTake = 8192;

  RangeTakeStream(std::shared_ptr<const Dataset> dataset, rt::BoxStream<RowRange, VimraError> ranges,
                  std::shared_ptr<const Schema> projection, size_t width);
  ~RangeTakeStream() override;

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override;
  // The ranges taken and not yet handed out, added to what the range stream has left;
  // exact once it has ended.
  rt::SizeHint remaining() const override;

  arrow::SchemaRef schema_;
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const Schema> projection_;
  // Reset once it has ended.
  rt::BoxStream<RowRange, VimraError> ranges_;
  size_t width_;
  // A take of a run of ranges: an item for each range (and for an error of the range stream
  // that ended the run), in range order.
  struct InFlight {
    rt::Future<std::vector<Result<arrow::RecordBatch>>> items;
    uint64_t count = 0;
  };
  std::deque<InFlight> in_flight_;
  // The items of the takes in flight.
  uint64_t in_flight_items_ = 0;
  // The items of the take being handed out.
  std::deque<Result<arrow::RecordBatch>> held_;
};

}  // namespace vimra::row_take
