#pragma once
// Distances of one query vector to every vector of a fixed-size-list array, as a Float32
// array that carries the list's null mask (a null slot gives a null distance).

#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/array.h"

namespace vimra::linalg {

using DistanceArray = std::shared_ptr<const arrow::Float32Array>;

// Int8, Float16, Float32 or Float64 queries; an Int8 query and list are compared as floats.
// The query must hold at least the list size of values and the list size must not be 0:
// both are invalid-argument errors rather than reads past the query.
arrow::Result<DistanceArray> l2_distance_batch(const arrow::Array& query, const arrow::FixedSizeListArray& vectors);
arrow::Result<DistanceArray> dot_distance_batch(const arrow::Array& query, const arrow::FixedSizeListArray& vectors);
arrow::Result<DistanceArray> cosine_distance_batch(const arrow::Array& query,
                                                   const arrow::FixedSizeListArray& vectors);
// A UInt8 query against UInt8 lists; the vectors are the runs of the query's length.
arrow::Result<DistanceArray> hamming_distance_batch(const arrow::Array& query,
                                                    const arrow::FixedSizeListArray& vectors);

// The flat batch of Hamming distances: `query` against each whole run of query.size()
// bytes of `values`, in order. An empty query gives no distances.
std::vector<float> hamming_flat_batch(std::span<const uint8_t> query, std::span<const uint8_t> values);

}  // namespace vimra::linalg
