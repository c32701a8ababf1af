#pragma once
// What every full-text plan node shares: the scored-row output (`_rowid`, `_score`) in one
// partition, empty statistics, the reading of scored child batches and the one result batch
// the combining nodes build.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-index/scalar/inverted/flat.h"

namespace vimra {

using index::fts_result_schema;

// Equivalence over the scored-row schema with no known order, one round-robin partition,
// bounded; `emission` final for the nodes that answer at the end, incremental for the flat one.
sql::PlanProperties fts_plan_properties(sql::EmissionType emission);

// Nothing known: no row count, no size, no column statistics.
sql::Statistics fts_statistics();
// The empty statistics for none or partition 0; internal "Invalid partition index: {}, the
// partition count is {}" past it.
sql::Result<sql::Statistics> fts_partition_statistics(std::optional<size_t> partition);

// A single partition from each of `children` children, in no particular order.
std::vector<sql::Distribution> single_partition_inputs(size_t children);

// One scored row.
struct ScoredRow {
  uint64_t row_id;
  float score;
};

// Calls `f(row_id, score)` for each row of a child batch: its first `_rowid` (UInt64) and,
// with `with_score`, its first `_score` (Float32) column, up to the shorter one's length. A
// batch without them is an internal error.
sql::Result<void> for_each_scored_row(const arrow::RecordBatch& batch, bool with_score,
                                      const std::function<void(uint64_t, float)>& f);

// Reads `stream` to its end, calling `f` per batch; the first error item ends it.
sql::Result<void> drain(sql::RecordBatchStream& stream, const std::function<sql::Result<void>(const arrow::RecordBatch&)>& f);

// The rows, best score first in the IEEE total order of floats (a positive NaN first), cut
// to `limit`, as one scored-row batch.
sql::Result<arrow::RecordBatch> ranked_batch(std::vector<ScoredRow> rows, std::optional<size_t> limit);

// A stream of the scored-row schema that runs `f` on its first poll, yields its one item and
// then ends.
sql::SendableRecordBatchStream one_batch_stream(std::function<sql::Result<arrow::RecordBatch>()> f);

}  // namespace vimra
