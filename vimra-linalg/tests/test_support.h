/*
 * Shortens the building of Arrow arrays and validity masks from plain vectors, so that a test can
 * state its input inline.
 */
#pragma once
// Small builders for the linear-algebra tests.

#include <optional>
#include <vector>

#include "platform/arrow/array.h"

namespace vimra::linalg::testing {

inline std::optional<arrow::NullBuffer> validity(std::vector<bool> valid) {
  arrow::NullBufferBuilder b;
  for (bool v : valid) b.append(v);
  return b.finish();
}

// The row count comes from the flat child values: 6 values at `size` 3 make 2 rows. A `size` of 0
// gives 0 rows, which avoids dividing by zero.
template <typename T>
std::shared_ptr<const arrow::FixedSizeListArray> fsl(std::vector<typename T::Native> values, int32_t size,
                                                     std::optional<arrow::NullBuffer> rows = std::nullopt) {
  auto child = arrow::PrimitiveArray<T>::from_vector(std::move(values));
  int64_t n = size == 0 ? 0 : child->length() / size;
  return *arrow::FixedSizeListArray::try_new(arrow::field("item", child->data_type(), true), size, child,
                                             std::move(rows), n);
}

template <typename T>
arrow::ArrayRef prim(std::vector<typename T::Native> values) {
  return arrow::PrimitiveArray<T>::from_vector(std::move(values));
}

}  // namespace vimra::linalg::testing
