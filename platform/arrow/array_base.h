#pragma once
// The Array interface every typed array implements. Arrays are immutable and shared
// through ArrayRef; slicing is zero-copy.

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "platform/arrow/array_data.h"

namespace arrow {

class Array;
using ArrayRef = std::shared_ptr<const Array>;

class Array {
 public:
  explicit Array(ArrayData data) : data_(std::move(data)) {}
  virtual ~Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  const ArrayData& data() const { return data_; }
  const DataTypeRef& data_type() const { return data_.type; }
  TypeId type_id() const { return data_.type->id(); }
  int64_t length() const { return data_.length; }
  int64_t offset() const { return data_.offset; }
  bool is_empty() const { return data_.length == 0; }

  // The validity bitmap (physical nulls); nothing when every row is valid.
  const std::optional<NullBuffer>& nulls() const { return data_.nulls; }
  int64_t null_count() const { return data_.null_count(); }
  bool is_null(int64_t i) const { return data_.is_null(i); }
  bool is_valid(int64_t i) const { return data_.is_valid(i); }

  // Logical nulls: every row of a Null array, and dictionary rows whose key points at a
  // null value, count as null here though they have no bit in the validity bitmap.
  virtual std::optional<NullBuffer> logical_nulls() const { return data_.nulls; }
  int64_t logical_null_count() const;
  bool is_logical_null(int64_t i) const;

  // Rows [offset, offset + len) without copying. Out of range aborts (a caller bug).
  ArrayRef slice(int64_t offset, int64_t len) const;

  // Bytes held: the capacity of every buffer's allocation, children included.
  int64_t memory_size() const { return data_.memory_size(); }

  // Logical equality: type, length, validity and the values of valid rows.
  bool equals(const Array& other) const;

  // "PrimitiveArray<UInt32>\n[\n  1,\n  null,\n]" and the like; long arrays are elided.
  std::string debug_string() const;

 private:
  ArrayData data_;
};

// The typed array for this data, without checks: the caller vouches for the layout.
ArrayRef make_array(ArrayData data);
// The typed array after full validation of the data.
Result<ArrayRef> try_make_array(ArrayData data);

// An array of `n` nulls of any type (a Null array for the Null type).
ArrayRef new_null_array(const DataTypeRef& type, int64_t n);
ArrayRef new_empty_array(const DataTypeRef& type);

// Typed views. `as<T>` aborts when the array is not a T (a broken invariant);
// `downcast<T>` returns nullptr instead.
template <typename T>
std::shared_ptr<const T> downcast(const ArrayRef& a) {
  return std::dynamic_pointer_cast<const T>(a);
}
[[noreturn]] void bad_downcast(const Array& a, const char* want);
template <typename T>
const T& as(const Array& a) {
  const T* p = dynamic_cast<const T*>(&a);
  if (p == nullptr) bad_downcast(a, typeid(T).name());
  return *p;
}

inline bool array_equals(const ArrayRef& a, const ArrayRef& b) {
  if (a == b) return true;
  return a && b && a->equals(*b);
}

}  // namespace arrow
