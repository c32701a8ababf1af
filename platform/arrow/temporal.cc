/*
 * Converts between day counts, calendar dates and text. The formatters split a value into whole
 * seconds and a non-negative remainder, then seconds into days and time of day, and reach the
 * calendar through civil_from_days. The parsers go the other way through days_from_civil and
 * return nullopt for text that is malformed or out of range.
 */
#include "platform/arrow/temporal.h"

#include <fmt/format.h>

namespace arrow::temporal {

// Years are counted from March, which puts the leap day last, and grouped in eras of 400 years or
// 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so the
// result is 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and yoe 399,
  // not era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the era's last day, 146096, they
  // give 145999 / 365 = 399; without the final term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t units_per_second(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Millisecond: return 1000;
    case TimeUnit::Microsecond: return 1000000;
    case TimeUnit::Nanosecond: return 1000000000;
  }
  return 1;
}

std::string format_date(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

namespace {
// Rounds toward negative infinity where plain division truncates: -1 by 1000 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Expects sub in [0, units per second). The shortest exact group of three digits wins: 1 ms gives
// ".001", 1500 us gives ".001500".
std::string fraction(int64_t sub, TimeUnit unit) {
  int64_t nanos = sub * (1000000000 / units_per_second(unit));
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}
}  // namespace

// For -1 ms, secs is -1 and sub 999, then days is -1 and sod 86399, which prints
// 1969-12-31T23:59:59.999.
std::string format_timestamp(int64_t value, TimeUnit unit) {
  int64_t per = units_per_second(unit);
  int64_t secs = floor_div(value, per);
  // The remainder taken directly: secs * per overflows at the ends of the range.
  int64_t sub = value % per;
  if (sub < 0) sub += per;
  int64_t days = floor_div(secs, 86400);
  int64_t sod = secs - days * 86400;
  return fmt::format("{}T{:02}:{:02}:{:02}{}", format_date(days), sod / 3600, sod / 60 % 60, sod % 60,
                     fraction(sub, unit));
}

std::string format_time(int64_t value, TimeUnit unit) {
  int64_t per = units_per_second(unit);
  int64_t secs = floor_div(value, per);
  int64_t sub = value % per;
  if (sub < 0) sub += per;
  return fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, secs / 60 % 60, secs % 60, fraction(sub, unit));
}

namespace {
// Checks the bounds itself, so callers may pass a position near the end. On failure out may be
// unset or partial.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool valid_ymd(int64_t y, int64_t m, int64_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}
}  // namespace

std::optional<int64_t> parse_date(std::string_view s) {
  int64_t y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d) || !valid_ymd(y, m, d)) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::optional<int64_t> parse_timestamp(std::string_view s, TimeUnit unit) {
  if (s.size() < 10) return std::nullopt;
  auto days = parse_date(s.substr(0, 10));
  if (!days) return std::nullopt;
  int64_t per = units_per_second(unit);
  int64_t hh = 0, mi = 0, ss = 0, nanos = 0, tz_secs = 0;
  size_t p = 10;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!digits(s, p, 2, hh) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, mi)) return std::nullopt;
    p += 5;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, ss)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        ++p;
        size_t start = p;
        // The first digit is worth 100000000 ns. After nine digits scale is 0, so further digits
        // are accepted but add nothing.
        int64_t scale = 100000000;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          nanos += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        if (p == start) return std::nullopt;
      }
    }
    if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
    if (p < s.size()) {
      if (s[p] == 'Z' && p + 1 == s.size()) {
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        int64_t oh, om;
        if (!digits(s, p + 1, 2, oh)) return std::nullopt;
        size_t q = p + 3;
        // The colon is optional, so "+0530" works too; the minutes must end the text.
        if (q < s.size() && s[q] == ':') ++q;
        if (!digits(s, q, 2, om) || q + 2 != s.size()) return std::nullopt;
        tz_secs = (oh * 3600 + om * 60) * (s[p] == '+' ? 1 : -1);
        p = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  // Local time minus its offset is UTC: 01:00+01:00 becomes 00:00.
  int64_t secs = *days * 86400 + hh * 3600 + mi * 60 + ss - tz_secs;
  // 128 bits are needed because a four-digit year in nanoseconds can exceed int64. Digits finer
  // than the unit are dropped: ".0019" in milliseconds adds 1.
  __int128 v = static_cast<__int128>(secs) * per + nanos / (1000000000 / per);
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace arrow::temporal
