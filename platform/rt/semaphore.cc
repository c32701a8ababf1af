/*
 * Grants counted permits strictly in arrival order, with one mutex-guarded state shared by the
 * semaphore and its permits. A caller that can't be served at once queues a ticket and sleeps
 * until that ticket is in front and enough permits are free. Dropped permits and added ones both
 * go through release, which wakes the waiters. Permits hold the state by shared_ptr, so they may
 * outlive the semaphore.
 */
#include "platform/rt/semaphore.h"

#include "platform/rt/blocking.h"

namespace rt {

struct SemaphorePermit::State {
  std::mutex mu;
  std::condition_variable cv;
  size_t permits = 0;
  uint64_t next_ticket = 0;
  std::deque<uint64_t> queue;  // tickets of waiters, in arrival order

  void release(size_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu);
      permits += n;
    }
    // Wakes all, since only the front ticket can proceed and notify_one might wake another.
    cv.notify_all();
  }
};

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
  other.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release(count_);
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (state_) state_->release(count_);
}

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<SemaphorePermit::State>()) {
  state_->permits = permits;
}

std::optional<SemaphorePermit> Semaphore::acquire_until(Instant deadline, size_t n) {
  std::unique_lock lock(state_->mu);
  // A newcomer queues behind earlier waiters even when enough permits are free for it.
  if (state_->queue.empty() && state_->permits >= n) {
    state_->permits -= n;
    return SemaphorePermit(state_, n);
  }
  uint64_t ticket = state_->next_ticket++;
  state_->queue.push_back(ticket);
  detail::BlockingRegion blocking;
  auto my_turn = [&] { return state_->queue.front() == ticket && state_->permits >= n; };
  bool ok = deadline == Instant::max() ? (state_->cv.wait(lock, my_turn), true)
                                       : state_->cv.wait_until(lock, deadline, my_turn);
  if (!ok) {
    // The ticket may be anywhere in the queue, not just in front.
    std::erase(state_->queue, ticket);
    lock.unlock();
    state_->cv.notify_all();  // the next in line may now be first
    return std::nullopt;
  }
  state_->queue.pop_front();
  state_->permits -= n;
  lock.unlock();
  // Permits may be left for the next waiter: with 5 free and requests of 2 and 3, the first leaves
  // 3.
  state_->cv.notify_all();
  return SemaphorePermit(state_, n);
}

SemaphorePermit Semaphore::acquire(size_t n) { return *acquire_until(Instant::max(), n); }

std::optional<SemaphorePermit> Semaphore::try_acquire(size_t n) {
  std::lock_guard lock(state_->mu);
  if (!state_->queue.empty() || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(size_t n) { state_->release(n); }

size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

}  // namespace rt
