#pragma once
// The ways two vectors are compared. Every distance is a 32-bit float; smaller is nearer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/arrow/array.h"
#include "platform/arrow/list_array.h"
#include "platform/json/value.h"

namespace vimra::linalg {

enum class DistanceType : uint8_t {
  L2 = 0,       // squared Euclidean distance (no square root)
  Cosine = 1,   // 1 - cosine similarity
  Dot = 2,      // 1 - dot product
  Hamming = 3,  // differing bits of byte vectors
};

using BatchFunction = arrow::Result<std::shared_ptr<const arrow::Float32Array>> (*)(
    const arrow::Array& query, const arrow::FixedSizeListArray& vectors);

// "l2", "cosine", "dot", "hamming": the form written into index metadata.
std::string_view to_string(DistanceType t);

// "L2", "Cosine", "Dot", "Hamming": the form debug texts and refusals name.
std::string_view debug_name(DistanceType t);

// Any letter case; "euclidean" is L2 as well. Anything else: invalid-argument error
// "Metric type '<text as given>' is not supported".
arrow::Result<DistanceType> parse_distance_type(std::string_view text);

// The JSON form: a string, exactly one of the four text forms (case-sensitive); null is an
// absent type.
json::Result<std::optional<DistanceType>> distance_type_from_json(const json::Value& v);

// The batch operation that serves the type.
BatchFunction batch_function(DistanceType t);

}  // namespace vimra::linalg
