#include "vimra/dataset/index_list.h"

#include "vimra-core/uuid.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra-table/feature_flags.h"

namespace vimra {

using table_format::IndexMetadata;

Result<IndexList> load_index_section(const Dataset& dataset) {
  table_format::IndexMetadataCacheKey key(dataset.version());
  return dataset.index_cache.get_or_insert_by_key(key, [&](std::string) -> Result<std::vector<IndexMetadata>> {
    return table_format::read_manifest_indexes(*dataset.object_store, dataset.manifest_location, *dataset.manifest);
  });
}

int32_t highest_supported_index_version(const IndexMetadata& index) {
  const auto kind = index::scalar_kind_from_details(index);
  return kind && index::is_vector(*kind) ? 1 : 0;
}

FragReuseIndexKey::FragReuseIndexKey(const Uuid& uuid) : text("frag_reuse/" + uuid_to_string(uuid)) {}

Result<std::shared_ptr<const index::FragReuseIndex>> cached_frag_reuse_index(const Dataset& dataset,
                                                                              const IndexMetadata& entry,
                                                                              index::MetricsCollector* metrics) {
  return dataset.index_cache.get_or_insert_by_key(
      FragReuseIndexKey(entry.uuid), [&](std::string) -> Result<index::FragReuseIndex> {
        VIMRA_ASSIGN_OR_RETURN(auto details,
                               index::FragReuseIndex::load_details(dataset.base, *dataset.object_store, entry));
        VIMRA_ASSIGN_OR_RETURN(index::FragReuseIndex built, index::FragReuseIndex::create(entry.uuid, *details));
        if (metrics != nullptr) metrics->record_index_load();
        return built;
      });
}

Result<IndexList> load_indices(const Dataset& dataset) {
  // One lookup is counted, of the version's section: the entry a manifest load or a commit
  // fills. The entries this build reads are kept beside it and found without a count.
  const table_format::IndexMetadataCacheKey section_key(dataset.version());
  const SupportedIndicesKey key(dataset.version());
  IndexList section = dataset.index_cache.get_by_key(section_key);
  std::shared_ptr<const SupportedIndices> supported;
  if (section == nullptr) {
    // Read here rather than through a load shared with other callers, so that a failed read
    // gives each caller its own error.
    VIMRA_ASSIGN_OR_RETURN(std::vector<IndexMetadata> read,
                           table_format::read_manifest_indexes(*dataset.object_store, dataset.manifest_location,
                                                               *dataset.manifest));
    section = std::make_shared<const std::vector<IndexMetadata>>(std::move(read));
    dataset.index_cache.insert_by_key(section_key, section);
  } else {
    supported = dataset.index_cache.peek_by_key(key);
  }
  if (supported == nullptr) {
    // Entries written in a format newer than this build reads are passed over here, under a
    // key of their own: writers take the whole section, which a list cut to what this build
    // reads would have dropped newer indices from at the next commit.
    SupportedIndices kept;
    for (const IndexMetadata& index : *section) {
      if (index.index_version <= highest_supported_index_version(index)) kept.entries.push_back(index);
    }
    supported = std::make_shared<const SupportedIndices>(std::move(kept));
    dataset.index_cache.insert_by_key(key, supported);
  }
  const auto& entries = supported->entries;
  const auto reuse = std::find_if(entries.begin(), entries.end(),
                                  [](const IndexMetadata& i) { return i.name == index::kFragReuseIndexName; });
  if (reuse == entries.end()) return IndexList(supported, &supported->entries);

  VIMRA_ASSIGN_OR_RETURN(auto frag_reuse, cached_frag_reuse_index(dataset, *reuse));
  auto remapped = std::make_shared<std::vector<IndexMetadata>>(entries);
  for (IndexMetadata& index : *remapped) {
    if (!index.fragment_bitmap) continue;
    RoaringBitmap carried = *index.fragment_bitmap;
    // A group that rewrote only part of what the index covers fails the load.
    VIMRA_TRY(frag_reuse->remap_fragment_bitmap(carried));
    index.fragment_bitmap = std::move(carried);
  }
  return IndexList(std::move(remapped));
}

}  // namespace vimra
