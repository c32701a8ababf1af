#pragma once
// Time comes from an injectable clock. Deadline waits of the other primitives use the
// monotonic clock of the machine (`Instant`); code whose timing tests must control takes a
// `Clock&` and sleeps through it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

inline Instant now() { return std::chrono::steady_clock::now(); }
// A deadline `d` from now, saturating instead of overflowing for very long durations.
Instant deadline_after(Duration d);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Blocks the calling thread until now() >= deadline.
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration d) { sleep_until(deadline_after_on(*this, d)); }

  // The machine's clocks.
  static Clock& system();

 private:
  static Instant deadline_after_on(const Clock& c, Duration d);
};

// Sleeps on the machine's clock (a blocking wait: the elastic pool may start a worker meanwhile).
void sleep(Duration d);

// A clock that moves only when told to, for tests. Sleepers wake when `advance` passes their
// deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(24),
                       WallTime wall_start = WallTime{} + std::chrono::hours(24 * 365 * 50));
  Instant now() const override;
  WallTime wall_now() const override;
  void sleep_until(Instant deadline) override;
  void advance(Duration d);
  // Threads currently blocked in sleep_until.
  size_t sleepers() const;
  // Blocks until at least `n` threads sleep on this clock.
  void wait_for_sleepers(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Instant now_;
  WallTime wall_;
  size_t sleepers_ = 0;
};

}  // namespace rt
