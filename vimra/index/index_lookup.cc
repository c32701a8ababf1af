/*
 * Finds a dataset's index records by name, the fragments those records leave uncovered, and the
 * kind of scalar index a record stands for. One name may have several records, so their fragment
 * bitmaps are merged before the manifest's fragments are compared with them. The kind comes from
 * the record's own details if it has them, else from the column's type and the files in the
 * index's directory, and only that second answer is cached, by index UUID.
 */
#include "vimra/index/index_lookup.h"

#include <fmt/format.h>

#include <memory>

#include "vimra-core/uuid.h"
#include "vimra/commit/commit.h"

namespace vimra {

ScalarIndexTypeKey::ScalarIndexTypeKey(const Uuid& uuid)
    : text("type/" + uuid_to_string(uuid)) {}

Result<std::vector<IndexMetadata>> load_indices_by_name(const Dataset& dataset, std::string_view name) {
  auto all = VIMRA_TRY(load_indices(dataset));
  std::vector<IndexMetadata> out;
  for (const auto& index : *all) {
    if (index.name == name) out.push_back(index);
  }
  return out;
}

Result<std::vector<table_format::Fragment>> unindexed_fragments(const Dataset& dataset, std::string_view name) {
  VIMRA_ASSIGN_OR_RETURN(auto entries, load_indices_by_name(dataset, name));
  RoaringBitmap covered;
  for (const auto& entry : entries) {
    // A record without a bitmap adds no coverage; if no record has one, every fragment is
    // returned.
    if (entry.fragment_bitmap) covered.union_with(*entry.fragment_bitmap);
  }
  std::vector<table_format::Fragment> out;
  for (const auto& f : *dataset.manifest->fragments) {
    // The range test must precede the cast: id 4294967296 would become 0 and pass as covered
    // whenever fragment 0 is.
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
  if (auto cached = dataset.index_cache.get_by_key(key)) return *cached;

  const Field* field = dataset.manifest->schema.field(column);
  if (field == nullptr) {
    return std::unexpected(
        VimraError::internal(fmt::format("Index refers to column {} which does not exist in dataset schema", column)));
  }
  const objstore::Path dir = dataset.base.child("_indices").child(uuid);
  ScalarIndexType kind = ScalarIndexType::BTree;
  // A list column needs no store access; otherwise the first marker file found decides, and
  // finding none leaves BTree.
  if (field->data_type()->id() == arrow::TypeId::List) {
    kind = ScalarIndexType::LabelList;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("bitmap_page_lookup.vimra")))) {
    kind = ScalarIndexType::Bitmap;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("metadata.vimra"))) ||
             VIMRA_TRY(dataset.object_store->exists(dir.child("invert.vimra")))) {
    kind = ScalarIndexType::Inverted;
  }
  // A failed existence check has already returned its error, so it is never cached as a BTree.
  dataset.index_cache.insert_by_key(key, std::make_shared<const ScalarIndexType>(kind));
  return kind;
}

}  // namespace vimra
