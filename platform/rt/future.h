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
#include <condition_variable>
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

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct FutureState {
  using Outcome = std::expected<Stored<T>, JoinError>;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
  std::vector<std::move_only_function<void()>> callbacks;
  std::atomic<bool> cancel_requested{false};
  // Set with `outcome`, readable without the lock by a waiter that spins.
  std::atomic<bool> done{false};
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
      done.store(true, std::memory_order_release);
      cbs.swap(callbacks);
      hooks.swap(cancel_hooks);
    }
    cv.notify_all();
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
    if (!done.load(std::memory_order_acquire)) spin_briefly();
    std::unique_lock lock(mu);
    if (outcome.has_value()) return;
    BlockingRegion blocking(where);
    cv.wait(lock, [&] { return outcome.has_value(); });
  }

  bool wait_until(Instant deadline, const std::source_location& where) {
    std::unique_lock lock(mu);
    if (outcome.has_value()) return true;
    BlockingRegion blocking(where);
    return cv.wait_until(lock, deadline, [&] { return outcome.has_value(); });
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

  bool valid() const { return state_ != nullptr; }
  bool is_ready() const { return state_->ready(); }

  // Blocks until complete.
  void wait(std::source_location where = std::source_location::current()) const { state_->wait(where); }
  // Blocks until complete or the deadline passes; true when complete.
  bool wait_until(Instant deadline, std::source_location where = std::source_location::current()) const {
    return state_->wait_until(deadline, where);
  }
  bool wait_for(Duration d, std::source_location where = std::source_location::current()) const {
    return wait_until(deadline_after(d), where);
  }

  // Blocks, then takes the outcome. The future is empty afterwards; taking twice stops the
  // process.
  std::expected<T, JoinError> get(std::source_location where = std::source_location::current()) {
    if (state_ == nullptr) detail::empty_future(where);
    auto st = std::move(state_);
    auto guard = std::move(guard_);  // let go after the value is out
    st->wait(where);
    return detail::to_public<T>(st->take());
  }

  // Asks the work not to start, and tells work that takes a CancelToken. Work already
  // running goes on (it may look at its token or at Promise::is_cancelled); the future
  // then completes with its value. Work that never starts completes the future with
  // JoinError::cancelled().
  void cancel() const { state_->cancel(); }

  // Runs `cb` once complete (maybe at once, on this thread). For building waits on many.
  void on_complete(std::move_only_function<void()> cb) const { state_->on_complete(std::move(cb)); }

  // Runs `f` on `executor` once this future completes, and never on the completing thread
  // nor on the caller's (even when the value is already there). `f` takes the value (a
  // JoinError then skips it and completes the new future with that error) or, if it takes
  // only that, the whole std::expected<T, JoinError>. The new future holds f's result; a
  // throw in f is its JoinError::panicked. Cancelling the new future cancels this one and
  // skips f if it has not started. The executor must outlive the wait.
  template <typename F>
  Future<typename detail::ThenResult<T, std::decay_t<F>>::type> then(Executor& executor, F&& f) &&;

  // A future already complete with `value`.
  template <typename... Args>
  static Future ready(Args&&... value);

 private:
  friend class Promise<T>;
  friend class SharedFuture<T>;
  friend struct detail::FutureAccess;
  Future(std::shared_ptr<detail::FutureState<T>> s, std::shared_ptr<detail::DropHook> guard)
      : state_(std::move(s)), guard_(std::move(guard)) {}
  std::shared_ptr<detail::FutureState<T>> state_;
  std::shared_ptr<detail::DropHook> guard_;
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
  Promise<T> p;
  p.set_value(std::forward<Args>(value)...);
  return p.future();
}

namespace detail {

struct FutureAccess {
  template <typename T>
  static std::shared_ptr<FutureState<T>>& state(Future<T>& f) {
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
  explicit SharedFuture(Future<T> f) : state_(std::move(f.state_)), guard_(std::move(f.guard_)) {}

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
