#include "vimra/exec/filtered_read_ranges.h"

#include <gtest/gtest.h>

namespace vimra {
namespace {

using Ranges = std::vector<RowRange>;

DeletionVector deleted(std::vector<uint32_t> offsets) {
  return DeletionVector::from_set(DeletionVector::OffsetSet(offsets.begin(), offsets.end()));
}

TEST(FilteredReadRanges, LiveRowRanges) {
  struct Case {
    uint64_t n;
    std::optional<std::vector<uint32_t>> deleted;
    Ranges expected;
  };
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < 10; ++i) all.push_back(i);
  const Case cases[] = {
      {10, std::vector<uint32_t>{0, 1, 5, 9}, {{2, 5}, {6, 9}}},
      {10, std::vector<uint32_t>{9}, {{0, 9}}},
      {10, all, {}},
      {0, std::nullopt, {{0, 0}}},
      {0, std::vector<uint32_t>{}, {}},
      {10, std::vector<uint32_t>{}, {{0, 10}}},
      {10, std::vector<uint32_t>{3, 4}, {{0, 3}, {5, 10}}},
  };
  for (const auto& c : cases) {
    std::optional<DeletionVector> dv;
    if (c.deleted) dv = deleted(*c.deleted);
    EXPECT_EQ(live_row_ranges(c.n, dv ? &*dv : nullptr), c.expected) << c.n;
  }
  // The bitmap form walks the same way.
  auto bitmap = DeletionVector::from_bitmap(RoaringBitmap::from_values(std::vector<uint32_t>{0, 1, 5, 9}));
  EXPECT_EQ(live_row_ranges(10, &bitmap), (Ranges{{2, 5}, {6, 9}}));
}

TEST(FilteredReadRanges, SubtractDeletedRows) {
  EXPECT_EQ(subtract_deleted_rows({{0, 4}, {6, 10}}, deleted({2, 3, 6, 12})), (Ranges{{0, 2}, {7, 10}}));
  EXPECT_EQ(subtract_deleted_rows({{0, 4}, {4, 8}}, deleted({3, 4})), (Ranges{{0, 3}, {5, 8}}));
  EXPECT_EQ(subtract_deleted_rows({{5, 5}, {7, 8}}, deleted({7})), Ranges{});
  EXPECT_EQ(subtract_deleted_rows({{0, 3}}, deleted({})), (Ranges{{0, 3}}));
}

TEST(FilteredReadRanges, ScanRangeCutsAcrossFragments) {
  struct Case {
    const char* what;
    Ranges ranges;
    uint64_t offset, rows;
    RowRange scan;
    Ranges expected;
  };
  const Case cases[] = {
      {"inside untouched", {{0, 100}}, 0, 100, {0, 200}, {{0, 100}}},
      {"cut at the start", {{0, 100}}, 0, 100, {50, 150}, {{50, 100}}},
      {"cut at the end", {{0, 100}}, 100, 100, {50, 150}, {{0, 50}}},
      {"before the range", {{0, 100}}, 0, 100, {150, 250}, {}},
      {"past the range", {{0, 100}}, 200, 100, {50, 150}, {}},
      {"inside one fragment", {{0, 100}}, 100, 100, {110, 120}, {{10, 20}}},
      {"over live ranges", {{2, 5}, {6, 9}}, 0, 6, {2, 5}, {{4, 5}, {6, 8}}},
      {"empty scan range", {{0, 10}}, 0, 10, {0, 0}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_ranges_to_scan_range(c.ranges, c.offset, c.rows, c.scan), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vimra
