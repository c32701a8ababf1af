#pragma once
// A one-value channel. The receiver learns when the sender was dropped without sending;
// the sender learns when the receiver was dropped (or closed) and gets its value back.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include "platform/rt/blocking.h"
#include "platform/rt/clock.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

enum class OneshotError {
  SenderDropped,  // the sender went away without a value
  Empty,          // try_recv: nothing yet
  Timeout,        // recv_until: the deadline passed
};

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Consumes the sender. Gives the value back when the receiver is gone.
  std::expected<void, T> send(T value) && {
    auto s = std::move(state_);
    {
      std::lock_guard lock(s->mu);
      s->sender_gone = true;
      if (s->receiver_gone) return std::unexpected(std::move(value));
      s->value.emplace(std::move(value));
    }
    s->cv.notify_all();
    return {};
  }

  // The receiver was dropped or closed: nobody will read a value.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (state_ == nullptr) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Blocks for the value. Receiving a second time reports SenderDropped.
  std::expected<T, OneshotError> recv(std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    if (!state_->value && !state_->sender_gone) {
      detail::BlockingRegion blocking(where);
      state_->cv.wait(lock, [&] { return state_->value || state_->sender_gone; });
    }
    return take_locked();
  }

  std::expected<T, OneshotError> recv_until(Instant deadline,
                                            std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    if (!state_->value && !state_->sender_gone) {
      detail::BlockingRegion blocking(where);
      if (!state_->cv.wait_until(lock, deadline, [&] { return state_->value || state_->sender_gone; }))
        return std::unexpected(OneshotError::Timeout);
    }
    return take_locked();
  }

  std::expected<T, OneshotError> try_recv() {
    std::lock_guard lock(state_->mu);
    if (!state_->value && !state_->sender_gone) return std::unexpected(OneshotError::Empty);
    return take_locked();
  }

  // Tells the sender nobody will read; a value sent before stays receivable.
  void close() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::expected<T, OneshotError> take_locked() {
    if (!state_->value) return std::unexpected(OneshotError::SenderDropped);
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace rt

#pragma GCC diagnostic pop
