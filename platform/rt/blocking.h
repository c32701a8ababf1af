#pragma once
// Every blocking wait of this library marks itself, so the elastic task pool can start
// another worker while one of its workers waits: a task may then block on other work
// without the pool running out of threads. A pool whose tasks must never wait (the
// engine's compute pool in debug and sanitizer builds) stops the process at such a wait
// instead, naming the code that waited.

#include <source_location>

namespace rt::detail {

struct BlockingHooks {
  virtual ~BlockingHooks() = default;
  // `where`: the code that is about to wait.
  virtual void enter_blocking(const std::source_location& where) = 0;
  virtual void leave_blocking() = 0;
};

// The hooks of the pool whose worker runs on this thread (null elsewhere).
BlockingHooks*& current_blocking_hooks();

class BlockingRegion {
 public:
  explicit BlockingRegion(const std::source_location& where = std::source_location::current())
      : hooks_(current_blocking_hooks()) {
    if (hooks_ != nullptr) hooks_->enter_blocking(where);
  }
  ~BlockingRegion() {
    if (hooks_ != nullptr) hooks_->leave_blocking();
  }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingHooks* hooks_;
};

}  // namespace rt::detail
