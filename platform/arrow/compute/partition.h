#pragma once
// partition: splits rows into runs where consecutive rows are equal in every column
// (nulls equal each other). Each range is [start, end).

#include <utility>
#include <vector>

#include "platform/arrow/array.h"

namespace arrow::compute {

Result<std::vector<std::pair<int64_t, int64_t>>> partition(const std::vector<ArrayRef>& columns);

}  // namespace arrow::compute
