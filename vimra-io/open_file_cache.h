#pragma once
// Local readers kept open between reads of the same files: a scan over a table of
// thousands of small data files otherwise pays an open (a walk of the whole path), a stat
// and a close per file, every time it runs.
//
// Keyed by the object's path; an entry is handed out again only for the same known size
// and only while its file is still the one it opened (still linked, same size, same
// modification and change times), so a rewritten, replaced or deleted file is opened anew
// and its stale handle closed. Bounded: past its capacity a randomly chosen entry of the
// same shard is dropped (a scan cycling over more files than it holds still finds most of
// them, where least-recently-used would find none). A dropped reader's descriptor closes
// when its last user lets go of it; every descriptor closes with the cache.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vimra-io/reader.h"

namespace vimra::io {

class OpenFileCache {
 public:
  explicit OpenFileCache(size_t capacity);

  // A reader of the local file at `path` (LocalObjectReader::open's semantics), from the
  // cache when it holds a current one for that size.
  Result<ReaderRef> open(const Path& path, uint64_t block_size, uint64_t known_size);
  // Drops the entry of a path written or deleted through the store.
  void forget(const Path& path);

  size_t capacity() const { return capacity_; }
  // Entries held now.
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<LocalObjectReader> reader;
    uint64_t known_size = 0;
    uint64_t block_size = 0;
    size_t slot = 0;  // index in the shard's keys
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    std::vector<const std::string*> keys;  // the map's keys, for picking a victim
    uint64_t rng = 0x9e3779b97f4a7c15ull;
  };
  static constexpr size_t kShards = 16;
  // Files opened into the cache before the process's descriptor table is sized for it.
  static constexpr uint64_t kReserveTableAfter = 100;

  Shard& shard_of(const std::string& key);
  // Under the shard's lock; the removed reader is handed back so it closes outside it.
  static std::shared_ptr<LocalObjectReader> erase_locked(Shard& shard,
                                                         std::unordered_map<std::string, Entry>::iterator it);

  size_t capacity_;
  size_t shards_used_;
  size_t per_shard_;
  std::atomic<uint64_t> opens_{0};
  Shard shards_[kShards];
};

}  // namespace vimra::io
