#pragma once
// Opening the vector indices of a dataset version: a recorded index becomes a searchable
// `VectorSearchIndex`, kept in the dataset's index cache so that a second opening costs one
// lookup. The version in the tail of `index.idx` picks the road: (0,3) opens one of the
// seven IVF pairs of the current layout; (0,0)-(0,2) are the version-1 layouts, opened by
// the version-1 roads unless another opener is registered; anything else is refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra-core/uuid.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// An opened vector index as the index cache holds it.
struct CachedVectorIndex {
  index::VectorSearchIndexRef index;
  size_t deep_size() const { return index->deep_size_of() + 24; }
  // Its weight in the index cache: the index's deep size and 24, with nothing of this holder
  // or the store's own 8 on top.
  uint64_t cache_weight() const { return deep_size(); }
};

// What the opener of the version-1 layouts receives: the version read from the tail, the
// open reader of `index.idx` and the tail bytes already read from it (its last block), the
// dataset (a copy the opener may keep), the indexed column, the canonical uuid text, the
// version's fragment-reuse index and the index's cache view.
struct LegacyVectorIndexRequest {
  uint16_t major = 0;
  uint16_t minor = 0;
  std::shared_ptr<const Dataset> dataset;
  std::string column;
  std::string uuid;
  objstore::Path index_path;
  io::ReaderRef reader;
  objstore::Bytes tail;
  index::FragReuseIndexRef frag_reuse_index;
  VimraCache index_cache = VimraCache::no_cache();
};
using LegacyVectorIndexOpener = std::function<Result<index::VectorSearchIndexRef>(const LegacyVectorIndexRequest&)>;

// The process's opener of version-1 vector indices; an empty function removes it. Without
// one those indices open through the engine's own version-1 roads.
void set_legacy_vector_index_opener(LegacyVectorIndexOpener opener);

// The cache key prefix of an opened vector index: its uuid text (36 characters), or that,
// "-" and the fragment-reuse index's uuid text (73 characters).
std::string vector_index_cache_prefix(std::string_view uuid, const std::optional<Uuid>& frag_reuse_uuid);

// The field a schema lookup found for the indexed column, or Index "Column {} does not
// exist in the schema".
Result<const Field*> find_index_column(const Field* field, std::string_view column);

// (major, minor) from the last 8 bytes of a tail: u16 major at 8 before the end, u16 minor
// at 6. Fewer than 8 bytes: IO "does not have sufficient data, len: {}, bytes: {}".
Result<std::pair<uint16_t, uint16_t>> read_footer_version(std::span<const uint8_t> tail);

}  // namespace vimra
