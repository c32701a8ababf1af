/*
 * Notifiers record wake-ups in counters under the mutex before signalling, and waiters decide by
 * those counters, so spurious wake-ups of the condition variable end no wait.
 */
#include "platform/rt/notify.h"

#include "platform/rt/blocking.h"

namespace rt {

void Notify::notify_one() {
  {
    std::lock_guard lock(mu_);
    // Two waiters and three quick calls: wakeups_ goes to 1, then 2, and the third call stores the
    // permit.
    if (waiters_ > wakeups_) {
      ++wakeups_;
    } else {
      permit_ = true;
      return;
    }
  }
  cv_.notify_all();
}

void Notify::notify_waiters() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void Notify::notified() { notified_until(Instant::max()); }

bool Notify::notified_until(Instant deadline) {
  std::unique_lock lock(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  // Read under the lock, so only a later notify_waiters ends this wait.
  const uint64_t gen = generation_;
  ++waiters_;
  detail::BlockingRegion blocking;
  auto woken = [&] { return wakeups_ > 0 || generation_ != gen; };
  bool ok = deadline == Instant::max() ? (cv_.wait(lock, woken), true) : cv_.wait_until(lock, deadline, woken);
  --waiters_;
  if (!ok) {
    // A wake-up meant for a waiter that just gave up is kept as the permit.
    if (wakeups_ > waiters_) {
      --wakeups_;
      permit_ = true;
    }
    return false;
  }
  if (wakeups_ > 0) --wakeups_;
  return true;
}

}  // namespace rt
