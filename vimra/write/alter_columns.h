#pragma once
// Renaming columns, making them nullable and changing their type, as one new version.
// Renames and nullability touch no data file (field ids stay); a type change gives the
// column a new id and rewrites its values into one new data file per fragment.

#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/datatype.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

struct ColumnChange {
  std::string path;  // dotted: "a.b" is child b of struct a
  std::optional<std::string> new_name;
  std::optional<arrow::DataTypeRef> new_type;
  std::optional<bool> nullable;
};

// Whether a column of type `from` may become `to`: Arrow can cast it (fixed-size lists only
// to the same size) and both are of one family (integers, floats, temporal, text, binary,
// decimals, lists of one family); no other type changes.
bool can_change_type(const arrow::DataType& from, const arrow::DataType& to);

// Applies the changes, in order, to the current version and commits one Project (no type
// change) or Merge; the handle moves to the new version.
Status alter_columns(Dataset& dataset, const std::vector<ColumnChange>& changes);

}  // namespace vimra
