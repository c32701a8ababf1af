/*
 * Turns the index records of a dataset into the fragments they cover, the column they are opened
 * by, or an opened index. Generic opening tries the index cache first, then the fragment-reuse
 * opener, then a storage probe that picks the vector or the scalar path. Prewarming chains the
 * lookup by name, the column lookup and that generic opening. The MemWAL index has its own path,
 * which groups decoded entries by region and generation and keeps the result in the same index
 * cache.
 */
#include "vimra/index_access/index_coverage.h"
#include "vimra-index/vector/vector_index.h"

#include <fmt/format.h>

#include "vimra-core/field.h"
#include "vimra-core/uuid.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra/transaction/mem_wal_index.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimra-index/vector/vector_index.h"

namespace vimra {

Result<std::vector<std::vector<table_format::Fragment>>> indexed_fragments(const Dataset& dataset,
                                                                            std::string_view name) {
  VIMRA_ASSIGN_OR_RETURN(auto deltas, load_indices_by_name(dataset, name));
  std::vector<std::vector<table_format::Fragment>> out;
  out.reserve(deltas.size());
  for (const auto& delta : deltas) {
    if (!delta.fragment_bitmap) {
      return std::unexpected(VimraError::index("Please upgrade vimra to 0.8+ to use this function"));
    }
    std::vector<table_format::Fragment> covered;
    covered.reserve(delta.fragment_bitmap->cardinality());
    for (const auto& fragment : *dataset.manifest->fragments) {
      // The manifest drives the loop, so a fragment the bitmap names but this version no longer
      // has is dropped: bitmap {0, 1, 5} against fragments 1, 5 and 7 gives 1 and 5. The
      // cardinality reserved above is thus only an upper guess.
      if (delta.fragment_bitmap->contains(static_cast<uint32_t>(fragment.id))) covered.push_back(fragment);
    }
    // Pushed even when empty, so that position i of the result still belongs to delta i.
    out.push_back(std::move(covered));
  }
  return out;
}

Result<std::shared_ptr<const index::Index>> open_generic_index(const Dataset& dataset, std::string_view column,
                                                               std::string_view uuid,
                                                               index::MetricsCollector& metrics) {
  const std::optional<Uuid> parsed = parse_canonical_uuid(uuid);
  // Text that does not parse as a uuid gets the same kind of answer as an unknown index, before
  // any cache or storage is touched.
  if (!parsed) return std::unexpected(VimraError::index(fmt::format("Index with id {} does not exist", uuid)));
  // An index already opened is served from the index cache without asking storage which
  // kind of files it has.
  VIMRA_ASSIGN_OR_RETURN(const std::optional<Uuid> frag_reuse_uuid, frag_reuse_index_uuid(dataset));
  // The key takes in the fragment-reuse uuid as well as the index's own, so both have to be known
  // before the cache can be asked.
  const std::string key = opened_index_key(*parsed, frag_reuse_uuid);
  if (auto cached = dataset.index_cache.get<CachedScalarIndex>(key)) {
    return std::shared_ptr<const index::Index>(cached->index);
  }
  if (auto cached = dataset.index_cache.get<CachedVectorIndex>(key)) {
    return std::shared_ptr<const index::Index>(cached->index);
  }
  // The fragment-reuse index has neither kind's files: its own opener reads its details.
  if (frag_reuse_uuid == *parsed) {
    // Reached only when the dataset has a fragment-reuse index, since an empty optional equals no
    // uuid.
    VIMRA_ASSIGN_OR_RETURN(auto reuse, open_frag_reuse_index(dataset, metrics));
    return std::shared_ptr<const index::Index>(std::move(reuse));
  }
  // A failed probe is returned as an error; only a definite "no such file" leads on to the scalar
  // path.
  VIMRA_ASSIGN_OR_RETURN(bool vector, dataset.object_store->exists(dataset.base.child("_indices")
                                                                        .child(uuid_to_string(*parsed))
                                                                        .child("index.idx")));
  if (vector) {
    // The column matters only from here on: a cached index has already been returned without
    // looking at it.
    if (dataset.manifest->schema.field(column) == nullptr) {
      return std::unexpected(VimraError::index(fmt::format("Column {} does not exist in the schema", column)));
    }
    VIMRA_ASSIGN_OR_RETURN(auto opened, dataset.open_vector_index(column, uuid_to_string(*parsed), metrics));
    return std::shared_ptr<const index::Index>(std::move(opened));
  }
  VIMRA_ASSIGN_OR_RETURN(index::ScalarIndexRef scalar, open_scalar_index(dataset, column, uuid, metrics));
  return std::shared_ptr<const index::Index>(std::move(scalar));
}

Result<std::string> index_column_name(const Dataset& dataset, const table_format::IndexMetadata& index) {
  if (index.fields.empty()) return std::unexpected(VimraError::index(fmt::format("Index {} has no fields", index.name)));
  // Only the first field id decides the column; further ids in the record are not read.
  auto path = dataset.manifest->schema.field_path_by_id(index.fields.front());
  if (!path || path->empty()) {
    return std::unexpected(VimraError::index(
        fmt::format("Index {} names field {} which is not in the schema", index.name, index.fields.front())));
  }
  // The names along the path from the outermost field inwards are joined with dots: field "b"
  // inside struct "a" gives "a.b", a top-level field just its own name.
  std::string name;
  for (const Field* f : *path) {
    if (!name.empty()) name += ".";
    name += f->name;
  }
  return name;
}

Status prewarm_index(const Dataset& dataset, std::string_view name) {
  VIMRA_ASSIGN_OR_RETURN(auto deltas, load_indices_by_name(dataset, name));
  // An unknown name is an error here, whereas indexed_fragments answers it with an empty list.
  if (deltas.empty()) return std::unexpected(VimraError::index_not_found(fmt::format("name={}", name)));
  // The index is opened by its column, which for most kinds is not its name.
  VIMRA_ASSIGN_OR_RETURN(std::string column, index_column_name(dataset, deltas.front()));
  index::NoOpMetricsCollector metrics;
  VIMRA_ASSIGN_OR_RETURN(auto opened, open_generic_index(dataset, column, uuid_to_string(deltas.front().uuid), metrics));
  return opened->prewarm();
}

size_t MemWalIndex::num_entries() const {
  size_t n = 0;
  for (const auto& [region, generations] : by_region) n += generations.size();
  return n;
}

size_t MemWalIndex::deep_size_of_children(DeepSizeContext&) const {
  // One pointer per hash bucket, then below the nodes and the string buffers they own. Strings
  // count by capacity, not length, because the reserved memory is what is held.
  size_t n = by_region.bucket_count() * sizeof(void*);
  for (const auto& [region, generations] : by_region) {
    n += sizeof(std::pair<const std::string, std::map<uint64_t, MemWal>>) + region.capacity();
    for (const auto& [generation, wal] : generations) {
      n += sizeof(std::pair<const uint64_t, MemWal>) + 32 + wal.id.region.capacity() +
           wal.mem_table_location.capacity() + wal.wal_location.capacity() + wal.wal_entries.capacity() +
           wal.owner_id.capacity();
    }
  }
  return n;
}

MemWalIndex group_mem_wals(std::vector<MemWal> entries) {
  MemWalIndex out;
  for (MemWal& wal : entries) {
    // Generation and region are copied out first, as the entry that holds them is moved into the
    // map below.
    const uint64_t generation = wal.id.generation;
    std::string region = wal.id.region;
    // The region's map is created on first use. For a repeated region and generation the later
    // entry replaces the earlier one, so the input order decides which survives.
    out.by_region[std::move(region)].insert_or_assign(generation, std::move(wal));
  }
  return out;
}

Result<std::shared_ptr<const MemWalIndex>> open_mem_wal_index(const Dataset& dataset,
                                                              index::MetricsCollector& metrics) {
  VIMRA_ASSIGN_OR_RETURN(auto record, load_index_by_name(dataset, kMemWalIndexName));
  // Having no such index is a success with a null pointer, so callers must test the pointer as
  // well as the result.
  if (!record) return std::shared_ptr<const MemWalIndex>();
  VIMRA_ASSIGN_OR_RETURN(std::optional<Uuid> frag_reuse, frag_reuse_index_uuid(dataset));
  const std::string key = opened_index_key(record->uuid, frag_reuse);
  if (auto cached = dataset.index_cache.get<MemWalIndex>(key)) return cached;
  const std::string uuid = uuid_to_string(record->uuid);
  VIMRA_ASSIGN_OR_RETURN(auto again, load_index_by_uuid(dataset, uuid));
  // The record was found by name a moment ago, but the lookup by uuid can still come back empty,
  // and that is an error rather than a null result.
  if (!again) return std::unexpected(VimraError::index(fmt::format("Index with id {} does not exist", uuid)));
  VIMRA_ASSIGN_OR_RETURN(std::vector<MemWal> entries, read_mem_wal_details(std::move(*again)));
  auto built = std::make_shared<const MemWalIndex>(group_mem_wals(std::move(entries)));
  // Counted only once the details have been read and grouped, so neither a cache hit nor a failed
  // read adds a load.
  metrics.record_index_load();
  dataset.index_cache.insert(key, built);
  return built;
}

}  // namespace vimra
