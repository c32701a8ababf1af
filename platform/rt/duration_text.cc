/*
 * Reads and writes durations as number-and-unit text, using one table of units for both
 * directions. Reading takes the pieces in any order, repeats included, adds them up in nanoseconds
 * and converts the sum to milliseconds at the end. Writing walks the table from the longest unit
 * down, taking whole units and passing the remainder on.
 */
#include "platform/rt/duration_text.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace rt {

namespace {

constexpr uint64_t kSecond = 1'000'000'000;

struct Unit {
  uint64_t nanos;
  std::string_view written;  // empty: read, never written
  bool plural;               // written with an "s" for more than one
  std::array<std::string_view, 4> names;
};

// Longest first: the writer walks it in this order.
constexpr Unit kUnits[] = {
    {31'557'600 * kSecond, "year", true, {"years", "year", "y"}},
    {2'630'016 * kSecond, "month", true, {"months", "month", "M"}},
    {604'800 * kSecond, "", false, {"weeks", "week", "w"}},
    {86'400 * kSecond, "day", true, {"days", "day", "d"}},
    {3'600 * kSecond, "h", false, {"hours", "hour", "hr", "h"}},
    {60 * kSecond, "m", false, {"minutes", "minute", "min", "m"}},
    {kSecond, "s", false, {"seconds", "second", "sec", "s"}},
    {1'000'000, "ms", false, {"ms"}},
    {1'000, "us", false, {"us"}},
    {1, "ns", false, {"ns"}},
};

const Unit* find_unit(std::string_view name) {
  for (const Unit& u : kUnits) {
    // Rows with fewer than four names are padded with empty views, which an empty name would
    // match. Case counts: "M" is a month, "m" a minute.
    if (!name.empty() && std::find(u.names.begin(), u.names.end(), name) != u.names.end()) return &u;
  }
  return nullptr;
}

}  // namespace

std::expected<int64_t, std::string> parse_duration_text(std::string_view text) {
  unsigned __int128 total = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(INT64_MAX) * 1'000'000;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t digits = i;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == i) return std::unexpected(fmt::format("expected a number at position {}", i));
    unsigned __int128 number = 0;
    for (size_t k = i; k < digits; ++k) {
      number = number * 10 + static_cast<unsigned>(text[k] - '0');
      // Holding the number at cap + 1 keeps a run of digits of any length from overflowing it.
      if (number > cap) number = cap + 1;
    }
    size_t end = digits;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z'))) ++end;
    std::string_view name = text.substr(digits, end - digits);
    // The unit must touch its number: "1 day" and "1.5s" both fail here, at position 0.
    if (name.empty()) return std::unexpected(fmt::format("the number at position {} has no unit", i));
    const Unit* u = find_unit(name);
    if (u == nullptr) return std::unexpected(fmt::format("unknown time unit \"{}\"", name));
    total += std::min(number, cap + 1) * u->nanos;
    if (total > cap) total = cap + 1;
    any = true;
    i = end;
  }
  // Text made only of spaces counts as empty too.
  if (!any) return std::unexpected(std::string("value was empty"));
  // Only the sum is cut to whole milliseconds: "500us 500us" gives 1, "999us" alone gives 0.
  const unsigned __int128 millis = total / 1'000'000;
  return millis > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(millis);
}

std::string format_duration_text(uint64_t seconds, uint32_t nanos) {
  if (seconds == 0 && nanos == 0) return "0s";
  std::vector<std::string> parts;
  // Whole seconds go through the units of a second or more, the nanoseconds through the rest.
  uint64_t rest_seconds = seconds;
  uint64_t rest_nanos = nanos;
  for (const Unit& u : kUnits) {
    // Skips weeks, so 1'209'600 s comes out as "14days".
    if (u.written.empty()) continue;
    uint64_t n = 0;
    if (u.nanos >= kSecond) {
      // 90'061 s gives 1 day with 3'661 s left, then 1 h with 61 left, 1 m with 1 left, and 1 s.
      n = rest_seconds / (u.nanos / kSecond);
      rest_seconds %= u.nanos / kSecond;
    } else {
      // Nanoseconds are not carried into seconds: 1'500'000'000 of them are written as "1500ms".
      n = rest_nanos / u.nanos;
      rest_nanos %= u.nanos;
    }
    if (n > 0) parts.push_back(fmt::format("{}{}{}", n, u.written, u.plural && n > 1 ? "s" : ""));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace rt
