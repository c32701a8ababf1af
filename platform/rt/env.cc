#include "platform/rt/env.h"

#include <cstdlib>

#include "platform/utf8/utf8.h"

namespace rt {

std::string_view to_string(EnvNumberError e) {
  switch (e) {
    case EnvNumberError::Empty: return "cannot parse integer from empty string";
    case EnvNumberError::InvalidDigit: return "invalid digit found in string";
    case EnvNumberError::TooLarge: return "number too large to fit in target type";
  }
  return "invalid number";
}

EnvNumber parse_env_number(std::string_view text) {
  if (text.empty()) return {std::nullopt, EnvNumberError::Empty};
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return {std::nullopt, EnvNumberError::InvalidDigit};
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {std::nullopt, EnvNumberError::InvalidDigit};
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return {std::nullopt, EnvNumberError::TooLarge};
    v = v * 10 + d;
  }
  return {v, std::nullopt};
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_var(name);
  if (v && !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace rt
