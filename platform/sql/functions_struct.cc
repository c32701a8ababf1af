// Struct functions: field access (get_field) and struct construction (named_struct, struct).

#include <fmt/format.h>

#include "platform/arrow/struct_array.h"
#include "platform/sql/functions_builtin.h"

namespace sql {

namespace {

// The field name a get_field call asks for: its second argument, a non-empty text literal.
Result<std::string> field_name_arg(const std::optional<ScalarValue>& v) {
  // Stays empty both when there is no constant argument and when the constant is not a text, so
  // one test covers these cases and the empty name.
  std::optional<std::string_view> s;
  if (v) s = v->as_str();
  if (!s || s->empty()) {
    return std::unexpected(SqlError::plan("get_field requires the field name as a non-empty text literal"));
  }
  return std::string(*s);
}

// Reads one named field out of a struct. The result type depends on the value of the second
// argument, not just on its type, so planning has to go through return_field_from_args, and
// return_type answers with an error.
class GetField final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "get_field"; }
  const Signature& signature() const override { return sig_; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return std::unexpected(SqlError::internal("get_field types its result from the field name; ask for its field"));
  }

  // Both vectors run parallel to the call's arguments: arg_fields gives their types and
  // scalar_arguments their constant values, where they have one. The result field takes the name
  // that was asked for.
  Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs& args) const override {
    if (args.arg_fields.size() != 2 || args.scalar_arguments.size() != 2) {
      return std::unexpected(SqlError::plan("get_field takes a struct or map and a field name"));
    }
    auto name = VIMRA_TRY(field_name_arg(args.scalar_arguments[1]));
    const auto& t = args.arg_fields[0]->data_type();
    switch (t->id()) {
      case arrow::TypeId::Null: return arrow::field(name, arrow::null(), true);
      case arrow::TypeId::Map: {
        // A map's entries are a struct of key and value, so index 1 is the value type. The result
        // is nullable whatever the map says, because a key may be absent from a row.
        const auto& entries = t->field()->data_type();
        if (entries->fields().size() != 2) return std::unexpected(SqlError::plan("get_field: malformed map type"));
        return arrow::field(name, entries->fields()[1]->data_type(), true);
      }
      case arrow::TypeId::Struct:
        // The first field with an exactly equal name wins, so duplicates after it cannot be
        // reached and case matters. The child's own nullability is passed on.
        for (const auto& f : t->fields()) {
          if (f->name() == name) return arrow::field(name, f->data_type(), f->is_nullable());
        }
        return std::unexpected(SqlError::plan(fmt::format("Field {} not found in struct {}", name, t->to_string())));
      default:
        return std::unexpected(SqlError::plan(
            fmt::format("get_field is only possible on struct, map or null values, not {}", t->to_string())));
    }
  }

  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    if (args.args.size() != 2 || !args.args[1].is_scalar()) {
      return std::unexpected(SqlError::execution("get_field takes a value and a constant field name"));
    }
    // The name is taken from the argument again, since nothing is kept from planning; the two
    // steps share field_name_arg and so apply the same rules.
    auto name = VIMRA_TRY(field_name_arg(std::get<ScalarValue>(args.args[1].value)));
    const ColumnarValue& base = args.args[0];
    const auto& t = base.data_type();
    if (t->id() == arrow::TypeId::Null) {
      // A scalar null stays scalar, while a null column has to give a column with one null for
      // each of the batch's rows.
      if (base.is_scalar()) return ColumnarValue{ScalarValue()};
      return ColumnarValue{arrow::new_null_array(arrow::null(), static_cast<int64_t>(args.number_rows))};
    }
    if (t->id() != arrow::TypeId::Struct) {
      return std::unexpected(
          SqlError::not_implemented(fmt::format("get_field over {} values", t->to_string())));
    }
    // A struct scalar is held as an array too, so both shapes continue on the same path; only the
    // way the result is wrapped differs at the end.
    const arrow::ArrayRef& a =
        base.is_scalar() ? std::get<ScalarValue>(base.value).array() : std::get<arrow::ArrayRef>(base.value);
    auto s = arrow::downcast<arrow::StructArray>(a);
    if (!s) return std::unexpected(SqlError::internal("a struct value is not held as a struct array"));
    // The child as stored: the struct's own nulls are not laid over it.
    auto child = s->column_by_name(name);
    if (!child) return std::unexpected(SqlError::execution(fmt::format("Field {} not found in struct", name)));
    // For a scalar base the child has a single row, which is unwrapped so that a scalar input
    // gives a scalar result.
    if (base.is_scalar()) {
      auto v = VIMRA_TRY(ScalarValue::from_one_row(child));
      return ColumnarValue{std::move(v)};
    }
    return ColumnarValue{child};
  }

 private:
  Signature sig_ = Signature::any(2, Volatility::Immutable);
};

// A struct built from the arguments; the fields are named by `names`.
Result<ColumnarValue> build_struct(const ScalarFunctionArgs& args, const std::vector<size_t>& value_args) {
  // The field names and types come from the return field that return_field_from_args made when the
  // call was planned, so this cannot work without it. `value_args` lists the argument positions to
  // use as columns, and their number and order must match those fields.
  if (!args.return_field || args.return_field->data_type()->id() != arrow::TypeId::Struct) {
    return std::unexpected(SqlError::internal("struct construction needs its struct return type"));
  }
  auto a = VIMRA_TRY(arg_arrays(args));
  std::vector<arrow::ArrayRef> columns;
  for (size_t i : value_args) columns.push_back(a.arrays.at(i));
  // The row count is passed explicitly, so it does not depend on there being a column to take it
  // from. No null mask is given: the struct itself is not null in any row, even where all its
  // columns are, which agrees with the non-nullable field that both callers declare.
  auto s = VIMRA_TRY(arrow::StructArray::try_new_with_length(args.return_field->data_type()->fields(), std::move(columns),
                                                   std::nullopt, a.rows));
  return result_value(s, a);
}

// Builds a struct from name, value pairs. Names sit at even argument positions and values at odd
// ones; coerce_types checks the pairing, return_field_from_args turns the names into fields, and
// invoke_with_args passes only the values on.
class NamedStruct final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "named_struct"; }
  const Signature& signature() const override { return sig_; }
  Result<std::vector<arrow::DataTypeRef>> coerce_types(const std::vector<arrow::DataTypeRef>& types) const override {
    if (types.empty() || types.size() % 2 != 0) {
      return std::unexpected(SqlError::plan(
          fmt::format("named_struct requires an even number of arguments (name, value pairs), got {}", types.size())));
    }
    // Only the name positions are checked, and values may have any type. The message counts from
    // 1, so a wrong type at i = 2 is reported as argument 3.
    for (size_t i = 0; i < types.size(); i += 2) {
      if (!types[i]->is_utf8()) {
        return std::unexpected(
            SqlError::plan(fmt::format("named_struct requires text names, argument {} is {}", i + 1, types[i]->to_string())));
      }
    }
    // The types are returned unchanged, so the values enter the struct without a cast.
    return types;
  }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return std::unexpected(SqlError::internal("named_struct types its result from the names; ask for its field"));
  }
  Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs& args) const override {
    arrow::Fields fields;
    // Takes one pair per step. named_struct('a', x, 'b', y) gives field a with the type and
    // nullability of x, then field b with those of y.
    for (size_t i = 0; i + 1 < args.arg_fields.size(); i += 2) {
      std::optional<std::string_view> n;
      // The length test covers a caller that hands over fewer constant values than fields; the
      // name then counts as missing and the call is refused.
      if (i < args.scalar_arguments.size() && args.scalar_arguments[i]) n = args.scalar_arguments[i]->as_str();
      if (!n) {
        return std::unexpected(SqlError::plan(fmt::format("named_struct requires argument {} to be a text literal", i + 1)));
      }
      const auto& v = args.arg_fields[i + 1];
      fields.push_back(arrow::field(std::string(*n), v->data_type(), v->is_nullable()));
    }
    return arrow::field(name(), arrow::struct_(std::move(fields)), false);
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    std::vector<size_t> values;
    // Collects positions 1, 3, 5 and so on, the same order in which return_field_from_args pushed
    // the fields.
    for (size_t i = 1; i < args.args.size(); i += 2) values.push_back(i);
    return build_struct(args, values);
  }

 private:
  Signature sig_ = Signature::user_defined(Volatility::Immutable);
};

// struct(a, b, ...): fields named c0, c1, ...
class MakeStruct final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "struct"; }
  const Signature& signature() const override { return sig_; }
  // Only types are known here, so each field is declared nullable; return_field_from_args has the
  // argument fields and gives the exact nullability. Both must use the same "c{}" names, which
  // start at c0.
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& types) const override {
    arrow::Fields fields;
    for (size_t i = 0; i < types.size(); ++i) fields.push_back(arrow::field(fmt::format("c{}", i), types[i], true));
    return arrow::struct_(std::move(fields));
  }
  Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs& args) const override {
    arrow::Fields fields;
    for (size_t i = 0; i < args.arg_fields.size(); ++i) {
      const auto& v = args.arg_fields[i];
      fields.push_back(arrow::field(fmt::format("c{}", i), v->data_type(), v->is_nullable()));
    }
    return arrow::field(name(), arrow::struct_(std::move(fields)), false);
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    std::vector<size_t> values;
    // Every argument is a value here, so all positions are passed on in order.
    for (size_t i = 0; i < args.args.size(); ++i) values.push_back(i);
    return build_struct(args, values);
  }

 private:
  Signature sig_ = Signature::variadic_any(Volatility::Immutable);
};

}  // namespace

// Kept as a factory of its own, so that code outside this namespace can get the function without
// searching a list; struct_functions uses it too.
ScalarUDFRef get_field_udf() { return std::make_shared<const GetField>(); }

std::vector<ScalarUDFRef> struct_functions() {
  return {get_field_udf(), std::make_shared<const NamedStruct>(), std::make_shared<const MakeStruct>()};
}

}  // namespace sql
