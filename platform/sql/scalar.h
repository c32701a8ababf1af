#pragma once
// ScalarValue: one value of an Arrow data type, or a null of that type.
//
// The value is held as a one-row array of its type, so every type (lists, structs and
// dictionaries included) has the same representation and the Arrow kernels apply to it
// directly; a list value is a one-row list array.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/arrow/array.h"
#include "platform/sql/error.h"

namespace sql {

class ScalarValue {
 public:
  // The untyped null (of the Null type).
  ScalarValue();

  static ScalarValue null_of(const arrow::DataTypeRef& type);
  static ScalarValue boolean(std::optional<bool> v);
  static ScalarValue int8(std::optional<int8_t> v);
  static ScalarValue int16(std::optional<int16_t> v);
  static ScalarValue int32(std::optional<int32_t> v);
  static ScalarValue int64(std::optional<int64_t> v);
  static ScalarValue uint8(std::optional<uint8_t> v);
  static ScalarValue uint16(std::optional<uint16_t> v);
  static ScalarValue uint32(std::optional<uint32_t> v);
  static ScalarValue uint64(std::optional<uint64_t> v);
  static ScalarValue float32(std::optional<float> v);
  static ScalarValue float64(std::optional<double> v);
  static ScalarValue utf8(std::optional<std::string_view> v);
  static ScalarValue large_utf8(std::optional<std::string_view> v);
  static ScalarValue binary(std::optional<std::string_view> v);
  static ScalarValue date32(std::optional<int32_t> days);
  static ScalarValue timestamp(std::optional<int64_t> v, arrow::TimeUnit unit,
                               std::optional<std::string> tz = std::nullopt);
  // A list value: `items` become the one row of a list array whose item type is theirs.
  static ScalarValue list(const arrow::ArrayRef& items);

  // Row `row` of `array` (copied, so the scalar does not keep the whole array alive).
  static Result<ScalarValue> from_array(const arrow::Array& array, int64_t row);
  // Wraps a one-row array; anything else is an internal error.
  static Result<ScalarValue> from_one_row(arrow::ArrayRef one_row);

  const arrow::DataTypeRef& data_type() const { return value_->data_type(); }
  bool is_null() const { return value_->is_logical_null(0); }
  // The value as a one-row array (what kernels take as a scalar argument).
  const arrow::ArrayRef& array() const { return value_; }
  // The value repeated `n` times.
  Result<arrow::ArrayRef> to_array(int64_t n) const;
  Result<ScalarValue> cast_to(const arrow::DataTypeRef& type, bool safe = true) const;

  // Typed reads; nothing for a null or a value of another kind.
  std::optional<bool> as_bool() const;
  std::optional<int64_t> as_i64() const;  // signed and unsigned integers that fit
  std::optional<double> as_f64() const;   // integers and floats
  std::optional<std::string_view> as_str() const;  // Utf8, LargeUtf8

  // The value alone: "5", "abc", "[1, 2]", "NULL".
  std::string to_string() const;
  // The type with the value: "Int64(5)", "Utf8(\"abc\")", "Int64(NULL)".
  std::string debug_string() const;
  // A SQL literal: 5, 'it''s', TRUE, NULL.
  std::string to_sql() const;

  // Same type (deep) and same value; nulls of one type are equal, floats compare by bits.
  bool operator==(const ScalarValue& other) const;
  size_t hash() const;

 private:
  explicit ScalarValue(arrow::ArrayRef v) : value_(std::move(v)) {}
  static const arrow::ArrayRef& untyped_null();
  arrow::ArrayRef value_;
};

struct ScalarValueHash {
  size_t operator()(const ScalarValue& v) const { return v.hash(); }
};

}  // namespace sql
