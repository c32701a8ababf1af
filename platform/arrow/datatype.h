#pragma once
// Arrow logical data types. A DataType is immutable and shared through DataTypeRef.
// Equality is deep: nested fields compare by name, type, nullability and metadata.
// The display and debug texts are frozen: engine messages embed them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arrow {

class DataType;
class Field;
using DataTypeRef = std::shared_ptr<const DataType>;
using FieldRef = std::shared_ptr<const Field>;
using Fields = std::vector<FieldRef>;

// Ids of every Arrow type. The view, union, map and run-end types exist so that code can
// name and refuse them; this layer has no arrays for them.
enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Timestamp,
  Date32,
  Date64,
  Time32,
  Time64,
  Duration,
  Interval,
  Binary,
  FixedSizeBinary,
  LargeBinary,
  BinaryView,
  Utf8,
  LargeUtf8,
  Utf8View,
  List,
  ListView,
  FixedSizeList,
  LargeList,
  LargeListView,
  Struct,
  Union,
  Dictionary,
  Decimal128,
  Decimal256,
  Map,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };
enum class UnionMode : uint8_t { Sparse, Dense };

const char* time_unit_name(TimeUnit u);  // "Second", "Millisecond", ...

class DataType {
 public:
  TypeId id() const { return id_; }

  // Parameters; each is meaningful only for the ids noted.
  TimeUnit time_unit() const { return unit_; }                        // Timestamp, Time32/64, Duration
  const std::optional<std::string>& timezone() const { return tz_; }  // Timestamp
  IntervalUnit interval_unit() const { return interval_; }            // Interval
  int32_t fixed_size() const { return size_; }                        // FixedSizeBinary width, FixedSizeList size
  uint8_t precision() const { return precision_; }                    // Decimal
  int8_t scale() const { return scale_; }                             // Decimal
  const Fields& fields() const { return fields_; }  // Struct fields; list/map item; union members; REE (run ends, values)
  const FieldRef& field() const { return fields_.at(0); }  // the item field of the list kinds and Map
  const std::vector<int8_t>& union_type_ids() const { return union_ids_; }
  UnionMode union_mode() const { return union_mode_; }
  bool keys_sorted() const { return keys_sorted_; }  // Map
  const DataTypeRef& dictionary_key() const { return key_; }
  const DataTypeRef& dictionary_value() const { return value_; }

  bool equals(const DataType& other) const;
  bool operator==(const DataType& other) const { return equals(other); }

  // Display text: what messages embed ("Int32", "Utf8", "Timestamp(Millisecond, None)").
  std::string to_string() const;
  // Debug text: the same forms, nested fields printed in full.
  std::string debug_string() const;

  // Classification helpers.
  bool is_integer() const;
  bool is_signed_integer() const;
  bool is_unsigned_integer() const;
  bool is_floating() const;
  bool is_numeric() const;  // integers and floats
  bool is_temporal() const;  // Timestamp, Date, Time, Duration, Interval
  bool is_nested() const;  // list kinds, Struct, Union, Map
  bool is_binary_like() const;  // Binary, LargeBinary, Utf8, LargeUtf8
  bool is_utf8() const { return id_ == TypeId::Utf8 || id_ == TypeId::LargeUtf8; }
  bool is_primitive() const;  // one fixed-width value buffer: numbers, temporal, decimals
  bool is_dictionary_key_type() const { return is_integer(); }
  // Bytes per value of fixed-width types (FixedSizeList multiplies); nothing otherwise.
  std::optional<int64_t> byte_width() const;
  // Bits per value in the values buffer of a fixed-width layout (1 for Boolean); 0 if none.
  int64_t bit_width() const;

  // Constructors used by the factory functions below.
  explicit DataType(TypeId id) : id_(id) {}

 private:
  friend DataTypeRef timestamp(TimeUnit, std::optional<std::string>);
  friend DataTypeRef time32(TimeUnit);
  friend DataTypeRef time64(TimeUnit);
  friend DataTypeRef duration(TimeUnit);
  friend DataTypeRef interval(IntervalUnit);
  friend DataTypeRef fixed_size_binary(int32_t);
  friend DataTypeRef decimal128(uint8_t, int8_t);
  friend DataTypeRef decimal256(uint8_t, int8_t);
  friend DataTypeRef list(FieldRef);
  friend DataTypeRef large_list(FieldRef);
  friend DataTypeRef list_view(FieldRef);
  friend DataTypeRef large_list_view(FieldRef);
  friend DataTypeRef fixed_size_list(FieldRef, int32_t);
  friend DataTypeRef struct_(Fields);
  friend DataTypeRef dictionary(DataTypeRef, DataTypeRef);
  friend DataTypeRef map(FieldRef, bool);
  friend DataTypeRef union_(Fields, std::vector<int8_t>, UnionMode);
  friend DataTypeRef run_end_encoded(FieldRef, FieldRef);

  TypeId id_;
  TimeUnit unit_ = TimeUnit::Second;
  std::optional<std::string> tz_;
  IntervalUnit interval_ = IntervalUnit::YearMonth;
  int32_t size_ = 0;
  uint8_t precision_ = 0;
  int8_t scale_ = 0;
  Fields fields_;
  std::vector<int8_t> union_ids_;
  UnionMode union_mode_ = UnionMode::Sparse;
  bool keys_sorted_ = false;
  DataTypeRef key_;
  DataTypeRef value_;
};

// Deep equality through handles (null handles compare equal only to null).
inline bool type_equals(const DataTypeRef& a, const DataTypeRef& b) {
  if (a == b) return true;
  return a && b && a->equals(*b);
}

// Factories. Parameterless types are shared singletons.
DataTypeRef null();
DataTypeRef boolean();
DataTypeRef int8();
DataTypeRef int16();
DataTypeRef int32();
DataTypeRef int64();
DataTypeRef uint8();
DataTypeRef uint16();
DataTypeRef uint32();
DataTypeRef uint64();
DataTypeRef float16();
DataTypeRef float32();
DataTypeRef float64();
DataTypeRef date32();
DataTypeRef date64();
DataTypeRef binary();
DataTypeRef large_binary();
DataTypeRef binary_view();
DataTypeRef utf8();
DataTypeRef large_utf8();
DataTypeRef utf8_view();
DataTypeRef timestamp(TimeUnit unit, std::optional<std::string> tz = std::nullopt);
DataTypeRef time32(TimeUnit unit);
DataTypeRef time64(TimeUnit unit);
DataTypeRef duration(TimeUnit unit);
DataTypeRef interval(IntervalUnit unit);
DataTypeRef fixed_size_binary(int32_t width);
DataTypeRef decimal128(uint8_t precision, int8_t scale);
DataTypeRef decimal256(uint8_t precision, int8_t scale);
DataTypeRef list(FieldRef item);
DataTypeRef large_list(FieldRef item);
DataTypeRef list_view(FieldRef item);
DataTypeRef large_list_view(FieldRef item);
DataTypeRef fixed_size_list(FieldRef item, int32_t size);
// A list whose item field is the conventional nullable "item".
DataTypeRef list(DataTypeRef item_type);
DataTypeRef large_list(DataTypeRef item_type);
DataTypeRef fixed_size_list(DataTypeRef item_type, int32_t size);
DataTypeRef struct_(Fields fields);
DataTypeRef dictionary(DataTypeRef key, DataTypeRef value);
DataTypeRef map(FieldRef entries, bool keys_sorted);
DataTypeRef union_(Fields fields, std::vector<int8_t> type_ids, UnionMode mode);
DataTypeRef run_end_encoded(FieldRef run_ends, FieldRef values);
// The parameterless type with this id (nullptr for parameterised ids).
DataTypeRef primitive_type(TypeId id);

}  // namespace arrow
