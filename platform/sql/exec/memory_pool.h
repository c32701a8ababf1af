#pragma once
// Memory accounting for plan execution. Operators that hold batches take a named
// reservation from the runtime's pool and grow it before they hold more; a pool with a
// limit refuses growth with a ResourcesExhausted error, which spilling operators answer by
// writing to disk. Reservations give their bytes back when destroyed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sql/error.h"

namespace sql {

class MemoryPool;
class MemoryReservation;

// Who holds a reservation, for accounting and error texts.
struct MemoryConsumer {
  std::string name;
  bool can_spill = false;

  MemoryConsumer(std::string n) : name(std::move(n)) {}
  MemoryConsumer with_can_spill(bool v) const {
    MemoryConsumer c = *this;
    c.can_spill = v;
    return c;
  }
  // A reservation of 0 bytes in `pool`.
  MemoryReservation register_with(const std::shared_ptr<MemoryPool>& pool) const;
};

class MemoryPool {
 public:
  virtual ~MemoryPool() = default;
  virtual void register_consumer(const MemoryConsumer& c) { (void)c; }
  virtual void unregister_consumer(const MemoryConsumer& c) { (void)c; }
  // Growth that cannot be refused (the bytes are already held).
  virtual void grow(const MemoryReservation& r, size_t bytes) = 0;
  virtual void shrink(const MemoryReservation& r, size_t bytes) = 0;
  // Growth the pool may refuse with ResourcesExhausted.
  virtual Result<void> try_grow(const MemoryReservation& r, size_t bytes) = 0;
  // Bytes reserved in total.
  virtual size_t reserved() const = 0;
  virtual std::string name() const = 0;
};
using MemoryPoolRef = std::shared_ptr<MemoryPool>;

// Movable, not copyable; destroying it frees what it holds. Making one registers its
// consumer with the pool; the consumer is unregistered when the last reservation made from
// that registration (through split or new_empty) goes.
class MemoryReservation {
 public:
  MemoryReservation(MemoryConsumer consumer, MemoryPoolRef pool);
  MemoryReservation(MemoryReservation&& o) noexcept;
  MemoryReservation& operator=(MemoryReservation&& o) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();

  size_t size() const { return size_; }
  const MemoryConsumer& consumer() const { return consumer_; }
  void grow(size_t bytes);
  Result<void> try_grow(size_t bytes);
  void shrink(size_t bytes);  // bytes <= size()
  Result<void> try_resize(size_t bytes);
  void resize(size_t bytes);
  // Frees everything; returns what was held.
  size_t free();
  // A new reservation of the same consumer that takes `bytes` of this one.
  MemoryReservation split(size_t bytes);
  // A new empty reservation of the same consumer and pool.
  MemoryReservation new_empty() const;

 private:
  // An empty reservation on o's registration.
  MemoryReservation(const MemoryReservation& o, int);
  MemoryConsumer consumer_;
  MemoryPoolRef pool_;
  size_t size_ = 0;
  // Shared by the reservations split from one registration; the last one unregisters.
  std::shared_ptr<void> registration_;
};

// No limit: every growth succeeds.
MemoryPoolRef unbounded_memory_pool();

// A fixed pool shared fairly: consumers that cannot spill take what they need from what is
// left; the rest is split evenly among the consumers that can spill, each refused beyond
// its share.
MemoryPoolRef fair_spill_pool(size_t capacity);

}  // namespace sql
