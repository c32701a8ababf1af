#include "platform/shell/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace shell {
namespace {

class TaskPool {
 public:
  void spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (!started_) {
      unsigned n = std::max(2u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    queue_.push_back(std::move(task));
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

}  // namespace

void spawn_task(std::function<void()> task) {
  static TaskPool* pool = new TaskPool();  // never destroyed: its threads outlive main
  pool->spawn(std::move(task));
}

}  // namespace shell
