/*
 * Packs lists of booleans into one-bit blocks, appends ranges of them to a bitmap builder and
 * compares the finished bitmap with a plain vector that grew by the same ranges. One helper packs
 * lowest bit first and the other unpacks in that order, so the two must change together. Calling
 * finish consumes the builder, which is why its length is checked beforehand.
 */
#include "vimra-encoding/bitmap_builder.h"

#include <gtest/gtest.h>

#include <random>

namespace vimra::encoding {
namespace {

const FileOrigin kPages("pages.vimra");

DataBlock bitmap(const std::vector<bool>& bits) {
  std::vector<uint8_t> bytes((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
  return DataBlock(FixedWidthDataBlock{VimraBuffer::owned(bytes), 1, bits.size(), BlockInfo::create()});
}

std::vector<bool> read(const DataBlock& b) {
  const auto& fw = b.as<FixedWidthDataBlock>();
  std::vector<bool> out(fw.num_values);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (fw.data.data()[i / 8] >> (i % 8)) & 1;
  return out;
}

// Any sequence of appends reads back as the concatenation of the ranges, at every alignment.
TEST(BitmapBuilderTest, AppendsConcatenateRanges) {
  std::mt19937 rng(3);
  std::vector<bool> src(64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = rng() & 1;
  auto block = bitmap(src);
  // The first append leaves the builder at bit offset 0 to 7, so the ranges after it land at
  // differing shifts. They add 55 bits in all, giving lengths 55 to 62; with first at 1 the length
  // is 56, a whole number of bytes, and there are no spare bits to check.
  for (uint64_t first = 0; first < 8; ++first) {
    BitmapDataBlockBuilder b;
    std::vector<bool> want(src.begin(), src.begin() + static_cast<long>(first));
    ASSERT_TRUE(b.append(block, 0, first, kPages).has_value());
    struct Range {
      uint64_t start, end;
    } ranges[] = {{5, 13}, {0, 0}, {16, 32}, {3, 10}, {40, 64}};
    for (auto r : ranges) {
      ASSERT_TRUE(b.append(block, r.start, r.end, kPages).has_value());
      want.insert(want.end(), src.begin() + static_cast<long>(r.start), src.begin() + static_cast<long>(r.end));
    }
    EXPECT_EQ(b.len(), want.size());
    auto out = std::move(b).finish();
    EXPECT_EQ(read(out), want) << "first " << first;
    // Bits past the length are zero.
    const auto& fw = out.as<FixedWidthDataBlock>();
    if (want.size() % 8) {
      EXPECT_EQ(fw.data.data()[want.size() / 8] >> (want.size() % 8), 0);
    }
  }

  BitmapDataBlockBuilder b;
  ASSERT_TRUE(b.append(bitmap({1, 1, 1}), 0, 3, kPages).has_value());
  ASSERT_TRUE(b.append(bitmap({1, 0, 1, 0, 1, 0, 1}), 0, 7, kPages).has_value());
  auto out = std::move(b).finish();
  EXPECT_EQ(out.as<FixedWidthDataBlock>().data.size(), 2u);
  EXPECT_EQ(out.as<FixedWidthDataBlock>().data.data()[1], 0b10);  // bits 8 and 9: 0, 1
}

TEST(BitmapBuilderTest, ShortSourceIsCorruptNotACrash) {
  BitmapDataBlockBuilder b;
  auto r = b.append(bitmap({1, 0, 1}), 2, 20, kPages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile);
  // A refused append adds nothing: the length stays 0 although bit 2 of the source could have been
  // copied.
  EXPECT_EQ(b.len(), 0u);
}

}  // namespace
}  // namespace vimra::encoding
