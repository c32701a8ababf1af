#pragma once
// One batch of a read: the rows it will hold and the work that builds it. The work has not
// started: whoever takes the task runs it, on any thread, after the stream that made it is
// gone too, and in parallel with other batches. Everything a batch waits for (scheduled
// rows, loaded pages) has been waited for when its stream handed it out, so the work only
// computes. Every layer of a read hands these on: the decode streams, a data file's reader,
// the readers of a fragment's files and their merge.

#include <cstdint>

#include "platform/arrow/record_batch.h"
#include "platform/rt/thread_switch.h"
#include "vimra-core/tasks.h"

namespace vimra::encoding {

struct ReadBatchTask {
  Work<arrow::RecordBatch> task;
  // At most the read's batch size; 0 for a task that only carries an error.
  uint32_t num_rows = 0;
};

// In row order of the read.
using ReadTaskStream = BoxStream<ReadBatchTask>;

// While one that is on lives, the reads its thread starts are run for a caller that waits
// for their one small batch at once: the decode streams schedule in place rather than on a
// task of their own, and the fragment readers make their batches as they are pulled rather
// than on the CPU pool; each hand-off would cost more than the work. The batches, and the
// errors, are the same.
class InlineDecodes : public rt::ThreadSwitch<InlineDecodes> {
 public:
  using ThreadSwitch::ThreadSwitch;
};

// A task of 0 rows that fails with `e`.
inline ReadBatchTask failed_read_task(VimraError e) {
  auto fail = [e = std::move(e)]() mutable -> Result<arrow::RecordBatch> { return std::unexpected(std::move(e)); };
  return ReadBatchTask{std::move(fail), 0};
}

}  // namespace vimra::encoding
