#include "vimra/index/index_lookup.h"

#include <fmt/format.h>

#include <memory>

#include "vimra-core/uuid.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/index.pb.h"
#include "vimra/commit/commit.h"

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
    if (entry.fragment_bitmap) covered.union_with(*entry.fragment_bitmap);
  }
  std::vector<table_format::Fragment> out;
  for (const auto& f : *dataset.manifest->fragments) {
    if (f.id > UINT32_MAX || !covered.contains(static_cast<uint32_t>(f.id))) out.push_back(f);
  }
  return out;
}

namespace {

template <typename Record>
Result<std::optional<ScalarIndexType>> kind_if_decodes(const table_format::IndexDetails& details, ScalarIndexType kind) {
  auto record = io::decode_record<Record>(details.value);
  if (!record) return std::unexpected(VimraError::from_decode_error(std::move(record).error()));
  return std::optional<ScalarIndexType>(kind);
}

}  // namespace

Result<std::optional<ScalarIndexType>> scalar_kind_from_details(const table_format::IndexDetails& details) {
  namespace pb = vimra::table;
  const std::string_view url = details.type_url;
  if (io::any_names(url, pb::BTreeIndexDetails::descriptor()->full_name())) {
    return kind_if_decodes<pb::BTreeIndexDetails>(details, ScalarIndexType::BTree);
  }
  if (io::any_names(url, pb::BitmapIndexDetails::descriptor()->full_name())) {
    return kind_if_decodes<pb::BitmapIndexDetails>(details, ScalarIndexType::Bitmap);
  }
  if (io::any_names(url, pb::LabelListIndexDetails::descriptor()->full_name())) {
    return kind_if_decodes<pb::LabelListIndexDetails>(details, ScalarIndexType::LabelList);
  }
  if (io::any_names(url, pb::NGramIndexDetails::descriptor()->full_name())) {
    return kind_if_decodes<pb::NGramIndexDetails>(details, ScalarIndexType::NGram);
  }
  if (io::any_names(url, pb::InvertedIndexDetails::descriptor()->full_name())) {
    return kind_if_decodes<pb::InvertedIndexDetails>(details, ScalarIndexType::Inverted);
  }
  return std::optional<ScalarIndexType>();
}

Result<ScalarIndexType> detect_scalar_index_type(const Dataset& dataset, const IndexMetadata& index,
                                                 std::string_view column) {
  const std::string uuid = uuid_to_string(index.uuid);
  if (index.index_details) {
    // Newer records say their kind; nothing is cached for them.
    VIMRA_ASSIGN_OR_RETURN(auto kind, scalar_kind_from_details(*index.index_details));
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
  if (field->data_type()->id() == arrow::TypeId::List) {
    kind = ScalarIndexType::LabelList;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("bitmap_page_lookup.vimra")))) {
    kind = ScalarIndexType::Bitmap;
  } else if (VIMRA_TRY(dataset.object_store->exists(dir.child("metadata.vimra"))) ||
             VIMRA_TRY(dataset.object_store->exists(dir.child("invert.vimra")))) {
    kind = ScalarIndexType::Inverted;
  }
  dataset.index_cache.insert_by_key(key, std::make_shared<const ScalarIndexType>(kind));
  return kind;
}

}  // namespace vimra
