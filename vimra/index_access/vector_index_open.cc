/*
 * Opens the vector index stored under a uuid and shares the opened object through the dataset's
 * index cache. A cache miss reads the end of the index file for its format version, which decides
 * the path: versions up to (0,2) go to a replaceable legacy opener, and (0,3) goes to a typed
 * open. The typed open combines the kind named in the file with the column's element type to
 * choose one template instantiation. The legacy opener is process-wide state behind a mutex;
 * everything else comes from the dataset.
 */
#include "vimra/index_access/vector_index_open.h"

#include <fmt/format.h>

#include <mutex>

#include "vimra-core/debug_format.h"
#include "vimra-core/json_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-file/reader.h"
#include "vimra-index/vector/ivf/ivf_files.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra/index_access/vector_column.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/index_access/legacy_vector_index_open.h"

namespace vimra {

namespace {

std::mutex g_legacy_mu;
// The returned reference outlives the call, so callers must hold g_legacy_mu for as long as they
// use it.
LegacyVectorIndexOpener& legacy_opener() {
  static LegacyVectorIndexOpener opener;
  return opener;
}

// The copy is made before the lock is released, so the opener itself runs unlocked and a
// replacement set meanwhile does not disturb an open already under way.
LegacyVectorIndexOpener current_legacy_opener() {
  std::lock_guard lock(g_legacy_mu);
  return legacy_opener();
}

template <typename Q>
using FlatOf = index::IVFIndex<index::FlatIndex, Q>;
template <typename Q>
using HnswOf = index::IVFIndex<index::HNSW, Q>;

// The arguments that are the same for every index kind, gathered once so that choosing a kind
// comes down to choosing the two template arguments of open().
struct TypedRoad {
  io::ObjectStoreRef store;
  objstore::Path indices_dir;
  std::string uuid;
  index::FragReuseIndexRef frag_reuse;
  VimraCache metadata_cache = VimraCache::no_cache();
  VimraCache index_cache = VimraCache::no_cache();

  template <typename S, typename Q>
  Result<index::VectorSearchIndexRef> open() const {
    // The extra parentheses keep the comma in <S, Q> from splitting the macro's argument in two.
    VIMRA_ASSIGN_OR_RETURN(auto opened, (index::IVFIndex<S, Q>::try_new(store, indices_dir, uuid, frag_reuse,
                                                                         metadata_cache, index_cache)));
    return index::VectorSearchIndexRef(std::move(opened));
  }
};

// The kind named in "vimra:index" of a version (0,3) main file, read through a reader of its
// own; only the kind is taken from it.
Result<index::VectorIndexMetadata> read_index_kind(const Dataset& dataset, const objstore::Path& index_path) {
  VIMRA_ASSIGN_OR_RETURN(auto config, io::SchedulerConfig::for_store(*dataset.object_store));
  VIMRA_ASSIGN_OR_RETURN(auto scheduler, io::ScanScheduler::make(dataset.object_store, config));
  VIMRA_ASSIGN_OR_RETURN(auto file, scheduler->open_file(index_path, 0));
  VIMRA_ASSIGN_OR_RETURN(auto reader, datafile::FileReader::open_cached(std::move(file), dataset.metadata_cache, {}));
  const arrow::Metadata& meta = reader->metadata()->file_schema->metadata;
  auto found = meta.find("vimra:index");
  if (found == meta.end()) return std::unexpected(VimraError::index("Index Metadata not found"));
  VIMRA_ASSIGN_OR_RETURN(index::VectorIndexMetadata described, index::VectorIndexMetadata::from_json(found->second));
  return described;
}

Result<index::VectorSearchIndexRef> open_typed(const Dataset& dataset, std::string_view column,
                                              const objstore::Path& index_path, TypedRoad road) {
  VIMRA_ASSIGN_OR_RETURN(index::VectorIndexMetadata described, read_index_kind(dataset, index_path));
  // A missing column is refused here, before the schema is converted; the returned pointer is not
  // needed.
  VIMRA_TRY(find_index_column(dataset.manifest->schema.field(column), column));
  const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*schema, std::string(column)));
  const std::string& kind = described.type;
  const arrow::TypeId element = column_type.element_type->id();
  using namespace index;
  // The one kind whose quantizer depends on the element type. Int8 passes check_vector_column_type
  // but matches neither branch below, so an Int8 column ends in the error.
  if (kind == "IVF_FLAT") {
    if (element == arrow::TypeId::Float16 || element == arrow::TypeId::Float32 || element == arrow::TypeId::Float64) {
      return road.open<FlatIndex, FlatQuantizer>();
    }
    if (element == arrow::TypeId::UInt8) return road.open<FlatIndex, FlatBinQuantizer>();
    return std::unexpected(VimraError::index(
        fmt::format("the field type {} is not supported for FLAT index", column_type.column_type->to_string())));
  }
  if (kind == "IVF_PQ") return road.open<FlatIndex, ProductQuantizer>();
  if (kind == "IVF_SQ") return road.open<FlatIndex, ScalarQuantizer>();
  if (kind == "IVF_HNSW_FLAT") return road.open<HNSW, FlatQuantizer>();
  if (kind == "IVF_HNSW_SQ") return road.open<HNSW, ScalarQuantizer>();
  if (kind == "IVF_HNSW_PQ") return road.open<HNSW, ProductQuantizer>();
  return std::unexpected(VimraError::index(fmt::format("Unsupported index type: {}", kind)));
}

}  // namespace

void set_legacy_vector_index_opener(LegacyVectorIndexOpener opener) {
  std::lock_guard lock(g_legacy_mu);
  legacy_opener() = std::move(opener);
}

// A different fragment-reuse index gives a different key, so entries opened under the previous one
// are no longer found. Without one, the key is the bare uuid.
std::string vector_index_cache_prefix(std::string_view uuid, const std::optional<Uuid>& frag_reuse_uuid) {
  if (!frag_reuse_uuid) return std::string(uuid);
  return fmt::format("{}-{}", uuid, uuid_to_string(*frag_reuse_uuid));
}

// Turns a null lookup result into an Index error and hands any other pointer back unchanged;
// `column` serves only the message.
Result<const Field*> find_index_column(const Field* field, std::string_view column) {
  if (field == nullptr) return std::unexpected(VimraError::index(fmt::format("Column {} does not exist in the schema", column)));
  return field;
}

Result<std::pair<uint16_t, uint16_t>> read_footer_version(std::span<const uint8_t> tail) {
  if (tail.size() < 8) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("does not have sufficient data, len: {}, bytes: {}", tail.size(), debug::bytes_literal(tail))));
  }
  // The version is the first half of the last 8 bytes, two little-endian 16-bit numbers: 00 00 03
  // 00 at `p` reads as major 0, minor 3. The 4 bytes after them are not looked at.
  const uint8_t* p = tail.data() + tail.size() - 8;
  const uint16_t major = static_cast<uint16_t>(p[0] | (p[1] << 8));
  const uint16_t minor = static_cast<uint16_t>(p[2] | (p[3] << 8));
  return std::pair{major, minor};
}

Result<std::shared_ptr<const index::VectorSearchIndex>> Dataset::open_vector_index(std::string_view column,
                                                                                   std::string_view uuid,
                                                                                   index::MetricsCollector& metrics) const {
  // The text becomes a folder name: only a canonical uuid names one directory and no other.
  const std::optional<Uuid> parsed = parse_canonical_uuid(uuid);
  // Writing the parsed uuid out again and comparing refuses any text that parses but is spelled
  // differently.
  if (!parsed || uuid_to_string(*parsed) != uuid) {
    return std::unexpected(VimraError::index(fmt::format("invalid index uuid {}", uuid)));
  }
  // Taking an unreadable index list as no fragment-reuse index would serve an index cached before a
  // compaction, whose row addresses name fragments that are gone: rows would be silently missed.
  VIMRA_ASSIGN_OR_RETURN(const std::optional<Uuid> frag_reuse_uuid, frag_reuse_index_uuid(*this));
  const std::string key = vector_index_cache_prefix(uuid, frag_reuse_uuid);
  // A hit returns before any index file is opened and is not recorded as an index load.
  if (auto cached = index_cache.get<CachedVectorIndex>(key)) return cached->index;

  VIMRA_ASSIGN_OR_RETURN(auto frag_reuse, open_frag_reuse_index(*this, metrics));
  const objstore::Path indices_dir = base.child("_indices");
  const objstore::Path index_path = indices_dir.child(uuid).child(index::kIndexFileName);
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, object_store->open(index_path));
  auto size = VIMRA_TRY(reader->size());
  // At least the 8 bytes the version needs, even if the store reports a smaller block. With a
  // block of 4096, a file of 10000 bytes is read from 5904 and one of 100 bytes from 0; the test
  // keeps the unsigned subtraction from wrapping.
  const uint64_t block = std::max<uint64_t>(reader->block_size(), 8);
  auto tail = VIMRA_TRY(reader->get_range(size > block ? size - block : 0, size));
  VIMRA_ASSIGN_OR_RETURN(auto version, read_footer_version(std::span<const uint8_t>(tail.data(), tail.size())));
  // The opened index keeps its partitions in the index cache: its view holds no share of
  // the cache, or the two would keep each other alive.
  VimraCache own_cache = index_cache.with_key_prefix(key).without_hold();

  index::VectorSearchIndexRef opened;
  const auto [major, minor] = version;
  if (major == 0 && minor <= 2) {
    LegacyVectorIndexOpener legacy = current_legacy_opener();
    // No opener set, or an empty one, means the built-in legacy road.
    if (!legacy) legacy = open_legacy_vector_index_roads;
    // The request owns its copy of the dataset, so it does not depend on the lifetime of this
    // object. The reader and the bytes already read go along with it; the version was taken from
    // `tail` before this move.
    LegacyVectorIndexRequest request{major,      minor,      std::make_shared<const Dataset>(*this),
                                     std::string(column),   std::string(uuid),    index_path,
                                     reader,     std::move(tail), frag_reuse, std::move(own_cache)};
    VIMRA_ASSIGN_OR_RETURN(opened, legacy(request));
  } else if (major == 0 && minor == 3) {
    // The typed road gets neither `reader` nor `tail`: it opens the file again through its own
    // scheduler.
    TypedRoad road{object_store, indices_dir, std::string(uuid), frag_reuse, metadata_cache, std::move(own_cache)};
    VIMRA_ASSIGN_OR_RETURN(opened, open_typed(*this, column, index_path, std::move(road)));
  } else {
    return std::unexpected(VimraError::index("unsupported index version (maybe need to upgrade your vimra version)"));
  }
  // Reached only after a successful open: each failure above has already returned, so it is
  // neither counted nor cached.
  metrics.record_index_load();
  // Two openers racing both read the files; the last insert is the one kept.
  index_cache.insert(key, std::make_shared<const CachedVectorIndex>(CachedVectorIndex{opened}));
  // The caller gets the index it opened itself, even when a racing opener's entry is the one that
  // stays in the cache.
  return opened;
}

}  // namespace vimra
