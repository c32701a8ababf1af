#pragma once
// Comparisons of two arrays (or an array and a scalar) of the same type: primitive,
// temporal, decimal, boolean, string, binary, fixed-size binary, dictionaries by their
// values, and nested types row by row. A null on either side gives null; floats follow
// IEEE total order (NaN equals NaN and is greater than every other value).

#include "platform/arrow/compute/datum.h"

namespace arrow::compute {

Result<std::shared_ptr<const BooleanArray>> eq(const Datum& l, const Datum& r);
Result<std::shared_ptr<const BooleanArray>> neq(const Datum& l, const Datum& r);
Result<std::shared_ptr<const BooleanArray>> lt(const Datum& l, const Datum& r);
Result<std::shared_ptr<const BooleanArray>> lt_eq(const Datum& l, const Datum& r);
Result<std::shared_ptr<const BooleanArray>> gt(const Datum& l, const Datum& r);
Result<std::shared_ptr<const BooleanArray>> gt_eq(const Datum& l, const Datum& r);
// Null-aware: never null; two nulls are not distinct.
Result<std::shared_ptr<const BooleanArray>> distinct(const Datum& l, const Datum& r);
Result<std::shared_ptr<const BooleanArray>> not_distinct(const Datum& l, const Datum& r);

}  // namespace arrow::compute
