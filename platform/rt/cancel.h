#pragma once
// Cancellation: a CancelSource asks, every CancelToken made from it sees the request.
//
// Long operations take a token and look at it between steps, or register a callback that
// withdraws what they queued. A default token is never cancelled. Cancelling is a request:
// work already done is not undone.

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace rt {

// Keeps a callback registered on a token; destroying it removes the callback (waiting
// for it to finish when it runs on another thread at that moment).
using CancelRegistration = std::unique_ptr<std::stop_callback<std::move_only_function<void()>>>;

class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}

  bool is_cancelled() const { return token_.stop_requested(); }
  // False for a default token and for one whose sources are all gone unrequested.
  bool can_be_cancelled() const { return token_.stop_possible(); }
  const std::stop_token& stop_token() const { return token_; }

  // Runs `f` once when cancellation is asked: at once on this thread when it already was,
  // otherwise on the thread that asks. A token that can never be cancelled registers
  // nothing (null).
  template <typename F>
  CancelRegistration on_cancel(F&& f) const {
    if (!token_.stop_possible()) return nullptr;
    return std::make_unique<std::stop_callback<std::move_only_function<void()>>>(
        token_, std::move_only_function<void()>(std::forward<F>(f)));
  }

 private:
  std::stop_token token_;
};

class CancelSource {
 public:
  CancelSource() = default;

  CancelToken token() const { return CancelToken(source_.get_token()); }
  // True for the first request.
  bool cancel() { return source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

}  // namespace rt
