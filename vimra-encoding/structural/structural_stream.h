// The batch stream of a format 2.1 read: it receives the scheduling task's messages, waits
// for the pages a batch needs, hands them to the root decoder and drains one batch at a time
// into a deferred task that builds the record batch wherever the consumer runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rt/channel.h"
#include "platform/rt/future.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/structural/field_decoders.h"
#include "vimra-encoding/structural/field_schedulers.h"

namespace vimra::encoding {

struct StructuralSchedulerMessage {
  std::vector<Lazy<LoadedPage>> pages;
  // Rows scheduled since the start of the read.
  uint64_t scheduled_so_far = 0;
};
using StructuralMessage = Result<StructuralSchedulerMessage>;

// `scheduler` (may be invalid) is joined after the last batch; one that died is a last
// failed batch. An error sent by the scheduler is one failed batch and the stream goes on;
// once a page fails to load or to be accepted, every later batch fails with that error, since
// its rows would be shifted.
ReadTaskStream make_structural_batch_stream(rt::Receiver<StructuralMessage> rx,
                                            std::unique_ptr<StructuralStructDecoder> root, uint64_t num_rows,
                                            uint32_t batch_size, rt::Future<void> scheduler);

// One scheduling pass of a format 2.1 read: builds the tree, initializes it, schedules the
// ranges and sends each step on `tx`; stops at the first error or when the stream is gone.
void run_structural_scheduling(const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
                               const std::vector<ColumnInfoRef>& column_infos, const StructuralSchedulerSettings& settings,
                               const std::vector<RowRange>& ranges, const FilterExpression& filter, SchedulingContext context,
                               rt::Sender<StructuralMessage>& tx);

// The whole read of `num_rows` rows (the ranges' rows; one per index for a read by indices):
// spawns the scheduling task and returns the batch stream.
ReadTaskStream create_structural_decode_stream(std::vector<ColumnInfoRef> column_infos, std::vector<RowRange> ranges,
                                               uint64_t num_rows, FilterExpression filter,
                                               std::vector<uint32_t> column_indices, arrow::SchemaRef schema,
                                               DecodeSettings settings);

}  // namespace vimra::encoding
