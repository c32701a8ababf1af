#include "vimra-io/held_blocks.h"

#include <algorithm>
#include <cstring>

namespace vimra::io {

namespace {

// What a held block weighs besides its bytes: its place in the map and in the list.
constexpr uint64_t kBlockOverhead = 64;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

size_t HeldBlocks::KeyHash::operator()(const Key& k) const {
  return static_cast<size_t>(mix(k.file * 0x9e3779b97f4a7c15ull + k.block));
}

HeldBlocks::HeldBlocks(uint64_t capacity_bytes)
    : capacity_(capacity_bytes), shard_capacity_(capacity_bytes / kShards), shards_(kShards) {
  for (size_t i = 0; i < kShards; ++i) shards_[i].seed = i + 1;
}

uint64_t HeldBlocks::file_id(std::string_view key) {
  std::lock_guard lock(files_mu_);
  auto it = files_.find(std::string(key));
  if (it != files_.end()) return it->second;
  if (files_.size() >= kMaxFiles) files_.clear();
  const uint64_t id = next_file_++;
  files_.emplace(std::string(key), id);
  return id;
}

bool HeldBlocks::copy_out(uint64_t file, uint64_t start, uint64_t end, uint8_t* out) const {
  if (end <= start) return true;
  if (capacity_ == 0) return false;
  for (uint64_t block = start / kBlockSize; block * kBlockSize < end; ++block) {
    const Key key{file, block};
    const uint64_t block_start = block * kBlockSize;
    const uint64_t from = std::max(start, block_start);
    const uint64_t to = std::min(end, block_start + kBlockSize);
    const Shard& s = shard_of(key);
    std::shared_lock lock(s.mu);
    auto it = s.at.find(key);
    if (it == s.at.end()) return false;
    const Held& held = s.held[it->second];
    // A block shorter than the bytes asked of it (the file's last) does not hold them.
    if (to - block_start > held.size) return false;
    std::memcpy(out + (from - start), held.bytes.get() + (from - block_start), static_cast<size_t>(to - from));
  }
  return true;
}

void HeldBlocks::put(uint64_t file, uint64_t block, std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kBlockSize) return;
  const uint64_t charge = bytes.size() + kBlockOverhead;
  if (charge > shard_capacity_) return;
  const Key key{file, block};
  Shard& s = shard_of(key);
  {
    std::shared_lock lock(s.mu);
    if (s.at.contains(key)) return;
  }
  Held made{key, std::make_unique<uint8_t[]>(bytes.size()), static_cast<uint32_t>(bytes.size())};
  std::memcpy(made.bytes.get(), bytes.data(), bytes.size());
  std::unique_lock lock(s.mu);
  if (s.at.contains(key)) return;
  while (!s.held.empty() && s.bytes + charge > shard_capacity_) {
    // A random block goes: the last one takes its place in the list.
    s.seed += 0x9e3779b97f4a7c15ull;
    const size_t victim = static_cast<size_t>(mix(s.seed) % s.held.size());
    s.bytes -= s.held[victim].size + kBlockOverhead;
    s.at.erase(s.held[victim].key);
    if (victim + 1 != s.held.size()) {
      s.held[victim] = std::move(s.held.back());
      s.at[s.held[victim].key] = victim;
    }
    s.held.pop_back();
  }
  s.at.emplace(key, s.held.size());
  s.held.push_back(std::move(made));
  s.bytes += charge;
}

uint64_t HeldBlocks::size_bytes() const {
  uint64_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.bytes;
  }
  return n;
}

size_t HeldBlocks::block_count() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.held.size();
  }
  return n;
}

}  // namespace vimra::io
