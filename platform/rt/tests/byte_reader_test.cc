#include "platform/rt/byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace rt {
namespace {

constexpr uint64_t kMax = UINT64_MAX;

std::vector<uint8_t> sixteen() {
  std::vector<uint8_t> v(16);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

// Counts of values and ranges at and around the end of 16 bytes, and where count * width or
// offset + length wraps: a read comes back whole or not at all, and a failed take leaves the
// position where it was.
TEST(ByteReader, CountsAndRangesFromTheDataNeverWrap) {
  enum Op { TakeU32s, TakeU64s, SliceAt };
  struct Case {
    const char* name;
    Op op;
    uint64_t start;  // the position before a take, or the offset of a slice
    uint64_t n;      // values to take, or bytes to slice
    bool ok;
  };
  const Case cases[] = {
      {"no values", TakeU32s, 0, 0, true},
      {"every value", TakeU32s, 0, 4, true},
      {"one value too many", TakeU32s, 0, 5, false},
      {"the last value", TakeU32s, 12, 1, true},
      {"a value over the end", TakeU32s, 13, 1, false},
      {"a count whose bytes wrap to 0", TakeU64s, 0, uint64_t{1} << 61, false},
      {"a count whose bytes wrap to 8", TakeU64s, 0, (uint64_t{1} << 61) + 1, false},
      {"the largest count", TakeU32s, 0, kMax, false},
      {"slice the tail", SliceAt, 8, 8, true},
      {"slice nothing at the end", SliceAt, 16, 0, true},
      {"slice one past the tail", SliceAt, 8, 9, false},
      {"slice where offset + length wraps", SliceAt, kMax - 7, 8, false},
  };
  const auto bytes = sixteen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader reader(bytes.data(), bytes.size());
    bool ok = false;
    switch (c.op) {
      case TakeU32s: {
        ASSERT_TRUE(reader.seek(c.start));
        auto v = reader.take_values<uint32_t>(c.n);
        ok = v.has_value();
        if (ok) {
          EXPECT_EQ(v->size(), c.n);
          EXPECT_EQ(reader.position(), c.start + 4 * c.n);
        } else {
          EXPECT_EQ(reader.position(), c.start);
        }
        break;
      }
      case TakeU64s: {
        auto v = reader.take_values<uint64_t>(c.n);
        ok = v.has_value();
        if (!ok) { EXPECT_EQ(reader.position(), 0u); }
        break;
      }
      case SliceAt: {
        auto s = reader.slice_at(c.start, c.n);
        ok = s.has_value();
        if (ok) { EXPECT_EQ(s->data(), bytes.data() + c.start); }
        EXPECT_EQ(reader.position(), 0u);
        break;
      }
    }
    EXPECT_EQ(ok, c.ok);
  }
}

// Values are little-endian whatever their alignment, and a partial value at the end of the
// bytes is not one of them.
TEST(ByteReader, TakenValuesReadLittleEndianAtAnyAlignment) {
  const auto bytes = sixteen();
  ByteReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.skip(1));
  const auto v = reader.take_values<uint16_t>(3).value();
  EXPECT_EQ(v[0], 0x0201);
  EXPECT_EQ(v[2], 0x0605);
  EXPECT_EQ(reader.read<uint8_t>().value(), 7);
  EXPECT_EQ(reader.rest().size(), 8u);

  const LeValues<int32_t> whole({bytes.data() + 2, 11});
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[1], 0x09080706);
  EXPECT_EQ(whole.bytes().size(), 8u);
}

}  // namespace
}  // namespace rt
