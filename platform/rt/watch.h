#pragma once
// A watch channel: one sender publishes the latest value, any number of receivers read it
// and wait for changes. Receivers see the latest value only, never a backlog.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/rt/blocking.h"
#include "platform/rt/clock.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  std::condition_variable cv;
  T value;
  uint64_t version = 0;
  size_t receivers = 1;
  bool sender_gone = false;
};
}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Publishes `value`. Returns false when no receiver is left (the value is still kept).
  bool send(T value) {
    bool any;
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
      any = state_->receivers > 0;
    }
    state_->cv.notify_all();
    return any;
  }

  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

  // A further receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (state_ == nullptr) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { drop(); }

  // A copy of the latest value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Blocks until a value newer than the last seen one is published, and marks it seen.
  // False when the sender is gone and nothing new remains.
  bool changed() {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return state_->version != seen_ || state_->sender_gone; };
    if (!ready()) {
      detail::BlockingRegion blocking;
      state_->cv.wait(lock, ready);
    }
    return mark_locked();
  }

  // As changed(), giving up at the deadline (false).
  bool changed_until(Instant deadline) {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return state_->version != seen_ || state_->sender_gone; };
    if (!ready()) {
      detail::BlockingRegion blocking;
      if (!state_->cv.wait_until(lock, deadline, ready)) return false;
    }
    return mark_locked();
  }

  bool sender_dropped() const {
    std::lock_guard lock(state_->mu);
    return state_->sender_gone;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen) : state_(std::move(s)), seen_(seen) {}

  bool mark_locked() {
    if (state_->version == seen_) return false;
    seen_ = state_->version;
    return true;
  }

  void drop() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
    // state_ is released by the destructor of the shared handle.
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace rt

#pragma GCC diagnostic pop
