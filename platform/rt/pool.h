#pragma once
// Thread pools and spawning.
//
// The process's task pool is elastic: it keeps about one busy worker per processor, and
// starts another worker whenever one of its workers blocks in a wait of this library (a
// future, a channel, a semaphore, a sleep...), so a task may wait on other tasks without
// deadlock. Idle extra workers retire after a while. `spawn_blocking` work (file I/O) is
// counted as blocked for its whole run, so it never holds back other tasks.
//
// A fixed pool (elastic = false) has at most `max_threads` workers; tasks beyond them wait
// in submission order. Its tasks must never block on other tasks: they chain continuations
// (Future::then) instead.
//
// A spawned callable that takes a CancelToken gets one; cancelling its future cancels it.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/rt/cancel.h"
#include "platform/rt/clock.h"
#include "platform/rt/executor.h"
#include "platform/rt/future.h"

namespace rt {

// The logical processors this process may run on (sched_getaffinity), at least 1.
size_t processor_count();

class TaskPool final : public Executor {
 public:
  struct Options {
    // Workers not blocked that the pool keeps busy; 0 means the processor count.
    size_t parallelism = 0;
    // Hard bound on threads, blocked ones included; 0 means no bound beyond the system's.
    size_t max_threads = 0;
    // An idle worker above `parallelism` retires after this long; Duration::max() keeps
    // every worker for good.
    Duration keep_alive = std::chrono::seconds(10);
    // Starts workers when workers block (see above).
    bool elastic = true;
    // Thread name (at most 15 characters are kept).
    std::string name = "rt-worker";
    // A wait of this library on one of the workers stops the process, naming the code that
    // waited: for a fixed pool whose tasks must never wait, in debug and sanitizer builds.
    bool forbid_blocking_waits = false;
  };

  explicit TaskPool(Options options);
  // Runs what is queued, then joins every worker.
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(Task task, bool blocking = false) override;
  // Whether the calling thread is one of this pool's workers.
  bool runs_this_thread() const;

  // Waits until no task is queued or running, or `deadline` passes; whether the pool went
  // idle. Work that tasks hand on to the pool counts until it is done too. Never called from
  // a task of this pool (it would wait for itself).
  bool wait_idle(Instant deadline);

  size_t threads() const;
  size_t max_threads() const;
  // Workers started since the pool was made, retired ones included.
  size_t threads_started() const;

  // The process's elastic pool, created on first use and never destroyed.
  static TaskPool& global();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace detail {

template <typename F>
constexpr bool takes_cancel_token = std::is_invocable_v<std::decay_t<F>&, CancelToken>;

template <typename F, bool = takes_cancel_token<F>>
struct SpawnResultOf {
  using type = std::invoke_result_t<std::decay_t<F>&>;
};
template <typename F>
struct SpawnResultOf<F, true> {
  using type = std::invoke_result_t<std::decay_t<F>&, CancelToken>;
};
template <typename F>
using SpawnResult = typename SpawnResultOf<F>::type;

// The task that runs `f` into `p`: a throw becomes JoinError::panicked, a cancel request
// before start becomes JoinError::cancelled, and a task the executor drops unrun completes
// as cancelled when its promise goes. A callable taking a CancelToken gets one that the
// future's cancel() cancels.
template <typename F>
Task make_task(Promise<SpawnResult<F>> p, F&& f) {
  if constexpr (takes_cancel_token<F>) {
    CancelSource source;
    p.on_cancel([source]() mutable { source.cancel(); });
    return [p = std::move(p), f = std::optional<std::decay_t<F>>(std::forward<F>(f)), token = source.token()]() mutable {
      if (p.is_cancelled()) {
        f.reset();
        p.set_error(JoinError::cancelled());
        return;
      }
      complete_with(p, f, token);
    };
  } else {
    return [p = std::move(p), f = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
      if (p.is_cancelled()) {
        f.reset();
        p.set_error(JoinError::cancelled());
        return;
      }
      complete_with(p, f);
    };
  }
}

}  // namespace detail

template <typename F>
Future<detail::SpawnResult<F>> spawn_on(Executor& executor, F&& f, bool blocking = false) {
  Promise<detail::SpawnResult<F>> p;
  auto fut = p.future();
  executor.submit(detail::make_task(std::move(p), std::forward<F>(f)), blocking);
  return fut;
}

// Runs `f` on the process's elastic pool; the future is its join handle.
template <typename F>
Future<detail::SpawnResult<F>> spawn(F&& f) {
  return spawn_on(TaskPool::global(), std::forward<F>(f));
}

// Runs `f`, which blocks on the outside world (file I/O), on the process's elastic pool.
template <typename F>
Future<detail::SpawnResult<F>> spawn_blocking(F&& f) {
  return spawn_on(TaskPool::global(), std::forward<F>(f), true);
}

}  // namespace rt
