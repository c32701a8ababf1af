#include "vimra-io/open_file_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace vimra::io {

namespace {

// The kernel grows a process's descriptor table by doubling it, and while it grows the
// table of a process with several threads it waits for every CPU to pass a quiescent
// state (20-40 ms here, far more under load), with every other thread that opens a file
// waiting behind it. A cache that fills to thousands of descriptors would pay that at
// 256, 512, 1024... in the middle of a scan or a commit. Asking for one descriptor past
// the cache's share at once sizes the table a single time, for nothing when no other
// thread runs yet; the table never shrinks, so it stays sized.
void reserve_descriptor_table(size_t capacity) {
  constexpr size_t kHeadroom = 64;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0) return;
  size_t highest = capacity + kHeadroom;
  if (limit.rlim_cur != RLIM_INFINITY) highest = std::min<size_t>(highest, static_cast<size_t>(limit.rlim_cur) - 1);
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(std::min<size_t>(highest, 1 << 30)));
  if (fd >= 0) ::close(fd);
  // On failure (stderr closed, the limit reached) the table just grows as files open.
}

}  // namespace

// A small cache uses fewer shards, so that their shares together never exceed it.
OpenFileCache::OpenFileCache(size_t capacity)
    : capacity_(capacity), shards_used_(std::clamp<size_t>(capacity, 1, kShards)), per_shard_(capacity / shards_used_) {}

OpenFileCache::Shard& OpenFileCache::shard_of(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % shards_used_];
}

std::shared_ptr<LocalObjectReader> OpenFileCache::erase_locked(Shard& shard,
                                                               std::unordered_map<std::string, Entry>::iterator it) {
  const size_t slot = it->second.slot;
  const size_t last = shard.keys.size() - 1;
  if (slot != last) {
    shard.keys[slot] = shard.keys[last];
    shard.entries.find(*shard.keys[slot])->second.slot = slot;
  }
  shard.keys.pop_back();
  auto reader = std::move(it->second.reader);
  shard.entries.erase(it);
  return reader;
}

Result<ReaderRef> OpenFileCache::open(const Path& path, uint64_t block_size, uint64_t known_size) {
  if (per_shard_ == 0) return LocalObjectReader::open(path, block_size, known_size);
  const std::string& key = path.as_str();
  Shard& shard = shard_of(key);
  std::shared_ptr<LocalObjectReader> stale;
  {
    std::shared_ptr<LocalObjectReader> found;
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end() && it->second.known_size == known_size && it->second.block_size == block_size) {
        found = it->second.reader;
      }
    }
    // Checked outside the lock: one fstat, against the open's walk, stat and close.
    if (found && found->is_current()) return ReaderRef(std::move(found));
  }
  auto opened = LocalObjectReader::open(path, block_size, known_size);
  if (!opened) return opened;
  auto reader = std::static_pointer_cast<LocalObjectReader>(*opened);
  if (opens_.fetch_add(1, std::memory_order_relaxed) + 1 == kReserveTableAfter) reserve_descriptor_table(capacity_);
  std::shared_ptr<LocalObjectReader> dropped;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
      // Another size, or a stale or concurrently opened reader: the newest open wins.
      stale = std::move(it->second.reader);
      it->second = Entry{reader, known_size, block_size, it->second.slot};
    } else {
      if (shard.entries.size() >= per_shard_) {
        // xorshift: a victim that does not depend on the order of use.
        shard.rng ^= shard.rng << 13;
        shard.rng ^= shard.rng >> 7;
        shard.rng ^= shard.rng << 17;
        auto victim = shard.entries.find(*shard.keys[shard.rng % shard.keys.size()]);
        dropped = erase_locked(shard, victim);
      }
      auto [pos, inserted] = shard.entries.emplace(key, Entry{reader, known_size, block_size, shard.keys.size()});
      (void)inserted;
      shard.keys.push_back(&pos->first);
    }
  }
  return ReaderRef(std::move(reader));
}

void OpenFileCache::forget(const Path& path) {
  if (per_shard_ == 0) return;
  const std::string& key = path.as_str();
  Shard& shard = shard_of(key);
  std::shared_ptr<LocalObjectReader> dropped;
  std::lock_guard lock(shard.mu);
  if (auto it = shard.entries.find(key); it != shard.entries.end()) dropped = erase_locked(shard, it);
}

size_t OpenFileCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace vimra::io
