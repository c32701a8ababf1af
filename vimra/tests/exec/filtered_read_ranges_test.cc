/*
 * Checks the functions that work out which row offsets of a fragment to read, each as a list of
 * half-open ranges. Live rows come from a row count and a deletion vector, deleted rows are taken
 * out of given ranges, a scan range counted over the whole dataset is cut down to one fragment,
 * and an index mask is turned into offsets. The cases are mostly tables of inputs and exact
 * expected lists, so both the order of the ranges and the presence of empty ones matter.
 */
#include "vimra/exec/filtered_read_ranges.h"

#include <gtest/gtest.h>

#include "vimra-table/row_id_sequence.h"

namespace vimra {
namespace {

using Ranges = std::vector<RowRange>;

DeletionVector deleted(std::vector<uint32_t> offsets) {
  return DeletionVector::from_set(DeletionVector::OffsetSet(offsets.begin(), offsets.end()));
}

TEST(FilteredReadRanges, LiveRowRanges) {
  struct Case {
    uint64_t n;
    // No value means a null deletion vector is passed, which is not the same case as a vector that
    // deletes nothing.
    std::optional<std::vector<uint32_t>> deleted;
    Ranges expected;
  };
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < 10; ++i) all.push_back(i);
  // Deleting 0, 1, 5 and 9 of ten rows leaves 2..5 and 6..9. With zero rows the two kinds of
  // "nothing deleted" differ: a null vector keeps one empty range 0..0, an empty vector gives no
  // range.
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
  // Offsets 2 and 3 shorten the first range to 0..2, 6 moves the start of the second to 7, and 12
  // lies past both and changes nothing.
  EXPECT_EQ(subtract_deleted_rows({{0, 4}, {6, 10}}, deleted({2, 3, 6, 12})), (Ranges{{0, 2}, {7, 10}}));
  EXPECT_EQ(subtract_deleted_rows({{0, 4}, {4, 8}}, deleted({3, 4})), (Ranges{{0, 3}, {5, 8}}));
  // The empty range 5..5 is dropped, and 7..8 loses its only row.
  EXPECT_EQ(subtract_deleted_rows({{5, 5}, {7, 8}}, deleted({7})), Ranges{});
  EXPECT_EQ(subtract_deleted_rows({{0, 3}}, deleted({})), (Ranges{{0, 3}}));
}

TEST(FilteredReadRanges, ScanRangeCutsAcrossFragments) {
  struct Case {
    const char* what;
    Ranges ranges;
    // The offset is how many rows of the scan come before this fragment, and rows is how many its
    // ranges hold, not its physical size: 2..5 and 6..9 hold 6.
    uint64_t offset, rows;
    RowRange scan;
    Ranges expected;
  };
  // In the live ranges case, positions 0 to 5 stand for offsets 2, 3, 4, 6, 7 and 8. Scan range
  // 2..5 takes positions 2, 3 and 4, which are offsets 4, 6 and 7, so 4..5 and 6..8.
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

// The offsets an index mask selects in a fragment whose row ids are its addresses: the same
// runs as the fragment's id sequence maps the mask to, for allow and block lists with whole
// fragments, other fragments' rows, offsets past the fragment's rows and empty results.
TEST(FilteredReadRanges, MaskedOffsetRangesMatchTheIdSequence) {
  // A fragment other than 0 makes the upper half of the address count, and leaves neighbours on
  // both sides for the masks to name.
  constexpr uint32_t kFragment = 3;
  constexpr uint64_t kRows = 100;
  auto rows = [](std::vector<std::pair<uint32_t, uint32_t>> addresses) {
    RowIdTreeMap m;
    for (auto [f, o] : addresses) m.insert(row_address(f, o));
    return m;
  };
  auto whole = [](uint32_t f) {
    RowIdTreeMap m;
    m.insert_fragment(f);
    return m;
  };
  struct Case {
    const char* name;
    RowIdMask mask;
    Ranges expected;
  };
  // A block list selects the gaps between its rows: blocking 0, 5, 6 and 99 leaves 1..5 and 7..99,
  // while 300 is past the 100 rows and has no effect. Where both lists are given, the blocked rows
  // are taken out of the allowed ones.
  const Case cases[] = {
      {"all rows", RowIdMask::all_rows(), {{0, 100}}},
      {"a few rows", RowIdMask::from_allowed(rows({{3, 7}, {3, 8}, {3, 9}, {3, 50}, {2, 1}, {4, 7}})), {{7, 10}, {50, 51}}},
      {"past the end", RowIdMask::from_allowed(rows({{3, 99}, {3, 100}, {3, 4000}})), {{99, 100}}},
      {"another fragment", RowIdMask::from_allowed(rows({{2, 5}})), {}},
      {"the whole fragment", RowIdMask::from_allowed(whole(3)), {{0, 100}}},
      {"blocked rows", RowIdMask::from_block(rows({{3, 0}, {3, 5}, {3, 6}, {3, 99}, {3, 300}, {1, 2}})),
       {{1, 5}, {7, 99}}},
      {"blocked whole", RowIdMask::from_block(whole(3)), {}},
      {"allowed less blocked", RowIdMask{rows({{3, 1}, {3, 2}, {3, 3}, {3, 10}}), rows({{3, 2}})}, {{1, 2}, {3, 4}, {10, 11}}},
      {"allowed whole less blocked", RowIdMask{whole(3), rows({{3, 50}})}, {{0, 50}, {51, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ranges got = masked_offset_ranges(c.mask, kFragment, kRows);
    EXPECT_EQ(got, c.expected);
    // The fragment number fills the upper 32 bits, so ids from base to base + 100 are the
    // addresses of its rows.
    const uint64_t base = uint64_t{kFragment} << 32;
    EXPECT_EQ(got, table_format::RowIdSequence::from_range(base, base + kRows).mask_to_offset_ranges(c.mask));
  }
  // No rows gives no range even when the mask allows everything, unlike live_row_ranges with a
  // null deletion vector.
  EXPECT_EQ(masked_offset_ranges(RowIdMask::all_rows(), kFragment, 0), Ranges{});
}

}  // namespace
}  // namespace vimra
