/*
 * Formats floats and decimals by producing the bare digits first and then placing the sign, the
 * point and padding zeros. Floats take their digits from std::to_chars; decimals of both widths
 * divide by ten until nothing is left and share with_scale for the point.
 */
#include "platform/arrow/display.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace arrow::display {

namespace {
template <typename F>
std::string format_float(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same F,
  // so a float must not be widened to double before this call.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  double a = std::fabs(static_cast<double>(v));
  if (a >= 1e16 || a < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp);
  }
  if (exp >= 0) {
    auto int_len = static_cast<size_t>(exp) + 1;
    // 1500 has digits 15 and exponent 3, so two zeros are added: 1500.0. 1234.5 has five digits
    // for four integer places and is split after the fourth.
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

std::string with_scale(std::string digits, bool neg, int scale) {
  if (scale > 0) {
    // Pads so that one digit stays before the point: 5 at scale 2 becomes 005, then 0.05.
    if (static_cast<int>(digits.size()) <= scale) digits = std::string(scale - digits.size() + 1, '0') + digits;
    digits.insert(digits.size() - scale, ".");
  } else if (scale < 0) {
    digits += std::string(static_cast<size_t>(-scale), '0');
  }
  return (neg ? "-" : "") + digits;
}
}  // namespace

std::string format_f64(double v) { return format_float(v); }
std::string format_f32(float v) { return format_float(v); }

std::string format_decimal(i128 v, int scale) {
  bool neg = v < 0;
  // Adding 1 before negating keeps the smallest i128 from overflowing.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  return with_scale(std::move(digits), neg, scale);
}

std::string format_decimal(const I256& v, int scale) {
  bool neg = v.is_negative();
  uint64_t w[4];
  std::memcpy(w, v.w, sizeof w);
  if (neg) {  // two's complement negate
    for (auto& x : w) x = ~x;
    for (auto& x : w)
      if (++x != 0) break;
  }
  std::string digits;
  auto is_zero = [&] { return (w[0] | w[1] | w[2] | w[3]) == 0; };
  do {
    unsigned __int128 rem = 0;
    // Long division from the high word down. The remainder is below 10, so each quotient fits 64
    // bits.
    for (int i = 3; i >= 0; --i) {
      unsigned __int128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / 10);
      rem = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rem)));
  } while (!is_zero());
  return with_scale(std::move(digits), neg, scale);
}

}  // namespace arrow::display
