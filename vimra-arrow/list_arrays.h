#pragma once
// List arrays from a values array and an offsets array: the item field is the nullable
// "item" of the values' type, the offsets are used as given (they need not start at 0),
// and no list is null. The result is fully validated.

#include "platform/arrow/array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"

namespace vimra {

arrow::Result<std::shared_ptr<const arrow::ListArray>> new_list_array(const arrow::ArrayRef& values,
                                                                      const arrow::Int32Array& offsets);
arrow::Result<std::shared_ptr<const arrow::LargeListArray>> new_list_array(const arrow::ArrayRef& values,
                                                                           const arrow::Int64Array& offsets);

}  // namespace vimra
