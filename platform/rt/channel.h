#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded.
//
// Senders are copied to add producers. The channel closes when the receiver calls close()
// or is dropped (sends then fail and give the value back), or when every sender is gone
// (the receiver drains what is buffered, then sees the end). A bounded channel's `send`
// blocks while the buffer is full; it may be called from any thread, pool worker or not.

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
#include "platform/rt/cancel.h"
#include "platform/rt/clock.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::optional<size_t> cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> buffer;
  std::optional<size_t> capacity;  // nullopt: unbounded
  size_t senders = 1;
  bool receiver_closed = false;
  // Made on demand (Sender::closed_token); asked to stop when the receiver closes.
  std::optional<std::stop_source> close_source;

  bool full() const { return capacity.has_value() && buffer.size() >= *capacity; }
  bool senders_gone() const { return senders == 0; }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while a bounded channel is full. Gives the value back when the channel is closed.
  std::expected<void, T> send(T value, std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    if (state_->full() && !state_->receiver_closed) {
      detail::BlockingRegion blocking(where);
      state_->not_full.wait(lock, [&] { return !state_->full() || state_->receiver_closed; });
    }
    return push_locked(lock, std::move(value));
  }

  // Like send, but gives up at the deadline (the value comes back with Full).
  std::expected<void, std::pair<TrySendError, T>> send_until(
      T value, Instant deadline, std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    if (state_->full() && !state_->receiver_closed) {
      detail::BlockingRegion blocking(where);
      if (!state_->not_full.wait_until(lock, deadline, [&] { return !state_->full() || state_->receiver_closed; }))
        return std::unexpected(std::pair{TrySendError::Full, std::move(value)});
    }
    if (state_->receiver_closed) return std::unexpected(std::pair{TrySendError::Closed, std::move(value)});
    (void)push_locked(lock, std::move(value));
    return {};
  }

  std::expected<void, std::pair<TrySendError, T>> try_send(T value) {
    std::unique_lock lock(state_->mu);
    if (state_->receiver_closed) return std::unexpected(std::pair{TrySendError::Closed, std::move(value)});
    if (state_->full()) return std::unexpected(std::pair{TrySendError::Full, std::move(value)});
    (void)push_locked(lock, std::move(value));
    return {};
  }

  // The receiver closed or is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }

  // A token cancelled once the receiver is closed or dropped: a producer busy with its own
  // input, not in a send, learns that nobody reads any more.
  CancelToken closed_token() const {
    std::lock_guard lock(state_->mu);
    if (!state_->close_source) {
      state_->close_source.emplace();
      if (state_->receiver_closed) state_->close_source->request_stop();
    }
    return CancelToken(state_->close_source->get_token());
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(size_t capacity);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<void, T> push_locked(std::unique_lock<std::mutex>& lock, T&& value) {
    if (state_->receiver_closed) return std::unexpected(std::move(value));
    state_->buffer.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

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

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nullopt once the channel is closed and drained.
  std::optional<T> recv(std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    if (state_->buffer.empty() && !ended_locked()) {
      detail::BlockingRegion blocking(where);
      state_->not_empty.wait(lock, [&] { return !state_->buffer.empty() || ended_locked(); });
    }
    return pop_locked(lock);
  }

  std::expected<T, RecvTimeoutError> recv_until(Instant deadline,
                                                std::source_location where = std::source_location::current()) {
    std::unique_lock lock(state_->mu);
    if (state_->buffer.empty() && !ended_locked()) {
      detail::BlockingRegion blocking(where);
      if (!state_->not_empty.wait_until(lock, deadline, [&] { return !state_->buffer.empty() || ended_locked(); }))
        return std::unexpected(RecvTimeoutError::Timeout);
    }
    auto v = pop_locked(lock);
    if (!v) return std::unexpected(RecvTimeoutError::Closed);
    return std::move(*v);
  }

  std::expected<T, TryRecvError> try_recv() {
    std::unique_lock lock(state_->mu);
    if (state_->buffer.empty()) {
      return std::unexpected(ended_locked() ? TryRecvError::Closed : TryRecvError::Empty);
    }
    return std::move(*pop_locked(lock));
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    if (state_ == nullptr) return;
    std::optional<std::stop_source> source;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_closed = true;
      source = state_->close_source;
    }
    state_->not_full.notify_all();
    state_->not_empty.notify_all();
    if (source) source->request_stop();
  }

  size_t len() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(size_t capacity);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  bool ended_locked() const { return state_->senders_gone() || state_->receiver_closed; }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (state_->buffer.empty()) return std::nullopt;
    T v = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (a capacity of 0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::nullopt);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace rt

#pragma GCC diagnostic pop
