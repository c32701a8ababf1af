/*
 * Copies the process environment into a list of name and value pairs and searches such a list from
 * the front.
 */
#include "platform/cloud/environment.h"

#include <unistd.h>

namespace cloud {

EnvBlock process_env_block() {
  EnvBlock out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=': "A=b=c" gives "A" and "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> env_lookup(const EnvBlock& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace cloud
