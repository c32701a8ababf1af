#pragma once
// Distances of one query vector to every vector of a fixed-size-list array, as a Float32
// array that carries the list's null mask (a null slot gives a null distance).

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::linalg {

using DistanceArray = std::shared_ptr<const arrow::Float32Array>;

// Int8, Float16, Float32 or Float64 queries; an Int8 query and list are compared as floats.
// The query must hold at least the list size of values and the list size must not be 0:
// both are invalid-argument errors rather than reads past the query.
arrow::Result<DistanceArray> l2_distance_batch(const arrow::Array& query, const arrow::FixedSizeListArray& vectors);
arrow::Result<DistanceArray> dot_distance_batch(const arrow::Array& query, const arrow::FixedSizeListArray& vectors);
arrow::Result<DistanceArray> cosine_distance_batch(const arrow::Array& query,
                                                   const arrow::FixedSizeListArray& vectors);
// What the batch function of `type` computes for a Float32 query against Float32 lists of
// `d` values, for vectors stored back to back: out[i] for the vector at v + i * d, the same
// bits. None where that function takes another road (another query type, Hamming, a list
// size of 0, a query shorter than d): such a caller measures through it.
using RowDistances = std::function<void(const float* v, size_t n, float* out)>;
std::optional<RowDistances> f32_row_distances(arrow::ArrayRef query, DistanceType type, size_t d);

// A UInt8 query against UInt8 lists; the vectors are the runs of the query's length.
arrow::Result<DistanceArray> hamming_distance_batch(const arrow::Array& query,
                                                    const arrow::FixedSizeListArray& vectors);

// The flat batch of Hamming distances: `query` against each whole run of query.size()
// bytes of `values`, in order. An empty query gives no distances.
std::vector<float> hamming_flat_batch(std::span<const uint8_t> query, std::span<const uint8_t> values);

}  // namespace vimra::linalg
