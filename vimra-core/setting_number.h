#pragma once
// The number a configuration setting's text gives, with the one refusal every setting
// reports: InvalidInput "configuration error: NAME=\"TEXT\": reason".

#include <concepts>
#include <cstdint>
#include <source_location>
#include <string_view>

#include <fmt/format.h>

#include "platform/rt/decimal.h"
#include "vimra-core/error.h"

namespace vimra {

template <std::integral T = uint64_t>
Result<T> parse_setting_number(std::string_view name, std::string_view text,
                               std::source_location loc = std::source_location::current()) {
  auto n = rt::parse_decimal<T>(text);
  if (!n) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("configuration error: {}=\"{}\": {}", name, text, rt::to_string(n.error())), loc));
  }
  return *n;
}

}  // namespace vimra
