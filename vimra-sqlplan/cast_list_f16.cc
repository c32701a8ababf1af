/*
 * Plans and runs the narrowing of a list column to 16-bit float elements, leaving the conversion
 * itself to Arrow's cast kernel. return_type checks the argument and derives the result type for
 * planning; invoke_with_args derives the target again from the actual array. Both go through
 * half_item, and a change to one derivation must be made in the other too, or the planned and
 * produced types part ways.
 */
#include "vimra-sqlplan/cast_list_f16.h"

#include <functional>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/field.h"

namespace vimra::sqlplan {

namespace {

constexpr const char* kArrayOnly = "cast_list_f16 only supports array arguments";

// The element field of the result: the argument's name and nullability, Float16, and no
// metadata (element metadata describes the old values, not the half floats).
arrow::FieldRef half_item(const arrow::Field& item) {
  return arrow::field(item.name(), arrow::float16(), item.is_nullable());
}

}  // namespace

// The signature lets one argument of any type through; return_type does the real type check.
// Immutable holds because the result depends on the argument alone.
CastListF16Udf::CastListF16Udf() : signature_(sql::Signature::any(1, sql::Volatility::Immutable)) {}

sql::Result<arrow::DataTypeRef> CastListF16Udf::return_type(const std::vector<arrow::DataTypeRef>& arg_types) const {
  if (arg_types.size() != 1) {
    return std::unexpected(sql::SqlError::execution("cast_list_f16 only supports FixedSizeList/List arguments"));
  }
  const arrow::DataType& t = *arg_types[0];
  if (t.id() != arrow::TypeId::List && t.id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(sql::SqlError::execution("cast_list_f16 only supports FixedSizeList/List arguments"));
  }
  const arrow::Field& item = *t.field();
  // Float16 elements are accepted too; the requested type then differs at most in the element
  // metadata.
  auto elem = item.data_type()->id();
  if (elem != arrow::TypeId::Float32 && elem != arrow::TypeId::Float16) {
    return std::unexpected(sql::SqlError::execution("cast_list_f16 only supports list of float32 or float16"));
  }
  if (t.id() == arrow::TypeId::List) return arrow::list(half_item(item));
  // The length must carry over: a fixed-size list of 128 Float32 values becomes one of 128 Float16
  // values.
  return arrow::fixed_size_list(half_item(item), t.fixed_size());
}

sql::Result<arrow::FieldRef> CastListF16Udf::return_field_from_args(const sql::ReturnFieldArgs& args) const {
  std::vector<arrow::DataTypeRef> types;
  types.reserve(args.arg_fields.size());
  for (const auto& f : args.arg_fields) types.push_back(f->data_type());
  auto t = VIMRA_TRY(return_type(types));
  // The result is declared nullable whatever the argument's own field says.
  return arrow::field(name(), std::move(t), true);
}

sql::Result<std::vector<arrow::DataTypeRef>> CastListF16Udf::coerce_types(
    const std::vector<arrow::DataTypeRef>&) const {
  return std::unexpected(sql::SqlError::plan("_cast_list_f16 does not coerce its argument"));
}

sql::Result<sql::ColumnarValue> CastListF16Udf::invoke_with_args(const sql::ScalarFunctionArgs& args) const {
  // The count is tested first because args[0] is read next, and scalars are refused before
  // std::get, which throws when the variant holds another alternative.
  if (args.args.size() != 1 || args.args[0].is_scalar()) {
    return std::unexpected(sql::SqlError::execution(kArrayOnly));
  }
  const arrow::ArrayRef& array = std::get<arrow::ArrayRef>(args.args[0].value);
  const arrow::DataType& t = *array->data_type();
  arrow::DataTypeRef target;
  if (t.id() == arrow::TypeId::List) {
    target = arrow::list(half_item(*t.field()));
  } else if (t.id() == arrow::TypeId::FixedSizeList) {
    target = arrow::fixed_size_list(half_item(*t.field()), t.fixed_size());
  } else {
    return std::unexpected(sql::SqlError::execution(kArrayOnly));
  }
  auto cast = VIMRA_TRY(arrow::compute::cast(*array, target));
  return sql::ColumnarValue{std::move(cast)};
}

// Compares name and signature, not addresses, so separately created instances count as the same
// function.
bool CastListF16Udf::equals(const sql::ScalarUDFImpl& o) const {
  const auto& sig = o.signature();
  return o.name() == name() && sig.volatility == signature_.volatility &&
         sig.type_signature.kind == signature_.type_signature.kind &&
         sig.type_signature.count == signature_.type_signature.count && sig.type_signature.types.empty() &&
         sig.type_signature.alternatives.empty();
}

// Equal functions have equal names, so hashing the name alone agrees with equals.
size_t CastListF16Udf::hash_value() const { return std::hash<std::string>{}(name()); }

std::string CastListF16Udf::debug_string() const {
  return "CastListF16Udf { signature: Signature { type_signature: Any(1), volatility: Immutable } }";
}

sql::ScalarUDFRef cast_list_f16_udf() { return std::make_shared<const CastListF16Udf>(); }

}  // namespace vimra::sqlplan
