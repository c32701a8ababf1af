#pragma once
// Quitting with nothing in flight: the program counts the tasks it starts (the indexing
// task, the commands it answers); at quit it stops the indexing task, ends the model
// servers (a request to them then fails at once), waits for its tasks and then for the
// engine's own work (reads and computations that a dropped stream left running), and only
// then exits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace sorvi {

class IndexingTask;
struct AppState;

class RunningWork {
 public:
  // Runs `task` through `spawn`, counted until it returns.
  void start(const std::function<void(std::function<void()>)>& spawn, std::function<void()> task);
  // Waits until every counted task has returned, or `deadline` passes; whether they all did.
  bool wait(std::chrono::steady_clock::time_point deadline);
  size_t running() const;

 private:
  void finished();
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// The quit sequence; whether everything ended before `deadline`. Either may be null.
bool drain_at_quit(IndexingTask* indexing, AppState* state, RunningWork& work,
                   std::chrono::steady_clock::time_point deadline);

}  // namespace sorvi
