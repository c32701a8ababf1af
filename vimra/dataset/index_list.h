#pragma once
// The index list of a dataset version. Readers take `load_indices`: the entries this build
// can use, their fragment coverage carried through the compactions a fragment-reuse index
// records. Writers take `load_index_section`: every stored entry as it is, so that a new
// version keeps the indices other writers made, this build's or newer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

using IndexList = std::shared_ptr<const std::vector<table_format::IndexMetadata>>;

// Every entry of the version's index section, in stored order; read once per version and
// then kept in the index cache under the version number.
Result<IndexList> load_index_section(const Dataset& dataset);

// The entries of the section whose format this build reads (vector kinds up to index
// version 1, every other entry up to 0; a negative version is read), kept in the index cache
// under the version number. With a fragment-reuse entry ("__vimra_frag_reuse", the first of
// that name) each caller gets a copy whose fragment bitmaps are carried through every
// rewrite group of its history; an entry of which a group rewrote some fragments but not all
// fails the load (InvalidInput "The compaction plan included a rewrite group that was a split
// of indexed and non-indexed data: ...").
Result<IndexList> load_indices(const Dataset& dataset);

// The highest index version this build reads for an entry, by the kind its details name.
int32_t highest_supported_index_version(const table_format::IndexMetadata& index);

// The index list as `load_indices` keeps it for a version.
struct SupportedIndices {
  std::vector<table_format::IndexMetadata> entries;
  size_t deep_size_of_children(DeepSizeContext& ctx) const { return vimra::deep_size_of_children(entries, ctx); }
};
struct SupportedIndicesKey {
  using ValueType = SupportedIndices;
  std::string text;
  explicit SupportedIndicesKey(uint64_t version) : text(std::to_string(version)) {}
  std::string_view key() const { return text; }
};

// "frag_reuse/{uuid}": the opened fragment-reuse index, shared by every version naming it.
struct FragReuseIndexKey {
  using ValueType = index::FragReuseIndex;
  std::string text;
  explicit FragReuseIndexKey(const Uuid& uuid);
  std::string_view key() const { return text; }
};

// The fragment-reuse index of `entry` through the index cache, loaded and built on a miss
// (one load at a time per key; a load counts one loaded index on `metrics` when given).
Result<std::shared_ptr<const index::FragReuseIndex>> cached_frag_reuse_index(const Dataset& dataset,
                                                                              const table_format::IndexMetadata& entry,
                                                                              index::MetricsCollector* metrics = nullptr);

}  // namespace vimra
