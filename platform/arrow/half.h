#pragma once
// IEEE 754 binary16 ("half float") stored as its 16 bits, with conversions that round
// to nearest, ties to even.

#include <bit>
#include <cstdint>

namespace arrow {

struct Half {
  uint16_t bits = 0;

  static constexpr Half from_bits(uint16_t b) { return Half{b}; }
  static Half from_float(float f) {
    uint32_t x = std::bit_cast<uint32_t>(f);
    uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    uint32_t abs = x & 0x7FFFFFFF;
    if (abs > 0x7F800000) {  // NaN: keep the top payload bits, force quiet
      return Half{static_cast<uint16_t>(sign | 0x7E00 | ((abs >> 13) & 0x3FF))};
    }
    if (abs >= 0x47800000) return Half{static_cast<uint16_t>(sign | 0x7C00)};  // >= 65536 or inf
    if (abs >= 0x38800000) {  // normal half range (>= 2^-14)
      uint32_t mant = abs & 0x7FFFFF;
      uint32_t exp = (abs >> 23) - 127 + 15;
      uint32_t h = (exp << 10) | (mant >> 13);
      uint32_t rem = mant & 0x1FFF;
      if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;  // may carry into the exponent, up to inf
      return Half{static_cast<uint16_t>(sign | h)};
    }
    if (abs < 0x33000000) return Half{sign};  // below half the smallest subnormal: signed zero
    // Subnormal half: value = mant * 2^-24.
    uint32_t exp = abs >> 23;
    uint32_t mant = (abs & 0x7FFFFF) | 0x800000;
    // The value is mant * 2^(exp-150); in units of 2^-24 (the subnormal step) that is mant >> (126 - exp).
    int shift = static_cast<int>(126 - exp);
    uint32_t h = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t half_point = 1u << (shift - 1);
    if (rem > half_point || (rem == half_point && (h & 1))) ++h;
    return Half{static_cast<uint16_t>(sign | h)};
  }
  static Half from_double(double d) {
    // Narrow to float with round-to-odd first: the float then keeps the sticky bit, so the
    // second rounding to half is the same as rounding the double directly.
    float f = static_cast<float>(d);
    double back = static_cast<double>(f);
    if (back != d && d == d) {
      uint32_t fb = std::bit_cast<uint32_t>(f);
      if ((back < 0 ? -back : back) > (d < 0 ? -d : d)) fb -= 1;  // truncate toward zero
      fb |= 1;
      f = std::bit_cast<float>(fb);
    }
    return from_float(f);
  }
  float to_float() const {
    uint32_t sign = static_cast<uint32_t>(bits & 0x8000) << 16;
    uint32_t exp = (bits >> 10) & 0x1F;
    uint32_t mant = bits & 0x3FF;
    uint32_t out;
    if (exp == 0x1F) {
      out = sign | 0x7F800000 | (mant << 13);
    } else if (exp == 0) {
      if (mant == 0) {
        out = sign;
      } else {
        int e = -1;
        do {
          ++e;
          mant <<= 1;
        } while ((mant & 0x400) == 0);
        out = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FF) << 13);
      }
    } else {
      out = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(out);
  }
  double to_double() const { return static_cast<double>(to_float()); }
  bool is_nan() const { return (bits & 0x7FFF) > 0x7C00; }
  friend bool operator==(Half a, Half b) { return a.to_float() == b.to_float(); }
};

// Bulk float -> half with round to nearest even; uses the processor's conversion
// instruction when it has one (same results).
void floats_to_halves(const float* src, Half* dst, int64_t n);

}  // namespace arrow
