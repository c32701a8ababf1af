#pragma once
// Number and duration texts as the program prints them and sends them in JSON.

#include <chrono>
#include <string>

namespace sorvi {

// A duration in its debug form: the largest of s, ms, µs and ns in which the value is at
// least 1, with the remainder as up to nine fractional digits, trailing zeros dropped:
// "1.5s", "24.0731ms", "0ns". Negative durations print as zero.
std::string debug_duration(std::chrono::nanoseconds d);

// Shortest decimal text that reads back to the same double, never in exponent form, a whole
// number without a decimal point: "0.25", "3", "0.000001".
std::string plain_decimal(double v);

// JSON number text for a double: shortest round-trip digits, "1.0" for whole numbers,
// exponent form only for very small or large values ("1e-7", "1e16"); "null" when not finite.
std::string json_number(double v);
// The same for a 32-bit float: the shortest text that reads back to the same float.
std::string json_number(float v);

}  // namespace sorvi
