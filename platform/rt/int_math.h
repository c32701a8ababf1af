#pragma once
// Whole-number rounding for sizes and counts, written once for every layer. `b` is above 0;
// a / b + (a % b != 0) cannot overflow where (a + b - 1) / b can.

#include <concepts>
#include <type_traits>

namespace rt {

// How many pieces of `b` hold `a`.
template <std::integral T>
constexpr T ceil_div(T a, std::type_identity_t<T> b) {
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

// `a` rounded up to a multiple of `b`.
template <std::integral T>
constexpr T round_up(T a, std::type_identity_t<T> b) {
  return static_cast<T>(ceil_div(a, b) * b);
}

}  // namespace rt
