#pragma once
// Session and task contexts. A session context is an id, a start time and a shared state
// (configuration, runtime environment with memory pool and disk manager, function
// registries); copies share the state. Executing a plan partition takes a task context
// derived from a copy of the state, so per-execution settings never change the session.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/sql/exec/disk_manager.h"
#include "platform/sql/exec/memory_pool.h"
#include "platform/sql/physical_expr.h"
#include "platform/sql/udf.h"

namespace sql {

struct SessionConfig {
  size_t batch_size = 8192;
  size_t target_partitions = 0;  // set from the machine by default_config()
  static SessionConfig default_config();  // batch 8192, target partitions = processors (at least 1)
  SessionConfig with_batch_size(size_t n) const;
  // 0 means the number of processors, at least 1.
  SessionConfig with_target_partitions(size_t n) const;
};

struct RuntimeEnv {
  MemoryPoolRef memory_pool;
  DiskManagerRef disk_manager;
};
using RuntimeEnvRef = std::shared_ptr<const RuntimeEnv>;

class RuntimeEnvBuilder {
 public:
  RuntimeEnvBuilder& with_memory_pool(MemoryPoolRef p);
  RuntimeEnvBuilder& with_disk_manager(DiskManagerRef d);
  // Defaults: an unbounded pool and a disk manager in the system's temporary directory.
  Result<RuntimeEnvRef> build() const;

 private:
  MemoryPoolRef pool_;
  DiskManagerRef disk_;
};

struct SessionState {
  std::string session_id;
  SessionConfig config;
  RuntimeEnvRef runtime;
  FunctionRegistry functions;  // a copy of the built-in registry unless changed
  ExecutionProps execution_props;
};
using SessionStateRef = std::shared_ptr<const SessionState>;

class SessionContext {
 public:
  SessionContext();  // default configuration and runtime
  SessionContext(SessionConfig config, RuntimeEnvRef runtime);
  const std::string& session_id() const { return state_->session_id; }
  int64_t session_start_time_ns() const { return start_time_ns_; }
  // A copy of the current state (shares runtime and registries).
  SessionState state() const { return *state_; }
  const SessionStateRef& state_ref() const { return state_; }
  std::shared_ptr<class TaskContext> task_ctx() const;

 private:
  int64_t start_time_ns_ = 0;
  SessionStateRef state_;
};

class TaskContext {
 public:
  TaskContext(std::string session_id, SessionConfig config, RuntimeEnvRef runtime, FunctionRegistry functions)
      : session_id_(std::make_shared<const std::string>(std::move(session_id))),
        config_(config),
        runtime_(std::move(runtime)),
        functions_(std::make_shared<const FunctionRegistry>(std::move(functions))) {}
  // Shares the registry, which nothing changes once a state is made: a task context per
  // query then costs no copy of every function map.
  TaskContext(std::string session_id, SessionConfig config, RuntimeEnvRef runtime,
              std::shared_ptr<const FunctionRegistry> functions)
      : session_id_(std::make_shared<const std::string>(std::move(session_id))),
        config_(config),
        runtime_(std::move(runtime)),
        functions_(std::move(functions)) {}
  // Shares the session id and the registry with whatever holds them.
  TaskContext(std::shared_ptr<const std::string> session_id, SessionConfig config, RuntimeEnvRef runtime,
              std::shared_ptr<const FunctionRegistry> functions)
      : session_id_(std::move(session_id)), config_(config), runtime_(std::move(runtime)), functions_(std::move(functions)) {}
  static std::shared_ptr<TaskContext> from_state(const SessionState& s) {
    return std::make_shared<TaskContext>(s.session_id, s.config, s.runtime, s.functions);
  }
  // The context of a shared state under the given configuration; the state's registry and
  // session id are shared, not copied (the id's copy was one of a point lookup's 417
  // allocations).
  static std::shared_ptr<TaskContext> from_state(const SessionStateRef& s, SessionConfig config) {
    return std::make_shared<TaskContext>(std::shared_ptr<const std::string>(s, &s->session_id), config, s->runtime,
                                         std::shared_ptr<const FunctionRegistry>(s, &s->functions));
  }
  const std::string& session_id() const { return *session_id_; }
  const SessionConfig& session_config() const { return config_; }
  size_t batch_size() const { return config_.batch_size; }
  const RuntimeEnvRef& runtime_env() const { return runtime_; }
  const MemoryPoolRef& memory_pool() const { return runtime_->memory_pool; }
  const FunctionRegistry& functions() const { return *functions_; }

  // What the nodes of one execution share (an engine's per-query state), one value per type,
  // kept as long as the context: `find_shared` gives it once some node has made it, and
  // `shared` makes it with `make` at the first ask.
  template <class T>
  std::shared_ptr<T> find_shared() const {
    std::lock_guard lock(shared_mu_);
    for (const auto& [type, value] : shared_)
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(value);
    return nullptr;
  }
  template <class T, class Make>
  std::shared_ptr<T> shared(Make&& make) const {
    std::lock_guard lock(shared_mu_);
    for (const auto& [type, value] : shared_)
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(value);
    std::shared_ptr<T> made = make();
    shared_.emplace_back(std::type_index(typeid(T)), made);
    return made;
  }

 private:
  std::shared_ptr<const std::string> session_id_;
  SessionConfig config_;
  RuntimeEnvRef runtime_;
  std::shared_ptr<const FunctionRegistry> functions_;
  mutable std::mutex shared_mu_;
  mutable std::vector<std::pair<std::type_index, std::shared_ptr<void>>> shared_;
};
using TaskContextRef = std::shared_ptr<TaskContext>;

}  // namespace sql
