#include "vimra/dataset/session.h"

namespace vimra {

std::shared_ptr<Session> Session::create(uint64_t index_cache_bytes, uint64_t metadata_cache_bytes,
                                         std::shared_ptr<io::ObjectStoreRegistry> registry) {
  auto s = std::make_shared<Session>();
  s->index_cache = VimraCache::with_capacity(index_cache_bytes);
  s->file_metadata_cache = VimraCache::with_capacity(metadata_cache_bytes);
  // A session made without a registry resolves stores through the default one.
  s->store_registry = registry ? std::move(registry) : io::ObjectStoreRegistry::make_default();
  return s;
}

std::shared_ptr<Session> Session::new_default() {
  return create(kDefaultIndexCacheBytes, kDefaultMetadataCacheBytes, io::ObjectStoreRegistry::make_default());
}

}  // namespace vimra
