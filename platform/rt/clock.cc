/*
 * Supplies the machine's clock and a hand-driven one behind the same interface, with deadlines
 * that stop at the latest instant for very long durations. Both clocks announce their sleeps
 * through a BlockingRegion. In the manual clock one mutex guards the times and the sleeper count,
 * and one condition variable carries two signals: a new sleeper to wait_for_sleepers, and moved
 * time to the sleepers.
 */
#include "platform/rt/clock.h"

#include <thread>

#include "platform/rt/blocking.h"

namespace rt {

namespace {
Instant saturating_add(Instant base, Duration d) {
  if (d <= Duration::zero()) return base;
  // Compares `d` with the room left, since forming the sum first would be the overflow itself.
  if (Instant::max() - base < d) return Instant::max();
  return base + d;
}

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant deadline) override {
    detail::BlockingRegion blocking;
    std::this_thread::sleep_until(deadline);
  }
};
}  // namespace

Instant deadline_after(Duration d) { return saturating_add(now(), d); }

Instant Clock::deadline_after_on(const Clock& c, Duration d) { return saturating_add(c.now(), d); }

Clock& Clock::system() {
  static SystemClock* clock = new SystemClock();  // never destroyed: used by detached threads
  return *clock;
}

void sleep(Duration d) { Clock::system().sleep_for(d); }

ManualClock::ManualClock(Instant start, WallTime wall_start) : now_(start), wall_(wall_start) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::sleep_until(Instant deadline) {
  detail::BlockingRegion blocking;
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();
  // With a deadline already reached, the count goes up and down under one hold of the lock, so
  // sleepers() does not see it.
  cv_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ = saturating_add(now_, d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  cv_.notify_all();
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

}  // namespace rt
