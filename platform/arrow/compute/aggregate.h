#pragma once
// min / max of the valid rows under the type's order (floats: IEEE total order, so a
// positive NaN is the largest value and -NaN the smallest).

#include <optional>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/ord.h"

namespace arrow::compute {

// A one-row array of the input's type; a null row when the input has no valid rows.
Result<ArrayRef> min(const Array& a);
Result<ArrayRef> max(const Array& a);

// Sum of the valid rows of a numeric array as a one-row array of the same type (null when
// there are none); integer overflow is an ArithmeticOverflow error.
Result<ArrayRef> sum(const Array& a);

template <typename T>
std::optional<typename T::Native> min_value(const PrimitiveArray<T>& a) {
  std::optional<typename T::Native> best;
  for (int64_t i = 0; i < a.length(); ++i)
    if (a.is_valid(i) && (!best || compare_values(a.value(i), *best) < 0)) best = a.value(i);
  return best;
}

template <typename T>
std::optional<typename T::Native> max_value(const PrimitiveArray<T>& a) {
  std::optional<typename T::Native> best;
  for (int64_t i = 0; i < a.length(); ++i)
    if (a.is_valid(i) && (!best || compare_values(a.value(i), *best) > 0)) best = a.value(i);
  return best;
}

}  // namespace arrow::compute
