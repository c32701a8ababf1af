#pragma once
// Arithmetic on numeric arrays (or an array and a scalar) of the same type. Integer
// overflow is an ArithmeticOverflow error (add_wrapping wraps instead), integer
// division or remainder by zero a DivideByZero error; floats follow IEEE 754. Rows that
// are null on either side are null and never fail.

#include "platform/arrow/compute/datum.h"

namespace arrow::compute {

Result<ArrayRef> add(const Datum& l, const Datum& r);
Result<ArrayRef> sub(const Datum& l, const Datum& r);
Result<ArrayRef> mul(const Datum& l, const Datum& r);
Result<ArrayRef> div(const Datum& l, const Datum& r);
Result<ArrayRef> rem(const Datum& l, const Datum& r);
Result<ArrayRef> add_wrapping(const Datum& l, const Datum& r);
Result<ArrayRef> neg(const Array& a);  // checked

}  // namespace arrow::compute
