#pragma once
// filter: keeps the rows where the mask is true; a null in the mask drops the row.

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace arrow::compute {

Result<ArrayRef> filter(const Array& values, const BooleanArray& mask);
Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask);

}  // namespace arrow::compute
