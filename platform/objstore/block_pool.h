#pragma once
// BlockPool: read buffers that go back to a pool when the last Bytes over them drops, so
// the next read of a like size lands in memory already faulted in instead of fresh pages
// (a page fault and a zeroed page per 4 KiB, which cost more than the read itself).
//
// Blocks come in size classes of one step (1 MiB by default) up to the largest class
// (16 MiB); a request outside them gets a plain fresh block. Each class keeps a bounded
// free list, and all free lists together hold at most the cap; a block coming back past
// either limit is freed. A block goes back only when nothing points into it any more:
// every Bytes and slice over it holds it.

#include <atomic>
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
  };

  struct Stats {
    uint64_t reused = 0;    // requests served from a free list
    uint64_t allocated = 0; // pooled blocks newly allocated
    uint64_t released = 0;  // blocks given back to the allocator past a limit
    size_t free_bytes = 0;  // bytes in the free lists now
    size_t free_blocks = 0;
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
  void give_back(uint8_t* memory, size_t class_index);

  Options options_;
  std::weak_ptr<BlockPool> self_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t*>> free_;  // by class: (class_index + 1) * step bytes
  size_t free_bytes_ = 0;
  size_t free_blocks_ = 0;
  uint64_t reused_ = 0;
  uint64_t allocated_ = 0;
  uint64_t released_ = 0;
};

}  // namespace objstore
