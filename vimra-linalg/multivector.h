#pragma once
// Late-interaction distance of a multivector query (query vectors back to back in one flat
// array) to each row of a List<FixedSizeList> column: for each query vector the row's best
// similarity 1 - d, summed; the row's value is 1 - that sum. A null row gives NaN.

#include <vector>

#include "platform/arrow/array.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::linalg {

arrow::Result<std::vector<float>> multivector_distance(const arrow::Array& query, const arrow::ListArray& vectors,
                                                       DistanceType distance_type);

}  // namespace vimra::linalg
