/*
 * Turns durations and floating-point values into text. Both json_number overloads take the
 * shortest round-trip digits from std::to_chars in scientific form, and format_shortest then only
 * places the point or the exponent. debug_duration works in integers, so it never rounds.
 */
#include "src/types/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace sorvi {

std::string debug_duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count() < 0 ? 0 : d.count();
  uint64_t whole, frac;
  int digits;
  const char* unit;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, digits = 9, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, digits = 6, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, digits = 3, unit = "\xC2\xB5s";
  } else {
    whole = ns, frac = 0, digits = 0, unit = "ns";
  }
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // The remainder needs its leading zeros back: 1,050,000 ns leaves 50000, padded to 050000 and
    // then trimmed, which gives 1.05ms.
    f.insert(0, digits - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

std::string plain_decimal(double v) {
  // Fixed notation can run past 300 characters: 1e-300 takes 302.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// Formats shortest digits the way a JSON writer prints floats: decimal notation while the
// exponent is moderate, otherwise "d.ddde-7".
std::string format_shortest(const char* sci_begin, const char* sci_end) {
  std::string sci(sci_begin, sci_end);  // e.g. "-1.2345e-07"
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int n = static_cast<int>(digits.size());
  int k = exp + 1;  // position of the decimal point relative to the digits
  std::string out;
  // 1e15 has k = 16 and prints all its digits plus .0; 1e16 has k = 17 and ends in exponent form.
  if (k >= n && k <= 16) {
    out = digits + std::string(k - n, '0') + ".0";
  } else if (k > 0 && k <= 16) {
    out = digits.substr(0, k) + "." + digits.substr(k);
  } else if (k > -5 && k <= 0) {
    // 0.00001 has k = -4 and stays decimal; 0.000001 has k = -5 and becomes 1e-6.
    out = "0." + std::string(-k, '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string json_number(double v) {
  // Infinity and NaN have no JSON form, and their text lacks the exponent that format_shortest
  // looks for.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return format_shortest(buf, r.ptr);
}

std::string json_number(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Widening to double first would print 0.1f as 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return format_shortest(buf, r.ptr);
}

}  // namespace sorvi
