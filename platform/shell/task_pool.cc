#include "platform/shell/task_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace shell {
namespace {

// The CPUs this process may run on (a process pinned to two cores keeps two workers).
size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

class TaskPool {
 public:
  TaskPool() : core_(std::max<size_t>(2, usable_cpus())) {}

  void spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Each idle worker takes one queued task; a task left over gets a thread of its own.
    if (queue_.size() > idle_ && !start_worker()) {
      // No thread to be had: the task waits for the next worker that finishes.
      std::fputs("cannot start a worker thread; a task waits for a busy one\n", stderr);
    }
    cv_.notify_one();
  }

 private:
  // Called with mu_ held.
  bool start_worker() {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    return true;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken = cv_.wait_for(lock, kIdleLife, [this] { return !queue_.empty(); });
      --idle_;
      if (!woken && threads_ > core_) {
        --threads_;
        return;
      }
      if (queue_.empty()) continue;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures are released before the worker waits again
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleLife{30};
  const size_t core_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

TaskPool& pool() {
  static TaskPool* p = new TaskPool();  // never destroyed: its threads outlive main
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> task) { pool().spawn(std::move(task)); }

}  // namespace shell
