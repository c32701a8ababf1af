// Cast functions: arrow_cast.

#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"
#include "platform/sql/functions_builtin.h"

namespace sql {

namespace {

// Reads a data type from its text and casts a value to that type. Planning takes the result type
// from return_field_from_args and execution converts in invoke_with_args; both pass the constant
// text through target_type, so the planned type and the produced one come from the same parse.
// parse_data_type and its small readers answer nullopt for text they don't accept, and target_type
// turns that into a plan error quoting the text. Matching is case-sensitive, and nothing is kept
// between calls.
std::optional<arrow::TimeUnit> time_unit(std::string_view s) {
  if (s == "Second") return arrow::TimeUnit::Second;
  if (s == "Millisecond") return arrow::TimeUnit::Millisecond;
  if (s == "Microsecond") return arrow::TimeUnit::Microsecond;
  if (s == "Nanosecond") return arrow::TimeUnit::Nanosecond;
  return std::nullopt;
}

// The whole text has to be one decimal number: "10x", an empty text and a value beyond int64_t all
// give nullopt. A leading minus is read, which negative decimal scales rely on.
std::optional<int64_t> integer(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Strips spaces only, so a tab stays and makes the later match fail. The result is a view into the
// caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The type a data type's display text names ("Int64", "Utf8", "Timestamp(Nanosecond, None)",
// "Decimal128(10, 2)", ...); nested types are not read.
std::optional<arrow::DataTypeRef> parse_data_type(std::string_view text) {
  text = trim(text);
  // Holds factory functions rather than types, so a type is made only for the name that matches.
  static const std::pair<std::string_view, arrow::DataTypeRef (*)()> simple[] = {
      {"Null", arrow::null},         {"Boolean", arrow::boolean},         {"Int8", arrow::int8},
      {"Int16", arrow::int16},       {"Int32", arrow::int32},             {"Int64", arrow::int64},
      {"UInt8", arrow::uint8},       {"UInt16", arrow::uint16},           {"UInt32", arrow::uint32},
      {"UInt64", arrow::uint64},     {"Float16", arrow::float16},         {"Float32", arrow::float32},
      {"Float64", arrow::float64},   {"Date32", arrow::date32},           {"Date64", arrow::date64},
      {"Binary", arrow::binary},     {"LargeBinary", arrow::large_binary}, {"BinaryView", arrow::binary_view},
      {"Utf8", arrow::utf8},         {"LargeUtf8", arrow::large_utf8},    {"Utf8View", arrow::utf8_view},
  };
  for (const auto& [name, make] : simple) {
    if (text == name) return make();
  }
  const size_t open = text.find('(');
  // A text without '(' leaves before back() is called, which also covers the empty text.
  if (open == std::string_view::npos || text.back() != ')') return std::nullopt;
  const std::string_view name = text.substr(0, open);
  // For "Decimal128(10, 2)" open is 10 and the size 17, so this takes 5 characters from position
  // 11: "10, 2".
  const std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  const size_t comma = inner.find(',');
  // Without a comma the count is npos and first takes everything. Only the first comma splits, so
  // in "10, 2, 3" second is "2, 3", which integer() then refuses.
  const std::string_view first = trim(inner.substr(0, comma));
  const std::string_view second = comma == std::string_view::npos ? std::string_view() : trim(inner.substr(comma + 1));
  if (name == "Timestamp") {
    auto unit = time_unit(first);
    if (!unit) return std::nullopt;
    if (second == "None") return arrow::timestamp(*unit);
    if (second.starts_with("Some(\"") && second.ends_with("\")")) {
      // Drops the 6 characters before the zone and the 2 after it: Some("UTC") has 11 characters,
      // leaving 3 from position 6.
      return arrow::timestamp(*unit, std::string(second.substr(6, second.size() - 8)));
    }
    return std::nullopt;
  }
  if (comma == std::string_view::npos) {
    if (auto unit = time_unit(first)) {
      if (name == "Time32") return arrow::time32(*unit);
      if (name == "Time64") return arrow::time64(*unit);
      if (name == "Duration") return arrow::duration(*unit);
    }
    if (name == "FixedSizeBinary") {
      // The range is checked on the 64-bit value, before the narrowing cast could change it. Width
      // 0 is accepted.
      if (auto width = integer(first); width && *width >= 0 && *width <= INT32_MAX) {
        return arrow::fixed_size_binary(static_cast<int32_t>(*width));
      }
    }
    return std::nullopt;
  }
  auto precision = integer(first);
  auto scale = integer(second);
  // The scale bounds are those of int8_t, and the precision limits of 38 and 76 below fit uint8_t,
  // so the casts keep the values.
  if (!precision || !scale || *precision < 1 || *scale < -128 || *scale > 127) return std::nullopt;
  if (name == "Decimal128" && *precision <= 38) {
    return arrow::decimal128(static_cast<uint8_t>(*precision), static_cast<int8_t>(*scale));
  }
  if (name == "Decimal256" && *precision <= 76) {
    return arrow::decimal256(static_cast<uint8_t>(*precision), static_cast<int8_t>(*scale));
  }
  return std::nullopt;
}

Result<arrow::DataTypeRef> target_type(const std::optional<ScalarValue>& value) {
  // An absent value, a null and a non-string share one error, and the dereferences below depend on
  // this test.
  if (!value || value->is_null() || !value->as_str()) {
    return std::unexpected(SqlError::plan("arrow_cast requires its second argument to be a constant string"));
  }
  auto type = parse_data_type(*value->as_str());
  if (!type) return std::unexpected(SqlError::plan(fmt::format("Unsupported type '{}'", *value->as_str())));
  return *type;
}

// arrow_cast(value, 'Type'): the value cast to the data type the text names, in its display
// form (the text of `DataType`).
class ArrowCast final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "arrow_cast"; }
  const Signature& signature() const override { return sig_; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    // The result type depends on the text of the second argument, which a list of argument types
    // doesn't carry.
    return std::unexpected(SqlError::internal("arrow_cast types its result from its second argument; ask for its field"));
  }
  Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs& args) const override {
    if (args.arg_fields.size() != 2 || args.scalar_arguments.size() != 2) {
      return std::unexpected(SqlError::plan("arrow_cast needs 2 arguments"));
    }
    auto type = VIMRA_TRY(target_type(args.scalar_arguments[1]));
    // Nullable whatever the first argument's field says.
    return arrow::field("arrow_cast", type, true);
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    if (args.args.size() != 2 || !args.args[1].is_scalar()) {
      return std::unexpected(SqlError::execution("arrow_cast takes a value and a constant type name"));
    }
    auto type = VIMRA_TRY(target_type(std::get<ScalarValue>(args.args[1].value)));
    // A scalar stays a scalar, so a constant input isn't expanded to a row per input row.
    if (const auto* scalar = std::get_if<ScalarValue>(&args.args[0].value)) {
      auto cast = VIMRA_TRY(scalar->cast_to(type));
      return ColumnarValue{std::move(cast)};
    }
    auto cast = VIMRA_TRY(arrow::compute::cast(*std::get<arrow::ArrayRef>(args.args[0].value), type));
    return ColumnarValue{std::move(cast)};
  }

 private:
  Signature sig_ = Signature::any(2, Volatility::Immutable);
};

}  // namespace

std::vector<ScalarUDFRef> cast_functions() { return {std::make_shared<const ArrowCast>()}; }

}  // namespace sql
