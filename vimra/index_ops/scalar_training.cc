/*
 * Trains a scalar index on one column and returns the details that describe its kind.
 * train_scalar_index checks the column, opens the store for the uuid and passes both to
 * train_scalar_index_into, which can also be called directly with a store of the caller's. That
 * function wraps dataset, column and read_data in a TrainingRequest and moves it into the trainer
 * for the kind. An unset kind is taken as BTree throughout.
 */
#include "vimra/index_ops/scalar_training.h"

#include <fmt/format.h>

#include "vimra-core/field.h"
#include "vimra-index/scalar/bitmap/bitmap_train.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra-index/scalar/label_list/label_list_index.h"
#include "vimra-index/scalar/ngram/ngram_index.h"
#include "vimra-index/scalar/orderable.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/training_data.h"

namespace vimra {

namespace {

using index::ScalarIndexType;

// Only the NGram scan uses this; the other kinds hand their request to the trainer without a chunk
// size.
constexpr uint32_t kTrainingChunkRows = 4096;

// The type a nested check judges: a dictionary by its values, a run-end encoded array by
// its values, again and again.
const arrow::DataType& judged_type(const arrow::DataType& type) {
  // The pointer walks through types owned by their parents, so the returned reference is good only
  // while the argument lives. A dictionary whose values are run-end encoded Int32 takes two steps
  // and ends at Int32.
  const arrow::DataType* t = &type;
  for (;;) {
    if (t->id() == arrow::TypeId::Dictionary) {
      t = t->dictionary_value().get();
    } else if (t->id() == arrow::TypeId::RunEndEncoded) {
      // A run-end encoded type has two children, the run ends at 0 and the values at 1.
      t = t->fields().at(1)->data_type().get();
    } else {
      return *t;
    }
  }
}

VimraError refused(std::string message) { return VimraError::invalid_input(message); }

}  // namespace

Result<ScalarIndexParams> ScalarIndexParams::for_index_type(index::IndexType type) {
  VIMRA_ASSIGN_OR_RETURN(ScalarIndexType kind, index::from_index_type(type));
  return ScalarIndexParams(kind);
}

index::IndexType ScalarIndexParams::index_type() const {
  // Without a default label, a compiler that checks enum switches can point out a kind added
  // later. The return after the switch covers values outside the enumerators.
  switch (kind.value_or(ScalarIndexType::BTree)) {
    case ScalarIndexType::BTree: return index::IndexType::BTree;
    case ScalarIndexType::Bitmap: return index::IndexType::Bitmap;
    case ScalarIndexType::LabelList: return index::IndexType::LabelList;
    case ScalarIndexType::NGram: return index::IndexType::NGram;
    case ScalarIndexType::Inverted: return index::IndexType::Inverted;
  }
  return index::IndexType::BTree;
}

// The text becomes the first member of the IndexDetails that training returns, so it is what tells
// one kind from another there.
std::string_view scalar_index_type_url(ScalarIndexType kind) {
  switch (kind) {
    case ScalarIndexType::BTree: return "/vimra.table.BTreeIndexDetails";
    case ScalarIndexType::Bitmap: return "/vimra.table.BitmapIndexDetails";
    case ScalarIndexType::LabelList: return "/vimra.table.LabelListIndexDetails";
    case ScalarIndexType::NGram: return "/vimra.table.NGramIndexDetails";
    case ScalarIndexType::Inverted: return "/vimra.table.InvertedIndexDetails";
  }
  return "";
}

// The column's refusals, in the order index creation makes them.
static Result<arrow::DataTypeRef> check_training_column(const Dataset& dataset, const std::string& column, ScalarIndexType kind) {
  const Field* field = dataset.manifest->schema.field(column);
  if (field == nullptr) return std::unexpected(refused(fmt::format("No column with name {}", column)));
  const arrow::DataTypeRef type = field->data_type();
  // LabelList is the one kind that requires a list, and the order check then looks at the item
  // type: for a List of Utf8, at Utf8.
  if (kind == ScalarIndexType::LabelList) {
    if (type->id() != arrow::TypeId::List && type->id() != arrow::TypeId::LargeList) {
      return std::unexpected(refused(fmt::format(
          "LabelList index can only be created on List or LargeList type columns. Column '{}' has type {}", column,
          type->to_string())));
    }
    VIMRA_TRY(index::check_orderable(*type->field()->data_type()));
  } else {
    // The unwrapped type is judged, so a dictionary of strings passes and a dictionary of structs
    // is refused.
    if (judged_type(*type).is_nested()) return std::unexpected(refused("A scalar index can only be created on a non-nested field."));
    // This looks at the column's own type again, not the unwrapped one.
    if (kind == ScalarIndexType::NGram && !type->is_utf8()) {
      return std::unexpected(refused("NGram index can only be created on Utf8/LargeUtf8 type columns"));
    }
    // Inverted has no further type test here once the nested check has passed.
    if (kind == ScalarIndexType::BTree || kind == ScalarIndexType::Bitmap) VIMRA_TRY(index::check_orderable(*type));
  }
  return type;
}

Result<table_format::IndexDetails> train_scalar_index_into(const Dataset& dataset, const std::string& column,
                                                           const ScalarIndexParams& params, bool read_data,
                                                           const index::IndexStore& store,
                                                           const index::IndexBuildSettings& settings) {
  const ScalarIndexType kind = params.kind.value_or(ScalarIndexType::BTree);
  // Checked here as well because a direct caller hasn't been through train_scalar_index; the BTree
  // case also needs the type for its metadata.
  VIMRA_ASSIGN_OR_RETURN(const arrow::DataTypeRef type, check_training_column(dataset, column, kind));

  // One case runs per call, so the request is moved from once.
  TrainingRequest source(column, std::make_shared<const Dataset>(dataset), read_data);
  switch (kind) {
    case ScalarIndexType::BTree:
      VIMRA_TRY(index::train_btree_index(std::move(source), index::FlatIndexMetadata(type), store, index::kBTreePageSize));
      break;
    case ScalarIndexType::Bitmap: VIMRA_TRY(index::train_bitmap_index(std::move(source), store)); break;
    case ScalarIndexType::LabelList:
      // Label lists share the bitmap trainer: ListItemSource wraps the request and takes ownership
      // of it.
      VIMRA_TRY(index::train_bitmap_index(index::ListItemSource(std::make_unique<TrainingRequest>(std::move(source))), store));
      break;
    case ScalarIndexType::NGram: {
      // This trainer takes a stream of rows instead of the request, and it doesn't depend on their
      // order. The scan is called on the moved request, which isn't used again.
      VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream rows, std::move(source).scan_unordered_chunks(kTrainingChunkRows));
      VIMRA_TRY(index::train_ngram_index(std::move(rows), store, settings));
      break;
    }
    case ScalarIndexType::Inverted:
      // Whatever the caller wanted, a full-text index made here takes the default parameters.
      VIMRA_TRY(index::train_inverted_index(std::move(source), store, index::InvertedIndexParams{}, settings));
      break;
  }
  return table_format::IndexDetails{std::string(scalar_index_type_url(kind)), ""};
}

Result<table_format::IndexDetails> train_scalar_index(const Dataset& dataset, const std::string& column, const Uuid& uuid,
                                                      const ScalarIndexParams& params, bool read_data) {
  // The column is checked before the index's store is opened.
  VIMRA_TRY(check_training_column(dataset, column, params.kind.value_or(ScalarIndexType::BTree)));
  const std::shared_ptr<index::VimraIndexStore> store = open_index_store(dataset, uuid);
  // Training gets a plain reference, so the shared pointer in this frame is what keeps the store
  // open until it returns.
  return train_scalar_index_into(dataset, column, params, read_data, *store);
}

}  // namespace vimra
