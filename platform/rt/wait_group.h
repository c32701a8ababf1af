#pragma once
// Counts pieces of work still to run, so their owner can wait for the last of them. A token
// counts one piece from the moment it is made until it is dropped: work registered now and
// spawned later (a step that follows a read) is counted all along, and work that is dropped
// unrun lets go as well. An empty token counts nothing.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <source_location>
#include <utility>

#include "platform/rt/blocking.h"

namespace rt {

class WaitGroup {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
  };

 public:
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept : state_(std::move(other.state_)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

   private:
    friend class WaitGroup;
    explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release() {
      if (state_ == nullptr) return;
      auto s = std::move(state_);
      std::lock_guard lock(s->mu);
      if (--s->count == 0) s->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  Token add() {
    {
      std::lock_guard lock(state_->mu);
      ++state_->count;
    }
    return Token(state_);
  }

  // Blocks until every token made so far has been dropped.
  void wait(std::source_location where = std::source_location::current()) const {
    std::unique_lock lock(state_->mu);
    if (state_->count == 0) return;
    detail::BlockingRegion blocking(where);
    state_->cv.wait(lock, [&] { return state_->count == 0; });
  }

  size_t count() const {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace rt
