#include "platform/sql/exec/context.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace sql {

namespace {

// Read once: the count comes from a file of the system, read at every call, and every plan
// asks for a default configuration.
size_t processors() {
  static const size_t n = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return n;
}

}  // namespace

SessionConfig SessionConfig::default_config() {
  SessionConfig c;
  c.batch_size = 8192;
  c.target_partitions = processors();
  return c;
}

SessionConfig SessionConfig::with_batch_size(size_t n) const {
  SessionConfig c = *this;
  c.batch_size = n;
  return c;
}

SessionConfig SessionConfig::with_target_partitions(size_t n) const {
  SessionConfig c = *this;
  c.target_partitions = n == 0 ? processors() : n;
  return c;
}

RuntimeEnvBuilder& RuntimeEnvBuilder::with_memory_pool(MemoryPoolRef p) {
  pool_ = std::move(p);
  return *this;
}

RuntimeEnvBuilder& RuntimeEnvBuilder::with_disk_manager(DiskManagerRef d) {
  disk_ = std::move(d);
  return *this;
}

Result<RuntimeEnvRef> RuntimeEnvBuilder::build() const {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool = pool_ ? pool_ : unbounded_memory_pool();
  env->disk_manager = disk_ ? disk_ : DiskManager::create();
  return RuntimeEnvRef(std::move(env));
}

}  // namespace sql
