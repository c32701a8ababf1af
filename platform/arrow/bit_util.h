#pragma once
// Bit helpers for validity bitmaps and boolean values (least significant bit first).

#include <cstdint>
#include <cstring>

#include "platform/rt/int_math.h"

namespace arrow::bit_util {

// Bytes that hold `bits` bits.
inline int64_t ceil8(int64_t bits) { return rt::ceil_div(bits, 8); }
inline int64_t round_up_64(int64_t n) { return (n + 63) & ~int64_t{63}; }

inline bool get_bit(const uint8_t* data, int64_t i) { return (data[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(uint8_t* data, int64_t i) { data[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
inline void unset_bit(uint8_t* data, int64_t i) { data[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7))); }
inline void set_bit_to(uint8_t* data, int64_t i, bool v) {
  data[i >> 3] = static_cast<uint8_t>((data[i >> 3] & ~(1u << (i & 7))) | (static_cast<unsigned>(v) << (i & 7)));
}

// Number of set bits in [offset, offset + len).
int64_t count_set_bits(const uint8_t* data, int64_t offset, int64_t len);

// Copies `len` bits from src (starting at src_offset) to dst (starting at dst_offset).
void copy_bits(const uint8_t* src, int64_t src_offset, uint8_t* dst, int64_t dst_offset, int64_t len);

}  // namespace arrow::bit_util
