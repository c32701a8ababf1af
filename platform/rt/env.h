#pragma once
// Settings read from the environment. A numeric setting's text is read by parse_decimal
// (platform/rt/decimal.h), as an unsigned 64-bit number unless its reader says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rt/decimal.h"

namespace rt {

// The variable's text, or nullopt when unset. Inside an EnvReadScope, as first read in it.
std::optional<std::string> env_var(const char* name);

// The variable's text, or nullopt when unset or not valid UTF-8: a value that cannot be read
// as text counts as unset.
std::optional<std::string> env_text(const char* name);

// One unit of work's view of the environment (a query's planning, or one of its pulls):
// while a scope lives, env_var and env_text on the thread that made it give each variable
// as it was when first read in the outermost scope, so that settings read at every node of
// a query cost one lookup between them. A scope made inside another shares the outer one's
// readings. Other threads, and this one once the outermost scope ends, read the environment
// again.
class EnvReadScope {
 public:
  EnvReadScope();
  ~EnvReadScope();
  EnvReadScope(const EnvReadScope&) = delete;
  EnvReadScope& operator=(const EnvReadScope&) = delete;

 private:
  bool outermost_;
};

}  // namespace rt
