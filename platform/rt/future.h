#pragma once
// Future / Promise: one value handed from the code that computes it to the code that waits.
//
// A future completes with the value or with a JoinError: the work died (threw) or never ran
// (cancelled, or its promise was dropped without a value). Dropping a future detaches the
// work; `cancel()` stops work that has not started yet. A future is a join handle.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rt/blocking.h"
#include "platform/rt/clock.h"
#include "platform/rt/join_error.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

template <typename T>
class Future;
template <typename T>
class Promise;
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

  // First completion wins; returns false when already complete.
  bool complete(Outcome&& o) {
    std::vector<std::move_only_function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (outcome.has_value()) return false;
      outcome.emplace(std::move(o));
      cbs.swap(callbacks);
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

  void wait() {
    std::unique_lock lock(mu);
    if (outcome.has_value()) return;
    BlockingRegion blocking;
    cv.wait(lock, [&] { return outcome.has_value(); });
  }

  bool wait_until(Instant deadline) {
    std::unique_lock lock(mu);
    if (outcome.has_value()) return true;
    BlockingRegion blocking;
    return cv.wait_until(lock, deadline, [&] { return outcome.has_value(); });
  }
};

template <typename T>
std::expected<T, JoinError> to_public(typename FutureState<T>::Outcome&& o) {
  if (!o.has_value()) return std::unexpected(std::move(o).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*o);
  }
}

}  // namespace detail

template <typename T>
class Future {
 public:
  using value_type = T;

  Future() = default;

  bool valid() const { return state_ != nullptr; }
  bool is_ready() const { return state_->ready(); }

  // Blocks until complete.
  void wait() const { state_->wait(); }
  // Blocks until complete or the deadline passes; true when complete.
  bool wait_until(Instant deadline) const { return state_->wait_until(deadline); }
  bool wait_for(Duration d) const { return wait_until(deadline_after(d)); }

  // Blocks, then takes the outcome. The future is empty afterwards.
  std::expected<T, JoinError> get() {
    auto st = std::move(state_);
    st->wait();
    std::lock_guard lock(st->mu);
    return detail::to_public<T>(std::move(*st->outcome));
  }

  // Asks the work not to start. Work already running goes on (it may look at
  // Promise::is_cancelled); the future then completes with its value. Work that never
  // starts completes the future with JoinError::cancelled().
  void cancel() const { state_->cancel_requested.store(true, std::memory_order_relaxed); }

  // Runs `cb` once complete (maybe at once, on this thread). For building waits on many.
  void on_complete(std::move_only_function<void()> cb) const { state_->on_complete(std::move(cb)); }

  // A future already complete with `value`.
  template <typename... Args>
  static Future ready(Args&&... value);

 private:
  friend class Promise<T>;
  template <typename>
  friend class SharedFuture;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::FutureState<T>> state_;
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
      future_taken_ = other.future_taken_;
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  // A promise dropped without a value completes its future as cancelled.
  ~Promise() { abandon(); }

  // The one future of this promise.
  Future<T> future() {
    future_taken_ = true;
    return Future<T>(state_);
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

 private:
  void abandon() {
    if (state_ != nullptr) state_->complete(std::unexpected(JoinError::cancelled()));
  }
  std::shared_ptr<detail::FutureState<T>> state_;
  bool future_taken_ = false;
};

template <typename T>
template <typename... Args>
Future<T> Future<T>::ready(Args&&... value) {
  Promise<T> p;
  p.set_value(std::forward<Args>(value)...);
  return p.future();
}

// A future any number of holders may wait on; each `get` returns a copy of the one outcome.
// The work behind it runs once.
template <typename T>
class SharedFuture {
 public:
  SharedFuture() = default;
  explicit SharedFuture(Future<T> f) : state_(std::move(f.state_)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_ready() const { return state_->ready(); }
  void wait() const { state_->wait(); }
  bool wait_until(Instant deadline) const { return state_->wait_until(deadline); }

  std::expected<T, JoinError> get() const {
    state_->wait();
    std::lock_guard lock(state_->mu);
    auto copy = *state_->outcome;
    return detail::to_public<T>(std::move(copy));
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace rt

#pragma GCC diagnostic pop
