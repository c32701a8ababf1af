#include "src/lib/quit.h"

#include "src/lib/app_state.h"
#include "src/lib/indexing.h"
#include "vimra-core/cpu_runtime.h"

namespace sorvi {

void RunningWork::start(const std::function<void(std::function<void()>)>& spawn, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // The count goes down however the task ends.
  struct Done {
    RunningWork* work;
    ~Done() { work->finished(); }
  };
  spawn([this, task = std::move(task)] {
    Done done{this};
    task();
  });
}

void RunningWork::finished() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

bool RunningWork::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

size_t RunningWork::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool drain_at_quit(IndexingTask* indexing, AppState* state, RunningWork& work,
                   std::chrono::steady_clock::time_point deadline) {
  if (indexing != nullptr) indexing->stop();
  if (state != nullptr) state->stop_model_servers();
  if (!work.wait(deadline)) return false;
  return vimra::drain_engine_work(deadline);
}

}  // namespace sorvi
