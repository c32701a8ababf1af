/*
 * Keeps count of the bytes that operators hold; it does not allocate them. A reservation carries
 * its own size and reports growth and shrinkage to its pool, which keeps the totals and, in the
 * fair pool, decides whether try_grow succeeds. The pool is called before size_ changes, because
 * the fair pool's check needs the size before the growth. Moves and split shift bytes between
 * reservations without telling the pool.
 */
#include "platform/sql/exec/memory_pool.h"

#include <fmt/format.h>

#include <atomic>

namespace sql {

MemoryReservation MemoryConsumer::register_with(const std::shared_ptr<MemoryPool>& pool) const {
  return MemoryReservation(*this, pool);
}

MemoryReservation::MemoryReservation(MemoryConsumer consumer, MemoryPoolRef pool)
    : consumer_(std::move(consumer)), pool_(std::move(pool)) {
  pool_->register_consumer(consumer_);
  // The pointer is null, but a shared_ptr built with a deleter still runs it when the last copy
  // goes. The deleter has its own copies of pool and consumer, so it does not depend on the
  // reservation that made it.
  registration_ = std::shared_ptr<void>(nullptr, [pool = pool_, c = consumer_](void*) { pool->unregister_consumer(c); });
}

MemoryReservation::MemoryReservation(MemoryReservation&& o) noexcept
    : consumer_(o.consumer_), pool_(std::move(o.pool_)), size_(o.size_), registration_(std::move(o.registration_)) {
  // At size 0 the moved-from object, which no longer has a pool, gives nothing back when
  // destroyed.
  o.size_ = 0;
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& o) noexcept {
  if (this != &o) {
    // Must come before pool_ is replaced, since the bytes held so far were counted in the old
    // pool.
    free();
    consumer_ = o.consumer_;
    pool_ = std::move(o.pool_);
    size_ = o.size_;
    registration_ = std::move(o.registration_);
    o.size_ = 0;
  }
  return *this;
}

MemoryReservation::~MemoryReservation() { free(); }

void MemoryReservation::grow(size_t bytes) {
  pool_->grow(*this, bytes);
  size_ += bytes;
}

Result<void> MemoryReservation::try_grow(size_t bytes) {
  auto r = pool_->try_grow(*this, bytes);
  if (!r) return r;
  size_ += bytes;
  return {};
}

void MemoryReservation::shrink(size_t bytes) {
  // Giving back more than is held would corrupt the pool's totals for every other consumer.
  if (bytes > size_) bytes = size_;
  pool_->shrink(*this, bytes);
  size_ -= bytes;
}

Result<void> MemoryReservation::try_resize(size_t bytes) {
  if (bytes > size_) return try_grow(bytes - size_);
  shrink(size_ - bytes);
  return {};
}

void MemoryReservation::resize(size_t bytes) {
  if (bytes > size_) {
    grow(bytes - size_);
  } else {
    shrink(size_ - bytes);
  }
}

size_t MemoryReservation::free() {
  size_t held = size_;
  if (held > 0 && pool_) {
    pool_->shrink(*this, held);
    size_ = 0;
  }
  return held;
}

MemoryReservation MemoryReservation::split(size_t bytes) {
  // Splitting 30 off 100 leaves 70 here; asking for 150 moves all 100.
  if (bytes > size_) bytes = size_;
  MemoryReservation out = new_empty();
  // The bytes move between two reservations of one consumer: the pool's totals stay as they are.
  size_ -= bytes;
  out.size_ = bytes;
  return out;
}

MemoryReservation MemoryReservation::new_empty() const {
  return MemoryReservation(*this, 0);
}

// Sharing registration_ instead of registering again keeps a split from raising the fair pool's
// count of spilling consumers, which would lower every share.
MemoryReservation::MemoryReservation(const MemoryReservation& o, int)
    : consumer_(o.consumer_), pool_(o.pool_), size_(0), registration_(o.registration_) {}

namespace {

class UnboundedPool final : public MemoryPool {
 public:
  // Relaxed order is enough because the counter guards no other data.
  void grow(const MemoryReservation&, size_t bytes) override { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void shrink(const MemoryReservation&, size_t bytes) override { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  Result<void> try_grow(const MemoryReservation& r, size_t bytes) override {
    grow(r, bytes);
    return {};
  }
  size_t reserved() const override { return used_.load(std::memory_order_relaxed); }
  std::string name() const override { return "UnboundedMemoryPool"; }

 private:
  std::atomic<size_t> used_{0};
};

SqlError refusal(const MemoryReservation& r, size_t bytes, size_t available) {
  return SqlError::resources_exhausted(
      fmt::format("Failed to allocate additional {} bytes for {} with {} bytes already allocated for this "
                  "reservation - {} bytes remain available for the total pool",
                  bytes, r.consumer().name, r.size(), available));
}

class FairSpillPool final : public MemoryPool {
 public:
  explicit FairSpillPool(size_t capacity) : capacity_(capacity) {}

  void register_consumer(const MemoryConsumer& c) override {
    if (!c.can_spill) return;
    std::lock_guard lock(mu_);
    ++num_spill_;
  }
  void unregister_consumer(const MemoryConsumer& c) override {
    if (!c.can_spill) return;
    std::lock_guard lock(mu_);
    if (num_spill_ > 0) --num_spill_;
  }
  void grow(const MemoryReservation& r, size_t bytes) override {
    std::lock_guard lock(mu_);
    (r.consumer().can_spill ? spillable_ : unspillable_) += bytes;
  }
  void shrink(const MemoryReservation& r, size_t bytes) override {
    std::lock_guard lock(mu_);
    size_t& held = r.consumer().can_spill ? spillable_ : unspillable_;
    held -= std::min(held, bytes);
  }
  Result<void> try_grow(const MemoryReservation& r, size_t bytes) override {
    std::lock_guard lock(mu_);
    if (r.consumer().can_spill) {
      // Spilling consumers share what the others leave, each up to an even part of it.
      size_t available = capacity_ - std::min(capacity_, unspillable_);
      // With capacity 1000, 200 unspillable bytes and 2 spilling consumers, the share is 800 / 2 =
      // 400. A reservation holding 300 may grow by 100, while a request for 150 is refused with
      // 100 reported as available.
      size_t share = available / std::max<size_t>(num_spill_, 1);
      // Testing bytes > share first keeps share - bytes from wrapping. A share can drop below what
      // a reservation already holds when others register; the min then reports 0 available.
      if (bytes > share || r.size() > share - bytes) return std::unexpected(refusal(r, bytes, share - std::min(share, r.size())));
      spillable_ += bytes;
    } else {
      size_t used = unspillable_ + spillable_;
      // grow is never refused and can push the total past the capacity, so the min yields 0 here
      // instead of a wrapped number.
      size_t available = capacity_ - std::min(capacity_, used);
      if (bytes > available) return std::unexpected(refusal(r, bytes, available));
      unspillable_ += bytes;
    }
    return {};
  }
  size_t reserved() const override {
    std::lock_guard lock(mu_);
    return spillable_ + unspillable_;
  }
  std::string name() const override { return "FairSpillPool"; }

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  size_t num_spill_ = 0;
  size_t spillable_ = 0;
  size_t unspillable_ = 0;
};

}  // namespace

MemoryPoolRef unbounded_memory_pool() { return std::make_shared<UnboundedPool>(); }

MemoryPoolRef fair_spill_pool(size_t capacity) { return std::make_shared<FairSpillPool>(capacity); }

}  // namespace sql
