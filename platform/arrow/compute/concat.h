#pragma once
// concat: one array holding the rows of the inputs in order. Dictionary inputs with
// different dictionaries get one merged dictionary (equal values share a key); a merged
// dictionary too large for the key type fails with ErrorKind::DictionaryKeyOverflow.

#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace arrow::compute {

Result<ArrayRef> concat(const std::vector<ArrayRef>& arrays);
Result<ArrayRef> concat(const std::vector<const Array*>& arrays);
// A copy of `array` in buffers of its own that hold its rows alone: a slice's copy does not
// carry the rest of the buffers it shares (concat of one array hands back that slice).
Result<ArrayRef> copy_rows(const Array& array);
// The batches must have `schema`'s field types; the result carries `schema`.
Result<RecordBatch> concat_batches(const SchemaRef& schema, const std::vector<RecordBatch>& batches);

}  // namespace arrow::compute
