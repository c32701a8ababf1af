#pragma once
// Where rows went after they were moved: old row address -> new row address, or none for a
// row that is gone. An address the map does not hold keeps its value.

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vimra::index {

using RowIdMap = std::unordered_map<uint64_t, std::optional<uint64_t>>;

}  // namespace vimra::index
