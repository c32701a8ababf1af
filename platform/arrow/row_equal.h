#pragma once
// Row-level equality across arrays of equal types: two nulls are equal, a null and a
// value are not, floats compare by their bits (NaN equals the same NaN, -0.0 != 0.0).
// Dictionary rows compare by the values their keys point at.

#include <cstdint>

#include "platform/arrow/array_base.h"

namespace arrow {

bool rows_equal(const Array& a, int64_t i, const Array& b, int64_t j);

}  // namespace arrow
