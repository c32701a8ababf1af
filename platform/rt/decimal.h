#pragma once
// Whole numbers written in decimal, read by one rule everywhere (settings, schema texts,
// manifest and index entries): an optional leading "+" (and "-" for signed types), then
// one or more ASCII digits and nothing else, within the type. No blanks, no other base.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace rt {

enum class DecimalError { Empty, InvalidDigit, TooLarge, TooSmall };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view to_string(DecimalError e);

template <std::integral T>
std::expected<T, DecimalError> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  bool negative = false;
  if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(DecimalError::InvalidDigit);
  }
  // A negative value grows downwards, so a signed type's minimum fits; the first digit
  // that leaves the type decides, whatever follows it.
  constexpr __int128 lo = std::numeric_limits<T>::min();
  constexpr __int128 hi = std::numeric_limits<T>::max();
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::InvalidDigit);
    const int digit = c - '0';
    value = value * 10 + (negative ? -digit : digit);
    if (value > hi) return std::unexpected(DecimalError::TooLarge);
    if (value < lo) return std::unexpected(DecimalError::TooSmall);
  }
  return static_cast<T>(value);
}

}  // namespace rt
