#include "vimra-io/held_blocks.h"

#include <algorithm>
#include <cstring>

#include "vimra-core/mix64.h"

namespace vimra::io {

namespace {

// What a held block weighs besides its bytes: its place in the map and in the list.
constexpr uint64_t kBlockOverhead = 64;

}  // namespace

uint64_t HeldBlocks::hash(uint64_t file, uint64_t block) { return mix64(file * kGolden64 + block); }

HeldBlocks::HeldBlocks(uint64_t capacity_bytes, uint64_t block_size)
    : capacity_(capacity_bytes),
      block_size_(block_size > 0 && block_size <= kMaxRunBytes && (block_size & (block_size - 1)) == 0 ? block_size
                                                                                                       : kBlockSize),
      shard_capacity_(capacity_bytes / kShards),
      shards_(kShards) {
  for (size_t i = 0; i < kShards; ++i) shards_[i].seed = i + 1;
  // Four notes per block of room, within 2 MiB.
  num_asks_ = static_cast<size_t>(std::min<uint64_t>(capacity_bytes / block_size_ * 4, uint64_t{1} << 18));
  if (num_asks_ > 0) {
    asks_ = std::make_unique<std::atomic<uint64_t>[]>(num_asks_);
    for (size_t i = 0; i < num_asks_; ++i) asks_[i].store(0, std::memory_order_relaxed);
  }
}

bool HeldBlocks::asked_before(uint64_t file, uint64_t block) {
  if (num_asks_ == 0) return false;
  const uint64_t h = hash(file, block);
  const uint64_t mark = h | 1;  // never 0, the empty entry's
  std::atomic<uint64_t>& note = asks_[static_cast<size_t>((h >> 20) % num_asks_)];
  if (note.load(std::memory_order_relaxed) == mark) return true;
  note.store(mark, std::memory_order_relaxed);
  return false;
}

size_t HeldBlocks::probe(const Shard& s, uint64_t h, uint64_t file, uint64_t block) {
  const size_t mask = s.table.size() - 1;
  size_t at = static_cast<size_t>(h >> 6) & mask;
  while (s.table[at] != kEmpty) {
    const Held& held = s.held[s.table[at]];
    if (held.file == file && held.block == block) break;
    at = (at + 1) & mask;
  }
  return at;
}

void HeldBlocks::remove(Shard& s, size_t i) {
  const size_t mask = s.table.size() - 1;
  size_t hole = probe(s, hash(s.held[i].file, s.held[i].block), s.held[i].file, s.held[i].block);
  // The entries after the hole that would no longer be found past it move back into it.
  for (size_t j = (hole + 1) & mask; s.table[j] != kEmpty; j = (j + 1) & mask) {
    const Held& e = s.held[s.table[j]];
    const size_t home = static_cast<size_t>(hash(e.file, e.block) >> 6) & mask;
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      s.table[hole] = s.table[j];
      hole = j;
    }
  }
  s.table[hole] = kEmpty;
  const size_t last = s.held.size() - 1;
  if (i != last) {
    const Held& moved = s.held[last];
    s.table[probe(s, hash(moved.file, moved.block), moved.file, moved.block)] = static_cast<uint32_t>(i);
    s.held[i] = std::move(s.held[last]);
  }
  s.held.pop_back();
}

uint64_t HeldBlocks::file_id(std::string_view key) {
  std::lock_guard lock(files_mu_);
  // Found by the text itself: a key made for the lookup was an allocation per data file open.
  auto it = files_.find(key);
  if (it != files_.end()) return it->second;
  if (files_.size() >= kMaxFiles) files_.clear();
  const uint64_t id = next_file_++;
  files_.emplace(std::string(key), id);
  return id;
}

bool HeldBlocks::copy_out(uint64_t file, uint64_t start, uint64_t end, uint8_t* out) const {
  if (end <= start) return true;
  if (capacity_ == 0) return false;
  for (uint64_t block = start / block_size_; block * block_size_ < end; ++block) {
    const uint64_t block_start = block * block_size_;
    const uint64_t from = std::max(start, block_start);
    const uint64_t to = std::min(end, block_start + block_size_);
    const uint64_t h = hash(file, block);
    const Shard& s = shard_of(h);
    std::lock_guard lock(s.mu);
    if (s.table.empty()) return false;
    const uint32_t at = s.table[probe(s, h, file, block)];
    if (at == kEmpty) return false;
    const Held& held = s.held[at];
    // A block shorter than the bytes asked of it (the file's last) does not hold them.
    if (to - block_start > held.size) return false;
    std::memcpy(out + (from - start), held.bytes.get() + (from - block_start), static_cast<size_t>(to - from));
  }
  return true;
}

void HeldBlocks::put(uint64_t file, uint64_t block, std::span<const uint8_t> bytes) {
  if (file == 0 || bytes.empty() || bytes.size() > block_size_) return;
  const uint64_t charge = bytes.size() + kBlockOverhead;
  if (charge > shard_capacity_) return;
  const uint64_t h = hash(file, block);
  Shard& s = shard_of(h);
  Held made{file, block, nullptr, static_cast<uint32_t>(bytes.size()), 0};
  std::unique_lock lock(s.mu);
  if (!s.table.empty() && s.table[probe(s, h, file, block)] != kEmpty) return;
  if (s.bytes + charge > shard_capacity_) {
    // A full shard: the block goes into the bytes of a block it puts out, copied under the
    // lock (a few hundred nanoseconds), instead of a new allocation and a free of the old
    // one. With more scattered rows asked again than the blocks hold (ann_search_bench's
    // refine takes), every put was an allocation whose fresh pages faulted in: its
    // IVF_HNSW_SQ nprobe 2 refine 2 took 141-151 us CPU a query that way, 135-141 like this
    // (with the scheduler's permits looked up without a once flag).
    while (!s.held.empty() && s.bytes + charge > shard_capacity_) {
      const size_t victim = static_cast<size_t>(splitmix64(s.seed) % s.held.size());
      Held& v = s.held[victim];
      s.bytes -= v.size + kBlockOverhead;
      if (made.bytes == nullptr && v.capacity >= bytes.size()) {
        made.bytes = std::move(v.bytes);
        made.capacity = v.capacity;
      }
      remove(s, victim);
    }
  }
  if (made.bytes == nullptr) {
    // Made outside the lock: a lookup of the shard waits for no allocation. Another put of
    // the same block, or one that filled the shard, may come in between.
    lock.unlock();
    made.bytes = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
    made.capacity = made.size;
    std::memcpy(made.bytes.get(), bytes.data(), bytes.size());
    lock.lock();
    if (!s.table.empty() && s.table[probe(s, h, file, block)] != kEmpty) return;
    while (!s.held.empty() && s.bytes + charge > shard_capacity_) {
      const size_t victim = static_cast<size_t>(splitmix64(s.seed) % s.held.size());
      s.bytes -= s.held[victim].size + kBlockOverhead;
      remove(s, victim);
    }
  } else {
    std::memcpy(made.bytes.get(), bytes.data(), bytes.size());
  }
  if ((s.held.size() + 1) * 2 > s.table.size()) {
    // At most half full: the table doubles and every block is placed again.
    s.table.assign(std::max<size_t>(64, s.table.size() * 2), kEmpty);
    for (size_t i = 0; i < s.held.size(); ++i) {
      s.table[probe(s, hash(s.held[i].file, s.held[i].block), s.held[i].file, s.held[i].block)] =
          static_cast<uint32_t>(i);
    }
  }
  s.table[probe(s, h, file, block)] = static_cast<uint32_t>(s.held.size());
  s.held.push_back(std::move(made));
  s.bytes += charge;
}

uint64_t HeldBlocks::sum_over_shards(uint64_t (*of)(const Shard&)) const {
  uint64_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += of(s);
  }
  return n;
}

uint64_t HeldBlocks::size_bytes() const {
  return sum_over_shards([](const Shard& s) { return s.bytes; });
}

size_t HeldBlocks::block_count() const {
  return static_cast<size_t>(sum_over_shards([](const Shard& s) -> uint64_t { return s.held.size(); }));
}

}  // namespace vimra::io
