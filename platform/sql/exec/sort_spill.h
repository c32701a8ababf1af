#pragma once
// The disk side of SortExec's external sort: sorted runs written to temporary files as
// Arrow IPC streams, read back batch by batch, and a k-way merge of sorted sources.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "platform/sql/exec/disk_manager.h"
#include "platform/sql/physical_expr.h"

namespace sql {

// One source of batches that are already in sort order.
using SortedSource = rt::Stream<arrow::RecordBatch, SqlError>;

// A run written to a temporary file; the file goes with the last handle.
struct SpilledRun {
  TempFileRef file;
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

// Writes `batches` (in sort order) to a new temporary file of `disk`. The file counts
// against the manager's cap as it grows; passing the cap stops the write with
// ResourcesExhausted.
Result<SpilledRun> write_sorted_run(DiskManager& disk, const arrow::SchemaRef& schema,
                                    const std::vector<arrow::RecordBatch>& batches, const std::string& description);

// Merges groups of consecutive runs into single runs on disk until at most `max_runs` (at
// least 2) remain, so that the final merge never has more files open than that. Equal rows
// keep their order: a group is merged in run order and takes the place of its runs.
Result<void> reduce_runs(DiskManager& disk, const arrow::SchemaRef& schema, const LexOrdering& expr,
                         std::vector<SpilledRun>& runs, size_t max_runs, size_t batch_size);

// Reads a run back one batch at a time; the source keeps the file alive.
Result<std::unique_ptr<SortedSource>> open_run(SpilledRun run);

// Batches held in memory, in order.
std::unique_ptr<SortedSource> memory_run(std::vector<arrow::RecordBatch> batches);

// Merges sorted sources by `expr` (each source sorted by it) into batches of `batch_size`
// rows. Equal rows keep the order of their sources: all of source 0's before source 1's.
// A failed read or compare ends the merge like any stream's error, and the sources (with
// their run files) go at once.
class SortedMerge final : public SortedSource {
 public:
  SortedMerge(arrow::SchemaRef schema, LexOrdering expr, std::vector<std::unique_ptr<SortedSource>> sources,
              size_t batch_size);
  ~SortedMerge() override;

 private:
  Result<std::optional<arrow::RecordBatch>> pull() override;
  void on_end() override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sql
