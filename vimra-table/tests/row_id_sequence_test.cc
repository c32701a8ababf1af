/*
 * Checks the operations on a list of row ids stored as segments: joining lists, picking ids by
 * position, dropping positions, filtering by a mask, cutting to given lengths and collecting into
 * a tree map. Positions count through the segments in order, so after a range of five ids position
 * 5 is the first id of the next segment. Tables of small cases give results worked out by hand,
 * and a final test compares segments built from random lists with plain vectors.
 */
#include "vimra-table/row_id_sequence.h"

#include <gtest/gtest.h>

#include <random>

namespace vimra::table_format {
namespace {

using S = U64Segment;
using A = EncodedU64Array;
using Ranges = std::vector<RowRange>;

RowIdSequence seq(std::vector<S> s) { return RowIdSequence(std::move(s)); }
// Builds the expected sets; the order of the arguments does not matter.
RowIdTreeMap ids(std::initializer_list<uint64_t> v) {
  RowIdTreeMap m;
  for (auto x : v) m.insert(x);
  return m;
}

TEST(RowIdSequence, ExtendJoinsOnlyTouchingRanges) {
  struct Case {
    const char* what;
    std::vector<S> left, right, expected;
  };
  // Joining needs two plain ranges where the left one's end equals the right one's start. [0, 10)
  // and [10, 20) become [0, 20), but a range with holes starting at 10 stays apart. An empty range
  // follows the same rule by its end: [0, 0) merges into [0, 5) and is kept before [5, 6).
  const Case cases[] = {
      {"touching", {S::range(0, 10)}, {S::range(10, 20), S::range(30, 40)}, {S::range(0, 20), S::range(30, 40)}},
      {"gap", {S::range(0, 10)}, {S::range(11, 20)}, {S::range(0, 10), S::range(11, 20)}},
      {"other kind", {S::range(0, 10)}, {S::RangeWithHoles{10, 20, A::from_values(std::vector<uint64_t>{12})}},
       {S::range(0, 10), S::RangeWithHoles{10, 20, A::from_values(std::vector<uint64_t>{12})}}},
      {"empty left", {}, {S::range(5, 6)}, {S::range(5, 6)}},
      {"empty range touching", {S::range(0, 0)}, {S::range(0, 5)}, {S::range(0, 5)}},
      {"empty range kept", {S::range(0, 0)}, {S::range(5, 6)}, {S::range(0, 0), S::range(5, 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = seq(c.left);
    s.extend(seq(c.right));
    EXPECT_EQ(s.segments(), c.expected);
  }
}

// A cached sequence weighs 32, 56 per segment slot, and each segment's payload: holes and
// arrays by element count and width, a bitmap by its bytes.
TEST(RowIdSequence, CacheWeight) {
  struct Case {
    const char* what;
    S segment;
    size_t payload;
  };
  // The two values lie too far apart for 32-bit offsets, which forces the 64-bit width.
  std::vector<uint64_t> wide{1, uint64_t{1} << 40};
  const Case cases[] = {
      {"range", S::range(0, 100), 0},
      {"16-bit holes", S::RangeWithHoles{0, 100, A::from_values(std::vector<uint64_t>{3, 7, 9})}, 3 * 2},
      {"32-bit array", S::Array{A::from_values(std::vector<uint64_t>{5, 100000, 7})}, 3 * 4},
      {"64-bit sorted array", S::SortedArray{A::from_values(wide)}, 2 * 8},
      {"bitmap of 20 bits", S::RangeWithBitmap{0, 20, SegmentBitmap::all_set(20)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<S> one;
    // The weight counts the slots the vector has reserved, not its size, so the capacity is set up
    // front to expect a single slot.
    one.reserve(1);
    one.push_back(c.segment);
    // The vector is moved in because a copy need not keep the same capacity. Twenty bits, for
    // example, round up to 3 bytes, giving 32 + 56 + 3 = 91.
    EXPECT_EQ(seq(std::move(one)).deep_size(), 32 + 56 + c.payload);
  }
  std::vector<S> slots;
  slots.reserve(4);
  slots.push_back(S::range(0, 10));
  EXPECT_EQ(seq(std::move(slots)).deep_size(), 32 + 4 * 56) << "every slot the list holds counts";
}

TEST(RowIdSequence, SelectInAnyOrder) {
  // Five ids, then ten: position 12 is 12 - 5 = 7 into the second range, id 207, and the last
  // valid position is 14.
  auto s = seq({S::range(100, 105), S::range(200, 210)});
  EXPECT_EQ(s.select(std::vector<uint64_t>{0, 3, 3, 12}), (std::vector<uint64_t>{100, 103, 103, 207}));
  EXPECT_EQ(s.select(std::vector<uint64_t>{4, 5}), (std::vector<uint64_t>{104, 200}));
  // Positions 15 and 16 are past the end and are left out, so the result can be shorter than the
  // request.
  EXPECT_EQ(s.select(std::vector<uint64_t>{14, 15, 16}), (std::vector<uint64_t>{209}));
  // A take with unsorted offsets gets the right ids instead of stopping.
  EXPECT_EQ(s.select(std::vector<uint64_t>{5, 2, 14, 0}), (std::vector<uint64_t>{200, 102, 209, 100}));
  std::vector<uint64_t> out;
  // Ranges may cross a segment border and overrun the end: [3, 6) gives 103, 104, 200, and [13,
  // 20) stops after 209.
  s.select_ranges(Ranges{{3, 6}, {13, 20}}, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{103, 104, 200, 208, 209}));
}

// Results are positions in the sequence, not ids, as half-open ranges.
TEST(RowIdSequence, MaskToOffsetRanges) {
  // Bits 0, 1 and 3 are set, so the ids are 100, 101 and 103. Behind the four ids of range(0, 4),
  // the allowed 101 and 103 are positions 5 and 6, which join into [5, 7) although the ids do not
  // touch.
  auto bitmap = S::RangeWithBitmap{100, 108, SegmentBitmap{{0x0B}, 8}};
  auto holes = S::RangeWithHoles{10, 20, A::from_values(std::vector<uint64_t>{12, 15})};
  auto array = S::Array{A::from_values(std::vector<uint64_t>{9, 4, 6})};
  struct Case {
    const char* what;
    RowIdSequence s;
    RowIdMask mask;
    Ranges expected;
  };
  // In "both lists" the block list wins: 2 is allowed and blocked, so positions 1, 3 and 5 remain.
  const Case cases[] = {
      {"not joined across segments", seq({S::range(0, 5), S::range(5, 10)}), RowIdMask::all_rows(), {{0, 5}, {5, 10}}},
      {"block list", seq({S::range(100, 110)}), RowIdMask::from_block(ids({103, 104})), {{0, 3}, {5, 10}}},
      {"allow list", seq({S::range(100, 110)}), RowIdMask::from_allowed(ids({100, 101, 109})), {{0, 2}, {9, 10}}},
      {"bitmap", seq({S::range(0, 4), bitmap}), RowIdMask::from_allowed(ids({101, 103})), {{5, 7}}},
      {"holes", seq({holes}), RowIdMask::from_block(ids({11})), {{0, 1}, {2, 8}}},
      {"array", seq({array}), RowIdMask::from_allowed(ids({9, 6})), {{0, 1}, {2, 3}}},
      {"both lists", seq({S::range(0, 6)}), RowIdMask{ids({1, 2, 3, 5}), ids({2})}, {{1, 2}, {3, 4}, {5, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.s.mask_to_offset_ranges(c.mask), c.expected);
  }
}

TEST(RowIdSequence, MaskDropsEmptiedSegments) {
  auto s = seq({S::range(0, 5), S::range(5, 10)});
  // Positions 0 to 4 empty the first segment, which has to disappear. Position 7 is id 7, the
  // third of the second segment, and 40 is past the end and must be ignored.
  s.mask(std::vector<uint32_t>{0, 1, 2, 3, 4, 7, 40});
  ASSERT_EQ(s.segments().size(), 1u);
  // Bit 2 is clear and the other four are set: ids 5, 6, 8 and 9. The range itself stays [5, 10).
  EXPECT_EQ(s.segments()[0], S(S::RangeWithBitmap{5, 10, SegmentBitmap{{0x1B}, 5}}));
}

// The ids of several sequences cut to chunk lengths: ranges are split and joined again where
// they touch across a chunk; too few or too many ids is refused.
TEST(RowIdSequence, CutIdSequencesToChunkLengths) {
  struct Case {
    const char* what;
    std::vector<RowIdSequence> in;
    std::vector<uint64_t> lengths;
    std::vector<std::vector<S>> out;  // empty with `error`
    const char* error;
  };
  // Four ids with gaps, so that a cut falls inside a segment that is not a plain range.
  const S holes = S::from_slice(std::vector<uint64_t>{20, 22, 23, 25});
  // In "a chunk across kinds", the first chunk takes 0, 1 and then 20 from the next segment, and
  // the second gets 22, 23, 25. The pieces must be encoded as from_slice would encode those ids.
  // Empty segments leave no trace in the output.
  const Case cases[] = {
      {"one range cut in two", {seq({S::range(0, 10)})}, {4, 6}, {{S::range(0, 4)}, {S::range(4, 10)}}, nullptr},
      {"touching ranges of two sequences join", {seq({S::range(0, 3)}), seq({S::range(3, 8)})}, {8},
       {{S::range(0, 8)}}, nullptr},
      {"a chunk across kinds", {seq({S::range(0, 2), holes})}, {3, 3},
       {{S::range(0, 2), S::from_slice(std::vector<uint64_t>{20})}, {S::from_slice(std::vector<uint64_t>{22, 23, 25})}},
       nullptr},
      {"empty segments pass", {seq({S::range(5, 5), S::range(0, 2)}), seq({S::range(9, 9)})}, {2}, {{S::range(0, 2)}},
       nullptr},
      {"no chunks, no ids", {}, {}, {}, nullptr},
      {"too few", {seq({S::range(0, 5)})}, {3, 3}, {}, "Got too few segments for the provided chunk lengths"},
      {"too many", {seq({S::range(0, 5)}), seq({S::range(7, 8)})}, {5}, {},
       "Got too many segments for the provided chunk lengths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cut = cut_id_sequences(c.in, c.lengths);
    if (c.error != nullptr) {
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(cut.error().to_string().find(c.error), std::string::npos) << cut.error().to_string();
      continue;
    }
    ASSERT_TRUE(cut) << cut.error().to_string();
    // The count is checked first, since the loop below indexes `cut` by the expected size.
    ASSERT_EQ(cut->size(), c.out.size());
    for (size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_EQ((*cut)[i], seq(c.out[i])) << i;
      EXPECT_EQ((*cut)[i].len(), c.lengths[i]);
    }
  }
}

TEST(RowIdSequence, TreeMapFromSequence) {
  auto a = seq({S::range(0, 3), S::RangeWithHoles{10, 14, A::from_values(std::vector<uint64_t>{11, 12})}});
  // Ids in holes must not reach the map: [10, 14) without 11 and 12 leaves 10 and 13.
  EXPECT_EQ(tree_map_from_sequence(a), ids({0, 1, 2, 10, 13}));
  EXPECT_EQ(tree_map_from_sequence(seq({S::RangeWithBitmap{5, 9, SegmentBitmap{{0x0D}, 4}}})), ids({5, 7, 8}));
  // The repeated 7 collapses, as the map is a set of ids.
  EXPECT_EQ(tree_map_from_sequence(seq({S::Array{A::from_values(std::vector<uint64_t>{7, 3, 7})}})), ids({3, 7}));
  // A bitmap shorter than its range reads as clear bits.
  EXPECT_EQ(tree_map_from_sequence(seq({S::RangeWithBitmap{0, 64, SegmentBitmap{{0x01}, 64}}})), ids({0}));
}

// Random id lists against a plain vector: every operation must agree.
TEST(RowIdSequence, RandomListsAgreeWithAPlainVector) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(23);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint64_t> values;
    // Each seventh round starts beyond 2^40, so ids that do not fit 32 bits are covered too.
    uint64_t v = rng() % 1000 + (round % 7 == 0 ? (uint64_t{1} << 40) : 0);
    size_t n = rng() % 200;
    int shape = round % 4;
    for (size_t i = 0; i < n; ++i) {
      values.push_back(v);
      // The shapes go from consecutive ids, through rare and frequent small gaps, to wide gaps.
      // The step is at least 1, which keeps the values distinct; otherwise position() would have
      // no single right answer.
      v += shape == 0 ? 1 : shape == 1 ? 1 + (rng() % 8 == 0) : shape == 2 ? 1 + rng() % 3 : 1 + rng() % 100000;
    }
    // Five shares no factor with the four shapes, so over the rounds each shape also appears
    // shuffled.
    if (round % 5 == 0) std::shuffle(values.begin(), values.end(), rng);
    SCOPED_TRACE(round);
    auto s = S::from_slice(values);
    ASSERT_EQ(s.to_vector(), values) << s.debug_string();
    ASSERT_EQ(s.len(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(s.get(i), values[i]);
      ASSERT_EQ(s.position(values[i]), i);
    }
    ASSERT_EQ(s.get(values.size()), std::nullopt);
    // An empty list has no smallest or largest element to dereference.
    if (!values.empty()) {
      auto [lo, hi] = std::minmax_element(values.begin(), values.end());
      // Both bounds are inclusive, unlike the half-open ranges used to build segments.
      ASSERT_EQ(s.range(), (std::pair<uint64_t, uint64_t>{*lo, *hi}));
      // Positions to drop, collected in ascending order, with `kept` as the expected remainder in
      // its original order.
      std::vector<uint32_t> drop;
      std::vector<uint64_t> kept;
      for (size_t i = 0; i < values.size(); ++i) {
        if (rng() % 3 == 0) {
          drop.push_back(static_cast<uint32_t>(i));
        } else {
          kept.push_back(values[i]);
        }
      }
      auto masked = s;
      masked.mask(drop);
      ASSERT_EQ(masked.to_vector(), kept) << masked.debug_string();
    }
  }
}

}  // namespace
}  // namespace vimra::table_format
