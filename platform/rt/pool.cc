#include "platform/rt/pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/rt/blocking.h"

namespace rt {

namespace detail {
BlockingHooks*& current_blocking_hooks() {
  thread_local BlockingHooks* hooks = nullptr;
  return hooks;
}

// Returns at once when the word no longer holds `seen`.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, const std::optional<std::chrono::nanoseconds>& timeout) {
  timespec ts{};
  if (timeout) {
    const auto ns = std::max<int64_t>(timeout->count(), 0);
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout ? &ts : nullptr, nullptr,
            0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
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

// Where an idle worker sleeps. Each has its own word, so waking one worker is one futex
// wake of that word: no shared condition variable whose internal lock the waker and the
// other sleepers would fight over.
struct Parker {
  std::atomic<uint32_t> word{0};
  bool listed = false;  // in the pool's idle list (changed under the pool's lock)
};


void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The pool's lock is held for a few instructions at a time: a short spin for it beats
// sleeping on it, which costs a sleep and a wake-up per hand-off of work.
void lock_spinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 256; ++i) {
    if (lock.try_lock()) return;
    cpu_relax();
  }
  lock.lock();
}

void unpark(Parker& p) {
  p.word.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&p.word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

namespace {
// The pool whose worker runs on this thread (null elsewhere).
thread_local const void* this_threads_pool = nullptr;
}  // namespace

struct TaskPool::Impl final : detail::BlockingHooks, std::enable_shared_from_this<TaskPool::Impl> {
  explicit Impl(Options o) : opt(std::move(o)), forbid(opt.name) {
    parallelism = opt.parallelism != 0 ? opt.parallelism : processor_count();
    max = opt.max_threads != 0 ? opt.max_threads : SIZE_MAX;
    if (!opt.elastic && max == SIZE_MAX) max = parallelism;
    if (max < parallelism) parallelism = max;
    idle_kept = parallelism;
  }

  Options opt;
  ForbidWaits forbid;
  size_t parallelism = 1;
  size_t max = SIZE_MAX;
  // Workers kept once idle for the keep-alive; the rest retire.
  size_t idle_kept = 1;

  std::mutex mu;
  std::condition_variable done_cv;
  // Tasks taken off the queue and not yet done, and the callers of wait_idle.
  size_t running = 0;
  size_t idle_waiters = 0;
  std::condition_variable idle_cv;
  // Queued work; `blocking` marks spawn_blocking work, for which a worker is started beyond
  // the parallelism.
  struct Queued {
    Task task;
    bool blocking = false;
  };
  std::deque<Queued> queue;
  // The queued entries marked blocking.
  size_t queued_blocking = 0;
  size_t threads = 0;
  size_t idle = 0;  // the length of `idlers`
  // Sleeping workers, the latest last: it is woken first, its caches still warm.
  // Shared: a waker still holds the parker of a worker that has since woken and left.
  std::vector<std::shared_ptr<Parker>> idlers;
  size_t blocked = 0;
  size_t started = 0;
  // Workers whose threads are made and not yet running (counted in `threads`).
  size_t starting = 0;
  // Workers started one after another when the pool is made, before any work needs them.
  size_t seeded = 0;
  bool shutdown = false;
  // Workers looking for work: spinning for a moment before they sleep (at most
  // kMaxSpinning), or woken and on their way to the queue (changed under `mu`). Short tasks
  // handed out one after another then go to a worker that is awake: putting a worker to
  // sleep and waking it costs far more than such a task. Handing out work wakes a sleeper
  // only while the queue holds more tasks than there are lookers, each woken one counted
  // as a looker at once; a worker that takes a task and leaves more queued than there are
  // lookers wakes the next sleeper too. Waking nobody while any worker looked left every
  // task handed out during a wake-up to a chain of wake-ups, one after another: a scan's
  // batches, handed out a few microseconds apart as their reads came in, waited 100-300 us
  // each for a worker while most of the pool slept.
  size_t spinning = 0;
  // The queue's length, readable without `mu` by spinning workers.
  std::atomic<size_t> queued{0};
  std::atomic<bool> stopping{false};

  static constexpr size_t kMaxSpinning = 4;
  // A worker's spin budget: the whole of it after a spin that found work; halved after
  // each spin that found none, down to nothing, so a pool that is mostly idle between
  // bursts (many small scans) does not burn processors looking; a worker woken from sleep
  // looks for at least kSpinAfterWake again, long enough to catch the next of a run of
  // hand-offs, whose first success brings the whole budget back.
  static constexpr auto kSpinFor = std::chrono::nanoseconds(std::chrono::microseconds(50));
  static constexpr auto kSpinAfterWake = std::chrono::nanoseconds(std::chrono::microseconds(6));
  static constexpr auto kSpinFloor = std::chrono::nanoseconds(std::chrono::microseconds(3));

  // Looks for queued work without the lock for up to `budget`.
  bool spin_for_work(std::chrono::nanoseconds budget) const {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (queued.load(std::memory_order_relaxed) != 0 || stopping.load(std::memory_order_relaxed)) return true;
        cpu_relax();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Takes a sleeping worker off the idle list, counted among the workers looking for work
  // from now on; the caller unparks it after unlocking.
  std::shared_ptr<Parker> pop_idler_locked() {
    if (idlers.empty()) return nullptr;
    auto p = std::move(idlers.back());
    idlers.pop_back();
    p->listed = false;
    idle = idlers.size();
    ++spinning;
    return p;
  }

  // Sleeps until taken off the idle list (true) or the keep-alive passes (false).
  bool park_locked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Parker>& self) {
    Parker& me = *self;
    me.listed = true;
    idlers.push_back(self);
    idle = idlers.size();
    const bool forever = opt.keep_alive == Duration::max();
    const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::nanoseconds(0) : opt.keep_alive);
    for (;;) {
      const uint32_t seen = me.word.load(std::memory_order_acquire);
      lock.unlock();
      std::optional<std::chrono::nanoseconds> left;
      if (!forever) left = deadline - std::chrono::steady_clock::now();
      if (!left || left->count() > 0) detail::futex_wait(me.word, seen, left);
      lock.lock();
      if (!me.listed) return true;
      if (!forever && std::chrono::steady_clock::now() >= deadline) {
        idlers.erase(std::find(idlers.begin(), idlers.end(), self));
        me.listed = false;
        idle = idlers.size();
        return false;
      }
    }
  }

  // Only a worker's outermost wait counts: a wait inside blocking work (a spawn_blocking
  // task waiting on its wake-up) is still one blocked worker. Counted twice, the pool
  // believed more workers blocked than it had, took its running ones for far beyond the
  // bound and started none for queued work while every worker waited for that work.
  static int& wait_depth() {
    thread_local int depth = 0;
    return depth;
  }
  void enter_blocking(const std::source_location&) override {
    if (wait_depth()++ > 0) return;
    std::lock_guard lock(mu);
    ++blocked;
    grow_locked(false);
  }
  void leave_blocking() override {
    if (--wait_depth() > 0) return;
    std::lock_guard lock(mu);
    --blocked;
  }

  // Starts a worker when queued work would otherwise wait for a busy one.
  void grow_locked(bool for_blocking_task) {
    if (queue.empty() || idle + spinning >= queue.size()) return;
    if (threads >= max) return;
    // Workers start one at a time: the worker, once running, starts the next when queued
    // work still needs one (start_follower), so a burst handed to a pool without workers
    // costs the code handing it out one thread start, not one per task.
    if (starting != 0) return;
    if (!for_blocking_task && running_locked() >= parallelism) return;
    start_locked();
  }

  // Workers counted against the parallelism: an elastic pool's blocked ones are not.
  size_t running_locked() const { return opt.elastic ? threads - blocked : threads; }

  void start_locked() {
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      ++threads;
      ++started;
      ++starting;
    } catch (const std::system_error& e) {
      // Queued work waits for a worker already running; with none there is nothing to do.
      // (A seed start, with no work queued, is simply left to the first work's start.)
      if (threads == 0 && !queue.empty()) {
        std::fprintf(stderr, "%s: cannot start a worker thread: %s\n", opt.name.c_str(), e.what());
        std::abort();
      }
    }
  }

  // A new worker starts the next one, before it takes any work, when queued work still
  // waits for a worker (by the rule of grow_locked: blocking work gets one beyond the
  // parallelism), or while the pool's seed of workers is not all started. Every start held
  // back in grow_locked while this worker was starting is made up for here: this check comes
  // after them, under the same lock. The thread is made outside the lock, so nobody handing
  // out work waits for it.
  void start_follower() {
    {
      std::lock_guard lock(mu);
      --starting;
      if (shutdown || threads >= max || starting != 0) return;
      const bool seeding = started < seeded;
      if (!seeding) {
        // This worker takes one task; the rest wait for workers looking or to come.
        if (queue.size() <= idle + spinning + 1) return;
        if (running_locked() >= parallelism && !(opt.elastic && queued_blocking != 0)) return;
      }
      ++threads;
      ++started;
      ++starting;
    }
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error&) {
      // The workers already running take the queued work.
      std::lock_guard lock(mu);
      --threads;
      --started;
      --starting;
      done_cv.notify_all();
    }
  }

  void work() {
    this_threads_pool = this;
    detail::current_blocking_hooks() =
        opt.elastic ? static_cast<detail::BlockingHooks*>(this) : opt.forbid_blocking_waits ? &forbid : nullptr;
    std::string name = opt.name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    start_follower();
    auto me = std::make_shared<Parker>();
    std::unique_lock lock(mu);
    // Whether this worker is counted in `spinning`.
    bool looking = false;
    std::chrono::nanoseconds budget = kSpinFor;
    for (;;) {
      if (!queue.empty()) {
        Task task = std::move(queue.front().task);
        if (queue.front().blocking) --queued_blocking;
        queue.pop_front();
        queued.store(queue.size(), std::memory_order_relaxed);
        ++running;
        // A worker that leaves more work behind than there are workers looking for it
        // wakes a sleeper (or starts a worker), so that the code handing out the work does
        // not pay for the wake-ups, and each worker woken for a backlog wakes the next:
        // the workers a long burst needs join in a few rounds.
        if (looking) --spinning;
        looking = false;
        std::shared_ptr<Parker> another;
        if (queue.size() > spinning) {
          another = pop_idler_locked();
          if (another == nullptr) grow_locked(false);
        }
        lock.unlock();
        if (another != nullptr) unpark(*another);
        task();
        task = nullptr;  // its captures may complete futures whose callbacks submit here
        lock_spinning(lock);
        if (--running == 0 && queue.empty() && idle_waiters != 0) idle_cv.notify_all();
        continue;
      }
      if (shutdown) break;
      if (budget.count() > 0 && (looking || spinning < kMaxSpinning)) {
        if (!looking) ++spinning;
        looking = true;
        lock.unlock();
        const bool saw_work = spin_for_work(budget);
        budget = saw_work ? kSpinFor : budget / 2 < kSpinFloor ? std::chrono::nanoseconds(0) : budget / 2;
        lock_spinning(lock);
        // Whatever submit counted on this worker for is in the queue now: take it. Work
        // another worker took first is no reason to sleep: look again.
        if (!queue.empty() || shutdown || saw_work) continue;
      }
      // The queue is empty (seen under the lock): nothing is left for a looker to find.
      if (looking) --spinning;
      looking = false;
      const bool woken = park_locked(lock, me);
      // Whoever woke this worker counted it as looking.
      looking = woken;
      if (woken) budget = std::max(budget, kSpinAfterWake);
      if (!woken && queue.empty() && threads > idle_kept) break;
    }
    if (looking) --spinning;
    --threads;
    detail::current_blocking_hooks() = nullptr;
    done_cv.notify_all();
  }

  // Queued work still runs; new work is dropped; idle workers leave.
  void begin_shutdown() {
    std::unique_lock lock(mu);
    shutdown = true;
    stopping.store(true, std::memory_order_relaxed);
    std::vector<std::shared_ptr<Parker>> woken;
    while (auto p = pop_idler_locked()) woken.push_back(std::move(p));
    lock.unlock();
    for (const auto& p : woken) unpark(*p);
  }

  // Waits until every worker has left, or `deadline` passes; the workers still there.
  size_t wait_stopped(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    done_cv.wait_until(lock, deadline, [&] { return threads == 0; });
    return threads;
  }
};

namespace {

// Every pool of the process, so that the end of main can stop them. Never destroyed: pools
// made for good (the process's own, the engine's CPU pool) outlive every static object.
struct PoolList {
  std::mutex mu;
  std::vector<std::weak_ptr<TaskPool::Impl>> pools;
  // The process that made the list: a child forked from it has none of its workers.
  const pid_t pid = ::getpid();
};

PoolList& pool_list() {
  static PoolList* list = new PoolList;
  return *list;
}

// How long the end of main waits for the pools' workers: a task stuck for good must not
// keep the process from ending.
constexpr auto kExitWait = std::chrono::seconds(30);

// Stops every pool as main ends: work already queued still runs, new work is dropped (its
// future completes as cancelled, which ends the tasks waiting for it), idle workers leave,
// and every worker is awaited. Detached work (a read a failed or dropped scan left under
// way, a dropped future's task) then never runs while the static objects it uses are
// destroyed and the libraries unloaded.
void stop_pools_at_exit() {
  PoolList& list = pool_list();
  std::vector<std::shared_ptr<TaskPool::Impl>> pools;
  {
    std::lock_guard lock(list.mu);
    if (::getpid() != list.pid) return;
    for (const auto& w : list.pools) {
      if (auto p = w.lock()) pools.push_back(std::move(p));
    }
  }
  // All are told first: the pools hand work to each other, and a task waiting on another
  // pool's dropped work ends with the cancellation.
  for (const auto& p : pools) p->begin_shutdown();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (const auto& p : pools) {
    if (const size_t left = p->wait_stopped(deadline); left != 0) {
      std::fprintf(stderr, "%zu workers of the \"%s\" pool were still busy %lld s after main returned\n", left,
                   p->opt.name.c_str(), static_cast<long long>(kExitWait.count()));
    }
  }
}

// Thread-local objects of the thread that returns from main are destroyed before every
// static object and atexit handler: this one, made on the main thread while the static
// objects are made, stops the pools at that point.
struct StopPoolsAtExit {
  ~StopPoolsAtExit() { stop_pools_at_exit(); }
};
thread_local StopPoolsAtExit t_stop_pools_at_exit;
[[maybe_unused]] const bool g_stop_pools_armed = [] {
  (void)&t_stop_pools_at_exit;
  return true;
}();

}  // namespace

bool TaskPool::runs_this_thread() const { return this_threads_pool == impl_.get(); }

TaskPool::TaskPool(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  PoolList& list = pool_list();
  std::lock_guard lock(list.mu);
  std::erase_if(list.pools, [](const std::weak_ptr<Impl>& w) { return w.expired(); });
  list.pools.push_back(impl_);
}

TaskPool::~TaskPool() {
  impl_->begin_shutdown();
  std::unique_lock lock(impl_->mu);
  impl_->done_cv.wait(lock, [&] { return impl_->threads == 0; });
}

void TaskPool::submit(Task task, bool blocking) {
  if (blocking) {
    task = [inner = std::move(task)]() mutable {
      detail::BlockingRegion region;
      inner();
    };
  }
  std::unique_lock lock(impl_->mu, std::defer_lock);
  lock_spinning(lock);
  if (impl_->shutdown) {
    lock.unlock();
    return;  // dropping the task completes its future as cancelled
  }
  impl_->queue.push_back({std::move(task), blocking});
  if (blocking) ++impl_->queued_blocking;
  const size_t queued = impl_->queue.size();
  impl_->queued.store(queued, std::memory_order_relaxed);
  if (impl_->idle + impl_->spinning < queued) impl_->grow_locked(blocking);
  // Workers looking for work take the queued tasks without being woken, one each.
  if (impl_->spinning >= queued) return;
  auto sleeper = impl_->pop_idler_locked();
  lock.unlock();
  // Woken after the unlock, a worker does not find the lock still held.
  if (sleeper != nullptr) unpark(*sleeper);
}

bool TaskPool::wait_idle(Instant deadline) {
  std::unique_lock lock(impl_->mu);
  ++impl_->idle_waiters;
  const auto left = deadline - rt::now();
  const bool idle = impl_->idle_cv.wait_for(lock, left > Duration::zero() ? left : Duration::zero(), [&] {
    return impl_->running == 0 && impl_->queue.empty();
  });
  --impl_->idle_waiters;
  return idle;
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
  // A burst of waits (a scan's opens, a commit's writes) starts workers by the dozen; kept
  // idle, each holds its stack and its allocator heap for good. A few stay for the next
  // burst; the rest retire once quiet.
  static TaskPool* pool = [] {
    // Never destroyed: workers outlive main.
    auto* p = new TaskPool(Options{.keep_alive = std::chrono::seconds(2)});
    Impl& impl = *p->impl_;
    impl.idle_kept = std::min<size_t>(4, impl.parallelism);
    // The workers kept idle are started at once, each by the one before, so that the first
    // burst of work (a table's first write after its open: a few files written and synced
    // at once) finds them ready instead of paying their thread starts.
    impl.seeded = impl.idle_kept;
    std::lock_guard lock(impl.mu);
    impl.start_locked();
    return p;
  }();
  return *pool;
}

}  // namespace rt
