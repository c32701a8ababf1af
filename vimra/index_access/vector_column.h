#pragma once
// What makes a column a vector column: its type and element type, and its dimension.

#include <cstdint>
#include <string>

#include "platform/arrow/field.h"
#include "vimra-core/error.h"

namespace vimra {

// The column type and its element type when `column` of `schema` is a vector column
// (FixedSizeList, or List of FixedSizeList, of Float16/Float32/Float64 or UInt8).
struct VectorColumnType {
  arrow::DataTypeRef column_type;
  arrow::DataTypeRef element_type;
};
Result<VectorColumnType> check_vector_column_type(const arrow::Schema& schema, const std::string& column);

// The vector dimension of `column`: a FixedSizeList's size, or that of a List's
// FixedSizeList child. Index error otherwise.
Result<uint64_t> vector_column_dim(const arrow::Schema& schema, const std::string& column);

}  // namespace vimra
