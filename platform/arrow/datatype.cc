/*
 * Builds type descriptors, prints them, compares them and answers layout questions about them. A
 * factory fills in the fields its type id uses and returns a handle to const, after which nothing
 * here changes the object. The other methods switch on the id, so a new parameterised type needs a
 * factory and a case in debug_string, equals and, if its values have a fixed width, byte_width.
 * Nested types are handled by recursion: printing goes through each child Field's debug_string,
 * comparison through fields_equal or, for dictionaries, the key and value types.
 */
#include "platform/arrow/datatype.h"

#include <fmt/format.h>

#include "platform/arrow/field.h"
#include "platform/utf8/quoted.h"

namespace arrow {

// The switch has no default, so a compiler that warns on unhandled enumerators flags a new unit;
// "?" is returned only for a value outside the enum. debug_string embeds these names, so they are
// part of the frozen type texts.
const char* time_unit_name(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  return "?";
}

namespace {
const char* interval_unit_name(IntervalUnit u) {
  switch (u) {
    case IntervalUnit::YearMonth: return "YearMonth";
    case IntervalUnit::DayTime: return "DayTime";
    case IntervalUnit::MonthDayNano: return "MonthDayNano";
  }
  return "?";
}

// Returns nullptr for any id that carries parameters, which is how debug_string knows to go on to
// its own switch. primitive_type covers the same ids, so a new parameterless type belongs in both.
const char* simple_name(TypeId id) {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::BinaryView: return "BinaryView";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Utf8View: return "Utf8View";
    default: return nullptr;
  }
}

std::string fields_list(const Fields& fs) {
  std::string s = "[";
  for (size_t i = 0; i < fs.size(); ++i) {
    if (i) s += ", ";
    s += fs[i]->debug_string();
  }
  return s + "]";
}
}  // namespace

std::string DataType::debug_string() const {
  if (const char* n = simple_name(id_)) return n;
  switch (id_) {
    case TypeId::Timestamp:
      return fmt::format("Timestamp({}, {})", time_unit_name(unit_), tz_ ? "Some(" + utf8::debug_quoted(*tz_) + ")" : "None");
    case TypeId::Time32: return fmt::format("Time32({})", time_unit_name(unit_));
    case TypeId::Time64: return fmt::format("Time64({})", time_unit_name(unit_));
    case TypeId::Duration: return fmt::format("Duration({})", time_unit_name(unit_));
    case TypeId::Interval: return fmt::format("Interval({})", interval_unit_name(interval_));
    case TypeId::FixedSizeBinary: return fmt::format("FixedSizeBinary({})", size_);
    // fmt prints the 8-bit precision and scale as numbers, not characters: precision 10 and scale
    // 2 give Decimal128(10, 2).
    case TypeId::Decimal128: return fmt::format("Decimal128({}, {})", precision_, scale_);
    case TypeId::Decimal256: return fmt::format("Decimal256({}, {})", precision_, scale_);
    case TypeId::List: return "List(" + field()->debug_string() + ")";
    case TypeId::LargeList: return "LargeList(" + field()->debug_string() + ")";
    case TypeId::ListView: return "ListView(" + field()->debug_string() + ")";
    case TypeId::LargeListView: return "LargeListView(" + field()->debug_string() + ")";
    case TypeId::FixedSizeList: return fmt::format("FixedSizeList({}, {})", field()->debug_string(), size_);
    case TypeId::Struct: return "Struct(" + fields_list(fields_) + ")";
    case TypeId::Map: return fmt::format("Map({}, {})", field()->debug_string(), keys_sorted_ ? "true" : "false");
    case TypeId::Dictionary: return fmt::format("Dictionary({}, {})", key_->debug_string(), value_->debug_string());
    case TypeId::RunEndEncoded:
      return fmt::format("RunEndEncoded({}, {})", fields_.at(0)->debug_string(), fields_.at(1)->debug_string());
    case TypeId::Union: {
      std::string s = "Union([";
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("({}, {})", union_ids_.at(i), fields_[i]->debug_string());
      }
      return s + "], " + (union_mode_ == UnionMode::Sparse ? "Sparse" : "Dense") + ")";
    }
    default: return "?";
  }
}

std::string DataType::to_string() const { return debug_string(); }

bool DataType::equals(const DataType& o) const {
  if (this == &o) return true;
  if (id_ != o.id_) return false;
  switch (id_) {
    // Timezones are compared as text: "UTC" and "+00:00" make different types, and so do no
    // timezone and "UTC".
    case TypeId::Timestamp: return unit_ == o.unit_ && tz_ == o.tz_;
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration: return unit_ == o.unit_;
    case TypeId::Interval: return interval_ == o.interval_;
    case TypeId::FixedSizeBinary: return size_ == o.size_;
    case TypeId::Decimal128:
    case TypeId::Decimal256: return precision_ == o.precision_ && scale_ == o.scale_;
    case TypeId::FixedSizeList: return size_ == o.size_ && fields_equal(fields_, o.fields_);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::RunEndEncoded: return fields_equal(fields_, o.fields_);
    case TypeId::Map: return keys_sorted_ == o.keys_sorted_ && fields_equal(fields_, o.fields_);
    case TypeId::Union: return union_mode_ == o.union_mode_ && union_ids_ == o.union_ids_ && fields_equal(fields_, o.fields_);
    case TypeId::Dictionary: return key_->equals(*o.key_) && value_->equals(*o.value_);
    // Types without parameters are equal once their ids match. A new parameterised id left out of
    // the switch would land here and have its parameters ignored.
    default: return true;
  }
}

bool DataType::is_signed_integer() const {
  return id_ == TypeId::Int8 || id_ == TypeId::Int16 || id_ == TypeId::Int32 || id_ == TypeId::Int64;
}
bool DataType::is_unsigned_integer() const {
  return id_ == TypeId::UInt8 || id_ == TypeId::UInt16 || id_ == TypeId::UInt32 || id_ == TypeId::UInt64;
}
bool DataType::is_integer() const { return is_signed_integer() || is_unsigned_integer(); }
bool DataType::is_floating() const {
  return id_ == TypeId::Float16 || id_ == TypeId::Float32 || id_ == TypeId::Float64;
}
bool DataType::is_numeric() const { return is_integer() || is_floating(); }
bool DataType::is_temporal() const {
  switch (id_) {
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::Interval: return true;
    default: return false;
  }
}
// Dictionary and RunEndEncoded give false although they hold child types, so code that walks
// children must test for those two itself.
bool DataType::is_nested() const {
  switch (id_) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::FixedSizeList:
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::Map: return true;
    default: return false;
  }
}
// The four types that pair an offsets buffer with a data buffer. The view types and
// FixedSizeBinary are laid out differently and give false.
bool DataType::is_binary_like() const {
  return id_ == TypeId::Binary || id_ == TypeId::LargeBinary || id_ == TypeId::Utf8 || id_ == TypeId::LargeUtf8;
}
bool DataType::is_primitive() const {
  return is_numeric() || is_temporal() || id_ == TypeId::Decimal128 || id_ == TypeId::Decimal256;
}

// Boolean gives nothing because its values are single bits; bit_width handles it. Dictionary gives
// nothing too, not the width of its keys.
std::optional<int64_t> DataType::byte_width() const {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return 8;
    case TypeId::Interval:
      // YearMonth is one 32-bit count, DayTime two, and MonthDayNano two 32-bit counts plus a
      // 64-bit one: 4, 8 and 16 bytes.
      return interval_ == IntervalUnit::YearMonth ? 4 : interval_ == IntervalUnit::DayTime ? 8 : 16;
    case TypeId::FixedSizeBinary: return size_;
    case TypeId::Decimal128: return 16;
    case TypeId::Decimal256: return 32;
    // Widths multiply through nesting: 3 items of a 2-item list of Int32 give 3 * (2 * 4) = 24
    // bytes. An item type without a byte width, such as Boolean or Utf8, leaves the whole list
    // without one.
    case TypeId::FixedSizeList: {
      auto w = field()->data_type()->byte_width();
      if (!w) return std::nullopt;
      return *w * size_;
    }
    default: return std::nullopt;
  }
}

int64_t DataType::bit_width() const {
  if (id_ == TypeId::Boolean) return 1;
  // FixedSizeList can have a byte_width but has no values buffer of its own, as its items sit in a
  // child array, so it must leave before the multiplication below.
  if (id_ == TypeId::FixedSizeList) return 0;
  auto w = byte_width();
  // FixedSizeBinary(5) gives 40. A result of 0 also comes from FixedSizeBinary(0), so it does not
  // by itself prove that the type lacks a fixed width.
  return w ? *w * 8 : 0;
}

// ---- factories

// Every array built takes a handle to its type, on every core at once: one process-wide
// count would move its cache line between all of them. Each thread hands out handles of its
// own (its own count) to the one type, which is never freed, so a handle may outlive the
// thread that made it and compares equal to every other.
#define ARROW_SINGLETON(fn, ID)                                                      \
  DataTypeRef fn() {                                                                 \
    static const DataType* const type = new DataType(TypeId::ID);                    \
    thread_local const DataTypeRef handle(type, [](const DataType*) {});            \
    return handle;                                                                   \
  }
// The type is created once per process, on the first call, and a handle on each thread's first
// call. The deleter does nothing, so a thread's exit drops its count without freeing the type that
// other threads still use.
ARROW_SINGLETON(null, Null)
ARROW_SINGLETON(boolean, Boolean)
ARROW_SINGLETON(int8, Int8)
ARROW_SINGLETON(int16, Int16)
ARROW_SINGLETON(int32, Int32)
ARROW_SINGLETON(int64, Int64)
ARROW_SINGLETON(uint8, UInt8)
ARROW_SINGLETON(uint16, UInt16)
ARROW_SINGLETON(uint32, UInt32)
ARROW_SINGLETON(uint64, UInt64)
ARROW_SINGLETON(float16, Float16)
ARROW_SINGLETON(float32, Float32)
ARROW_SINGLETON(float64, Float64)
ARROW_SINGLETON(date32, Date32)
ARROW_SINGLETON(date64, Date64)
ARROW_SINGLETON(binary, Binary)
ARROW_SINGLETON(large_binary, LargeBinary)
ARROW_SINGLETON(binary_view, BinaryView)
ARROW_SINGLETON(utf8, Utf8)
ARROW_SINGLETON(large_utf8, LargeUtf8)
ARROW_SINGLETON(utf8_view, Utf8View)
#undef ARROW_SINGLETON

DataTypeRef primitive_type(TypeId id) {
  // Forwards to the factories above, so the result points at the same object they return. Check
  // for nullptr before use when the id may carry parameters.
  switch (id) {
    case TypeId::Null: return null();
    case TypeId::Boolean: return boolean();
    case TypeId::Int8: return int8();
    case TypeId::Int16: return int16();
    case TypeId::Int32: return int32();
    case TypeId::Int64: return int64();
    case TypeId::UInt8: return uint8();
    case TypeId::UInt16: return uint16();
    case TypeId::UInt32: return uint32();
    case TypeId::UInt64: return uint64();
    case TypeId::Float16: return float16();
    case TypeId::Float32: return float32();
    case TypeId::Float64: return float64();
    case TypeId::Date32: return date32();
    case TypeId::Date64: return date64();
    case TypeId::Binary: return binary();
    case TypeId::LargeBinary: return large_binary();
    case TypeId::BinaryView: return binary_view();
    case TypeId::Utf8: return utf8();
    case TypeId::LargeUtf8: return large_utf8();
    case TypeId::Utf8View: return utf8_view();
    default: return nullptr;
  }
}

// As in the factories below, the object is non-const while its fields are set and is returned as a
// handle to const. Each call allocates a new type, so two equal timestamps have different
// addresses and must be compared with equals or type_equals, not by handle.
DataTypeRef timestamp(TimeUnit unit, std::optional<std::string> tz) {
  auto t = std::make_shared<DataType>(TypeId::Timestamp);
  t->unit_ = unit;
  t->tz_ = std::move(tz);
  return t;
}
DataTypeRef time32(TimeUnit unit) {
  auto t = std::make_shared<DataType>(TypeId::Time32);
  t->unit_ = unit;
  return t;
}
DataTypeRef time64(TimeUnit unit) {
  auto t = std::make_shared<DataType>(TypeId::Time64);
  t->unit_ = unit;
  return t;
}
DataTypeRef duration(TimeUnit unit) {
  auto t = std::make_shared<DataType>(TypeId::Duration);
  t->unit_ = unit;
  return t;
}
DataTypeRef interval(IntervalUnit unit) {
  auto t = std::make_shared<DataType>(TypeId::Interval);
  t->interval_ = unit;
  return t;
}
DataTypeRef fixed_size_binary(int32_t width) {
  auto t = std::make_shared<DataType>(TypeId::FixedSizeBinary);
  t->size_ = width;
  return t;
}
DataTypeRef decimal128(uint8_t precision, int8_t scale) {
  auto t = std::make_shared<DataType>(TypeId::Decimal128);
  t->precision_ = precision;
  t->scale_ = scale;
  return t;
}
DataTypeRef decimal256(uint8_t precision, int8_t scale) {
  auto t = std::make_shared<DataType>(TypeId::Decimal256);
  t->precision_ = precision;
  t->scale_ = scale;
  return t;
}
// The item becomes fields_[0], the slot that field() reads. It must not be null, because
// debug_string follows it without a test.
DataTypeRef list(FieldRef item) {
  auto t = std::make_shared<DataType>(TypeId::List);
  t->fields_ = {std::move(item)};
  return t;
}
DataTypeRef large_list(FieldRef item) {
  auto t = std::make_shared<DataType>(TypeId::LargeList);
  t->fields_ = {std::move(item)};
  return t;
}
DataTypeRef list_view(FieldRef item) {
  auto t = std::make_shared<DataType>(TypeId::ListView);
  t->fields_ = {std::move(item)};
  return t;
}
DataTypeRef large_list_view(FieldRef item) {
  auto t = std::make_shared<DataType>(TypeId::LargeListView);
  t->fields_ = {std::move(item)};
  return t;
}
DataTypeRef fixed_size_list(FieldRef item, int32_t size) {
  auto t = std::make_shared<DataType>(TypeId::FixedSizeList);
  t->fields_ = {std::move(item)};
  t->size_ = size;
  return t;
}
// The item name counts in equality, so a list built here differs from one whose item field has
// another name, even with the same item type.
DataTypeRef list(DataTypeRef item_type) { return list(field("item", std::move(item_type), true)); }
DataTypeRef large_list(DataTypeRef item_type) { return large_list(field("item", std::move(item_type), true)); }
DataTypeRef fixed_size_list(DataTypeRef item_type, int32_t size) {
  return fixed_size_list(field("item", std::move(item_type), true), size);
}
DataTypeRef struct_(Fields fields) {
  auto t = std::make_shared<DataType>(TypeId::Struct);
  t->fields_ = std::move(fields);
  return t;
}
// Key and value are kept in their own members, not in fields_, so fields() is empty for a
// dictionary. Neither may be null: equals and debug_string dereference both.
DataTypeRef dictionary(DataTypeRef key, DataTypeRef value) {
  auto t = std::make_shared<DataType>(TypeId::Dictionary);
  t->key_ = std::move(key);
  t->value_ = std::move(value);
  return t;
}
// entries is a single field, by Arrow convention a struct of key and value. keys_sorted is part of
// the type, so a sorted and an unsorted map are unequal.
DataTypeRef map(FieldRef entries, bool keys_sorted) {
  auto t = std::make_shared<DataType>(TypeId::Map);
  t->fields_ = {std::move(entries)};
  t->keys_sorted_ = keys_sorted;
  return t;
}
// type_ids[i] is the id of fields[i]. equals compares the id list in order, so ids {0, 1} and {1,
// 0} make different types.
DataTypeRef union_(Fields fields, std::vector<int8_t> type_ids, UnionMode mode) {
  auto t = std::make_shared<DataType>(TypeId::Union);
  t->fields_ = std::move(fields);
  t->union_ids_ = std::move(type_ids);
  t->union_mode_ = mode;
  return t;
}
// The order is fixed: debug_string takes the run ends at index 0 and the values at index 1.
DataTypeRef run_end_encoded(FieldRef run_ends, FieldRef values) {
  auto t = std::make_shared<DataType>(TypeId::RunEndEncoded);
  t->fields_ = {std::move(run_ends), std::move(values)};
  return t;
}

}  // namespace arrow
