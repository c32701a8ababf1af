#pragma once
// Training a new scalar index over one column of a dataset: the column is checked against
// the kind asked for, read through a training source in chunks of 4096 rows, and the kind's
// training writes the index files. The answer is the details record whose type URL names
// the kind, which index management stores and the registry later opens the index by.

#include <optional>
#include <string>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra-core/uuid.h"
#include "vimra-index/common/index_params.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/scalar/build_settings.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// The creation parameters of a scalar index; no kind means a btree. Stored as one byte:
// the kind's code, 5 when there is none.
struct ScalarIndexParams final : index::IndexParams {
  std::optional<index::ScalarIndexType> kind;

  ScalarIndexParams(std::optional<index::ScalarIndexType> kind = std::nullopt) : kind(kind) {}  // NOLINT: implicit
  // The kind of `type` (Scalar and BTree: BTree); InvalidInput for a type of no scalar kind.
  static Result<ScalarIndexParams> for_index_type(index::IndexType type);

  index::IndexType index_type() const override;
  std::string_view index_name() const override { return index::kScalarIndexMarker; }
  uint8_t kind_code() const { return kind ? static_cast<uint8_t>(*kind) : 5; }
  bool operator==(const ScalarIndexParams&) const = default;
};

// "/vimra.table.BTreeIndexDetails", "/vimra.table.BitmapIndexDetails", ...
std::string_view scalar_index_type_url(index::ScalarIndexType kind);

// Trains the index of `params` over `column` (a name or a dotted path) into `store`: the
// rows of the dataset, or none when `read_data` is false. A full-text index takes the
// default full-text parameters. The column's refusals come before
// any file is written:
//   "No column with name {}";
//   a label list over anything but a List or LargeList;
//   any other kind over a nested column;
//   an n-gram index over anything but Utf8 or LargeUtf8;
//   values without an order (a list of structs) for the btree, bitmap and label-list kinds.
// A failed training leaves its files as they are.
Result<table_format::IndexDetails> train_scalar_index_into(
    const Dataset& dataset, const std::string& column, const ScalarIndexParams& params, bool read_data,
    const index::IndexStore& store, const index::IndexBuildSettings& settings = index::IndexBuildSettings::from_process());

// The same into the new index's own folder, `<dataset>/_indices/<uuid>`: what index
// creation calls once it has chosen the uuid.
Result<table_format::IndexDetails> train_scalar_index(const Dataset& dataset, const std::string& column, const Uuid& uuid,
                                                      const ScalarIndexParams& params, bool read_data);

}  // namespace vimra
