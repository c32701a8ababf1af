#pragma once
// Sorting to indices. The sort is stable: equal rows keep their input order.

#include <optional>
#include <vector>

#include "platform/arrow/array.h"

namespace arrow::compute {

struct SortOptions {
  bool descending = false;
  bool nulls_first = true;
};

struct SortColumn {
  ArrayRef values;
  SortOptions options;
};

// Positions of the rows in sorted order; with `limit`, only the first `limit` of them.
Result<std::shared_ptr<const UInt32Array>> sort_to_indices(const Array& values, const SortOptions& options = {},
                                                           std::optional<size_t> limit = std::nullopt);
// Sorted by the first column, ties broken by the next, and so on.
Result<std::shared_ptr<const UInt32Array>> lexsort_to_indices(const std::vector<SortColumn>& columns,
                                                              std::optional<size_t> limit = std::nullopt);
// The values in sorted order.
Result<ArrayRef> sort(const Array& values, const SortOptions& options = {});

}  // namespace arrow::compute
