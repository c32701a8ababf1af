#pragma once
// interleave: row i of the result is row picks[i].second of arrays[picks[i].first].

#include <utility>
#include <vector>

#include "platform/arrow/array.h"

namespace arrow::compute {

Result<ArrayRef> interleave(const std::vector<ArrayRef>& arrays, const std::vector<std::pair<size_t, size_t>>& picks);

}  // namespace arrow::compute
