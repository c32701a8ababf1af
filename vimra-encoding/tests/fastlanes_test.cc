/*
 * Checks the packing of 1024-value chunks into W-bit fields for four word sizes, at each width
 * from 1 bit to the full word. A slow reference that moves one bit at a time defines the expected
 * layout, and the public entries, the 128-bit routines and, where the processor allows, the
 * 256-bit routines must agree with it. Overloads named pack and unpack choose the entry by span
 * type, so one typed test body serves all four word sizes. Hand-worked chunks then pin the layout
 * independently of the reference, and bad widths or short buffers must be refused with the output
 * left as it was.
 */
#include "vimra-encoding/fastlanes/fastlanes.h"
#include "vimra-encoding/fastlanes/fastlanes_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace vimra::encoding {
namespace {

// Order in which groups of eight rows are spread over the chunk. It is the reversal of three bits
// and so its own inverse: 1 goes to 4 and 4 to 1. Words of fewer than 64 bits have fewer rows and
// use just the first entries, for example four for 32 bits.
constexpr std::array<std::size_t, 8> kOrder = {0, 4, 2, 6, 1, 5, 3, 7};

template <typename T>
constexpr unsigned kBits = sizeof(T) * 8;
// A lane has one row for each bit of the word, so lanes times rows is 1024 for each type: 128
// lanes of 8 rows for uint8_t, 16 lanes of 64 rows for uint64_t.
template <typename T>
constexpr std::size_t kLanes = 1024 / kBits<T>;

// Position in the unpacked chunk of a row of a lane. Row 21 of lane 5 with 64-bit words: kOrder[2]
// * 16 = 32, plus 5 * 128 = 640, plus 5, gives 677. For 8-bit words row / 8 is always 0 and the
// result is simply row * 128 + lane.
std::size_t chunk_index(std::size_t row, std::size_t lane) {
  return kOrder[row / 8] * 16 + (row % 8) * 128 + lane;
}

// Bit-by-bit reference of the layout: row r of lane l takes bits r*W .. r*W+W-1 of the lane's
// string, bit j of which is bit j % T of the lane's word j / T, at packed index word*lanes+l.
template <typename T>
std::vector<T> reference_pack(unsigned width, const std::vector<T>& in) {
  constexpr unsigned t = kBits<T>;
  // Has to start at zero because the bits are ORed in. The division is exact: 1024 / t lanes with
  // width words each.
  std::vector<T> out(1024 * width / t, 0);
  for (std::size_t l = 0; l < kLanes<T>; ++l) {
    for (std::size_t r = 0; r < t; ++r) {
      T v = in[chunk_index(r, l)];
      // Bits of the value at width and above are not looked at, so the reference truncates instead
      // of failing. The tests expect the same from the real routines.
      for (unsigned b = 0; b < width; ++b) {
        if ((v >> b) & 1) {
          std::size_t j = r * width + b;
          // A value may straddle two words, which lie kLanes apart and not next to each other. The
          // outer cast brings the shift back to T after integer promotion of the narrow types.
          out[(j / t) * kLanes<T> + l] |= T(T(1) << (j % t));
        }
      }
    }
  }
  return out;
}

// Reads the same bit positions that reference_pack writes and stores through the same chunk_index,
// so the two are inverses for values that fit the width.
template <typename T>
std::vector<T> reference_unpack(unsigned width, const std::vector<T>& packed) {
  constexpr unsigned t = kBits<T>;
  std::vector<T> out(1024, 0);
  for (std::size_t l = 0; l < kLanes<T>; ++l) {
    for (std::size_t r = 0; r < t; ++r) {
      T v = 0;
      for (unsigned b = 0; b < width; ++b) {
        std::size_t j = r * width + b;
        if ((packed[(j / t) * kLanes<T> + l] >> (j % t)) & 1) v |= T(T(1) << b);
      }
      out[chunk_index(r, l)] = v;
    }
  }
  return out;
}

Result<void> pack(uint64_t w, std::span<const uint8_t> in, std::span<uint8_t> out) {
  return fastlanes_pack_u8(w, in, out);
}
Result<void> pack(uint64_t w, std::span<const uint16_t> in, std::span<uint16_t> out) {
  return fastlanes_pack_u16(w, in, out);
}
Result<void> pack(uint64_t w, std::span<const uint32_t> in, std::span<uint32_t> out) {
  return fastlanes_pack_u32(w, in, out);
}
Result<void> pack(uint64_t w, std::span<const uint64_t> in, std::span<uint64_t> out) {
  return fastlanes_pack_u64(w, in, out);
}
// The output extent is fixed at 1024 by the type, so for unpacking just the width and the length
// of the packed input are left to check at run time.
Result<void> unpack(uint64_t w, std::span<const uint8_t> in, std::span<uint8_t, 1024> out) {
  return fastlanes_unpack_u8(w, in, out);
}
Result<void> unpack(uint64_t w, std::span<const uint16_t> in, std::span<uint16_t, 1024> out) {
  return fastlanes_unpack_u16(w, in, out);
}
Result<void> unpack(uint64_t w, std::span<const uint32_t> in, std::span<uint32_t, 1024> out) {
  return fastlanes_unpack_u32(w, in, out);
}
Result<void> unpack(uint64_t w, std::span<const uint64_t> in, std::span<uint64_t, 1024> out) {
  return fastlanes_unpack_u64(w, in, out);
}

// The value depends on the index, so a stray write of one repeated word cannot match all the
// canaries.
template <typename T>
T canary(std::size_t i) {
  return T(0xA5C3F00DBEEF1234ULL * (i + 1));
}

constexpr std::size_t kCanaries = 4;

// Empty on purpose: it exists to carry the word type into the typed tests.
template <typename T>
class FastlanesTest : public ::testing::Test {};
using WordTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(FastlanesTest, WordTypes);

// Every width against the bit-by-bit reference, on random, all-ones and zero chunks, with
// garbage in the output window beforehand and canary words after it; then the round trip.
TYPED_TEST(FastlanesTest, EveryWidthMatchesReference) {
  using T = TypeParam;
  constexpr unsigned t = kBits<T>;
  // A fixed seed per word size makes a failing chunk come back on the next run.
  std::mt19937_64 rng(1234 + t);
  for (unsigned w = 1; w <= t; ++w) {
    SCOPED_TRACE(testing::Message() << "T=" << t << " W=" << w);
    // The full width needs its own case, since shifting a 32-bit or 64-bit word by its whole size
    // is undefined.
    const T mask = w == t ? T(~T(0)) : T((T(1) << w) - 1);
    std::vector<std::vector<T>> chunks;
    // The all-ones chunk also has bits above W, so it fails if a value spills into its neighbour's
    // field. The high chunk must pack to nothing but zeros; at full width it is itself all zeros.
    std::vector<T> random(1024), ones(1024, T(~T(0))), zeros(1024, 0), high(1024);
    for (auto& v : random) v = T(rng());
    for (auto& v : high) v = T(~mask);  // bits only at W and above
    chunks = {random, ones, zeros, high};
    for (const auto& chunk : chunks) {
      const std::size_t words = 1024 * w / t;
      std::vector<T> out(words + kCanaries);
      // The window is filled too, not just the tail, so a routine that ORs into old contents is
      // caught.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = canary<T>(i);
      ASSERT_TRUE(pack(w, std::span<const T>(chunk), std::span<T>(out)).has_value());
      auto expected = reference_pack<T>(w, chunk);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
      for (std::size_t i = words; i < out.size(); ++i) ASSERT_EQ(out[i], canary<T>(i));

      std::vector<T> back(1024 + kCanaries);
      for (std::size_t i = 0; i < back.size(); ++i) back[i] = canary<T>(i);
      ASSERT_TRUE(unpack(w, std::span<const T>(out.data(), words),
                         std::span<T, 1024>(back.data(), 1024))
                      .has_value());
      for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(back[i], T(chunk[i] & mask)) << i;
      for (std::size_t i = 1024; i < back.size(); ++i) ASSERT_EQ(back[i], canary<T>(i));

      // The public entry runs the widest routines the processor has; the 128-bit baseline and,
      // where it can run, the 256-bit routines are checked directly.
      std::vector<T> base(words), base_back(1024);
      fastlanes_detail::pack_chunk_sse2(w, chunk.data(), base.data());
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), base.begin()));
      fastlanes_detail::unpack_chunk_sse2(w, base.data(), base_back.data());
      for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(base_back[i], T(chunk[i] & mask)) << i;
      // 32 bytes are 256 bits. Without this test the AVX2 routines would stop the program on a
      // processor that lacks those instructions.
      if (fastlanes_detail::wide_vector_bytes() >= 32) {
        std::vector<T> wide(words), wide_back(1024);
        fastlanes_detail::pack_chunk_avx2(w, chunk.data(), wide.data());
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), wide.begin()));
        fastlanes_detail::unpack_chunk_avx2(w, wide.data(), wide_back.data());
        for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(wide_back[i], T(chunk[i] & mask)) << i;
      }
    }
  }
}

// Unpacking arbitrary packed bits (every pattern is valid) against the reference, including
// all-ones words, which must give 2^W - 1 everywhere.
TYPED_TEST(FastlanesTest, UnpackArbitraryBitsMatchesReference) {
  using T = TypeParam;
  constexpr unsigned t = kBits<T>;
  std::mt19937_64 rng(99 + t);
  for (unsigned w = 1; w <= t; ++w) {
    SCOPED_TRACE(testing::Message() << "T=" << t << " W=" << w);
    const std::size_t words = 1024 * w / t;
    // The random input is three words longer than needed and must be accepted, with the surplus
    // ignored; the reference gets a trimmed copy. The all-ones input has the exact length.
    std::vector<T> random(words + 3), ones(words, T(~T(0)));
    for (auto& v : random) v = T(rng());
    for (const auto* packed : {&random, &ones}) {
      std::vector<T> out(1024, T(0x5A));
      ASSERT_TRUE(unpack(w, std::span<const T>(*packed), std::span<T, 1024>(out)).has_value());
      std::vector<T> trimmed(packed->begin(), packed->begin() + words);
      const auto expected = reference_unpack<T>(w, trimmed);
      ASSERT_EQ(out, expected);
      std::vector<T> base(1024, T(0x5A));
      fastlanes_detail::unpack_chunk_sse2(w, packed->data(), base.data());
      ASSERT_EQ(base, expected);
      if (fastlanes_detail::wide_vector_bytes() >= 32) {
        std::vector<T> wide(1024, T(0x5A));
        fastlanes_detail::unpack_chunk_avx2(w, packed->data(), wide.data());
        ASSERT_EQ(wide, expected);
      }
    }
  }
}

TYPED_TEST(FastlanesTest, RefusesBadWidthsAndShortBuffersWithoutTouchingThem) {
  using T = TypeParam;
  constexpr unsigned t = kBits<T>;
  std::vector<T> in(1024, 3);
  std::vector<T> out(1024, T(7));
  std::vector<T> unpacked(1024, T(9));
  // The last width has no bits in its low 32, so it would pass for 0 if it were narrowed on the
  // way, and the message must show it in full.
  for (uint64_t w : {uint64_t{0}, uint64_t{t + 1}, uint64_t{1} << 40}) {
    auto r = pack(w, std::span<const T>(in), std::span<T>(out));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("Unsupported width: " + std::to_string(w)),
              std::string::npos);
    // A bad width is reported as such even with an empty packed input.
    auto u = unpack(w, std::span<const T>(), std::span<T, 1024>(unpacked));
    ASSERT_FALSE(u.has_value());
    EXPECT_NE(u.error().to_string().find("Unsupported width"), std::string::npos);
  }
  // A width just over half a word does not divide it, so values straddle words. It gives 5 bits
  // and 640 words for uint8_t, 33 bits and 528 words for uint64_t.
  const unsigned w = t / 2 + 1;
  const std::size_t words = 1024 * w / t;
  // Short input is refused even when the output is short as well; a window one word short is
  // refused; exact lengths pass.
  EXPECT_FALSE(pack(w, std::span<const T>(in.data(), 1023), std::span<T>(out.data(), 1)));
  EXPECT_FALSE(pack(w, std::span<const T>(in), std::span<T>(out.data(), words - 1)));
  EXPECT_FALSE(unpack(w, std::span<const T>(in.data(), words - 1),
                      std::span<T, 1024>(unpacked)));
  // Must stay ahead of the two successful calls below, which overwrite both buffers.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](T v) { return v == T(7); }));
  EXPECT_TRUE(std::all_of(unpacked.begin(), unpacked.end(), [](T v) { return v == T(9); }));
  EXPECT_TRUE(pack(w, std::span<const T>(in), std::span<T>(out.data(), words)));
  EXPECT_TRUE(unpack(w, std::span<const T>(in.data(), words), std::span<T, 1024>(unpacked)));
}

TEST(FastlanesLayout, WorkedExample64BitWidth3) {
  std::vector<uint64_t> chunk(1024, 0);
  chunk[677] = 5;  // row 21, lane 5
  std::vector<uint64_t> out(48, ~0ULL);
  ASSERT_TRUE(fastlanes_pack_u64(3, chunk, out));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Row 21 at width 3 starts at bit 63. The value 5 is binary 101: its lowest bit is bit 63 of
    // the lane's word 0, at index 5, and its highest is bit 1 of word 1, at index 16 + 5 = 21.
    uint64_t want = i == 5 ? (1ULL << 63) : i == 21 ? 2 : 0;
    EXPECT_EQ(out[i], want) << i;
  }
  std::array<uint64_t, 1024> back{};
  ASSERT_TRUE(fastlanes_unpack_u64(3, out, back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), chunk.begin()));
}

TEST(FastlanesLayout, WorkedExample8BitWidth3) {
  std::vector<uint8_t> chunk(1024, 0);
  chunk[256] = 7;  // row 2, lane 0
  std::vector<uint8_t> out(384, 0xFF);
  ASSERT_TRUE(fastlanes_pack_u8(3, chunk, out));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Row 2 covers bits 6 to 8: two ones end word 0 as 0xC0, and the third is the lowest bit of
    // word 1, which lies 128 lanes further on.
    uint8_t want = i == 0 ? 0xC0 : i == 128 ? 0x01 : 0;
    EXPECT_EQ(out[i], want) << i;
  }
}

TEST(FastlanesLayout, FullWidth64IsABlockReordering) {
  std::vector<uint64_t> chunk(1024);
  for (std::size_t i = 0; i < 1024; ++i) chunk[i] = i * 0x0101010101010101ULL;
  std::vector<uint64_t> out(1024);
  ASSERT_TRUE(fastlanes_pack_u64(64, chunk, out));
  // At full width word r of a lane is simply row r. Row 1 comes from 1 * 128, row 8 from kOrder[1]
  // * 16 = 64, and row 63 from 7 * 16 + 7 * 128 = 1008.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(out[i], chunk[i]);
    EXPECT_EQ(out[16 + i], chunk[128 + i]);
    EXPECT_EQ(out[128 + i], chunk[64 + i]);
    EXPECT_EQ(out[1008 + i], chunk[1008 + i]);
  }
  std::vector<uint8_t> bytes(1024), packed(1024);
  for (std::size_t i = 0; i < 1024; ++i) bytes[i] = uint8_t(i * 7);
  // With 8-bit words the index is row * 128 + lane, so full-width packing changes nothing.
  ASSERT_TRUE(fastlanes_pack_u8(8, bytes, packed));
  EXPECT_EQ(packed, bytes);
}

TEST(FastlanesLayout, ChunkBufferIsOneZeroedChunk) {
  auto b = new_chunk_buffer<uint16_t>();
  EXPECT_EQ(b.size(), 1024u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint16_t v) { return v == 0; }));
}

}  // namespace
}  // namespace vimra::encoding
