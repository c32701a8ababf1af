/*
 * Finds the records of an index by name and works out which scalar kind an index is when its
 * record does not say. The kind is read from the column's type and from which marker files lie in
 * the index directory, then kept in the dataset's index cache under a key made from the uuid, so
 * the storage probes run once per cached index.
 */
#include "vimra/index_lookup.h"

#include <fmt/format.h>

#include <memory>

#include "vimra/commit.h"

namespace vimra {

std::string_view to_string(ScalarIndexType t) {
  switch (t) {
    case ScalarIndexType::BTree: return "BTree";
    case ScalarIndexType::Bitmap: return "Bitmap";
    case ScalarIndexType::LabelList: return "LabelList";
    case ScalarIndexType::NGram: return "NGram";
    case ScalarIndexType::Inverted: return "Inverted";
  }
  return "Unknown";
}

ScalarIndexTypeKey::ScalarIndexTypeKey(const table_format::Uuid& uuid)
    : text("type/" + table_format::uuid_to_string(uuid)) {}

// Matching records are copied out in list order, and a name nobody uses gives an empty vector, not
// an error.
Result<std::vector<IndexMetadata>> load_indices_by_name(const Dataset& dataset, std::string_view name) {
  auto all = VIMRA_TRY(load_indices(dataset));
  std::vector<IndexMetadata> out;
  for (const auto& index : *all) {
    if (index.name == name) out.push_back(index);
  }
  return out;
}

Result<ScalarIndexType> detect_scalar_index_type(const Dataset& dataset, const IndexMetadata& index,
                                                 std::string_view column) {
  const std::string uuid = table_format::uuid_to_string(index.uuid);
  if (index.index_details) {
    // The details records of the scalar kinds come with the scalar indices themselves;
    // until then no details record names one.
    return std::unexpected(VimraError::not_supported(
        fmt::format("Index details of type {} for index {} cannot be read yet", index.index_details->type_url, uuid)));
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
  // The column type is tested first, so a list column costs no storage probe. A column of another
  // type with neither the bitmap file nor one of the two inverted files stays BTree.
  if (field->data_type()->id() == arrow::TypeId::List) {
    kind = ScalarIndexType::LabelList;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("bitmap_page_lookup.vimra")))) {
    kind = ScalarIndexType::Bitmap;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("metadata.vimra"))) ||
             VIMRA_TRY(dataset.object_store->exists(dir.child("invert.vimra")))) {
    kind = ScalarIndexType::Inverted;
  }
  // Reached only when every probe made has succeeded, so a storage error is returned and never
  // cached as a kind.
  dataset.index_cache.insert_by_key(key, std::make_shared<const ScalarIndexType>(kind));
  return kind;
}

}  // namespace vimra
