#pragma once
// Read tasks of one fragment and the wrapper every fragment scan goes through: the
// per-file task streams are merged into batches with all projected columns, and each
// batch gains `_rowid` / `_rowaddr` when asked for and loses (or nulls) deleted rows.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/arrow/record_batch.h"
#include "platform/rt/future.h"
#include "platform/rt/stream.h"
#include "vimra-core/deletion.h"
#include "vimra-core/error.h"
#include "vimra-encoding/read_batch_task.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-table/row_id_sequence.h"

namespace vimra::table_format {

using BatchFuture = rt::Future<Result<arrow::RecordBatch>>;

// The futures come in row order; a consumer awaits them in that order, usually several
// at a time. A future whose task failed to run completes with its JoinError.
using BatchFutureStream = rt::BoxStream<BatchFuture, VimraError>;

struct RowIdWrapConfig {
  // The rows of the fragment the read returns, in fragment row offsets.
  io::ReadBatchParams selection = io::ReadBatchParams::full();
  bool with_row_id = false;
  bool with_row_addr = false;
  // Absent (or empty) when the fragment has no deletions.
  std::shared_ptr<const DeletionVector> deletion_vector;
  // Absent when stable row ids are not loaded: `_rowid` is then the row address.
  std::shared_ptr<const RowIdSequence> row_id_sequence;
  // Keep deleted rows, with null `_rowid` and `_rowaddr`, instead of dropping them.
  bool make_deletions_null = false;
  // The schema a finished batch is to have, when the reader knows it (its output schema):
  // taken as the finished batch's when its fields are the batch's by name, in order, then
  // `_rowid` and `_rowaddr` as asked, instead of one made per batch. Column types are then
  // checked as a reorder to the output would check them (nested field names aside).
  arrow::SchemaRef finished_schema;
};

// Joins the task streams of a fragment's data files, task for task: each merged batch
// holds the columns of the first file, then the second's, ... The row count of a merged
// task is the first stream's; the merged stream ends when any input does. A merged task
// runs its files' tasks in file order; the first failure is its result.
encoding::ReadTaskStream merge_read_task_streams(std::vector<encoding::ReadTaskStream> streams);

// A last step on each finished batch, run in the batch's own task (small CPU work only,
// such as putting the columns in order).
using BatchStep = std::function<Result<arrow::RecordBatch>(arrow::RecordBatch)>;

// Starts every batch of the merged stream, its finish and `then` (when given) on one task of
// the CPU pool as the stream is pulled. Batch offsets follow the declared row counts in pull
// order, whatever order the tasks finish in.
BatchFutureStream wrap_stream_with_row_ids(encoding::ReadTaskStream stream, uint32_t fragment_id, RowIdWrapConfig config,
                                           BatchStep then = nullptr);

// Adds the special columns asked for and applies the deletions to one batch whose first
// row is row `batch_offset` of the selection. A batch reaching past the selection is
// InvalidInput; Arrow refusals come back as Arrow errors.
Result<arrow::RecordBatch> finish_fragment_batch(arrow::RecordBatch batch, uint32_t batch_offset, uint32_t fragment_id,
                                                 const RowIdWrapConfig& config);

}  // namespace vimra::table_format
