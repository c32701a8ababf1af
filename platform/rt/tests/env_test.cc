#include "platform/rt/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rt {
namespace {

TEST(EnvNumber, ParsesTheEngineRule) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
    std::optional<EnvNumberError> error;
  };
  const Case cases[] = {
      {"8", 8, std::nullopt},
      {"+4", 4, std::nullopt},
      {"0", 0, std::nullopt},
      {"007", 7, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, EnvNumberError::TooLarge},
      {"99999999999999999999", std::nullopt, EnvNumberError::TooLarge},
      {"", std::nullopt, EnvNumberError::Empty},
      {"+", std::nullopt, EnvNumberError::InvalidDigit},
      {"-1", std::nullopt, EnvNumberError::InvalidDigit},
      {" 4", std::nullopt, EnvNumberError::InvalidDigit},
      {"4 ", std::nullopt, EnvNumberError::InvalidDigit},
      {"0x10", std::nullopt, EnvNumberError::InvalidDigit},
      {"1e3", std::nullopt, EnvNumberError::InvalidDigit},
      {"++1", std::nullopt, EnvNumberError::InvalidDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_env_number(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.error, c.error) << '"' << c.text << '"';
  }
}

TEST(EnvText, TextThatIsNotUtf8CountsAsUnset) {
  constexpr const char* kName = "SORVI_RT_ENV_TEST_VALUE";
  ::unsetenv(kName);
  EXPECT_EQ(env_text(kName), std::nullopt);
  ::setenv(kName, "caf\xc3\xa9", 1);
  EXPECT_EQ(env_text(kName), std::optional<std::string>("caf\xc3\xa9"));
  ::setenv(kName, "caf\xe9", 1);
  EXPECT_EQ(env_text(kName), std::nullopt);
  EXPECT_EQ(env_var(kName), std::optional<std::string>("caf\xe9"));
  ::setenv(kName, "", 1);
  EXPECT_EQ(env_text(kName), std::optional<std::string>(""));
  ::unsetenv(kName);
}

}  // namespace
}  // namespace rt
