#pragma once
// How a scan applies its limit and offset: as a range of rows read when no filter stands
// between, else as a limit node over the plan (Scanner::wants_limit_node, Scanner::limit_node).

#include <cstdint>
#include <optional>

#include "vimra-core/row_range.h"

namespace vimra {

// The half-open range of rows a read without a filter needs for a limit and an offset over
// `row_count` rows; none when neither is set. `offset + limit` saturates instead of wrapping.
std::optional<RowRange> scan_row_range(uint64_t row_count, std::optional<int64_t> limit, std::optional<int64_t> offset);

}  // namespace vimra
