#pragma once
// A nearest-neighbour query over one vector column, as the scanner plans it and the vector
// indices answer it, and the schema of what an index search gives back.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/arrow/array.h"
#include "platform/arrow/field.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::index {

struct VectorQuery {
  std::string column;
  arrow::ArrayRef key;  // one query vector; a multivector query's vectors one after another
  uint64_t k = 0;
  std::optional<float> lower_bound;  // kept: _distance >= lower_bound
  std::optional<float> upper_bound;  // kept: _distance < upper_bound
  uint64_t minimum_nprobes = 20;
  std::optional<uint64_t> maximum_nprobes;
  std::optional<uint64_t> ef;
  std::optional<uint32_t> refine_factor;
  linalg::DistanceType metric_type = linalg::DistanceType::L2;
  bool use_index = true;
};

// The schema of index-search results, `_distance` (Float32, nullable) then `_rowid` (UInt64):
// the shared `nullable_distance_result_schema`. The handle is the calling thread's own: keep
// a copy, not the reference, past the thread.
const arrow::SchemaRef& ann_result_schema();

}  // namespace vimra::index
