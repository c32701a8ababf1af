#pragma once
// take: row i of the result is row indices[i] of the values; a null index gives a null row.
// Indices of any integer type (UInt32 and UInt64 are the usual ones); every valid index
// is bounds-checked.

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace arrow::compute {

Result<ArrayRef> take(const Array& values, const Array& indices);
// Every column taken with the same indices.
Result<RecordBatch> take_record_batch(const RecordBatch& batch, const Array& indices);

}  // namespace arrow::compute
