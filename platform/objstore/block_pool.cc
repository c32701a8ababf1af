#include "platform/objstore/block_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/rt/int_math.h"

namespace objstore {

namespace {

uint8_t* allocate_aligned(size_t bytes) {
  void* p = std::aligned_alloc(kIoAlignment, bytes);
  if (p == nullptr) {
    std::fprintf(stderr, "objstore: out of memory allocating %zu bytes\n", bytes);
    std::abort();
  }
  return static_cast<uint8_t*>(p);
}

// A small number per thread, for telling which thread took a block last (0: none).
uint32_t this_thread_tag() {
  static std::atomic<uint32_t> next{1};
  thread_local const uint32_t tag = next.fetch_add(1, std::memory_order_relaxed);
  return tag;
}

// The innermost Lend alive on this thread.
thread_local BlockPool::Lend* t_lend = nullptr;

}  // namespace

BlockPool::Lend::Lend(MutableBytes target) : target_(std::move(target)), outer_(t_lend) { t_lend = this; }

BlockPool::Lend::~Lend() { t_lend = outer_; }

// A pooled block holds its pool, so a buffer outliving every other user of the pool
// still has somewhere to go back to.
class BlockPool::PooledBlock final : public Block {
 public:
  PooledBlock(std::shared_ptr<BlockPool> pool, uint8_t* memory, size_t capacity, size_t class_index, uint32_t taker)
      : pool_(std::move(pool)), memory_(memory), class_index_(class_index), taker_(taker) {
    data_ = memory;
    capacity_ = capacity;
  }
  ~PooledBlock() override { pool_->give_back(memory_, class_index_, taker_); }
  uint8_t* memory() const { return memory_; }

 private:
  std::shared_ptr<BlockPool> pool_;
  uint8_t* memory_;
  size_t class_index_;
  uint32_t taker_;
};

BlockPool::BlockPool(Options options) : options_(options) {
  // Every class's size stays a multiple of the alignment.
  options_.step = options_.step < kIoAlignment ? kIoAlignment : rt::round_up(options_.step, kIoAlignment);
  free_.resize(options_.max_block / options_.step);
}

BlockPool::~BlockPool() {
  for (auto& list : free_)
    for (const FreeBlock& b : list) std::free(b.memory);
}

std::shared_ptr<BlockPool> BlockPool::make(Options options) {
  std::shared_ptr<BlockPool> pool(new BlockPool(options));
  pool->self_ = pool;
  return pool;
}

MutableBytes BlockPool::acquire(size_t size) {
  if (t_lend != nullptr && size > 0 && t_lend->target_.size() == size) {
    return std::move(t_lend->target_);
  }
  // A plain block, its object and its bytes two allocations: one allocation holding both, handed
  // out through MutableBytes::over_block, saved 4 of a point lookup's but cost ~6% CPU of
  // peer_queries_bench's 200-row string lookup (over_block's check copies the block's count).
  if (size < options_.min_request || size == 0 || free_.empty() || size > free_.size() * options_.step)
    return MutableBytes(size);
  const size_t class_index = (size - 1) / options_.step;
  const size_t capacity = (class_index + 1) * options_.step;
  const uint32_t taker = this_thread_tag();
  uint8_t* memory = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& list = free_[class_index];
    if (!list.empty()) {
      // This thread's own last block when it is free, else the latest freed one.
      auto it = std::find_if(list.rbegin(), list.rend(), [taker](const FreeBlock& b) { return b.taker == taker; });
      if (it == list.rend()) it = list.rbegin();
      memory = it->memory;
      list.erase(std::next(it).base());
      free_bytes_ -= capacity;
      --free_blocks_;
      ++reused_;
    } else {
      ++allocated_;
    }
    ++activity_;
  }
  if (memory == nullptr) memory = allocate_aligned(capacity);
  auto block = std::make_shared<PooledBlock>(self_.lock(), memory, capacity, class_index, taker);
  uint8_t* data = block->memory();
  return MutableBytes::over_block(std::move(block), data, size);
}

void BlockPool::give_back(uint8_t* memory, size_t class_index, uint32_t taker) {
  const size_t capacity = (class_index + 1) * options_.step;
  bool watch = false;
  {
    std::lock_guard lock(mu_);
    ++activity_;
    auto& list = free_[class_index];
    if (list.size() < options_.max_free_per_class && free_bytes_ + capacity <= options_.max_free_bytes) {
      list.push_back({memory, taker});
      free_bytes_ += capacity;
      ++free_blocks_;
      memory = nullptr;
      watch = !watching_ && options_.quiet_interval.count() > 0 && free_bytes_ > options_.idle_free_bytes;
      if (watch) {
        watching_ = true;
        activity_seen_ = activity_;
      }
    } else {
      ++released_;
    }
  }
  if (memory != nullptr) std::free(memory);
  if (watch) watch_for_quiet();
}

void BlockPool::watch_for_quiet() {
  // A thread that sleeps between looks and ends once the pool is trimmed (or gone): it
  // holds the pool only while it looks, so a pool nobody else holds is not kept alive.
  try {
    std::thread([weak = self_, interval = options_.quiet_interval] {
      for (;;) {
        std::this_thread::sleep_for(interval);
        auto pool = weak.lock();
        if (pool == nullptr || pool->trim_if_quiet()) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the free lists stay within their caps as before.
    std::lock_guard lock(mu_);
    watching_ = false;
  }
}

bool BlockPool::trim_if_quiet() {
  std::vector<uint8_t*> freed;
  {
    std::lock_guard lock(mu_);
    if (activity_ != activity_seen_) {
      activity_seen_ = activity_;
      return false;
    }
    // The largest blocks go first: what stays within the bound is the smaller classes'.
    for (size_t c = free_.size(); c-- > 0 && free_bytes_ > options_.idle_free_bytes;) {
      auto& list = free_[c];
      const size_t capacity = (c + 1) * options_.step;
      while (!list.empty() && free_bytes_ > options_.idle_free_bytes) {
        freed.push_back(list.back().memory);
        list.pop_back();
        free_bytes_ -= capacity;
        --free_blocks_;
        ++trimmed_;
      }
    }
    watching_ = false;
  }
  for (uint8_t* p : freed) std::free(p);
  return true;
}

BlockPool::Stats BlockPool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{reused_, allocated_, released_, trimmed_, free_bytes_, free_blocks_};
}

}  // namespace objstore
