#pragma once
// The per-batch step of a flat nearest-neighbour search: a batch comes back with its
// distances to the query as a last column "_distance" (Float32, nullable).

#include <string>

#include "platform/arrow/record_batch.h"
#include "platform/rt/future.h"
#include "vimra-core/error.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::linalg {

inline constexpr std::string_view kDistanceColumn = "_distance";

// Drops a stale "_distance", finds the vector column (Schema error "column <name> does not
// exist in dataset"), masks rows whose `_rowid` or vector is null, and scores the batch on
// the blocking pool. The future's join error (the scoring died on a broken invariant) is
// no result: the consumer raises it again.
rt::Future<Result<arrow::RecordBatch>> flat_compute_distances(arrow::ArrayRef key, DistanceType distance_type,
                                                              std::string column, arrow::RecordBatch batch);
// The same scoring on the calling thread: for a caller that already runs on a worker and
// holds the batch's bytes in cache (the read that produced it).
Result<arrow::RecordBatch> flat_compute_distances_here(const arrow::ArrayRef& key, DistanceType distance_type,
                                                       const std::string& column, arrow::RecordBatch batch);

// The blocking part: `mask` (nothing: all valid) replaces the vector column's own for the
// computation only. A fixed-size-list column gets null distances under the mask; a
// multivector (list) column gets NaN there.
Result<arrow::RecordBatch> compute_distance_column(const arrow::RecordBatch& batch, const arrow::Array& vectors,
                                                   const std::optional<arrow::NullBuffer>& mask,
                                                   const arrow::Array& key, DistanceType distance_type);

}  // namespace vimra::linalg
