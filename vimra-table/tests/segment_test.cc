/*
 * Segments and encoded arrays are built by hand and compared with what the library produces, down
 * to the encoding chosen. The first two tests cover how a slice of values picks a segment kind and
 * how an array picks its offset width and base. Later tests take such segments through lookups,
 * mask and slice, then through malformed shapes where only staying in bounds matters, and last
 * through heap accounting. Equality compares the encoding as well as the values, so an expected
 * segment must name the right kind, base and offsets.
 */
#include "vimra-table/segment.h"

#include <gtest/gtest.h>

namespace vimra::table_format {
namespace {

using S = U64Segment;
using A = EncodedU64Array;
using V = std::vector<uint64_t>;

// Each stored offset is added to the base, in array order: u16(4, {5, 0, 2}) stands for 9, 4, 6.
A u16(uint64_t base, std::vector<uint16_t> offsets) { return A(A::U16{base, std::move(offsets)}); }
A u32(uint64_t base, std::vector<uint32_t> offsets) { return A(A::U32{base, std::move(offsets)}); }
// Bit i of the data, lowest bit of each byte first, says whether start + i is present: 0x05 over 3
// bits keeps 0 and 2.
SegmentBitmap bits(std::vector<uint8_t> data, uint64_t len) { return SegmentBitmap{std::move(data), len}; }

TEST(U64Segment, FromSliceChoosesTheCheapestEncoding) {
  // 31 values over a span of 32 with a single gap, so the expected holes array has just the one
  // entry, 7.
  V skip7;
  for (uint64_t v = 0; v < 32; ++v)
    if (v != 7) skip7.push_back(v);
  struct Case {
    const char* what;
    V values;
    S expected;
  };
  // Ranges are half-open, so {5} becomes 5 to 6. The sparse pair needs 32-bit offsets because
  // 999999 is above 65535. The top-value pair can't be a range, as its exclusive end would be
  // UINT64_MAX + 1, which wraps to 0.
  const Case cases[] = {
      {"empty", {}, S::range(0, 0)},
      {"one", {5}, S::range(5, 6)},
      {"run", {7, 8, 9}, S::range(7, 10)},
      {"bitmap beats holes", {0, 2}, S::RangeWithBitmap{0, 3, bits({0x05}, 3)}},
      {"holes win a tie with the bitmap", skip7, S::RangeWithHoles{0, 32, u16(7, {0})}},
      {"sparse", {1, 1000000}, S::SortedArray{u32(1, {0, 999999})}},
      {"unordered", {3, 1, 2}, S::Array{u16(1, {2, 0, 1})}},
      // Repeats are no sorted array: their hole count would wrap below zero.
      {"repeats", {1, 1, 2}, S::Array{u16(1, {0, 0, 1})}},
      {"top value kept as values", {UINT64_MAX - 1, UINT64_MAX}, S::SortedArray{u16(UINT64_MAX - 1, {0, 1})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = S::from_slice(c.values);
    EXPECT_EQ(s, c.expected) << s.debug_string();
    // Reading the values back checks the order too, which matters for the unordered and repeated
    // cases.
    EXPECT_EQ(s.to_vector(), c.values);
    EXPECT_EQ(s.len(), c.values.size());
  }
  auto arr = S::from_slice(V{3, 1, 2});
  // range() returns the smallest and largest value, both included, even when the array is
  // unordered: 3, 1, 2 gives 1 and 3.
  EXPECT_EQ(arr.range(), (std::pair<uint64_t, uint64_t>{1, 3}));
}

TEST(EncodedU64Array, FormsAndSearch) {
  // The form index is 0 for 16-bit, 1 for 32-bit and 2 for 64-bit offsets. The distance from the
  // smallest value decides it, so 65535 still fits the narrowest form and 65536 does not.
  EXPECT_EQ(A::from_values(V{0, 65535}).form().index(), 0u);
  EXPECT_EQ(A::from_values(V{0, 65536}).form().index(), 1u);
  EXPECT_EQ(A::from_values(V{0, 4294967295}).form().index(), 1u);
  EXPECT_EQ(A::from_values(V{0, 4294967296}).form().index(), 2u);
  EXPECT_EQ(A::from_values(V{}), A(A::U64{}));
  EXPECT_EQ(A::from_values(V{9, 4, 6}), u16(4, {5, 0, 2}));  // the base is the smallest, order kept

  // A miss returns the index where the value would be inserted. 3 is below the base 5, so
  // subtracting the base first would wrap to a huge offset and give the wrong end.
  EXPECT_EQ(u16(5, {0, 1}).binary_search(3), (std::pair<bool, size_t>{false, 0}));
  EXPECT_EQ(u16(0, {1, 2, 3}).binary_search(70000), (std::pair<bool, size_t>{false, 3}));
  // Cut to 32 bits, 2^40 would be 0 and land at index 0 instead of past the end at 3.
  EXPECT_EQ(u32(0, {1, 2, 3}).binary_search(uint64_t{1} << 40), (std::pair<bool, size_t>{false, 3}));
  EXPECT_EQ(u16(10, {0, 5, 9}).binary_search(15), (std::pair<bool, size_t>{true, 1}));
  EXPECT_EQ(A(A::U64{{2, 8}}).binary_search(5), (std::pair<bool, size_t>{false, 1}));
  EXPECT_EQ(A().binary_search(5), (std::pair<bool, size_t>{false, 0}));
  EXPECT_EQ(u16(3, {1}).get(1), std::nullopt);
}

TEST(U64Segment, LookupsOfEachKind) {
  // The holes are 12 and 15, which leaves 10, 11, 13, 14, 16, 17, 18, 19. Position 2 is therefore
  // 13, and 16 sits at position 4.
  S holes = S::RangeWithHoles{10, 20, u16(12, {0, 3})};
  EXPECT_EQ(holes.len(), 8u);
  EXPECT_EQ(holes.get(2), 13u);
  EXPECT_EQ(holes.get(7), 19u);
  EXPECT_EQ(holes.get(8), std::nullopt);
  EXPECT_EQ(holes.position(15), std::nullopt);
  EXPECT_EQ(holes.position(16), 4u);
  EXPECT_EQ(holes.range(), (std::pair<uint64_t, uint64_t>{10, 19}));

  // 0x0B has bits 0, 1 and 3 set, so the values are 100, 101 and 103. A position counts set bits
  // and not the distance from the start, hence 2 for 103.
  S bitmap = S::RangeWithBitmap{100, 108, bits({0x0B}, 8)};
  EXPECT_EQ(bitmap.position(103), 2u);
  EXPECT_EQ(bitmap.position(102), std::nullopt);
  EXPECT_EQ(bitmap.get(2), 103u);
  EXPECT_EQ(bitmap.get(3), std::nullopt);
  EXPECT_EQ(bitmap.len(), 3u);

  S range = S::range(4, 9);
  EXPECT_EQ(range.get(4), 8u);
  EXPECT_EQ(range.get(5), std::nullopt);
  EXPECT_EQ(S::range(0, 0).range(), std::nullopt);
  EXPECT_EQ(S(S::Array{A()}).range(), std::nullopt);

  S arr = S::Array{u16(4, {5, 0, 2})};  // 9, 4, 6
  EXPECT_EQ(arr.position(6), 2u);
  EXPECT_EQ(arr.position(5), std::nullopt);
}

TEST(U64Segment, MaskAndSlice) {
  struct Case {
    const char* what;
    S segment;
    // Positions are indexes into the segment, not values, and they are what mask removes. Taking
    // index 1 from 9, 4, 6 leaves 9, 6, which is encoded again from the new smallest value, 6.
    std::vector<uint32_t> positions;
    S expected;
  };
  const Case cases[] = {
      {"ends", S::range(0, 10), {0, 9}, S::range(1, 9)},
      {"middle", S::range(0, 10), {5}, S::RangeWithBitmap{0, 10, bits({0xDF, 0x03}, 10)}},
      {"all", S::range(0, 10), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, S::range(0, 0)},
      {"array stays an array", S::Array{u16(4, {5, 0, 2})}, {1}, S::Array{u16(6, {3, 0})}},
      {"array with a repeat left", S::Array{u16(0, {4, 4, 6, 9})}, {3}, S::Array{u16(4, {0, 0, 2})}},
      {"positions past the end", S::range(0, 3), {1, 7}, S::RangeWithBitmap{0, 3, bits({0x05}, 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // mask changes the segment in place, so each case works on a copy of the const table entry.
    S s = c.segment;
    s.mask(c.positions);
    EXPECT_EQ(s, c.expected) << s.debug_string();
  }
  S r = S::range(100, 110);
  EXPECT_EQ(r.slice(2, 3), S::range(102, 105));
  EXPECT_EQ(r.slice(2, 0), S::range(0, 0));
  EXPECT_EQ(r.slice(20, 3), S::range(0, 0));
  // The second argument is a length. Only two values are left from position 8, so the slice is cut
  // at the end.
  EXPECT_EQ(r.slice(8, 5), S::range(108, 110));
  // An array slice that happens to be ascending comes back as a range kind.
  EXPECT_EQ(S(S::Array{u16(1, {2, 0, 1})}).slice(1, 2), S::range(1, 3));
}

TEST(U64Segment, BrokenSegmentsStayInBounds) {
  // None of these can come out of the reader; operations on them must still not read
  // outside their arrays.
  const S broken[] = {
      S::range(10, 3),
      S::RangeWithHoles{10, 3, u16(0, {1, 2})},
      S::RangeWithHoles{0, 4, u16(0, {3, 1, 1, 9, 2, 0})},
      S::RangeWithBitmap{0, 1000, bits({0xFF}, 1000)},
      S::RangeWithBitmap{5, 2, bits({}, 0)},
  };
  for (const auto& s : broken) {
    SCOPED_TRACE(s.debug_string());
    uint64_t n = s.len();
    auto all = s.to_vector();
    EXPECT_LE(all.size(), 1000u);
    // The loop goes two positions past the reported length. A length that wrapped below zero for
    // range(10, 3) would keep it running practically for ever.
    for (uint64_t p = 0; p < n + 2; ++p) (void)s.get(p);
    for (uint64_t v = 0; v < 20; ++v) (void)s.position(v);
    (void)s.range();
    S copy = s;
    copy.mask(std::vector<uint32_t>{0, 1});
    (void)s.slice(1, 5);
  }
}


// What a cached sequence or row-id index charges for a segment: capacities times the
// element width of the array's form, the bitmap's bytes, nothing for a range.
TEST(U64Segment, HeapBytesCountCapacitiesByElementWidth) {
  A::U16 narrow{10, {1, 2, 3}};
  // The reserve makes capacity (8) differ from size (3), so 16 bytes are expected and not 6. The
  // array is moved into its case because a copied vector need not keep the spare room.
  narrow.offsets.reserve(8);
  A::U32 middle{0, {1, 70000}};
  A::U64 wide{{1, uint64_t{1} << 40}};
  SegmentBitmap bits;
  bits.len = 20;
  bits.data.assign(3, 0xff);
  const struct {
    const char* what;
    S segment;
    size_t bytes;
  } cases[] = {
      {"range", S::range(0, 1000), 0},
      {"holes, 16-bit, reserved room counts", S::RangeWithHoles{0, 20, A(std::move(narrow))}, 8 * 2},
      {"bitmap", S::RangeWithBitmap{0, 20, bits}, bits.data.capacity()},
      {"sorted, 32-bit", S::SortedArray{A(middle)}, 2 * 4},
      {"array, 64-bit", S::Array{A(wide)}, 2 * 8},
  };
  // Cases are taken by reference, since copying a segment could drop the reserved capacity being
  // measured.
  for (const auto& c : cases) EXPECT_EQ(c.segment.heap_bytes(), c.bytes) << c.what;
}

}  // namespace
}  // namespace vimra::table_format
