#pragma once
// JSON numbers as the strict reader reads them: the grammar, the value a number stands for,
// and its narrowing to a 32-bit float. The document reader and the number-row read below
// share them, so a number means the same whichever way a text is read.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace json {

enum class NumberKind { Unsigned, Negative, Float };

// An integer that fits 64 bits keeps its exact value ("-0" is the unsigned 0); a fraction,
// an exponent or a larger integer is the nearest double.
struct Number {
  NumberKind kind = NumberKind::Unsigned;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;

  // The number as a 64-bit float, whatever its kind.
  double as_double() const {
    switch (kind) {
      case NumberKind::Unsigned: return static_cast<double>(u64);
      case NumberKind::Negative: return static_cast<double>(i64);
      case NumberKind::Float: return f64;
    }
    return 0;
  }
};

// The number whose text starts at `at`. On success `end` is one past its last byte. A
// failure is `Eof` when the text ends inside the number, `Invalid` with `end` at the byte
// that breaks the grammar (a leading zero, a missing digit), `OutOfRange` when the value is
// too large for a double. A value too small for one reads as zero of its sign.
struct NumberRead {
  enum class Failure { None, Eof, Invalid, OutOfRange };
  Failure failure = Failure::None;
  size_t end = 0;
  Number number;
};
NumberRead read_number(std::string_view text, size_t at);

// The float a number's double narrows to: a double beyond f32's range narrows to the
// infinity of its sign (converting it by a cast would be undefined); what rounds to the
// largest float (as that float's own printed form does) is that float.
inline float narrow_to_f32(double d) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  constexpr float kMax = std::numeric_limits<float>::max();
  if (std::fabs(d) >= kRoundsToInfinity) {
    return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (std::fabs(d) > kMax) return d < 0 ? -kMax : kMax;
  return static_cast<float>(d);
}

// The rows of a text shaped as an array of objects, each holding `member` once as an array
// of number arrays and otherwise only members whose values are numbers:
//   [{"embedding":[[0.1,-2],[3e-4]],"index":0}, ...]
// Every number array of every object, in order, each number narrowed as `to_f32` narrows
// it. Any other text, well-formed or not (other shapes, strings, escaped member names, a
// number the reader refuses), gives nullopt: the caller then reads it as a document, which
// gives the same rows where this read gives any, and the error where it fails.
// Reads without recursion; the rows take no more room than their numbers.
std::optional<std::vector<std::vector<float>>> read_number_rows(std::string_view text, std::string_view member);

}  // namespace json
