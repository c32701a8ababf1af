#pragma once
// A half-open range of rows, [start, end): row offsets within a fragment or a data file, or
// row positions over a dataset, as the holder of the range says. Ranges order by start, then
// by end.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace vimra {

struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;

  uint64_t len() const { return end > start ? end - start : 0; }
  auto operator<=>(const RowRange&) const = default;
};

// An optional range as plan nodes show it in their debug texts: "Some(start..end)" or "None".
inline std::string optional_range_debug(const std::optional<RowRange>& r) {
  return r ? fmt::format("Some({}..{})", r->start, r->end) : std::string("None");
}

}  // namespace vimra
