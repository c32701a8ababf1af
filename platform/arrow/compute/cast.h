#pragma once
// cast: converts an array to another data type.
//
// In safe mode (the default) a value that cannot be represented in the target type (an
// overflowing number, a text that does not parse, invalid UTF-8) becomes null; with
// `safe = false` it is a Cast error instead. Supported:
//   - any type to itself (shared, no copy); Null to any type
//   - numbers (integers, Float16/32/64) to numbers; float to half rounds to nearest even
//   - Boolean <-> numbers; Boolean, numbers and temporal values to Utf8/LargeUtf8
//   - Utf8 <-> LargeUtf8, Binary <-> LargeBinary, text -> binary, binary -> text (checked),
//     FixedSizeBinary -> Binary
//   - Utf8 -> numbers, Boolean, Date32, Date64, Timestamp, Time32/64
//   - Decimal128 -> Float32/64 and text; integers and floats -> Decimal128 (values outside
//     the precision: null when safe)
//   - Date32 <-> Date64, Timestamp units and zones, Timestamp <-> Date, integers <-> temporal
//   - List <-> LargeList, FixedSizeList -> List kinds, List kinds -> FixedSizeList (rows of
//     another length: null when safe), FixedSizeList -> FixedSizeList of the same size;
//     the element values are cast with the same rules
//   - Struct -> Struct with the same number of fields (by position)
//   - Dictionary -> its value type (or anything the values cast to); Dictionary ->
//     Dictionary (wider or narrower keys, cast values); values -> Dictionary

#include "platform/arrow/array.h"

namespace arrow::compute {

struct CastOptions {
  bool safe = true;
};

Result<ArrayRef> cast(const Array& array, const DataTypeRef& to, const CastOptions& options = {});
bool can_cast(const DataType& from, const DataType& to);

}  // namespace arrow::compute
