#pragma once
// The metered stream through which the index nodes hand out their batches: the time spent
// in the inner stream, the rows and batches handed out, and the end time.

#include <cstddef>
#include <memory>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/stream.h"

namespace vimra {

// Registers "output_batches" and the baseline metrics of `partition` in `metrics` and wraps
// `inner`: every pull is timed, a batch counts its rows and one batch, the end (or an error
// that ends it) marks the end time. Items pass unchanged, and the stream goes on after an
// error when `inner` does.
sql::SendableRecordBatchStream output_batch_metrics(arrow::SchemaRef schema, sql::SendableRecordBatchStream inner,
                                                    size_t partition, sql::ExecutionPlanMetricsSet& metrics);

}  // namespace vimra
