/*
 * Answers questions about a dataset's indices by filtering the list that `load_indices` returns
 * for its version, so no lookup here changes that list and entries are handed out as copies.
 * `find_index` picks one entry by criteria and turns to `detect_scalar_index_type` only when an
 * equality lookup meets an entry whose details tell no kind. That detection is the one step that
 * probes files in an index directory, and it keeps its answer in the index cache. The
 * fragment-reuse lookups search the same list by a reserved name.
 */
#include "vimra/dataset/index_lookup.h"

#include <fmt/format.h>

#include <memory>

#include "vimra-core/uuid.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra/dataset/index_list.h"

namespace vimra {

ScalarIndexTypeKey::ScalarIndexTypeKey(const Uuid& uuid)
    : text("type/" + uuid_to_string(uuid)) {}

// Entries are compared by exact name, and the result owns its copies, so `load_index_by_name` can
// move one out without touching the shared list.
Result<std::vector<IndexMetadata>> load_indices_by_name(const Dataset& dataset, std::string_view name) {
  auto all = VIMRA_TRY(load_indices(dataset));
  std::vector<IndexMetadata> out;
  for (const auto& index : *all) {
    if (index.name == name) out.push_back(index);
  }
  return out;
}

Result<std::optional<IndexMetadata>> load_index_by_name(const Dataset& dataset, std::string_view name) {
  VIMRA_ASSIGN_OR_RETURN(auto entries, load_indices_by_name(dataset, name));
  if (entries.empty()) return std::optional<IndexMetadata>();
  if (entries.size() > 1) {
    std::string names;
    // The entries share one name, so the message repeats it once per entry: two entries named a
    // give [\"a\", \"a\"].
    for (const auto& e : entries) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", e.name);
    return std::unexpected(VimraError::index(
        fmt::format("Found multiple indices of the same name: [{}], please use load_indices_by_name", names)));
  }
  return std::optional<IndexMetadata>(std::move(entries.front()));
}

Result<std::optional<IndexMetadata>> load_index_by_uuid(const Dataset& dataset, std::string_view uuid) {
  auto all = VIMRA_TRY(load_indices(dataset));
  for (const auto& index : *all) {
    // The uuid is compared as text and never parsed, so a malformed argument finds nothing instead
    // of failing.
    if (uuid_to_string(index.uuid) == uuid) return std::optional<IndexMetadata>(index);
  }
  return std::optional<IndexMetadata>();
}

namespace {

// Finds a field at any depth, a top-level field before its own children. The pointer leads into
// `schema` and is good only while that lives; null means the id is gone.
const Field* field_by_id(const Schema& schema, int32_t id) {
  for (const Field& f : schema.fields) {
    if (f.id == id) return &f;
    if (const Field* child = f.find_by_id(id)) return child;
  }
  return nullptr;
}

bool is_text_kind(ScalarIndexType kind) { return kind == ScalarIndexType::NGram || kind == ScalarIndexType::Inverted; }

}  // namespace

Result<std::optional<IndexMetadata>> find_index(const Dataset& dataset, const IndexCriteria& criteria) {
  auto all = VIMRA_TRY(load_indices(dataset));
  // These pointers lead into the list that `all` holds, so `all` must outlive them. Dropping
  // entries without fields here is what makes each later `fields.front()` valid.
  std::vector<const IndexMetadata*> entries;
  entries.reserve(all->size());
  for (const auto& index : *all) {
    if (!index.fields.empty()) entries.push_back(&index);
  }
  // First field ids 3, 1, 3 become 1, 3, 3, with the two 3s still in list order, so the choice
  // among equals does not vary between calls.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexMetadata* a, const IndexMetadata* b) { return a->fields.front() < b->fields.front(); });
  const Schema& schema = dataset.manifest->schema;
  for (size_t at = 0; at < entries.size(); ++at) {
    const IndexMetadata& entry = *entries[at];
    const int32_t field_id = entry.fields.front();
    const Field* field = field_by_id(schema, field_id);
    if (field == nullptr) continue;
    if (criteria.name && entry.name != *criteria.name) continue;
    const bool on_asked_column = !criteria.column || field->name == *criteria.column;
    const std::optional<index::IndexType> told = index::scalar_kind_from_details(entry);
    std::optional<ScalarIndexType> kind;
    if (told) {
      auto scalar = index::from_index_type(*told);
      // The details name a kind that is not a scalar one. Such an entry can still match by name or
      // column alone, but not once a kind or equality is asked for. Past this point an empty
      // `kind` under those criteria means that the details told nothing.
      if (!scalar) {
        if (criteria.kind || criteria.equality_only) continue;
      } else {
        kind = *scalar;
      }
    }
    if (criteria.kind) {
      if (kind && *kind != *criteria.kind) continue;
      if (is_text_kind(*criteria.kind) && criteria.equality_only) continue;
      // Only the asked column's group is judged: another column's indices would fail a lookup
      // they play no part in.
      if (!is_text_kind(*criteria.kind) && on_asked_column) {
        size_t group = 0;
        // The count includes the entry itself, so 1 means it is alone. It counts entries whatever
        // their names: two entries of one name on the field also make 2 and fail the lookup.
        for (const IndexMetadata* other : entries) group += other->fields.front() == field_id ? 1 : 0;
        if (group > 1) {
          return std::unexpected(VimraError::invalid_input(fmt::format(
              "An index {} on the field with id {} co-exists with other indices on the same column but was written "
              "with an older Vimra version, and this is not supported.  Please retrain this index.",
              entry.name, field_id)));
        }
      }
    }
    if (criteria.column && (entry.fields.size() != 1 || field->name != *criteria.column)) continue;
    // An equality lookup never takes an n-gram or full-text index, whose answers are no
    // equality; an entry that does not tell its kind is judged by its files.
    if (criteria.equality_only) {
      // Left until the name, kind and column tests have passed, since detection may ask the object
      // store. If it fails, the whole lookup fails.
      if (!kind) {
        std::string path;
        if (auto chain = schema.field_path_by_id(field_id)) {
          for (const Field* f : *chain) path += (path.empty() ? "" : ".") + f->name;
        }
        VIMRA_ASSIGN_OR_RETURN(kind, detect_scalar_index_type(dataset, entry, path));
      }
      if (is_text_kind(*kind)) continue;
    }
    bool covers = false;
    if (entry.fragment_bitmap) {
      // Intersected on a copy, because the entry belongs to the shared list. Partial overlap is
      // enough: a bitmap {1, 2} against current fragments {2, 3} leaves {2}, which covers.
      RoaringBitmap common = *entry.fragment_bitmap;
      common.intersect_with(dataset.fragment_bitmap());
      covers = !common.is_empty();
    }
    // Only details that say full-text excuse missing coverage; an entry that tells no kind still
    // needs a current fragment in its bitmap.
    if (!covers && told != index::IndexType::Inverted) continue;
    return std::optional<IndexMetadata>(entry);
  }
  return std::optional<IndexMetadata>();
}

Result<std::optional<Uuid>> frag_reuse_index_uuid(const Dataset& dataset) {
  VIMRA_ASSIGN_OR_RETURN(auto all, load_indices(dataset));
  for (const auto& index : *all) {
    if (index.name == index::kFragReuseIndexName) return std::optional<Uuid>(index.uuid);
  }
  return std::optional<Uuid>();
}

Result<std::shared_ptr<const index::FragReuseIndex>> open_frag_reuse_index(const Dataset& dataset,
                                                                            index::MetricsCollector& metrics) {
  // Several entries of the reserved name are an error here, whereas `frag_reuse_index_uuid` takes
  // the first. Without an entry the call succeeds with a null pointer, which callers must test.
  VIMRA_ASSIGN_OR_RETURN(auto entry, load_index_by_name(dataset, index::kFragReuseIndexName));
  if (!entry) return std::shared_ptr<const index::FragReuseIndex>();
  return cached_frag_reuse_index(dataset, *entry, &metrics);
}

Result<std::vector<table_format::Fragment>> unindexed_fragments(const Dataset& dataset, std::string_view name) {
  VIMRA_ASSIGN_OR_RETURN(auto entries, load_indices_by_name(dataset, name));
  // The union over all entries of the name: {0, 1} and {1, 2} leave only fragment 3 of 0 to 3
  // unindexed. An unknown name covers nothing, so every fragment is returned.
  RoaringBitmap covered;
  for (const auto& entry : entries) {
    // Taking such a record to cover nothing would search its fragments twice, through the
    // index and beside it.
    if (!entry.fragment_bitmap) {
      return std::unexpected(VimraError::index("Please upgrade vimra to 0.8+ to use this function"));
    }
    covered.union_with(*entry.fragment_bitmap);
  }
  std::vector<table_format::Fragment> out;
  for (const auto& f : *dataset.manifest->fragments) {
    // The range test must come before the cast: id 4294967296 would narrow to 0 and pass for
    // covered whenever fragment 0 is.
    if (f.id > UINT32_MAX || !covered.contains(static_cast<uint32_t>(f.id))) out.push_back(f);
  }
  return out;
}

Result<ScalarIndexType> detect_scalar_index_type(const Dataset& dataset, const IndexMetadata& index,
                                                 std::string_view column) {
  const std::string uuid = uuid_to_string(index.uuid);
  if (index.index_details) {
    // Newer records say their kind; nothing is cached for them.
    VIMRA_ASSIGN_OR_RETURN(auto kind, index::decode_index_details(*index.index_details));
    if (!kind) {
      return std::unexpected(VimraError::internal(
          fmt::format("Index details for index {} are not a recognized scalar index type", uuid)));
    }
    return *kind;
  }
  const ScalarIndexTypeKey key(index.uuid);
  // The key holds only the uuid, so on a hit `column` is not looked at, not even to check that it
  // exists.
  if (auto cached = dataset.index_cache.get_by_key(key)) return *cached;

  const Field* field = dataset.manifest->schema.field(column);
  if (field == nullptr) {
    return std::unexpected(
        VimraError::internal(fmt::format("Index refers to column {} which does not exist in dataset schema", column)));
  }
  const objstore::Path dir = dataset.base.child("_indices").child(uuid);
  // BTree is the answer when no test below matches. The column type is tried first, as it needs no
  // store request, and each file is probed only if the tests before it failed.
  ScalarIndexType kind = ScalarIndexType::BTree;
  if (field->data_type()->id() == arrow::TypeId::List) {
    kind = ScalarIndexType::LabelList;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("bitmap_page_lookup.vimra")))) {
    kind = ScalarIndexType::Bitmap;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("metadata.vimra"))) ||
             VIMRA_TRY(dataset.object_store->exists(dir.child("invert.vimra")))) {
    kind = ScalarIndexType::Inverted;
  }
  // Reached only when every probe made has succeeded, so a store error is returned and not
  // remembered as a kind.
  dataset.index_cache.insert_by_key(key, std::make_shared<const ScalarIndexType>(kind));
  return kind;
}

}  // namespace vimra
