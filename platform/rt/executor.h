#pragma once
// Something that runs tasks on its threads: a pool, or a test's recording stand-in.

#include <functional>

namespace rt {

using Task = std::move_only_function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `task` some time later on a thread of the executor. `blocking` marks work that
  // blocks on the outside world for its whole run. An executor that shuts down drops the
  // tasks it will not run (a spawned task's future then completes as cancelled).
  virtual void submit(Task task, bool blocking = false) = 0;
};

}  // namespace rt
