#pragma once
// Ordering of single values and rows. Floats use IEEE 754 total order
// (-NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN).

#include <bit>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "platform/arrow/array.h"

namespace arrow::compute {

inline int64_t total_order_key(double v) {
  auto x = std::bit_cast<int64_t>(v);
  return x ^ static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
}
inline int32_t total_order_key(float v) {
  auto x = std::bit_cast<int32_t>(v);
  return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
}
inline int16_t total_order_key(Half v) {
  auto x = static_cast<int16_t>(v.bits);
  return static_cast<int16_t>(x ^ static_cast<int16_t>(static_cast<uint16_t>(x >> 15) >> 1));
}

// -1, 0 or 1.
template <typename N>
inline int compare_values(const N& a, const N& b) {
  if constexpr (std::is_same_v<N, double> || std::is_same_v<N, float> || std::is_same_v<N, Half>) {
    auto ka = total_order_key(a), kb = total_order_key(b);
    return (ka > kb) - (ka < kb);
  } else if constexpr (std::is_same_v<N, I256> || std::is_same_v<N, IntervalDayTime> ||
                       std::is_same_v<N, IntervalMonthDayNano>) {
    auto c = a <=> b;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  } else {
    return (a > b) - (a < b);
  }
}

// Compares row i of `left` with row j of `right` (arrays of equal type; dictionaries by
// their values). Nulls, also nested ones, order before values; two nulls are equal.
using RowComparator = std::function<int(int64_t i, int64_t j)>;
Result<RowComparator> make_comparator(const Array& left, const Array& right);

}  // namespace arrow::compute
