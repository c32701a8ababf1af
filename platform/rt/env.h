#pragma once
// Numeric settings read from the environment.
//
// Every numeric setting of the engine uses one rule: an optional leading "+", then one or
// more ASCII digits and nothing else; the value must fit in 64 bits. No sign, no blanks,
// no other base.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rt {

enum class EnvNumberError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view to_string(EnvNumberError e);

struct EnvNumber {
  std::optional<uint64_t> value;
  std::optional<EnvNumberError> error;
  bool ok() const { return value.has_value(); }
};

EnvNumber parse_env_number(std::string_view text);

// The variable's text, or nullopt when unset.
std::optional<std::string> env_var(const char* name);

// The variable's text, or nullopt when unset or not valid UTF-8: a value that cannot be read
// as text counts as unset.
std::optional<std::string> env_text(const char* name);

}  // namespace rt
