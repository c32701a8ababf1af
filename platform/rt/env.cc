#include "platform/rt/env.h"

#include <cstdlib>

#include "platform/utf8/utf8.h"

namespace rt {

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
