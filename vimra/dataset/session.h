#pragma once
// The session: the caches and store registry that every dataset opened with it shares.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vimra-core/cache.h"
#include "vimra-io/registry.h"

namespace vimra {

inline constexpr uint64_t kDefaultIndexCacheBytes = 6ull << 30;
inline constexpr uint64_t kDefaultMetadataCacheBytes = 1ull << 30;

// The caches and store registry shared by every dataset opened with one session.
struct Session {
  VimraCache index_cache = VimraCache::no_cache();
  VimraCache file_metadata_cache = VimraCache::no_cache();
  std::map<std::string, std::shared_ptr<void>> index_extensions;
  std::shared_ptr<io::ObjectStoreRegistry> store_registry;

  static std::shared_ptr<Session> create(uint64_t index_cache_bytes, uint64_t metadata_cache_bytes,
                                         std::shared_ptr<io::ObjectStoreRegistry> registry);
  // 6 GiB of index cache, 1 GiB of metadata cache, the default registry.
  static std::shared_ptr<Session> new_default();
};

}  // namespace vimra
