#include "platform/rt/env.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rt
