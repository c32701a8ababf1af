#pragma once
// The untyped description of one array: type, length, offset, buffers, validity and
// children. `offset` applies to the buffers and children in Arrow's usual way; the
// validity bitmap `nulls` is logical (bit i belongs to row i of this array).
//
// Buffers per layout (validity excluded):
//   Null, Struct, FixedSizeList: none
//   Boolean: bits; primitive, decimals, FixedSizeBinary: values
//   Binary/Utf8 (+Large): offsets (int32/int64), bytes
//   List/LargeList: offsets; one child (the values)
//   FixedSizeList: one child holding size values per row; Struct: one child per field
//   Dictionary: keys; one child (the dictionary values)

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/datatype.h"
#include "platform/arrow/error.h"

namespace arrow {

struct ArrayData {
  DataTypeRef type;
  int64_t length = 0;
  int64_t offset = 0;
  std::vector<Buffer> buffers;
  std::optional<NullBuffer> nulls;
  std::vector<ArrayData> children;

  int64_t null_count() const { return nulls ? nulls->null_count() : 0; }
  bool is_null(int64_t i) const { return nulls && nulls->is_null(i); }
  bool is_valid(int64_t i) const { return !is_null(i); }

  // Zero-copy view of rows [off, off + len). Out of range is a caller bug and aborts.
  ArrayData slice(int64_t off, int64_t len) const;

  // Full validation: buffer sizes, offsets in bounds and monotonic, UTF-8, bitmap
  // lengths, child counts and types, dictionary keys in range. Children included.
  Result<void> validate_full() const;

  // Capacity of every buffer's allocation, children included (shared buffers count each time).
  int64_t memory_size() const;
};

// All-null (or, for n == 0, empty) array data of any type, nested types included.
ArrayData new_null_data(const DataTypeRef& type, int64_t n);

}  // namespace arrow
