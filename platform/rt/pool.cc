#include "platform/rt/pool.h"

#include <pthread.h>
#include <sched.h>

#include <execinfo.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/rt/blocking.h"

namespace rt {

namespace detail {
BlockingHooks*& current_blocking_hooks() {
  thread_local BlockingHooks* hooks = nullptr;
  return hooks;
}
}  // namespace detail

size_t processor_count() {
  // Grow the set until it holds every processor the kernel knows of.
  for (size_t n = 1024; n <= (size_t{1} << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

namespace {

// The hooks of a pool whose tasks must never wait: a wait is a broken invariant.
class ForbidWaits final : public detail::BlockingHooks {
 public:
  explicit ForbidWaits(std::string name) : name_(std::move(name)) {}
  void enter_blocking(const std::source_location& where) override {
    std::fprintf(stderr,
                 "%s:%u: a task of the \"%s\" pool blocked in a wait (in %s); its tasks must never wait on other "
                 "work: chain a continuation (Future::then) instead\n",
                 where.file_name(), static_cast<unsigned>(where.line()), name_.c_str(), where.function_name());
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, 2);
    std::abort();
  }
  void leave_blocking() override {}

 private:
  std::string name_;
};

}  // namespace

struct TaskPool::Impl final : detail::BlockingHooks, std::enable_shared_from_this<TaskPool::Impl> {
  explicit Impl(Options o) : opt(std::move(o)), forbid(opt.name) {
    parallelism = opt.parallelism != 0 ? opt.parallelism : processor_count();
    max = opt.max_threads != 0 ? opt.max_threads : SIZE_MAX;
    if (!opt.elastic && max == SIZE_MAX) max = parallelism;
    if (max < parallelism) parallelism = max;
  }

  Options opt;
  ForbidWaits forbid;
  size_t parallelism = 1;
  size_t max = SIZE_MAX;

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<Task> queue;
  size_t threads = 0;
  size_t idle = 0;
  size_t blocked = 0;
  size_t started = 0;
  bool shutdown = false;

  void enter_blocking(const std::source_location&) override {
    std::lock_guard lock(mu);
    ++blocked;
    grow_locked(false);
  }
  void leave_blocking() override {
    std::lock_guard lock(mu);
    --blocked;
  }

  // Starts a worker when queued work would otherwise wait for a busy one.
  void grow_locked(bool for_blocking_task) {
    if (queue.empty() || idle >= queue.size()) return;
    if (threads >= max) return;
    size_t running = opt.elastic ? threads - blocked : threads;
    if (!for_blocking_task && running >= parallelism) return;
    start_locked();
  }

  void start_locked() {
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      ++threads;
      ++started;
    } catch (const std::system_error& e) {
      // Queued work waits for a worker already running; with none there is nothing to do.
      if (threads == 0) {
        std::fprintf(stderr, "%s: cannot start a worker thread: %s\n", opt.name.c_str(), e.what());
        std::abort();
      }
    }
  }

  void work() {
    detail::current_blocking_hooks() =
        opt.elastic ? static_cast<detail::BlockingHooks*>(this) : opt.forbid_blocking_waits ? &forbid : nullptr;
    std::string name = opt.name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mu);
    for (;;) {
      if (!queue.empty()) {
        Task task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // its captures may complete futures whose callbacks submit here
        lock.lock();
        continue;
      }
      if (shutdown) break;
      ++idle;
      bool woken = true;
      auto has_work = [&] { return !queue.empty() || shutdown; };
      if (opt.keep_alive == Duration::max()) {
        cv.wait(lock, has_work);
      } else {
        woken = cv.wait_for(lock, opt.keep_alive, has_work);
      }
      --idle;
      if (!woken && threads > parallelism) break;
    }
    --threads;
    detail::current_blocking_hooks() = nullptr;
    done_cv.notify_all();
  }
};

TaskPool::TaskPool(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(impl_->mu);
  impl_->shutdown = true;
  impl_->cv.notify_all();
  impl_->done_cv.wait(lock, [&] { return impl_->threads == 0; });
}

void TaskPool::submit(Task task, bool blocking) {
  if (blocking) {
    task = [inner = std::move(task)]() mutable {
      detail::BlockingRegion region;
      inner();
    };
  }
  std::unique_lock lock(impl_->mu);
  if (impl_->shutdown) {
    lock.unlock();
    return;  // dropping the task completes its future as cancelled
  }
  impl_->queue.push_back(std::move(task));
  if (impl_->idle >= impl_->queue.size()) {
    impl_->cv.notify_one();
  } else {
    impl_->grow_locked(blocking);
    impl_->cv.notify_one();
  }
}

size_t TaskPool::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads;
}

size_t TaskPool::max_threads() const { return impl_->max; }

size_t TaskPool::threads_started() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

TaskPool& TaskPool::global() {
  static TaskPool* pool = new TaskPool(Options{});  // never destroyed: workers outlive main
  return *pool;
}

}  // namespace rt
