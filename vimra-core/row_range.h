#pragma once
// A half-open range of rows, [start, end): row offsets within a fragment or a data file, or
// row positions over a dataset, as the holder of the range says. Ranges order by start, then
// by end.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vimra {

struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;

  uint64_t len() const { return end > start ? end - start : 0; }
  auto operator<=>(const RowRange&) const = default;
};

// Whether every range is non-empty, ends within `rows`, and starts at or after the end of the
// one before it: the ranges a read of a file's or fragment's rows takes as they stand.
inline bool ascending_within(const std::vector<RowRange>& ranges, uint64_t rows) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    if (r.start >= r.end || r.end > rows || (i > 0 && r.start < ranges[i - 1].end)) return false;
  }
  return true;
}

// An optional range as plan nodes show it in their debug texts: "Some(start..end)" or "None".
inline std::string optional_range_debug(const std::optional<RowRange>& r) {
  return r ? fmt::format("Some({}..{})", r->start, r->end) : std::string("None");
}

}  // namespace vimra
