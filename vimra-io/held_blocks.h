#pragma once
// Blocks of large data files kept in memory for the small reads that come back to them. A
// lookup of a few hundred rows of a file too large to be held whole reads a few bytes of each
// row's column pages, one read each, and the same lookup asked again reads them again: from
// the system's page cache, at a system call each, which was most of such a query's time.
// A data file never changes once written (its name is new, its size recorded), so the
// aligned blocks those reads fall in are kept here and serve the next reads of the same
// bytes by a copy, as an embedded database's own page cache would.
//
// Bounded by bytes; past the bound a random block of the shard goes (a lookup cycling over
// more rows than fit would keep nothing it needs next under a recency order). Any number of
// threads may read, fill and look up at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vimra-io/scheduler.h"

namespace vimra::io {

class HeldBlocks {
 public:
  // The blocks are aligned to this many bytes of their file, unless made with another size.
  static constexpr uint64_t kBlockSize = 4096;
  // Runs of at most this many bytes are served from (and read into) the blocks, over as
  // many blocks as they span.
  static constexpr uint64_t kMaxRunBytes = 4096;

  // block_size: a power of two of at most kMaxRunBytes (others are taken as kBlockSize).
  explicit HeldBlocks(uint64_t capacity_bytes, uint64_t block_size = kBlockSize);
  HeldBlocks(const HeldBlocks&) = delete;
  HeldBlocks& operator=(const HeldBlocks&) = delete;

  // The number that names the file `key` (a store's file name with its recorded size) among
  // the blocks; the same key gives the same number while it is remembered. Never 0.
  uint64_t file_id(std::string_view key);

  // Copies bytes [start, end) of file `file` into `out` when every block they lie in is held;
  // false (and `out` untouched, or partly written) when one is not.
  bool copy_out(uint64_t file, uint64_t start, uint64_t end, uint8_t* out) const;
  // Whether block `block` of file `file` was asked for recently and not found, noting this
  // ask: a block is read whole and kept only on its second ask, so that one-off reads of
  // scattered rows (a take of random rows) read their own bytes alone, as without the
  // blocks, and only a lookup asked again pays for its blocks. The notes are a table of a
  // few per block of room; a note another block's ask took over is forgotten.
  bool asked_before(uint64_t file, uint64_t block);
  // Keeps `bytes`, all of block `block` of file `file` (block_size() bytes, fewer for the
  // file's last block), unless it is held already or weighs more than a shard may hold.
  void put(uint64_t file, uint64_t block, std::span<const uint8_t> bytes);

  uint64_t capacity() const { return capacity_; }
  uint64_t block_size() const { return block_size_; }
  // The bytes held.
  uint64_t size_bytes() const;
  size_t block_count() const;

 private:
  struct Held {
    uint64_t file = 0;  // 0: a free slot
    uint64_t block = 0;
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
    // The bytes `bytes` has room for (a block put in the place of a longer one reuses its).
    uint32_t capacity = 0;
  };
  // A shard's blocks lie in `held`; `table` finds them by their key: open addressing with
  // linear probing over a power-of-two table of indices into `held` (kEmpty: none), kept at
  // most half full. A lookup is a probe or two, with no node to chase and no division.
  struct Shard {
    mutable SpinThenBlockMutex mu;
    std::vector<uint32_t> table;
    std::vector<Held> held;
    uint64_t bytes = 0;
    uint64_t seed = 0;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kShards = 64;
  // Files remembered by their key; past this many the names start again (blocks under the
  // old numbers are never found again and go as others come).
  static constexpr size_t kMaxFiles = 4096;

  static uint64_t hash(uint64_t file, uint64_t block);
  // The sum of `of` over the shards, each read under its lock.
  uint64_t sum_over_shards(uint64_t (*of)(const Shard&)) const;
  Shard& shard_of(uint64_t h) const { return shards_[h % kShards]; }
  // The place in s.table of the block's index, or of the empty entry where it would go.
  static size_t probe(const Shard& s, uint64_t h, uint64_t file, uint64_t block);
  // Takes held[i] out of the shard: its table entry goes (the entries after it shifted back)
  // and the last block takes its place in `held`.
  static void remove(Shard& s, size_t i);

  uint64_t capacity_ = 0;
  uint64_t block_size_ = kBlockSize;
  uint64_t shard_capacity_ = 0;
  // asked_before's notes: a mark of the block's key per entry, at an entry its key gives.
  std::unique_ptr<std::atomic<uint64_t>[]> asks_;
  size_t num_asks_ = 0;
  mutable std::vector<Shard> shards_;
  std::mutex files_mu_;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, uint64_t, KeyHash, std::equal_to<>> files_;
  uint64_t next_file_ = 1;
};

}  // namespace vimra::io
