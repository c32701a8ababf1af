#include "vimra-index/vector/ivf/partition_reclaim.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

namespace vimra::index {

namespace {

// One per thread that has pinned, reused by a later thread once its owner exits. `pinned` is
// the epoch the thread read as it pinned (0: not pinned); only its owner writes it, and each
// record has its cache line to itself.
struct alignas(64) ThreadRecord {
  std::atomic<uint64_t> pinned{0};
  std::atomic<bool> in_use{false};
  ThreadRecord* next = nullptr;
};

struct Retired {
  const void* object;
  void (*destroy)(const void*);
  uint64_t epoch;  // the epoch its retirement began; readers pinned at it or later never saw it
};

class Domain {
 public:
  ThreadRecord* acquire_record() {
    for (ThreadRecord* r = head_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      bool expected = false;
      if (!r->in_use.load(std::memory_order_relaxed) &&
          r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return r;
      }
    }
    // Records are never freed: there are as many as threads ever pinned at once.
    auto* r = new ThreadRecord;
    r->in_use.store(true, std::memory_order_relaxed);
    r->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(r->next, r, std::memory_order_acq_rel)) {
    }
    return r;
  }

  void pin(ThreadRecord& r) {
    // The acquire pairs with the retirement's increment: a reader that reads the new epoch
    // also sees the object unpublished, so it cannot hold what was retired at that epoch.
    r.pinned.store(epoch_.load(std::memory_order_acquire), std::memory_order_relaxed);
    // The pin is visible to a retirement before this reader loads any published pointer.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  void unpin(ThreadRecord& r) {
    const uint64_t at = r.pinned.exchange(0, std::memory_order_seq_cst);
    // A reader pinned before the newest retirement may be the last one it waits for.
    if (at < newest_pending_.load(std::memory_order_seq_cst)) reclaim();
  }

  void retire(const void* object, void (*destroy)(const void*)) {
    std::vector<Retired> ready;
    {
      std::lock_guard lock(mu_);
      const uint64_t at = epoch_.fetch_add(1, std::memory_order_seq_cst);
      retired_.push_back(Retired{object, destroy, at + 1});
      newest_pending_.store(at + 1, std::memory_order_seq_cst);
      ready = collect_locked();
    }
    for (const Retired& r : ready) r.destroy(r.object);
  }

  void reclaim() {
    std::vector<Retired> ready;
    {
      std::lock_guard lock(mu_);
      ready = collect_locked();
    }
    for (const Retired& r : ready) r.destroy(r.object);
  }

  size_t pending() {
    std::lock_guard lock(mu_);
    return retired_.size();
  }

 private:
  // The retired objects no pinned reader may hold, taken out of the list.
  std::vector<Retired> collect_locked() {
    std::vector<Retired> ready;
    if (retired_.empty()) return ready;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    for (ThreadRecord* r = head_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      const uint64_t at = r->pinned.load(std::memory_order_acquire);
      if (at != 0) oldest = std::min(oldest, at);
    }
    auto keep = std::partition(retired_.begin(), retired_.end(), [&](const Retired& x) { return x.epoch > oldest; });
    ready.assign(keep, retired_.end());
    retired_.erase(keep, retired_.end());
    uint64_t newest = 0;
    for (const Retired& x : retired_) newest = std::max(newest, x.epoch);
    newest_pending_.store(newest, std::memory_order_seq_cst);
    return ready;
  }

  std::atomic<uint64_t> epoch_{1};
  std::atomic<ThreadRecord*> head_{nullptr};
  // The newest epoch among the objects waiting (0: none): read by every unpin, written only
  // by retirements and reclaims.
  alignas(64) std::atomic<uint64_t> newest_pending_{0};
  std::mutex mu_;
  std::vector<Retired> retired_;
};

// Never destroyed: threads unpin, and objects retire, until the process is gone.
Domain& domain() {
  static Domain* const d = new Domain;
  return *d;
}

struct LocalPin {
  ThreadRecord* record = nullptr;
  uint32_t depth = 0;
  ~LocalPin() {
    if (record != nullptr) record->in_use.store(false, std::memory_order_release);
  }
};

thread_local LocalPin local_pin;

}  // namespace

ReadPin::ReadPin() {
  LocalPin& l = local_pin;
  if (l.depth++ != 0) return;
  if (l.record == nullptr) l.record = domain().acquire_record();
  domain().pin(*l.record);
}

ReadPin::~ReadPin() {
  LocalPin& l = local_pin;
  if (--l.depth == 0) domain().unpin(*l.record);
}

void retire_partition(const void* object, void (*destroy)(const void*)) { domain().retire(object, destroy); }

size_t retired_partitions_pending() { return domain().pending(); }

}  // namespace vimra::index
