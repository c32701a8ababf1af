#pragma once
// Wakes waiting threads. `notify_one` wakes one waiter, or, when nobody waits, stores one
// permit that the next `notified` consumes at once; permits do not add up beyond one.
// `notify_waiters` wakes everyone waiting now and stores nothing.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/rt/clock.h"

namespace rt {

class Notify {
 public:
  void notify_one();
  void notify_waiters();
  // Blocks until notified (or takes the stored permit).
  void notified();
  // As notified(); false when the deadline passes first.
  bool notified_until(Instant deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  size_t waiters_ = 0;
  size_t wakeups_ = 0;      // notify_one wake-ups not yet taken by a waiter
  uint64_t generation_ = 0;  // bumped by notify_waiters
};

}  // namespace rt
