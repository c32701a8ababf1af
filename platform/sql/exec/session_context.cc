/*
 * Builds a session's shared state once, at construction, filling in a partition count and a
 * runtime where the caller gave none, and derives each task context from that state.
 */
#include "platform/sql/exec/context.h"

// Kept apart from context.cc: only code that makes sessions links the built-in function
// registry through it.

#include <fmt/format.h>

#include <chrono>
#include <random>
#include <thread>

namespace sql {

namespace {

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the partition
// count from being zero.
size_t processors() { return std::max<size_t>(std::thread::hardware_concurrency(), 1); }

// A random (version 4) UUID in its usual text form.
std::string new_session_id() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint64_t hi = gen();
  uint64_t lo = gen();
  // The third group of the text gets the version digit 4; the next line sets the top two bits of
  // lo to 10, so the fourth group starts with 8, 9, a or b.
  hi = (hi & 0xffffffffffff0fffull) | 0x0000000000004000ull;
  lo = (lo & 0x3fffffffffffffffull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                     lo & 0xffffffffffffull);
}

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SessionContext::SessionContext() : SessionContext(SessionConfig::default_config(), nullptr) {}

SessionContext::SessionContext(SessionConfig config, RuntimeEnvRef runtime) : start_time_ns_(wall_ns()) {
  if (config.target_partitions == 0) config.target_partitions = processors();
  if (!runtime) runtime = *RuntimeEnvBuilder().build();
  auto st = std::make_shared<SessionState>();
  st->session_id = new_session_id();
  st->config = config;
  st->runtime = std::move(runtime);
  st->functions = FunctionRegistry::builtin();
  st->execution_props.query_execution_start_time_ns = start_time_ns_;
  state_ = std::move(st);
}

std::shared_ptr<TaskContext> SessionContext::task_ctx() const { return TaskContext::from_state(state_, state_->config); }

}  // namespace sql
