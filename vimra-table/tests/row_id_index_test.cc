/*
 * Checks that an index built from the row id sequences of several fragments turns an id into a
 * fragment and offset, and what happens when two fragments hold the same id. The expected offset
 * is the id's position in the fragment's whole sequence, counted across its segments. The range
 * map is tested by itself against a plain array, and the reported size of an index is compared
 * with a sum over its entries.
 */
#include "vimra-table/row_id_index.h"

#include <gtest/gtest.h>

#include <random>

namespace vimra::table_format {
namespace {

using S = U64Segment;
using A = EncodedU64Array;
using Fragments = std::vector<std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>>;

std::shared_ptr<const RowIdSequence> seq(std::vector<S> s) { return std::make_shared<RowIdSequence>(std::move(s)); }
constexpr uint64_t addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) + offset; }

TEST(RowIdIndex, LooksUpAddresses) {
  struct Lookup {
    uint64_t id;
    // nullopt stands for an id that no fragment holds.
    std::optional<uint64_t> address;
  };
  struct Case {
    const char* what;
    Fragments fragments;
    bool overlap;
    std::vector<Lookup> lookups;
  };
  // The ids are 10, 11, 13, 14, 16, 17, 18, 19. Placed after range(0, 5), id 16 is the fifth of
  // them, at offset 5 + 4 = 9; the holes take up no offset.
  const auto holes = S::RangeWithHoles{10, 20, A::from_values(std::vector<uint64_t>{12, 15})};
  // In "overlap inside", ids 3 and 4 go to fragment 1, while 5 keeps offset 5 in fragment 0:
  // cutting a range must not restart the count. In "array", 5 lies between the smallest and
  // largest id yet has to be reported as absent.
  const Case cases[] = {
      {"two ranges", {{0, seq({S::range(0, 100)})}, {1, seq({S::range(100, 150)})}}, false,
       {{0, 0}, {99, 99}, {100, addr(1, 0)}, {149, addr(1, 49)}, {150, std::nullopt}}},
      {"holes", {{3, seq({S::range(0, 5), holes})}}, false,
       {{16, addr(3, 9)}, {12, std::nullopt}, {10, addr(3, 5)}, {19, addr(3, 12)}, {4, addr(3, 4)}}},
      {"empty segment moves nothing", {{2, seq({S::range(0, 3), S::range(0, 0), S::range(7, 9)})}}, false,
       {{8, addr(2, 4)}, {0, addr(2, 0)}}},
      {"touching ranges", {{0, seq({S::range(0, 10)})}, {1, seq({S::range(10, 20)})}}, false,
       {{9, 9}, {10, addr(1, 0)}}},
      {"later fragment takes the overlap", {{0, seq({S::range(0, 10)})}, {1, seq({S::range(5, 15)})}}, true,
       {{7, addr(1, 2)}, {3, 3}, {12, addr(1, 7)}, {15, std::nullopt}}},
      {"overlap inside", {{0, seq({S::range(0, 10)})}, {1, seq({S::range(3, 5)})}}, true,
       {{2, 2}, {3, addr(1, 0)}, {4, addr(1, 1)}, {5, 5}, {9, 9}}},
      {"array", {{0, seq({S::Array{A::from_values(std::vector<uint64_t>{9, 4, 6})}})}}, false,
       {{6, 2}, {5, std::nullopt}, {9, 0}}},
      {"nothing", {}, false, {{0, std::nullopt}, {UINT64_MAX, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto index = RowIdIndex::make(c.fragments, c.overlap);
    ASSERT_TRUE(index) << index.error();
    for (const auto& l : c.lookups) EXPECT_EQ(index->get(l.id), l.address) << l.id;
  }
}

// Ids 5 to 9 are in both fragments. The table above accepts the same pair with the flag set, so
// the refusal hangs on the flag.
TEST(RowIdIndex, RefusesOverlapsUnlessTolerated) {
  Fragments f = {{0, seq({S::range(0, 10)})}, {1, seq({S::range(5, 15)})}};
  auto r = RowIdIndex::make(f, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_NE(r.error().to_string().find("Overlapping ranges are not yet supported"), std::string::npos);
}

TEST(RangeInclusiveMap, ReplacesOverlappedPartsOnly) {
  std::mt19937_64 rng(104);
  for (int round = 0; round < 200; ++round) {
    RangeInclusiveMap<int> map;
    // The model: one slot per key, where a later insert overwrites and -1 means unset. Inserted
    // values are 0 to 7, so none can be mistaken for it.
    std::vector<int> plain(64, -1);
    for (int k = 0; k < 8; ++k) {
      uint64_t a = rng() % 64, b = rng() % 64;
      if (a > b) std::swap(a, b);
      map.insert(a, b, k);
      for (uint64_t i = a; i <= b; ++i) plain[i] = k;
    }
    for (uint64_t i = 0; i < 64; ++i) {
      const int* v = map.get(i);
      ASSERT_EQ(v == nullptr ? -1 : *v, plain[i]) << round << " " << i;
    }
    auto ranges = map.ranges();
    // Strictly increasing bounds mean the inclusive ranges are sorted and share no key. Writing i
    // + 1 < size keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < ranges.size(); ++i) ASSERT_LT(ranges[i].second, ranges[i + 1].first);
  }
}


// The cache's measure of an index: its record, per map entry the id range and the two
// segments, and the segments' heap bytes; the map's nodes are not counted.
TEST(RowIdIndex, WeighsItsEntriesAndTheirSegments) {
  using Mapping = RowIdIndex::Mapping;
  constexpr size_t kEntry = sizeof(std::pair<uint64_t, uint64_t>) + sizeof(Mapping);
  EXPECT_EQ(RowIdIndex::make({}, true)->deep_size(), sizeof(RowIdIndex));
  const auto holes = S::RangeWithHoles{10, 20, A::from_values(std::vector<uint64_t>{12, 15})};
  auto two = RowIdIndex::make({{3, seq({S::range(0, 5), holes})}}, false);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->deep_size(), sizeof(RowIdIndex) + 2 * kEntry + 2 * 2);  // two 16-bit holes
  // An overlap splits one range in two around another: the split parts share their value.
  auto split = RowIdIndex::make({{0, seq({S::range(0, 10)})}, {1, seq({S::range(3, 5)})}}, true);
  ASSERT_TRUE(split) << split.error();
  // Three entries: ids 0 to 2, 3 to 4 and 5 to 9. Plain ranges add no heap bytes.
  EXPECT_EQ(split->deep_size(), sizeof(RowIdIndex) + 3 * kEntry);
}

}  // namespace
}  // namespace vimra::table_format
