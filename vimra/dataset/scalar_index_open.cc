#include "vimra/dataset/scalar_index_open.h"

#include <fmt/format.h>

#include "vimra-core/recent_values.h"
#include "vimra-core/uuid.h"
#include "vimra-index/common/scalar_loaders.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/dataset/kept_version.h"

namespace vimra {

std::string opened_index_key(const Uuid& uuid, const std::optional<Uuid>& frag_reuse) {
  std::string key = uuid_to_string(uuid);
  if (frag_reuse) key += "-" + uuid_to_string(*frag_reuse);
  return key;
}

Result<bool> can_open_scalar_index(const Dataset& dataset, const IndexMetadata& index, std::string_view column) {
  VIMRA_ASSIGN_OR_RETURN(ScalarIndexType kind, detect_scalar_index_type(dataset, index, column));
  return index::scalar_index_loader(kind) != nullptr;
}

std::shared_ptr<index::VimraIndexStore> open_index_store(const Dataset& dataset, const Uuid& uuid) {
  const objstore::Path dir = dataset.base.child("_indices").child(uuid_to_string(uuid));
  return std::make_shared<index::VimraIndexStore>(dataset.object_store, dir,
                                                  dataset.metadata_cache.with_key_prefix(dir.as_str()));
}

Result<index::ScalarIndexRef> open_scalar_index(const Dataset& dataset, std::string_view column, std::string_view uuid,
                                                index::MetricsCollector& metrics) {
  // The text becomes a folder name: anything but a canonical uuid names no index.
  const std::optional<Uuid> parsed = parse_canonical_uuid(uuid);
  if (!parsed) return std::unexpected(VimraError::index(fmt::format("Index with id {} does not exist", uuid)));
  // Without the index list the key could not name the fragment-reuse index, and an index
  // opened before a compaction would be served: its error is the opening's.
  VIMRA_ASSIGN_OR_RETURN(const std::optional<Uuid> frag_reuse_uuid, frag_reuse_index_uuid(dataset));
  const std::string key = opened_index_key(*parsed, frag_reuse_uuid);
  if (auto cached = dataset.index_cache.get<CachedScalarIndex>(key)) return cached->index;

  VIMRA_ASSIGN_OR_RETURN(std::optional<IndexMetadata> entry, load_index_by_uuid(dataset, uuid));
  if (!entry) return std::unexpected(VimraError::index(fmt::format("Index with id {} does not exist", uuid)));
  auto store = open_index_store(dataset, entry->uuid);
  VIMRA_ASSIGN_OR_RETURN(ScalarIndexType kind, detect_scalar_index_type(dataset, *entry, column));
  VIMRA_ASSIGN_OR_RETURN(auto frag_reuse, open_frag_reuse_index(dataset, metrics));
  // The opened index lives in the index cache and keeps its pages there: its handle holds
  // no share of the cache, or the two would keep each other alive.
  const VimraCache own_cache =
      dataset.index_cache
          .with_key_prefix(opened_index_key(entry->uuid, frag_reuse ? std::optional(frag_reuse->uuid()) : std::nullopt))
          .without_hold();
  VIMRA_ASSIGN_OR_RETURN(index::ScalarIndexRef opened,
                         index::load_scalar_index(kind, std::move(store), std::move(frag_reuse), own_cache));
  // A full-text index of a text column has one document per row: a row held twice is damage.
  if (const Field* field = dataset.manifest->schema.field(column); kind == ScalarIndexType::Inverted && field != nullptr) {
    const arrow::TypeId type = field->data_type()->id();
    const auto* inverted = dynamic_cast<const index::InvertedIndex*>(opened.get());
    if (inverted != nullptr && (type == arrow::TypeId::Utf8 || type == arrow::TypeId::LargeUtf8)) {
      VIMRA_TRY(inverted->check_one_document_per_row());
    }
  }
  metrics.record_index_load();
  dataset.index_cache.insert(key, std::make_shared<const CachedScalarIndex>(CachedScalarIndex{opened}));
  return opened;
}

namespace {

// The index-cache key an index name of a version opens under: the name's entry and the
// version's fragment-reuse index come from the version's index list, which never changes,
// so the lookup that finds them is made once for a version on each thread.
struct KeptIndexKey {
  KeptVersion version;
  std::string column;
  std::string name;
  std::string key;

  bool matches(const Dataset& dataset, std::string_view col, std::string_view index_name) const {
    return name == index_name && column == col && version.is(dataset);
  }
};

RecentValues<KeptIndexKey, 16>& kept_index_keys() {
  thread_local RecentValues<KeptIndexKey, 16> kept;
  return kept;
}

}  // namespace

Result<std::shared_ptr<const index::ScalarIndex>> Dataset::load_index(std::string_view column,
                                                                      std::string_view index_name,
                                                                      index::MetricsCollector& metrics) const {
  // An index of the version opened before and still in the index cache: one lookup.
  const KeptIndexKey* kept =
      manifest ? kept_index_keys().find([&](const KeptIndexKey& k) { return k.matches(*this, column, index_name); })
               : nullptr;
  const bool was_kept = kept != nullptr;
  if (was_kept) {
    if (auto cached = index_cache.get<CachedScalarIndex>(kept->key)) return cached->index;
  }
  IndexCriteria by_name;
  by_name.name = std::string(index_name);
  VIMRA_ASSIGN_OR_RETURN(std::optional<IndexMetadata> entry, find_index(*this, by_name));
  if (!entry) {
    return std::unexpected(VimraError::internal(fmt::format(
        "Scanner created plan for index query on index {} for column {} but no usable index exists with that name",
        index_name, column)));
  }
  VIMRA_ASSIGN_OR_RETURN(index::ScalarIndexRef opened, open_scalar_index(*this, column, uuid_to_string(entry->uuid), metrics));
  if (manifest && !was_kept) {
    // The key the open just used; a failure to read it again only leaves it unkept.
    if (auto frag_reuse_uuid = frag_reuse_index_uuid(*this)) {
      kept_index_keys().put(KeptIndexKey{KeptVersion::of(*this), std::string(column), std::string(index_name),
                                         opened_index_key(entry->uuid, *frag_reuse_uuid)});
    }
  }
  return opened;
}

}  // namespace vimra
