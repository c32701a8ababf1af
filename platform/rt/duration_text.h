#pragma once
// Durations as text, written and read with one table of units: numbers with units
// ("14days", "1day 1h 1m 1s", "1s 500ms"), pieces optionally separated by spaces. Whatever
// format_duration_text writes, parse_duration_text reads back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rt {

// Whole milliseconds of a duration text, saturating at 2^63 - 1 ms. The error is the
// parser's reason ("unknown time unit \"x\"", "value was empty", ...).
std::expected<int64_t, std::string> parse_duration_text(std::string_view text);

// A span of `seconds` and `nanos` as years (365.25 days), months (30.44 days), days, hours,
// minutes and seconds, then milliseconds, microseconds and nanoseconds, zero parts left out:
// "14days", "1day 1h 1m 1s", "1s 500ms"; "0s" for none.
std::string format_duration_text(uint64_t seconds, uint32_t nanos);

}  // namespace rt
