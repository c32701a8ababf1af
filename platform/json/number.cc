#include "platform/json/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace json {

namespace {

// The power of ten of a decimal number's leading digit (a JSON number lexeme that is not
// zero): "123.4" gives 2, "0.05" gives -2, "1e5" gives 5. Saturates far beyond the range
// of any float.
int64_t decimal_magnitude(std::string_view lexeme) {
  size_t i = lexeme[0] == '-' ? 1 : 0;
  int64_t mag = 0;
  bool found = false;
  int64_t int_digits = 0;
  for (; i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9'; ++i) {
    if (!found && lexeme[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (found) {
    mag = int_digits - 1;
  } else if (i < lexeme.size() && lexeme[i] == '.') {
    int64_t zeros = 0;
    for (++i; i < lexeme.size() && lexeme[i] == '0'; ++i) ++zeros;
    mag = -zeros - 1;
  }
  size_t e = lexeme.find_first_of("eE");
  if (e == std::string_view::npos) return mag;
  bool neg = false;
  size_t k = e + 1;
  if (k < lexeme.size() && (lexeme[k] == '+' || lexeme[k] == '-')) neg = lexeme[k++] == '-';
  int64_t exp = 0;
  for (; k < lexeme.size(); ++k) exp = std::min<int64_t>(exp * 10 + (lexeme[k] - '0'), int64_t{1} << 40);
  return mag + (neg ? -exp : exp);
}

bool is_digit(std::string_view text, size_t o) { return o < text.size() && text[o] >= '0' && text[o] <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The grammar and the value, shared by `read_number` and the row read: advances `i` past
// the number starting there, or to where it fails.
inline NumberRead::Failure scan_number(std::string_view text, size_t& i, Number& out) {
  using Failure = NumberRead::Failure;
  const size_t at = i;
  // The digits as one integer while it holds them, so that a short decimal's value needs no
  // full conversion; a digit beyond clears `whole`.
  constexpr uint64_t kMantissaLimit = (std::numeric_limits<uint64_t>::max() - 9) / 10;
  uint64_t mantissa = 0;
  bool whole = true;
  auto take_digits = [&]() {
    size_t from = i;
    for (; i < text.size(); ++i) {
      unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
      if (d > 9) break;
      if (mantissa <= kMantissaLimit) {
        mantissa = mantissa * 10 + d;
      } else {
        whole = false;
      }
    }
    return static_cast<int64_t>(i - from);
  };
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  if (i >= text.size()) return Failure::Eof;
  if (!is_digit(text, i)) return Failure::Invalid;
  if (text[i] == '0') {
    ++i;
    if (is_digit(text, i)) return Failure::Invalid;
  } else {
    take_digits();
  }
  bool is_float = false;
  int64_t fraction = 0;  // digits after the point
  if (i < text.size() && text[i] == '.') {
    is_float = true;
    ++i;
    if (i >= text.size()) return Failure::Eof;
    if (!is_digit(text, i)) return Failure::Invalid;
    fraction = take_digits();
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    is_float = true;
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    if (i >= text.size()) return Failure::Eof;
    if (!is_digit(text, i)) return Failure::Invalid;
    for (; is_digit(text, i); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), int64_t{1} << 40);
    if (minus) exponent = -exponent;
  }
  const char* first = text.data() + at;
  const char* last = text.data() + i;
  if (!is_float) {
    if (!negative) {
      if (whole) {
        out.kind = NumberKind::Unsigned;
        out.u64 = mantissa;
        return Failure::None;
      }
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && p == last) {
        out.kind = NumberKind::Unsigned;
        out.u64 = u;
        return Failure::None;
      }
    } else if (whole && mantissa <= uint64_t{1} << 63) {
      if (mantissa == 0) {
        out.kind = NumberKind::Unsigned;  // "-0" is the integer 0
        out.u64 = 0;
      } else {
        out.kind = NumberKind::Negative;
        out.i64 = static_cast<int64_t>(0 - mantissa);
      }
      return Failure::None;
    }
    // Integers beyond 64 bits are read as floats.
  }
  // A mantissa and a power of ten that are both exact doubles give the nearest double in one
  // rounding, the same double a full conversion gives.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int64_t kLastPower = 22;
  const int64_t scale = exponent - fraction;
  double d = 0;
  if (whole && mantissa <= uint64_t{1} << 53 && scale >= -kLastPower && scale <= kLastPower) {
    d = static_cast<double>(mantissa);
    d = scale < 0 ? d / kPowers[-scale] : d * kPowers[scale];
    d = negative ? -d : d;
  } else {
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error. Which one it is depends on the value,
      // not on the exponent's sign: 1 followed by 400 zeros and e-10 is still huge.
      if (decimal_magnitude(text.substr(at, i - at)) > 0) return Failure::OutOfRange;
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      return Failure::OutOfRange;
    }
  }
  out.kind = NumberKind::Float;
  out.f64 = d;
  return Failure::None;
}

}  // namespace

NumberRead read_number(std::string_view text, size_t at) {
  NumberRead r;
  r.end = at;
  r.failure = scan_number(text, r.end, r.number);
  return r;
}

namespace {

// A single forward pass over the plain shape; any step that does not fit it fails the read.
class NumberRowsReader {
 public:
  NumberRowsReader(std::string_view text, std::string_view member) : text_(text), member_(member) {}

  std::optional<std::vector<std::vector<float>>> read() {
    std::vector<std::vector<float>> out;
    blanks();
    if (!take('[')) return std::nullopt;
    blanks();
    if (!take(']')) {
      do {
        blanks();
        if (!object(out)) return std::nullopt;
        blanks();
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    blanks();
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void blanks() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }

  bool number(Number& n) { return scan_number(text_, at_, n) == NumberRead::Failure::None; }

  // {"embedding":[[...],...], "index": 0, ...}
  bool object(std::vector<std::vector<float>>& out) {
    if (!take('{')) return false;
    bool seen = false;
    do {
      blanks();
      if (!take('"')) return false;
      size_t name_at = at_;
      while (at_ < text_.size() && text_[at_] != '"') {
        unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        ++at_;
      }
      std::string_view name = text_.substr(name_at, at_ - name_at);
      if (!take('"')) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      if (name == member_) {
        if (seen) return false;
        seen = true;
        if (!rows(out)) return false;
      } else {
        Number ignored;
        if (!number(ignored)) return false;
      }
      blanks();
    } while (take(','));
    return take('}') && seen;
  }

  bool rows(std::vector<std::vector<float>>& out) {
    if (!take('[')) return false;
    blanks();
    if (take(']')) return true;
    do {
      blanks();
      if (!take('[')) return false;
      // Read into one buffer, kept at its largest, and copied out at the row's size: a row
      // takes no more than its numbers, however the text mixes long and empty ones.
      floats_.clear();
      blanks();
      if (!take(']')) {
        do {
          blanks();
          Number n;
          if (!number(n)) return false;
          floats_.push_back(narrow_to_f32(n.as_double()));
          blanks();
        } while (take(','));
        if (!take(']')) return false;
      }
      out.emplace_back(floats_.begin(), floats_.end());
      blanks();
    } while (take(','));
    return take(']');
  }

  std::string_view text_;
  std::string_view member_;
  size_t at_ = 0;
  std::vector<float> floats_;
};

}  // namespace

std::optional<std::vector<std::vector<float>>> read_number_rows(std::string_view text, std::string_view member) {
  return NumberRowsReader(text, member).read();
}

}  // namespace json
