#pragma once
// Boolean logic and null tests.

#include "platform/arrow/array.h"

namespace arrow::compute {

// Plain: a null on either side gives null.
Result<std::shared_ptr<const BooleanArray>> and_(const BooleanArray& l, const BooleanArray& r);
Result<std::shared_ptr<const BooleanArray>> or_(const BooleanArray& l, const BooleanArray& r);
// Kleene (SQL) logic: false AND null = false, true OR null = true, otherwise null wins.
Result<std::shared_ptr<const BooleanArray>> and_kleene(const BooleanArray& l, const BooleanArray& r);
Result<std::shared_ptr<const BooleanArray>> or_kleene(const BooleanArray& l, const BooleanArray& r);
std::shared_ptr<const BooleanArray> not_(const BooleanArray& a);

// Logical nulls: rows of a Null array and dictionary rows pointing at null values count.
std::shared_ptr<const BooleanArray> is_null(const Array& a);
std::shared_ptr<const BooleanArray> is_not_null(const Array& a);

}  // namespace arrow::compute
