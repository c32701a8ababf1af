#pragma once
// A counting semaphore. Waiters are served in arrival order, so a large request is not
// starved by a stream of small ones. A permit returns its count when dropped unless it is
// forgotten; `add_permits` adds count (for example to put forgotten permits back).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/rt/clock.h"

namespace rt {

class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  size_t count() const { return count_; }
  // Keeps the count out of the semaphore for good.
  void forget() { count_ = 0; }

 private:
  friend class Semaphore;
  struct State;
  SemaphorePermit(std::shared_ptr<State> s, size_t n) : state_(std::move(s)), count_(n) {}
  std::shared_ptr<State> state_;
  size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks until `n` permits are free and it is this caller's turn.
  SemaphorePermit acquire(size_t n = 1);
  std::optional<SemaphorePermit> acquire_until(Instant deadline, size_t n = 1);
  // Succeeds only when nobody waits and `n` permits are free.
  std::optional<SemaphorePermit> try_acquire(size_t n = 1);
  void add_permits(size_t n);
  size_t available_permits() const;

 private:
  std::shared_ptr<SemaphorePermit::State> state_;
};

}  // namespace rt
