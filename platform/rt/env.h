#pragma once
// Settings read from the environment. A numeric setting's text is read by parse_decimal
// (platform/rt/decimal.h), as an unsigned 64-bit number unless its reader says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/decimal.h"

namespace rt {

// The variable's text, or nullopt when unset.
std::optional<std::string> env_var(const char* name);

// The variable's text, or nullopt when unset or not valid UTF-8: a value that cannot be read
// as text counts as unset.
std::optional<std::string> env_text(const char* name);

}  // namespace rt
