#include "platform/rt/env.h"

#include <cstdlib>

#include "platform/utf8/utf8.h"

namespace rt {

namespace {

struct EnvReadings {
  bool active = false;
  // Few variables are read in one unit of work: a list beats a map here. The first `used`
  // entries are this scope's readings; those past it are kept from earlier scopes for their
  // strings' room, so that a scope's names (most longer than a short string holds) cost no
  // allocation once the thread has read them before (a point lookup made 4 a query).
  std::vector<std::pair<std::string, std::optional<std::string>>> values;
  size_t used = 0;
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
  for (size_t i = 0; i < r.used; ++i) {
    if (r.values[i].first == wanted) return r.values[i].second;
  }
  auto v = read_env(name);
  if (r.used == r.values.size()) r.values.emplace_back();
  auto& [n, kept] = r.values[r.used++];
  n.assign(wanted);
  kept = v;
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
  t_readings.used = 0;  // the entries and their strings' room stay for the thread's next scope
}

}  // namespace rt
