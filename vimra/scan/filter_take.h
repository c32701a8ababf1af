#pragma once
// A filter that names rows directly (`_rowid`, `_rowaddr` or `_rowoffset` equal to a value
// or in a list): the scan reads those rows instead of scanning.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/sql/expr.h"

namespace vimra {

struct FilterTake {
  enum class Kind { RowIds, RowAddresses, RowOffsets };
  Kind kind = Kind::RowIds;
  std::vector<uint64_t> values;
  std::optional<sql::ExprRef> remainder;  // the part of the filter the take does not cover

  static std::optional<FilterTake> from_filter(const sql::Expr& expr);
  // Same kind: the left values then the right ones; different kinds: none.
  static std::optional<FilterTake> merge(FilterTake left, FilterTake right);
};

}  // namespace vimra
