#pragma once
// BlockPool: read buffers that go back to a pool when the last Bytes over them drops, so
// the next read of a like size lands in memory already faulted in instead of fresh pages
// (a page fault and a zeroed page per 4 KiB, which cost more than the read itself).
//
// Blocks come in size classes of one step (1 MiB by default) up to the largest class
// (16 MiB); a request outside them gets a plain fresh block. Each class keeps a bounded
// free list, and all free lists together hold at most the cap; a block coming back past
// either limit is freed. A thread is handed the free block it took last, when that one is
// free, before the latest freed one: a read's copy into it then lands in memory still in
// that core's caches, where a block another core wrote last costs the copy its misses. A block goes back only when nothing points into it any more:
// every Bytes and slice over it holds it.
//
// A pool may also give its free blocks back once it has been quiet: when no block was taken
// or given back for a whole `quiet_interval`, free blocks past `idle_free_bytes` are freed,
// so a program that read hard once (an indexing run) does not keep the read buffers of its
// busiest moment for good. A pool busy with reads never waits that long.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/objstore/bytes.h"

namespace objstore {

class BlockPool {
 public:
  struct Options {
    size_t step = size_t{1} << 20;
    size_t max_block = size_t{16} << 20;
    // Requests below this get a plain block: small buffers are cheap to allocate and a
    // cache holding one would pin a whole pooled block.
    size_t min_request = size_t{512} << 10;
    // Free blocks kept per class, and free bytes kept over all classes.
    size_t max_free_per_class = 16;
    size_t max_free_bytes = size_t{256} << 20;
    // How long the pool must go without taking or giving back a block before it frees its
    // free blocks past `idle_free_bytes` (zero: it keeps them).
    std::chrono::milliseconds quiet_interval{0};
    size_t idle_free_bytes = 0;
  };

  struct Stats {
    uint64_t reused = 0;    // requests served from a free list
    uint64_t allocated = 0; // pooled blocks newly allocated
    uint64_t released = 0;  // blocks given back to the allocator past a limit
    uint64_t trimmed = 0;   // free blocks given back to the allocator after a quiet interval
    size_t free_bytes = 0;  // bytes in the free lists now
    size_t free_blocks = 0;
  };

  // While it lives, the next acquire on this thread, from any pool, of exactly the target's
  // size is handed the target itself (at most one acquire is). A caller lends a place of its
  // own to a read it makes on this thread, so that the read's bytes land there instead of in
  // a block it would copy them out of; whether they did is the caller's to check (an acquire
  // of that size for anything else takes the target as well). Lends on one thread nest.
  class Lend {
   public:
    explicit Lend(MutableBytes target);
    ~Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    // Whether an acquire took the target.
    bool taken() const { return target_.size() == 0; }

   private:
    friend class BlockPool;
    MutableBytes target_;
    Lend* outer_;
  };

  static std::shared_ptr<BlockPool> make(Options options);
  static std::shared_ptr<BlockPool> make() { return make(Options{}); }

  // A buffer of `size` writable bytes (unset, 64-byte aligned), pooled when its size
  // falls in a class.
  MutableBytes acquire(size_t size);

  Stats stats() const;
  const Options& options() const { return options_; }

  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

 private:
  class PooledBlock;
  explicit BlockPool(Options options);
  // A free block and the thread that took it last.
  struct FreeBlock {
    uint8_t* memory = nullptr;
    uint32_t taker = 0;
  };
  void give_back(uint8_t* memory, size_t class_index, uint32_t taker);
  // Starts the watch for a quiet interval when free bytes are past the idle bound and no
  // watch runs.
  void watch_for_quiet();
  // One look of the watch: frees what is past the idle bound when nothing happened since
  // the last look. Whether the watch is over.
  bool trim_if_quiet();

  Options options_;
  std::weak_ptr<BlockPool> self_;
  mutable std::mutex mu_;
  std::vector<std::vector<FreeBlock>> free_;  // by class: (class_index + 1) * step bytes
  size_t free_bytes_ = 0;
  size_t free_blocks_ = 0;
  uint64_t reused_ = 0;
  uint64_t allocated_ = 0;
  uint64_t released_ = 0;
  uint64_t trimmed_ = 0;
  // Blocks taken and given back so far: the watch's measure of activity.
  uint64_t activity_ = 0;
  uint64_t activity_seen_ = 0;
  bool watching_ = false;
};

}  // namespace objstore
