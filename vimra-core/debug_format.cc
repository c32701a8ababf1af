/*
 * Renders bytes and floating-point numbers as diagnostic text, and reflows single-line diagnostic
 * text into an indented form. Both float layouts settle NaN, infinities and zero first, then place
 * the point using the digits and decimal exponent that shortest_digits takes from std::to_chars.
 * The reflow is one pass over the characters that tracks nesting depth and whether it is inside a
 * quoted text. Nothing is kept between calls.
 */
#include "vimra-core/debug_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vimra::debug {

std::string bytes_literal(std::span<const uint8_t> bytes) {
  std::string lit = "b\"";
  for (uint8_t c : bytes) {
    // Tested before the printable range, which would otherwise copy both characters unescaped.
    if (c == '"' || c == '\\') {
      lit += '\\';
      lit += static_cast<char>(c);
    } else if (c == 0) {
      lit += "\\0";
    } else if (c == '\t') {
      lit += "\\t";
    } else if (c == '\n') {
      lit += "\\n";
    } else if (c == '\r') {
      lit += "\\r";
    } else if (c >= 0x20 && c < 0x7f) {
      lit += static_cast<char>(c);
    } else {
      lit += fmt::format("\\x{:02x}", c);
    }
  }
  return lit + "\"";
}

namespace {

// A finite, non-zero float as its shortest round-trip digits: sign, digits without the
// point, and the decimal exponent of the first digit.
struct ShortestDigits {
  std::string sign;
  std::string digits;
  int exp = 0;
};

// Formats in the argument's own type, so 0.1f gives the single digit 1. For -0.00125 the text
// -1.25e-03 becomes sign "-", digits "125" and exp -3. Callers must handle NaN and infinity first,
// as their texts have no 'e' to find.
template <typename F>
ShortestDigits shortest_digits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  ShortestDigits out;
  if (sci[0] == '-') {
    out.sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  out.exp = std::atoi(sci.c_str() + e + 1);
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') out.digits += sci[i];
  }
  return out;
}

template <typename F>
std::string float_text_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Laid out the way the engine's texts show floats: plain decimals for exponents in
  // [-5, 16), an exponent form otherwise.
  const auto [sign, digits, exp] = shortest_digits(v);
  // 1e-4 still prints as 0.0001, while 1e-5 and 1e16 take the exponent form.
  if (exp < -4 || exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp);
  }
  std::string out;
  // With digits "125", exp -3 gives 0.00125 and exp 1 gives 12.5; "15" with exp 3 is padded to
  // 1500.0.
  if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return sign + out;
}

}  // namespace

std::string float_text(double v) { return float_text_impl(v); }
std::string float_text(float v) { return float_text_impl(v); }

std::string plain_float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const auto [sign, digits, exp] = shortest_digits(v);
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t whole = static_cast<size_t>(exp) + 1;
  // No upper limit on the exponent here: 1e20 prints as a 1 and twenty zeros.
  if (whole >= digits.size()) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string pretty(std::string_view s) {
  std::string out;
  int depth = 0;
  // Reads depth when called, so depth must be updated first. Brackets outside quotes must balance,
  // since a negative depth would turn into a huge space count.
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 4, ' ');
  };
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out += c;
      // Copies the escaped character along with its backslash, so \" does not end the text.
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '(':
      case '[': {
        char close = c == '{' ? '}' : c == '(' ? ')' : ']';
        if (next == close) {  // empty: stays as it is
          out += c;
          out += close;
          ++i;
          break;
        }
        out += c;
        if (c == '{' && next == ' ') ++i;  // "Name { a: 1 }"
        ++depth;
        newline();
        break;
      }
      case ' ':
        if (next == '}') break;  // the space before a structure's closing brace
        out += c;
        break;
      case '}':
      case ')':
      case ']':
        // The last member gets its comma here: "A { x: 1 }" becomes "A {", an indented "x: 1," and
        // "}".
        out += ',';
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        if (next == ' ') ++i;
        newline();
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vimra::debug
