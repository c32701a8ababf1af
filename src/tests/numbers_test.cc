/*
 * Compares the text forms of durations and numbers with fixed expected strings, edge values
 * included.
 */
#include "src/types/numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvi {
namespace {

using std::chrono::nanoseconds;

TEST(Numbers, DebugDuration) {
  // The largest unit that gives at least 1 is used and trailing zeros go: 1'500 ns becomes 1.5
  // with the micro sign, spelled here as its UTF-8 bytes. A negative duration prints as zero.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {24'073'100, "24.0731ms"},
      {1'500'000'000, "1.5s"},
      {2'000'000'001, "2.000000001s"},
      {-5, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Numbers, DecimalAndJsonForms) {
  EXPECT_EQ(plain_decimal(3.0), "3");
  EXPECT_EQ(plain_decimal(0.25), "0.25");
  EXPECT_EQ(plain_decimal(1e-6), "0.000001");
  // Widened to double, 0.7f shows its rounding error; the plain float 0.1f below prints short.
  EXPECT_EQ(json_number(static_cast<double>(0.7f)), "0.699999988079071");
  EXPECT_EQ(json_number(1.0), "1.0");
  EXPECT_EQ(json_number(-2.25), "-2.25");
  EXPECT_EQ(json_number(1e-7), "1e-7");
  EXPECT_EQ(json_number(0.0001), "0.0001");
  // JSON has no NaN or infinity.
  EXPECT_EQ(json_number(std::nan("")), "null");
  EXPECT_EQ(json_number(INFINITY), "null");
  EXPECT_EQ(json_number(0.1f), "0.1");
  EXPECT_EQ(json_number(0.5f), "0.5");
}

}  // namespace
}  // namespace sorvi
