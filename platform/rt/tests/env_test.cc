/*
 * Fixes the rules for reading numbers from text and variables from the environment. The decimal
 * parser takes digits with an optional sign and tells apart empty, malformed and out-of-range
 * input. env_var returns the raw bytes, while env_text also requires valid UTF-8. An EnvReadScope
 * makes its thread keep the first reading of a variable, shared by both functions. The tests
 * change the real process environment, so they use names of their own and unset them at the end.
 */
#include "platform/rt/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace rt {
namespace {

TEST(Decimal, ReadsTheOneNumberRule) {
  using E = DecimalError;
  struct Case {
    const char* text;
    std::expected<uint64_t, DecimalError> want;
  };
  // Input is judged from left to right: in the twenty nines followed by "x" the overflow comes
  // first, so the answer is TooLarge and not InvalidDigit. Spaces are not trimmed, and a lone sign
  // is an invalid digit, not empty input.
  const Case cases[] = {
      {"8", 8},
      {"+4", 4},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::unexpected(E::TooLarge)},
      {"99999999999999999999", std::unexpected(E::TooLarge)},
      {"99999999999999999999x", std::unexpected(E::TooLarge)},
      {"", std::unexpected(E::Empty)},
      {"+", std::unexpected(E::InvalidDigit)},
      {"-1", std::unexpected(E::InvalidDigit)},
      {" 4", std::unexpected(E::InvalidDigit)},
      {"4 ", std::unexpected(E::InvalidDigit)},
      {"0x10", std::unexpected(E::InvalidDigit)},
      {"1e3", std::unexpected(E::InvalidDigit)},
      {"++1", std::unexpected(E::InvalidDigit)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<uint64_t>(c.text), c.want) << '"' << c.text << '"';

  // Narrow and signed types: the type's own range, "-" only where it has negatives.
  EXPECT_EQ(parse_decimal<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal<uint32_t>("4294967296"), std::unexpected(E::TooLarge));
  EXPECT_EQ(parse_decimal<int8_t>("-128"), int8_t{-128});
  EXPECT_EQ(parse_decimal<int8_t>("+127"), int8_t{127});
  EXPECT_EQ(parse_decimal<int8_t>("128"), std::unexpected(E::TooLarge));
  EXPECT_EQ(parse_decimal<int8_t>("-129"), std::unexpected(E::TooSmall));
  EXPECT_EQ(parse_decimal<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal<int32_t>("-"), std::unexpected(E::InvalidDigit));
  EXPECT_EQ(parse_decimal<int32_t>("--1"), std::unexpected(E::InvalidDigit));
  // Zero would fit, but an unsigned type takes no minus sign at all, so the sign itself is the
  // invalid digit.
  EXPECT_EQ(parse_decimal<uint8_t>("-0"), std::unexpected(E::InvalidDigit));

  EXPECT_EQ(to_string(E::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(to_string(E::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(to_string(E::TooLarge), "number too large to fit in target type");
  EXPECT_EQ(to_string(E::TooSmall), "number too small to fit in target type");
}

TEST(EnvText, TextThatIsNotUtf8CountsAsUnset) {
  constexpr const char* kName = "SORVI_RT_ENV_TEST_VALUE";
  ::unsetenv(kName);
  EXPECT_EQ(env_text(kName), std::nullopt);
  ::setenv(kName, "caf\xc3\xa9", 1);
  EXPECT_EQ(env_text(kName), std::optional<std::string>("caf\xc3\xa9"));
  ::setenv(kName, "caf\xe9", 1);
  // A lone 0xE9 starts a multi-byte UTF-8 sequence that never continues, so env_text treats the
  // variable as unset, while env_var below still returns its bytes.
  EXPECT_EQ(env_text(kName), std::nullopt);
  EXPECT_EQ(env_var(kName), std::optional<std::string>("caf\xe9"));
  ::setenv(kName, "", 1);
  // Set but empty stays distinct from unset.
  EXPECT_EQ(env_text(kName), std::optional<std::string>(""));
  ::unsetenv(kName);
}

TEST(EnvReadScope, HoldsTheFirstReadingsOfItsThreadUntilTheOutermostScopeEnds) {
  constexpr const char* kName = "SORVI_RT_ENV_SCOPE_VALUE";
  constexpr const char* kUnset = "SORVI_RT_ENV_SCOPE_UNSET";
  ::setenv(kName, "1", 1);
  ::unsetenv(kUnset);
  {
    const EnvReadScope outer;
    EXPECT_EQ(env_var(kName), std::optional<std::string>("1"));
    // Finding the variable absent is a reading too, and is held like a value.
    EXPECT_EQ(env_text(kUnset), std::nullopt);
    ::setenv(kName, "2", 1);
    ::setenv(kUnset, "now set", 1);
    // Both readings hold, an unset one too, also through a scope made inside.
    EXPECT_EQ(env_text(kName), std::optional<std::string>("1"));
    EXPECT_EQ(env_var(kUnset), std::nullopt);
    {
      const EnvReadScope inner;
      EXPECT_EQ(env_var(kName), std::optional<std::string>("1"));
    }
    // The end of the inner scope must not drop the readings, since they belong to the outermost
    // one.
    EXPECT_EQ(env_var(kName), std::optional<std::string>("1"));
    // Another thread sees the environment as it is.
    std::optional<std::string> there;
    // Joined at once, so that `there` is written before it is compared and no setenv runs while
    // the other thread reads the environment.
    std::thread([&] { there = env_var(kName); }).join();
    EXPECT_EQ(there, std::optional<std::string>("2"));
    // A variable first read after the change is read as it is now.
    ::setenv("SORVI_RT_ENV_SCOPE_LATE", "late", 1);
    EXPECT_EQ(env_var("SORVI_RT_ENV_SCOPE_LATE"), std::optional<std::string>("late"));
  }
  // Once the scope ends, and in the next one, the environment is read again.
  EXPECT_EQ(env_var(kName), std::optional<std::string>("2"));
  EXPECT_EQ(env_var(kUnset), std::optional<std::string>("now set"));
  {
    const EnvReadScope next;
    ::setenv(kName, "3", 1);
    // The scope was already open when the value became "3". A reading is taken at first use, not
    // when the scope is made.
    EXPECT_EQ(env_var(kName), std::optional<std::string>("3"));
    // The earlier scope's reading of it (unset) is not this scope's.
    EXPECT_EQ(env_var(kUnset), std::optional<std::string>("now set"));
  }
  ::unsetenv(kName);
  ::unsetenv(kUnset);
  ::unsetenv("SORVI_RT_ENV_SCOPE_LATE");
}

}  // namespace
}  // namespace rt
