#pragma once
// A bounded multi-producer, multi-consumer channel: each value goes to exactly one
// receiver, whichever asks first.
//
// Senders and receivers are both copied to add ends. Receivers see the end once every
// sender is gone and the buffer is drained. A send blocks while the buffer is full and
// gives the value back once no receiver is left, so a producer never waits for consumers
// that have all stopped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include "platform/rt/blocking.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

namespace detail {

template <typename T>
struct MpmcState {
  explicit MpmcState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> buffer;
  size_t capacity;
  size_t senders = 1;
  size_t receivers = 1;
};

}  // namespace detail

template <typename T>
class MpmcReceiver;

template <typename T>
class MpmcSender {
 public:
  MpmcSender(const MpmcSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  MpmcSender(MpmcSender&&) noexcept = default;
  MpmcSender& operator=(const MpmcSender& o) {
    if (this != &o) *this = MpmcSender(o);
    return *this;
  }
  MpmcSender& operator=(MpmcSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~MpmcSender() { release(); }

  // Blocks while the buffer is full; the value comes back when no receiver is left.
  std::expected<void, T> send(T value, std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    auto can_go = [&] { return state_->receivers == 0 || state_->buffer.size() < state_->capacity; };
    if (!can_go()) {
      detail::BlockingRegion blocking(where);
      state_->not_full.wait(lock, can_go);
    }
    if (state_->receivers == 0) return std::unexpected(std::move(value));
    state_->buffer.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  // No receiver is left.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers == 0;
  }

 private:
  template <typename U>
  friend std::pair<MpmcSender<U>, MpmcReceiver<U>> mpmc_bounded(size_t capacity);
  explicit MpmcSender(std::shared_ptr<detail::MpmcState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (state_ == nullptr) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::MpmcState<T>> state_;
};

template <typename T>
class MpmcReceiver {
 public:
  MpmcReceiver(const MpmcReceiver& o) : state_(o.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  MpmcReceiver(MpmcReceiver&&) noexcept = default;
  MpmcReceiver& operator=(const MpmcReceiver& o) {
    if (this != &o) *this = MpmcReceiver(o);
    return *this;
  }
  MpmcReceiver& operator=(MpmcReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~MpmcReceiver() { release(); }

  // The next value; nullopt once every sender is gone and the buffer is drained.
  std::optional<T> recv(std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return !state_->buffer.empty() || state_->senders == 0; };
    if (!ready()) {
      detail::BlockingRegion blocking(where);
      state_->not_empty.wait(lock, ready);
    }
    if (state_->buffer.empty()) return std::nullopt;
    T v = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return v;
  }

  size_t len() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

 private:
  template <typename U>
  friend std::pair<MpmcSender<U>, MpmcReceiver<U>> mpmc_bounded(size_t capacity);
  explicit MpmcReceiver(std::shared_ptr<detail::MpmcState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (state_ == nullptr) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->receivers == 0;
      // Values nobody will take are dropped with the last receiver.
      if (last) state_->buffer.clear();
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::MpmcState<T>> state_;
};

// A channel holding at most `capacity` values (0 is taken as 1).
template <typename T>
std::pair<MpmcSender<T>, MpmcReceiver<T>> mpmc_bounded(size_t capacity) {
  auto s = std::make_shared<detail::MpmcState<T>>(capacity);
  return {MpmcSender<T>(s), MpmcReceiver<T>(s)};
}

}  // namespace rt

#pragma GCC diagnostic pop
