#include "platform/rt/env.h"

#include <cstdlib>

#include "platform/utf8/utf8.h"

namespace rt {

namespace {

struct EnvReadings {
  bool active = false;
  // Few variables are read in one unit of work: a list beats a map here.
  std::vector<std::pair<std::string, std::optional<std::string>>> values;
};

thread_local EnvReadings t_readings;

std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  EnvReadings& r = t_readings;
  if (!r.active) return read_env(name);
  const std::string_view wanted(name);
  for (const auto& [n, v] : r.values) {
    if (n == wanted) return v;
  }
  auto v = read_env(name);
  r.values.emplace_back(std::string(wanted), v);
  return v;
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_var(name);
  if (v && !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

EnvReadScope::EnvReadScope() : outermost_(!t_readings.active) { t_readings.active = true; }

EnvReadScope::~EnvReadScope() {
  if (!outermost_) return;
  t_readings.active = false;
  t_readings.values.clear();  // the capacity stays for the thread's next scope
}

}  // namespace rt
