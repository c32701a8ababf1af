#pragma once
// zip: row i is truthy's row where the mask is true, falsy's row where it is false or
// null (the shape of SQL's CASE WHEN). Either side may be a one-row scalar.

#include "platform/arrow/compute/datum.h"

namespace arrow::compute {

Result<ArrayRef> zip(const BooleanArray& mask, const Datum& truthy, const Datum& falsy);

}  // namespace arrow::compute
