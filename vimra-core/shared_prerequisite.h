#pragma once
// A value computed once in the background and awaited by any number of tasks; afterwards
// it is handed out without waiting. A failure is kept as its display text and reaches
// every waiter, now and later, as `PrerequisiteFailed`.

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include "platform/rt/blocking.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "vimra-core/error.h"

namespace vimra {

template <typename T>
class SharedPrerequisite {
 public:
  // Starts `compute` (returning Result<T>) on the task pool. The computation runs to its
  // end even when every holder is gone.
  template <typename F>
  static std::shared_ptr<SharedPrerequisite> spawn(F&& compute) {
    return from_future(rt::spawn(std::forward<F>(compute)));
  }

  // One whose value is already at hand.
  static std::shared_ptr<SharedPrerequisite> ready(T value) {
    auto state = std::make_shared<State>();
    state->outcome.template emplace<T>(std::move(value));
    return std::shared_ptr<SharedPrerequisite>(new SharedPrerequisite(std::move(state)));
  }

  // Awaits a future made elsewhere (no thread is held for it).
  static std::shared_ptr<SharedPrerequisite> from_future(rt::Future<Result<T>> future,
                                                         std::source_location loc = std::source_location::current()) {
    auto state = std::make_shared<State>();
    auto shared = std::make_shared<rt::Future<Result<T>>>(std::move(future));
    shared->on_complete([state, shared, loc]() mutable {
      auto outcome = shared->get();
      shared.reset();
      if (!outcome.has_value()) {
        state->store(Failed{VimraError::from_join_error(std::move(outcome).error(), loc).to_string()});
      } else if (!outcome->has_value()) {
        state->store(Failed{std::move(*outcome).error().to_string()});
      } else {
        state->store(std::move(**outcome));
      }
    });
    return std::shared_ptr<SharedPrerequisite>(new SharedPrerequisite(std::move(state)));
  }

  // Blocks until the computation finished; its failure comes back as PrerequisiteFailed
  // carrying the failed computation's display text, each time.
  Status wait_ready(std::source_location loc = std::source_location::current()) const {
    std::unique_lock lock(state_->mu);
    if (std::holds_alternative<std::monostate>(state_->outcome)) {
      rt::detail::BlockingRegion blocking;
      state_->cv.wait(lock, [&] { return !std::holds_alternative<std::monostate>(state_->outcome); });
    }
    if (auto* failed = std::get_if<Failed>(&state_->outcome))
      return std::unexpected(VimraError::prerequisite_failed(failed->text, loc));
    return {};
  }

  // A copy of the value; only after wait_ready succeeded.
  T get_ready() const {
    std::unique_lock lock(state_->mu);
    if (const T* v = std::get_if<T>(&state_->outcome)) return *v;
    // After a failure the stop names it too.
    std::string text = "SharedPrerequisite cached value accessed without call to wait_ready";
    if (const auto* failed = std::get_if<Failed>(&state_->outcome)) text += ": " + failed->text;
    lock.unlock();
    VIMRA_CHECK(false, text);
    std::abort();
  }

  bool is_ready() const {
    std::lock_guard lock(state_->mu);
    return !std::holds_alternative<std::monostate>(state_->outcome);
  }

 private:
  struct Failed {
    std::string text;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::variant<std::monostate, T, Failed> outcome;  // pending, ready or failed

    template <typename V>
    void store(V&& v) {
      {
        std::lock_guard lock(mu);
        outcome.template emplace<std::decay_t<V>>(std::forward<V>(v));
      }
      cv.notify_all();
    }
  };

  explicit SharedPrerequisite(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vimra
