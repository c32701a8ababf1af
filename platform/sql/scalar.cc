/*
 * Builds, reads, converts and prints single SQL values, each held as an Arrow array of exactly one
 * row. The private constructor does not check that length, so the factories build one-row arrays
 * themselves and from_one_row tests what it is given. Every reader then looks at row 0 and tests
 * for null first, because the slot under a null holds no usable value. Casting, copying a row and
 * repeating a value go through the Arrow kernels, and the text forms build on one another:
 * to_string is the base for debug_string and to_sql, and debug_string feeds the hash.
 */
#include "platform/sql/scalar.h"

#include <functional>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/row_equal.h"
#include "platform/utf8/quoted.h"

namespace sql {

namespace {

// Builds the one-row array behind most typed factories. An empty optional becomes a null that
// still has A's type, so int64(nullopt) is an Int64 null and not the untyped one.
template <typename A, typename N>
arrow::ArrayRef one(std::optional<N> v) {
  return A::from_optional({v});
}

// Doubles each single quote, as SQL literals require: it's becomes 'it''s'.
std::string quote_sql(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string hex(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xff prints as ff; a negative char would
  // be widened with its sign.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string join_items(const arrow::ArrayRef& items) {
  std::string out = "[";
  for (int64_t i = 0; i < items->length(); ++i) {
    if (i > 0) out += ", ";
    // Each item becomes a scalar of its own, so nested lists recurse through to_string. An item
    // that cannot be read prints as "?", since printing has no way to report an error.
    auto v = ScalarValue::from_array(*items, i);
    out += v ? v->to_string() : "?";
  }
  return out + "]";
}

}  // namespace

ScalarValue::ScalarValue() : value_(untyped_null()) {}

// Arrays are immutable: every untyped null shares one.
const arrow::ArrayRef& ScalarValue::untyped_null() {
  // Built on the first call and kept for the life of the program, so default construction only
  // copies a shared pointer.
  static const arrow::ArrayRef null = arrow::new_null_array(arrow::null(), 1);
  return null;
}

ScalarValue ScalarValue::null_of(const arrow::DataTypeRef& type) { return ScalarValue(arrow::new_null_array(type, 1)); }
ScalarValue ScalarValue::boolean(std::optional<bool> v) { return ScalarValue(one<arrow::BooleanArray>(v)); }
ScalarValue ScalarValue::int8(std::optional<int8_t> v) { return ScalarValue(one<arrow::Int8Array>(v)); }
ScalarValue ScalarValue::int16(std::optional<int16_t> v) { return ScalarValue(one<arrow::Int16Array>(v)); }
ScalarValue ScalarValue::int32(std::optional<int32_t> v) { return ScalarValue(one<arrow::Int32Array>(v)); }
ScalarValue ScalarValue::int64(std::optional<int64_t> v) { return ScalarValue(one<arrow::Int64Array>(v)); }
ScalarValue ScalarValue::uint8(std::optional<uint8_t> v) { return ScalarValue(one<arrow::UInt8Array>(v)); }
ScalarValue ScalarValue::uint16(std::optional<uint16_t> v) { return ScalarValue(one<arrow::UInt16Array>(v)); }
ScalarValue ScalarValue::uint32(std::optional<uint32_t> v) { return ScalarValue(one<arrow::UInt32Array>(v)); }
ScalarValue ScalarValue::uint64(std::optional<uint64_t> v) { return ScalarValue(one<arrow::UInt64Array>(v)); }
ScalarValue ScalarValue::float32(std::optional<float> v) { return ScalarValue(one<arrow::Float32Array>(v)); }
ScalarValue ScalarValue::float64(std::optional<double> v) { return ScalarValue(one<arrow::Float64Array>(v)); }
ScalarValue ScalarValue::utf8(std::optional<std::string_view> v) { return ScalarValue(one<arrow::StringArray>(v)); }
ScalarValue ScalarValue::large_utf8(std::optional<std::string_view> v) {
  return ScalarValue(one<arrow::LargeStringArray>(v));
}
ScalarValue ScalarValue::binary(std::optional<std::string_view> v) { return ScalarValue(one<arrow::BinaryArray>(v)); }
ScalarValue ScalarValue::date32(std::optional<int32_t> days) { return ScalarValue(one<arrow::Date32Array>(days)); }
ScalarValue ScalarValue::timestamp(std::optional<int64_t> v, arrow::TimeUnit unit, std::optional<std::string> tz) {
  // Built through make_array so that the array is of the timestamp type's own class, which
  // the kernels that dispatch on the type expect.
  auto raw = arrow::Int64Array::from_optional({v}, arrow::timestamp(unit, std::move(tz)));
  return ScalarValue(arrow::make_array(raw->data()));
}

ScalarValue ScalarValue::list(const arrow::ArrayRef& items) {
  arrow::ArrayData d;
  // The item field is declared nullable whatever the items hold. The offsets 0 and length make all
  // of them one row: for [1, 2, 3] they are 0 and 3, and for no items 0 and 0, which is an empty
  // list and not a null.
  d.type = arrow::list(arrow::field("item", items->data_type(), true));
  d.length = 1;
  d.buffers.push_back(arrow::Buffer::from_vector(std::vector<int32_t>{0, static_cast<int32_t>(items->length())}));
  d.children = {items->data()};
  return ScalarValue(arrow::make_array(std::move(d)));
}

Result<ScalarValue> ScalarValue::from_array(const arrow::Array& array, int64_t row) {
  if (row < 0 || row >= array.length()) {
    return std::unexpected(SqlError::internal(fmt::format("row {} out of range for an array of {} rows", row, array.length())));
  }
  // The Null type has a single possible value, so it is built directly without the take kernel.
  if (array.type_id() == arrow::TypeId::Null) return null_of(array.data_type());
  auto idx = arrow::Int64Array::from_vector({row});
  auto taken = VIMRA_TRY(arrow::compute::take(array, *idx));
  return ScalarValue(std::move(taken));
}

Result<ScalarValue> ScalarValue::from_one_row(arrow::ArrayRef one_row) {
  if (!one_row || one_row->length() != 1) {
    return std::unexpected(SqlError::internal("a scalar value needs an array of exactly one row"));
  }
  return ScalarValue(std::move(one_row));
}

Result<arrow::ArrayRef> ScalarValue::to_array(int64_t n) const {
  if (n < 0) return std::unexpected(SqlError::internal(fmt::format("a scalar cannot be repeated {} times", n)));
  // The one-row array is already the answer and is shared, not copied.
  if (n == 1) return value_;
  if (value_->type_id() == arrow::TypeId::Null || is_null()) return arrow::new_null_array(data_type(), n);
  // Repeats by taking row 0 n times: n = 3 gives the indices 0, 0, 0. For n = 0 the index list is
  // empty, and so is the result, which keeps its type.
  auto idx = arrow::Int64Array::from_vector(std::vector<int64_t>(static_cast<size_t>(n), 0));
  return VIMRA_TRY(arrow::compute::take(*value_, *idx));
}

Result<ScalarValue> ScalarValue::cast_to(const arrow::DataTypeRef& type, bool safe) const {
  auto r = VIMRA_TRY(arrow::compute::cast(*value_, type, arrow::compute::CastOptions{safe}));
  return ScalarValue(std::move(r));
}

std::optional<bool> ScalarValue::as_bool() const {
  if (is_null() || value_->type_id() != arrow::TypeId::Boolean) return std::nullopt;
  return arrow::as<arrow::BooleanArray>(*value_).value(0);
}

// dispatch_integer calls the lambda with a tag for the stored width, so one body reads all integer
// types. The void case has to compile but gives nothing.
std::optional<int64_t> ScalarValue::as_i64() const {
  if (is_null() || !data_type()->is_integer()) return std::nullopt;
  return arrow::dispatch_integer(*data_type(), [&](auto tag) -> std::optional<int64_t> {
    using M = typename decltype(tag)::type;
    if constexpr (std::is_void_v<M>) {
      return std::nullopt;
    } else {
      auto v = arrow::as<arrow::PrimitiveArray<M>>(*value_).value(0);
      if constexpr (std::is_same_v<typename M::Native, uint64_t>) {
        // A uint64 above INT64_MAX would turn negative in the cast below, so it reads as nothing.
        // as_f64 relies on this to spot such values.
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      }
      return static_cast<int64_t>(v);
    }
  });
}

std::optional<double> ScalarValue::as_f64() const {
  if (is_null()) return std::nullopt;
  switch (value_->type_id()) {
    case arrow::TypeId::Float32: return arrow::as<arrow::Float32Array>(*value_).value(0);
    case arrow::TypeId::Float64: return arrow::as<arrow::Float64Array>(*value_).value(0);
    default: break;
  }
  // Narrower unsigned types always fit an int64, so only a UInt64 above INT64_MAX gets here, which
  // makes the UInt64Array access valid. The double may be rounded.
  if (data_type()->is_unsigned_integer() && !as_i64()) {
    return static_cast<double>(arrow::as<arrow::UInt64Array>(*value_).value(0));
  }
  if (auto i = as_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::string_view> ScalarValue::as_str() const {
  if (is_null()) return std::nullopt;
  if (value_->type_id() == arrow::TypeId::Utf8) return arrow::as<arrow::StringArray>(*value_).value(0);
  if (value_->type_id() == arrow::TypeId::LargeUtf8) return arrow::as<arrow::LargeStringArray>(*value_).value(0);
  return std::nullopt;
}

std::string ScalarValue::to_string() const {
  if (is_null()) return "NULL";
  switch (value_->type_id()) {
    case arrow::TypeId::Utf8:
    // as_str cannot be empty here: null was ruled out above and both string types are ones it
    // reads.
    case arrow::TypeId::LargeUtf8: return std::string(*as_str());
    case arrow::TypeId::Binary: return hex(arrow::as<arrow::BinaryArray>(*value_).value(0));
    case arrow::TypeId::LargeBinary: return hex(arrow::as<arrow::LargeBinaryArray>(*value_).value(0));
    case arrow::TypeId::FixedSizeBinary: return hex(arrow::as<arrow::FixedSizeBinaryArray>(*value_).value(0));
    case arrow::TypeId::List: return join_items(arrow::as<arrow::ListArray>(*value_).value(0));
    case arrow::TypeId::LargeList: return join_items(arrow::as<arrow::LargeListArray>(*value_).value(0));
    case arrow::TypeId::FixedSizeList: return join_items(arrow::as<arrow::FixedSizeListArray>(*value_).value(0));
    case arrow::TypeId::Struct: {
      const auto& s = arrow::as<arrow::StructArray>(*value_);
      std::string out = "{";
      for (size_t i = 0; i < s.num_columns(); ++i) {
        if (i > 0) out += ", ";
        auto v = from_array(*s.column(i), 0);
        // Fields print as "name: value", for example {a: 1, b: x}; strings inside are not quoted.
        out += s.fields()[i]->name() + ": " + (v ? v->to_string() : "?");
      }
      return out + "}";
    }
    case arrow::TypeId::Dictionary: {
      // A dictionary value prints as the value it refers to, not as its key.
      auto plain = cast_to(data_type()->dictionary_value());
      return plain ? plain->to_string() : "?";
    }
    default: break;
  }
  // Remaining types print as their cast to Utf8. If the cast fails or gives null, the array's own
  // debug text is used, so some text always comes back.
  auto text = arrow::compute::cast(*value_, arrow::utf8());
  if (text && !(*text)->is_null(0)) return std::string(arrow::as<arrow::StringArray>(**text).value(0));
  return value_->debug_string();
}

std::string ScalarValue::debug_string() const {
  const auto& t = *data_type();
  if (t.id() == arrow::TypeId::Null) return "NULL";
  std::string inner = to_string();
  // Only a real string is quoted. A null string stays bare as Utf8(NULL), which tells it apart
  // from the text "NULL".
  if (!is_null() && (t.is_utf8() || t.id() == arrow::TypeId::Utf8View)) inner = utf8::debug_quoted(inner);
  return t.to_string() + "(" + inner + ")";
}

std::string ScalarValue::to_sql() const {
  if (is_null()) return "NULL";
  const auto& t = *data_type();
  if (t.is_utf8()) return quote_sql(*as_str());
  if (t.id() == arrow::TypeId::Boolean) return *as_bool() ? "TRUE" : "FALSE";
  if (t.is_numeric()) return to_string();
  // Types with no plain literal form here are written as quoted text cast back to the type, so the
  // type survives in the SQL.
  return "CAST(" + quote_sql(to_string()) + " AS " + t.to_string() + ")";
}

bool ScalarValue::operator==(const ScalarValue& other) const {
  // Types are compared first, so an Int32 5 and an Int64 5 are different values, and rows_equal
  // only meets arrays of one type.
  if (!arrow::type_equals(data_type(), other.data_type())) return false;
  return arrow::rows_equal(*value_, 0, *other.value_, 0);
}

// Must agree with operator==, because hashed sets of scalars use both. Type and text both go in,
// so nulls of different types usually hash apart; a collision only costs an extra comparison.
size_t ScalarValue::hash() const {
  // Equal values have equal types and equal texts; unequal ones rarely share both.
  size_t h = std::hash<std::string>{}(data_type()->to_string());
  return h ^ (std::hash<std::string>{}(debug_string()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace sql
