#pragma once
// Helpers over vector columns (fixed-size lists) and text columns, deep copies of array
// data, and a memory counter that counts shared buffers once.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/cast.h"

namespace vimra {

struct FixedSizeListArrayExt {
  // Integer elements become floating point (Int8/16/32, UInt16 -> Float32; Int64, UInt8,
  // UInt32, UInt64 -> Float64); floating-point columns come back as the same array.
  static arrow::Result<arrow::ArrayRef> convert_to_floating_point(const arrow::ArrayRef& array);
};

// The platform's cast, except that a fixed-size list cast to a fixed-size list of the same
// size casts its child values with this same rule (keeping the target's child field).
arrow::Result<arrow::ArrayRef> cast_array(const arrow::ArrayRef& array, const arrow::DataTypeRef& to,
                                          const arrow::compute::CastOptions& options = {});

// The rows of a Utf8 or LargeUtf8 array; borrows the array.
class StringIter {
 public:
  // Nothing at the end; otherwise the row (nothing for a null row).
  std::optional<std::optional<std::string_view>> next();
  int64_t len() const { return array_->length(); }

 private:
  friend arrow::Result<StringIter> as_string_iter(const arrow::Array& array);
  explicit StringIter(const arrow::Array* a) : array_(a) {}
  const arrow::Array* array_;
  int64_t pos_ = 0;
};

// Invalid-argument error "Expecting Utf8 or LargeUtf8, found <type>" for other arrays.
arrow::Result<StringIter> as_string_iter(const arrow::Array& array);

arrow::ArrayData deep_clone_array_data(const arrow::ArrayData& data);
std::optional<arrow::NullBuffer> deep_clone_validity(const std::optional<arrow::NullBuffer>& nulls);

// Adds up the allocation capacity of every buffer not counted before (keyed by its first byte).
class ArrayMemoryCounter {
 public:
  void count_array_data(const arrow::ArrayData& data);
  uint64_t total() const { return total_; }

 private:
  void count_buffer(const arrow::Buffer& b);
  std::unordered_set<uintptr_t> seen_;
  uint64_t total_ = 0;
};

}  // namespace vimra
