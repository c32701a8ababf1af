#pragma once
// Calendar arithmetic (proleptic Gregorian, UTC) and the text forms of temporal values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/arrow/datatype.h"

namespace arrow::temporal {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

int64_t units_per_second(TimeUnit u);

// "2018-12-31"
std::string format_date(int64_t days);
// "2018-12-31T00:00:00" with ".fff", ".ffffff" or ".fffffffff" when the fraction is not zero.
std::string format_timestamp(int64_t value, TimeUnit unit);
// "00:00:01" with the same fraction rule.
std::string format_time(int64_t value, TimeUnit unit);

// Parses "YYYY-MM-DD" into days since the epoch.
std::optional<int64_t> parse_date(std::string_view s);
// Parses "YYYY-MM-DD", "YYYY-MM-DD[T ]HH:MM[:SS[.fraction]]" with an optional "Z" or
// "+HH:MM"/"-HH:MM" suffix into the given unit since the epoch (UTC).
std::optional<int64_t> parse_timestamp(std::string_view s, TimeUnit unit);

}  // namespace arrow::temporal
