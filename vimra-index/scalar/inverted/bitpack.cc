/*
 * Packs blocks of 32-bit integers at a fixed bit width and restores them, using SSE2 registers as
 * four interleaved lanes. To store a block as gaps, delta_encode comes first, packed_width then
 * gives the smallest width that fits, and pack writes 16 bytes for each bit of width. Reading runs
 * backwards through unpack and delta_decode, and the caller must supply the width and the first
 * value, as the packed bytes hold neither. The scalar pair handles the same layout one bit at a
 * time.
 */
#include "vimra-index/scalar/inverted/bitpack.h"

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace vimra::index {

// A bitwise or has the same highest set bit as the largest value, so no maximum is needed: 5 | 9
// is 13, which takes 4 bits, as 9 does. A block of zeros gives width 0.
uint32_t packed_width(const uint32_t* values) {
  __m128i acc = _mm_setzero_si128();
  for (size_t k = 0; k < kBlockSize; k += 4) {
    acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k)));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  return static_cast<uint32_t>(std::bit_width(lanes[0] | lanes[1] | lanes[2] | lanes[3]));
}

// Value i goes to lane i % 4 as that lane's entry i / 4. At width 5, value 26 is entry 6 of lane 2
// and covers lane bits 30 to 34: two bits end word 0, in byte 11, and three start word 1, in byte
// 24.
void pack_scalar(const uint32_t* values, uint32_t width, uint8_t* out) {
  // Bits are only ever or-ed in below, so the output must start as zeros.
  std::memset(out, 0, 16 * static_cast<size_t>(width));
  if (width == 0) return;
  const uint64_t mask = width == 32 ? 0xFFFFFFFFull : (uint64_t{1} << width) - 1;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const size_t lane = i % 4, k = i / 4;
    const uint64_t v = values[i] & mask;
    for (uint32_t bit = 0; bit < width; ++bit) {
      if (((v >> bit) & 1) == 0) continue;
      const size_t stream_bit = k * width + bit;
      const size_t word = stream_bit / 32, in_word = stream_bit % 32;
      out[16 * word + 4 * lane + in_word / 8] |= static_cast<uint8_t>(1u << (in_word % 8));
    }
  }
}

void unpack_scalar(const uint8_t* in, uint32_t width, uint32_t* values) {
  for (size_t i = 0; i < kBlockSize; ++i) {
    const size_t lane = i % 4, k = i / 4;
    uint32_t v = 0;
    for (uint32_t bit = 0; bit < width; ++bit) {
      const size_t stream_bit = k * width + bit;
      const size_t word = stream_bit / 32, in_word = stream_bit % 32;
      if ((in[16 * word + 4 * lane + in_word / 8] >> (in_word % 8)) & 1) v |= 1u << bit;
    }
    values[i] = v;
  }
}

namespace {

template <uint32_t B>
void pack_width(const uint32_t* values, uint8_t* out) {
  if constexpr (B == 0) {
    return;
  } else if constexpr (B == 32) {
    std::memcpy(out, values, 512);
  } else {
    // Values are not masked here, unlike in pack_scalar: one wider than B bits would spill into
    // its neighbour, so the width must cover the whole block.
    auto* words = reinterpret_cast<__m128i*>(out);
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 32
    for (uint32_t k = 0; k < 32; ++k) {
      const uint32_t bit = k * B, word = bit / 32, shift = bit % 32;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * k));
      acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(shift))));
      // A full word is stored and the bits that did not fit start the next. At B = 5 and k = 6 the
      // shift is 30, so v >> 2 carries over. The last entry ends exactly on a word boundary, since
      // 32 entries of B bits fill B words, so nothing is left in acc.
      if (shift + B >= 32) {
        _mm_storeu_si128(words + word, acc);
        acc = shift + B > 32 ? _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(32 - shift))) : _mm_setzero_si128();
      }
    }
  }
}

template <uint32_t B>
void unpack_width(const uint8_t* in, uint32_t* values) {
  if constexpr (B == 0) {
    std::memset(values, 0, 512);
  } else if constexpr (B == 32) {
    std::memcpy(values, in, 512);
  } else {
    const auto* words = reinterpret_cast<const __m128i*>(in);
    const __m128i mask = _mm_set1_epi32(static_cast<int>((1u << B) - 1));
#pragma GCC unroll 32
    for (uint32_t k = 0; k < 32; ++k) {
      const uint32_t bit = k * B, word = bit / 32, shift = bit % 32;
      __m128i v = _mm_srl_epi32(_mm_loadu_si128(words + word), _mm_cvtsi32_si128(static_cast<int>(shift)));
      // The next word is loaded only when the value straddles two, which also keeps the last entry
      // from reading past the 16 * B input bytes.
      if (shift + B > 32) {
        v = _mm_or_si128(v, _mm_sll_epi32(_mm_loadu_si128(words + word + 1),
                                          _mm_cvtsi32_si128(static_cast<int>(32 - shift))));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 4 * k), _mm_and_si128(v, mask));
    }
  }
}

using PackFn = void (*)(const uint32_t*, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, uint32_t*);

template <size_t... B>
constexpr std::array<PackFn, sizeof...(B)> pack_table(std::index_sequence<B...>) {
  return {&pack_width<static_cast<uint32_t>(B)>...};
}
template <size_t... B>
constexpr std::array<UnpackFn, sizeof...(B)> unpack_table(std::index_sequence<B...>) {
  return {&unpack_width<static_cast<uint32_t>(B)>...};
}

// One entry for each width from 0 to 32. The index is not checked, so pack and unpack must be
// given a width of at most 32.
constexpr auto kPack = pack_table(std::make_index_sequence<33>());
constexpr auto kUnpack = unpack_table(std::make_index_sequence<33>());

}  // namespace

void pack(const uint32_t* values, uint32_t width, uint8_t* out) { kPack[width](values, out); }
void unpack(const uint8_t* in, uint32_t width, uint32_t* values) { kUnpack[width](in, values); }

// Seeding prev with the first value makes the first delta 0: 10, 13, 13, 20 become 0, 3, 0, 7. The
// output must not be the input array, as deltas[0] is written before values[0] is read. A falling
// value wraps around, which decoding undoes, but its delta needs a wide width.
void delta_encode(const uint32_t* values, uint32_t* deltas) {
  deltas[0] = 0;
  // d[i] = v[i] - v[i-1]: the vector of v shifted by one slot, the carried-in value being
  // the last of the previous four.
  __m128i prev = _mm_set1_epi32(static_cast<int>(values[0]));
  for (size_t k = 0; k < kBlockSize; k += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k));
    const __m128i shifted = _mm_or_si128(_mm_slli_si128(v, 4), _mm_srli_si128(prev, 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(deltas + k), _mm_sub_epi32(v, shifted));
    prev = v;
  }
}

// Works in place, turning deltas into values. With first = 10, the deltas 0, 3, 0, 7 become 0, 3,
// 3, 7 after the first add, 0, 3, 3, 10 after the second, and 10, 13, 13, 20 with the carry.
void delta_decode(uint32_t first, uint32_t* values) {
  __m128i carry = _mm_set1_epi32(static_cast<int>(first));
  for (size_t k = 0; k < kBlockSize; k += 4) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k));
    // Prefix sum of four: two shifted adds, then the running total of the blocks before.
    d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
    d = _mm_add_epi32(d, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + k), d);
    // The last lane is copied to all four, as the next group's sums all continue from it.
    carry = _mm_shuffle_epi32(d, _MM_SHUFFLE(3, 3, 3, 3));
  }
}

}  // namespace vimra::index
