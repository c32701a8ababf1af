#pragma once
// Future / Promise: one value handed from the code that computes it to the code that waits.
//
// A future completes with the value or with a JoinError: the work died (threw) or never ran
// (cancelled, or its promise was dropped without a value). Dropping a future detaches the
// work; `cancel()` stops work that has not started yet (and tells work that takes a
// CancelToken). A future is a join handle.
//
// Code that only needs the value later chains a continuation with `then(executor, f)` in
// place of a thread parked in `get()`; `when_all` joins many futures the same way.
//
// A producer may attach a drop hook to its future (Promise::future_with_drop_hook): it runs
// when the consumer lets go of the future, by taking its value or by dropping it. An I/O
// request uses it to withdraw its queued reads and to give its read budget back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rt/blocking.h"
#include "platform/rt/clock.h"
#include "platform/rt/executor.h"
#include "platform/rt/join_error.h"
#include "platform/rt/try.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

template <typename T>
class Future;
template <typename T>
class Promise;

// Turns a task's JoinError into the error type of the caller.
template <typename E>
using JoinErrorMap = std::function<E(JoinError)>;
template <typename T>
class SharedFuture;

namespace detail {

// Sleeps while `word` holds `seen`, at most `timeout` (none: no limit); may return early.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, const std::optional<std::chrono::nanoseconds>& timeout);
// Wakes every thread asleep on `word`.
void futex_wake_all(std::atomic<uint32_t>& word);

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct FutureState {
  using Outcome = std::expected<Stored<T>, JoinError>;

  std::mutex mu;
  std::optional<Outcome> outcome;
  std::vector<std::move_only_function<void()>> callbacks;
  std::atomic<bool> cancel_requested{false};
  // 1 once `outcome` is set, readable without the lock; waiters sleep on this word. A waiter
  // counts itself in `sleepers` before it looks at `done` for the last time, and the
  // completer looks at `sleepers` after it sets `done` (both sequentially consistent), so
  // either the waiter sees the outcome or the completer sees the waiter and wakes it. A
  // completion nobody sleeps on costs no wake-up call.
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> sleepers{0};
  // Run once by the first cancel() before completion; dropped at completion.
  std::vector<std::move_only_function<void()>> cancel_hooks;

  // First completion wins; returns false when already complete.
  bool complete(Outcome&& o) {
    std::vector<std::move_only_function<void()>> cbs;
    std::vector<std::move_only_function<void()>> hooks;
    {
      std::lock_guard lock(mu);
      if (outcome.has_value()) return false;
      outcome.emplace(std::move(o));
      done.store(1);
      cbs.swap(callbacks);
      hooks.swap(cancel_hooks);
    }
    if (sleepers.load() != 0) futex_wake_all(done);
    for (auto& cb : cbs) cb();
    return true;
  }

  bool ready() {
    std::lock_guard lock(mu);
    return outcome.has_value();
  }

  // Runs `cb` once the state is complete: at once (on this thread) when it already is,
  // otherwise on the completing thread.
  void on_complete(std::move_only_function<void()> cb) {
    {
      std::lock_guard lock(mu);
      if (!outcome.has_value()) {
        callbacks.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

  void cancel() {
    std::vector<std::move_only_function<void()>> hooks;
    {
      std::lock_guard lock(mu);
      if (cancel_requested.load(std::memory_order_relaxed)) return;
      cancel_requested.store(true, std::memory_order_relaxed);
      if (outcome.has_value()) return;
      hooks.swap(cancel_hooks);
    }
    for (auto& h : hooks) h();
  }

  void on_cancel(std::move_only_function<void()> hook) {
    {
      std::lock_guard lock(mu);
      if (outcome.has_value()) return;
      if (!cancel_requested.load(std::memory_order_relaxed)) {
        cancel_hooks.push_back(std::move(hook));
        return;
      }
    }
    hook();
  }

  // Short work handed to a pool often completes within microseconds: a waiter outside the
  // pools looks for the outcome that long before it sleeps (a sleep and a wake-up cost
  // more). A pool's worker sleeps at once, so the pool can count it as blocked.
  void spin_briefly() {
    if (current_blocking_hooks() != nullptr) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (done.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      if (std::chrono::steady_clock::now() >= until) return;
    }
  }

  void wait(const std::source_location& where) {
    if (done.load(std::memory_order_acquire) != 0) return;
    spin_briefly();
    if (done.load(std::memory_order_acquire) != 0) return;
    BlockingRegion blocking(where);
    sleep_until_done(std::nullopt);
  }

  bool wait_until(Instant deadline, const std::source_location& where) {
    if (done.load(std::memory_order_acquire) != 0) return true;
    BlockingRegion blocking(where);
    return sleep_until_done(deadline);
  }

  // Whether the outcome is set: it always is without a deadline.
  bool sleep_until_done(const std::optional<Instant>& deadline) {
    sleepers.fetch_add(1);
    while (done.load() == 0) {
      std::optional<std::chrono::nanoseconds> left;
      if (deadline) {
        left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now());
        if (left->count() <= 0) break;
      }
      futex_wait(done, 0, left);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return done.load(std::memory_order_acquire) != 0;
  }

  // The outcome of a complete state, moved out.
  Outcome take() {
    std::lock_guard lock(mu);
    return std::move(*outcome);
  }
};

template <typename T>
std::expected<T, JoinError> to_public(typename FutureState<T>::Outcome&& o) {
  if constexpr (std::is_void_v<T>) {
    VIMRA_TRY(std::move(o));
    return {};
  } else {
    return VIMRA_TRY(std::move(o));
  }
}

// Runs a function when the last owner lets go of it.
struct DropHook {
  explicit DropHook(std::move_only_function<void()> f) : fn(std::move(f)) {}
  DropHook(const DropHook&) = delete;
  DropHook& operator=(const DropHook&) = delete;
  ~DropHook() {
    if (fn) fn();
  }
  std::move_only_function<void()> fn;
};

[[noreturn]] inline void empty_future(const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: the value of an empty rt::Future was asked for (taken twice?)\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

// What `then(executor, f)` gives f: the value (a JoinError skips f and passes on), or the
// whole outcome when f is declared to take std::expected<T, JoinError> (a generic f takes
// the value).
struct NotAnOutcome {};
template <typename T, typename F>
constexpr bool then_takes_outcome =
    std::is_invocable_v<F&, std::expected<T, JoinError>&&> && !std::is_invocable_v<F&, NotAnOutcome>;
template <typename T, typename F>
constexpr bool then_takes_value = !then_takes_outcome<T, F>;

template <typename T, typename F, bool = then_takes_value<T, F>>
struct ThenResult {
  using type = std::invoke_result_t<F&, std::expected<T, JoinError>&&>;
};
template <typename T, typename F>
struct ThenResult<T, F, true> {
  using type = typename std::conditional_t<std::is_void_v<T>, std::invoke_result<F&>, std::invoke_result<F&, Stored<T>&&>>::type;
};

struct FutureAccess;

}  // namespace detail

template <typename T>
class Future {
 public:
  using value_type = T;

  Future() = default;
  // A moved-from future is empty (valid() false), as one that held only a state is.
  Future(Future&& other) noexcept
      : state_(std::move(other.state_)), guard_(std::move(other.guard_)) {
    take_ready_from(other);
  }
  Future& operator=(Future&& other) noexcept {
    if (this != &other) {
      state_ = std::move(other.state_);
      guard_ = std::move(other.guard_);
      ready_.reset();
      take_ready_from(other);
    }
    return *this;
  }
  // Copies share one outcome, as they did when every future held a state: a value held in
  // the future itself is moved into a state first.
  Future(const Future& other) : state_(other.shared_state()), guard_(other.guard_) {}
  Future& operator=(const Future& other) {
    if (this != &other) {
      auto state = other.shared_state();
      guard_ = other.guard_;
      state_ = std::move(state);
      ready_.reset();
    }
    return *this;
  }

  bool valid() const { return state_ != nullptr || ready_.has_value(); }
  bool is_ready() const { return ready_.has_value() || state_->ready(); }

  // Blocks until complete.
  void wait(std::source_location where = std::source_location::current()) const {
    if (!ready_) state_->wait(where);
  }
  // Blocks until complete or the deadline passes; true when complete.
  bool wait_until(Instant deadline, std::source_location where = std::source_location::current()) const {
    return ready_.has_value() || state_->wait_until(deadline, where);
  }
  bool wait_for(Duration d, std::source_location where = std::source_location::current()) const {
    return wait_until(deadline_after(d), where);
  }

  // Blocks, then takes the outcome. The future is empty afterwards; taking twice stops the
  // process.
  std::expected<T, JoinError> get(std::source_location where = std::source_location::current()) {
    if (ready_) {
      typename detail::FutureState<T>::Outcome o(std::in_place, std::move(*ready_));
      ready_.reset();
      return detail::to_public<T>(std::move(o));
    }
    if (state_ == nullptr) detail::empty_future(where);
    auto st = std::move(state_);
    auto guard = std::move(guard_);  // let go after the value is out
    st->wait(where);
    return detail::to_public<T>(st->take());
  }

  // Asks the work not to start, and tells work that takes a CancelToken. Work already
  // running goes on (it may look at its token or at Promise::is_cancelled); the future
  // then completes with its value. Work that never starts completes the future with
  // JoinError::cancelled(). A future complete from the start has nothing to stop.
  void cancel() const {
    if (!ready_) state_->cancel();
  }

  // Runs `cb` once complete (maybe at once, on this thread). For building waits on many.
  void on_complete(std::move_only_function<void()> cb) const {
    if (ready_) {
      cb();
      return;
    }
    state_->on_complete(std::move(cb));
  }

  // Runs `f` on `executor` once this future completes, and never on the completing thread
  // nor on the caller's (even when the value is already there). `f` takes the value (a
  // JoinError then skips it and completes the new future with that error) or, if it takes
  // only that, the whole std::expected<T, JoinError>. The new future holds f's result; a
  // throw in f is its JoinError::panicked. Cancelling the new future cancels this one and
  // skips f if it has not started. The executor must outlive the wait.
  template <typename F>
  Future<typename detail::ThenResult<T, std::decay_t<F>>::type> then(Executor& executor, F&& f) &&;

  // A future already complete with `value`. It holds the value itself: most are taken at
  // once (a read of bytes already in memory, a scheduler with nothing to load), and a
  // shared state for each cost a point lookup ~14 of its ~460 allocations. A state is made
  // only when one is needed (a continuation, a join, a copy, a SharedFuture).
  template <typename... Args>
  static Future ready(Args&&... value);

 private:
  friend class Promise<T>;
  friend class SharedFuture<T>;
  friend struct detail::FutureAccess;
  Future(std::shared_ptr<detail::FutureState<T>> s, std::shared_ptr<detail::DropHook> guard)
      : state_(std::move(s)), guard_(std::move(guard)) {}
  void take_ready_from(Future& other) {
    if (other.ready_) {
      ready_.emplace(std::move(*other.ready_));
      other.ready_.reset();
    }
  }
  // The state of this future, made (complete) from the value it holds when it has none.
  const std::shared_ptr<detail::FutureState<T>>& shared_state() const {
    if (ready_) {
      auto st = std::make_shared<detail::FutureState<T>>();
      st->complete(typename detail::FutureState<T>::Outcome(std::in_place, std::move(*ready_)));
      ready_.reset();
      state_ = std::move(st);
    }
    return state_;
  }
  // Mutable: a copy of a future that holds its value moves it into a state both share.
  mutable std::shared_ptr<detail::FutureState<T>> state_;
  std::shared_ptr<detail::DropHook> guard_;
  // The value of a future complete from the start (ready()), held without a state.
  mutable std::optional<detail::Stored<T>> ready_;
};

// The handle of a spawned task.
template <typename T>
using JoinHandle = Future<T>;

template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  // A promise dropped without a value completes its future as cancelled.
  ~Promise() { abandon(); }

  // The one future of this promise.
  Future<T> future() { return Future<T>(state_, nullptr); }
  // The one future, with `on_drop` run when the last holder of it (a continuation's
  // included) lets go: after taking the value, or dropping it, done or not.
  Future<T> future_with_drop_hook(std::move_only_function<void()> on_drop) {
    return Future<T>(state_, std::make_shared<detail::DropHook>(std::move(on_drop)));
  }

  template <typename... Args>
  void set_value(Args&&... value) {
    if constexpr (std::is_void_v<T>) {
      static_assert(sizeof...(Args) == 0);
      state_->complete(typename detail::FutureState<T>::Outcome(std::in_place));
    } else {
      state_->complete(typename detail::FutureState<T>::Outcome(std::in_place, std::forward<Args>(value)...));
    }
  }
  void set_error(JoinError e) { state_->complete(std::unexpected(std::move(e))); }

  // The future side asked for cancellation.
  bool is_cancelled() const { return state_->cancel_requested.load(std::memory_order_relaxed); }
  // Runs `hook` when the future side cancels before completion (at once when it already
  // has). It must not wait.
  void on_cancel(std::move_only_function<void()> hook) { state_->on_cancel(std::move(hook)); }

 private:
  void abandon() {
    if (state_ != nullptr) state_->complete(std::unexpected(JoinError::cancelled()));
  }
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T>
template <typename... Args>
Future<T> Future<T>::ready(Args&&... value) {
  Future<T> f;
  if constexpr (std::is_void_v<T>) {
    static_assert(sizeof...(Args) == 0);
    f.ready_.emplace();
  } else {
    f.ready_.emplace(std::forward<Args>(value)...);
  }
  return f;
}

namespace detail {

struct FutureAccess {
  template <typename T>
  static std::shared_ptr<FutureState<T>>& state(Future<T>& f) {
    f.shared_state();
    return f.state_;
  }
  template <typename T>
  static std::shared_ptr<DropHook>& guard(Future<T>& f) {
    return f.guard_;
  }
};

// Completes `p` with the result of the callable in `f`; a throw becomes JoinError::panicked.
// The callable, and all it captured, is gone before `p` completes: whoever joins the work
// finds nothing of it still held (a read's file, a stream's channel).
template <typename U, typename F, typename... Args>
void complete_with(Promise<U>& p, std::optional<F>& f, Args&&... args) {
  std::expected<U, JoinError> r = run_caught(*f, std::forward<Args>(args)...);
  f.reset();
  if (!r) {
    p.set_error(std::move(r.error()));
  } else if constexpr (std::is_void_v<U>) {
    p.set_value();
  } else {
    p.set_value(std::move(*r));
  }
}

// A drop hook that cancels `state` (when it is still there): the downstream handle of a
// guarded future keeps the guard's meaning.
template <typename T>
std::move_only_function<void()> cancel_on_drop(const std::shared_ptr<FutureState<T>>& state) {
  return [weak = std::weak_ptr<FutureState<T>>(state)] {
    if (auto s = weak.lock()) s->cancel();
  };
}

}  // namespace detail

template <typename T>
template <typename F>
Future<typename detail::ThenResult<T, std::decay_t<F>>::type> Future<T>::then(Executor& executor, F&& f) && {
  using Fn = std::decay_t<F>;
  using U = typename detail::ThenResult<T, Fn>::type;
  shared_state();
  if (state_ == nullptr) detail::empty_future(std::source_location::current());
  auto src = std::move(state_);
  auto guard = std::move(guard_);
  Promise<U> p;
  Future<U> out = guard != nullptr ? p.future_with_drop_hook(detail::cancel_on_drop(src)) : p.future();
  p.on_cancel([weak = std::weak_ptr<detail::FutureState<T>>(src)] {
    if (auto s = weak.lock()) s->cancel();
  });
  // The callback holds the state weakly (the state holds the callback); it runs while the
  // state completes, so the state is there.
  std::weak_ptr<detail::FutureState<T>> weak_src = src;
  src->on_complete([ex = &executor, weak_src, p = std::move(p), f = std::optional<Fn>(std::forward<F>(f)),
                    guard = std::move(guard)]() mutable {
    ex->submit([st = weak_src.lock(), p = std::move(p), f = std::move(f), guard = std::move(guard)]() mutable {
      if (p.is_cancelled()) {
        f.reset();
        p.set_error(JoinError::cancelled());
        return;
      }
      auto outcome = detail::to_public<T>(st->take());
      guard.reset();  // the value has reached its consumer
      if constexpr (detail::then_takes_value<T, Fn>) {
        if (!outcome.has_value()) {
          f.reset();
          p.set_error(std::move(outcome).error());
          return;
        }
        if constexpr (std::is_void_v<T>) {
          detail::complete_with(p, f);
        } else {
          detail::complete_with(p, f, std::move(*outcome));
        }
      } else {
        detail::complete_with(p, f, std::move(outcome));
      }
    });
  });
  return out;
}

// Completes once every future has, with every outcome in the order of `futures` (a failed
// one as its JoinError). Nothing waits in between: the last future to complete hands the
// outcomes over. Cancelling the result cancels every future.
template <typename T>
Future<std::vector<std::expected<T, JoinError>>> when_all(std::vector<Future<T>> futures) {
  using Out = std::vector<std::expected<T, JoinError>>;
  struct Join {
    std::vector<std::shared_ptr<detail::FutureState<T>>> states;
    std::vector<std::shared_ptr<detail::DropHook>> guards;
    std::atomic<size_t> left{0};
    Promise<Out> p;
  };
  auto j = std::make_shared<Join>();
  bool guarded = false;
  for (auto& f : futures) {
    if (!f.valid()) detail::empty_future(std::source_location::current());
    j->states.push_back(std::move(detail::FutureAccess::state(f)));
    auto& g = detail::FutureAccess::guard(f);
    guarded = guarded || g != nullptr;
    j->guards.push_back(std::move(g));
  }
  auto cancel_all = [weak = std::weak_ptr<Join>(j)] {
    if (auto jj = weak.lock())
      for (auto& s : jj->states) s->cancel();
  };
  Future<Out> out = guarded ? j->p.future_with_drop_hook(cancel_all) : j->p.future();
  if (j->states.empty()) {
    j->p.set_value(Out{});
    return out;
  }
  j->p.on_cancel(cancel_all);
  j->left.store(j->states.size());
  for (auto& s : j->states) {
    s->on_complete([j] {
      if (j->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      Out outcomes;
      outcomes.reserve(j->states.size());
      for (auto& st : j->states) outcomes.push_back(detail::to_public<T>(st->take()));
      j->guards.clear();
      j->p.set_value(std::move(outcomes));
    });
  }
  return out;
}

// Cancels every future, then waits until each is complete: work not yet started is skipped,
// work running finishes. For an owner that must leave no work of its own running when it
// goes; the outcomes stay in the futures.
template <typename Futures>
void cancel_and_wait(const Futures& futures, std::source_location where = std::source_location::current()) {
  for (const auto& f : futures)
    if (f.valid()) f.cancel();
  for (const auto& f : futures)
    if (f.valid()) f.wait(where);
}

// A future any number of holders may wait on; each `get` returns a copy of the one outcome.
// The work behind it runs once.
template <typename T>
class SharedFuture {
 public:
  SharedFuture() = default;
  explicit SharedFuture(Future<T> f) : state_(std::move(f.shared_state())), guard_(std::move(f.guard_)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_ready() const { return state_->ready(); }
  void wait(std::source_location where = std::source_location::current()) const { state_->wait(where); }
  bool wait_until(Instant deadline, std::source_location where = std::source_location::current()) const {
    return state_->wait_until(deadline, where);
  }

  std::expected<T, JoinError> get(std::source_location where = std::source_location::current()) const {
    state_->wait(where);
    std::lock_guard lock(state_->mu);
    auto copy = *state_->outcome;
    return detail::to_public<T>(std::move(copy));
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
  std::shared_ptr<detail::DropHook> guard_;
};

}  // namespace rt

#pragma GCC diagnostic pop
