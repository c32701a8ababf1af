/*
 * Checks that durations written as text parse back to the same length in milliseconds, and which
 * unit names, overflows and malformed inputs the parser accepts or refuses.
 */
#include "platform/rt/duration_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace rt {
namespace {

TEST(DurationText, WritesLargestUnitsFirstAndReadsItBack) {
  struct Case {
    uint64_t seconds;
    uint32_t nanos;
    const char* text;
  };
  // Years and months are fixed lengths, not calendar ones: 31'557'600 s is 365.25 days and
  // 2'630'016 s is 30.44 days.
  for (const Case& c : std::vector<Case>{{1'209'600, 0, "14days"},
                                         {90'061, 0, "1day 1h 1m 1s"},
                                         {1, 500'000'000, "1s 500ms"},
                                         {0, 0, "0s"},
                                         {31'557'600, 0, "1year"},
                                         {63'115'200, 0, "2years"},
                                         {2'630'016 * 2 + 3'600, 1'001, "2months 1h 1us 1ns"}}) {
    EXPECT_EQ(format_duration_text(c.seconds, c.nanos), c.text);
    auto back = parse_duration_text(c.text);
    ASSERT_TRUE(back) << c.text;
    // Parsing yields whole milliseconds, so finer parts are cut off: 1s 500ms gives 1500, while
    // the 1'001 ns of the last case add nothing.
    EXPECT_EQ(*back, static_cast<int64_t>(c.seconds * 1000 + c.nanos / 1'000'000)) << c.text;
  }
}

TEST(DurationText, ReadsEveryUnitNameAndRefusesWhatIsNotADuration) {
  EXPECT_EQ(parse_duration_text("2w"), 2 * 604'800'000);
  EXPECT_EQ(parse_duration_text("1hr 1min 1sec"), 3'661'000);
  EXPECT_EQ(parse_duration_text("1M"), 2'630'016'000);
  // Case matters here: "M" is a month, "m" a minute.
  EXPECT_EQ(parse_duration_text("1m"), 60'000);
  EXPECT_EQ(parse_duration_text("999999999999999999999years"), INT64_MAX) << "saturates";
  EXPECT_EQ(parse_duration_text(""), std::unexpected(std::string("value was empty")));
  EXPECT_EQ(parse_duration_text("5"), std::unexpected(std::string("the number at position 0 has no unit")));
  // A unit must follow its number directly. With the space the number counts as having no unit;
  // without it, the unit is read and found unknown.
  EXPECT_EQ(parse_duration_text("5 fortnights"), std::unexpected(std::string("the number at position 0 has no unit")));
  EXPECT_EQ(parse_duration_text("5fortnights"), std::unexpected(std::string("unknown time unit \"fortnights\"")));
  EXPECT_EQ(parse_duration_text("days"), std::unexpected(std::string("expected a number at position 0")));
}

}  // namespace
}  // namespace rt
