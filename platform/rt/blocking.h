#pragma once
// Every blocking wait of this library marks itself, so the elastic task pool can start
// another worker while one of its workers waits: a task may then block on other work
// without the pool running out of threads.

namespace rt::detail {

struct BlockingHooks {
  virtual ~BlockingHooks() = default;
  virtual void enter_blocking() = 0;
  virtual void leave_blocking() = 0;
};

// The hooks of the pool whose worker runs on this thread (null elsewhere).
BlockingHooks*& current_blocking_hooks();

class BlockingRegion {
 public:
  BlockingRegion() : hooks_(current_blocking_hooks()) {
    if (hooks_ != nullptr) hooks_->enter_blocking();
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
