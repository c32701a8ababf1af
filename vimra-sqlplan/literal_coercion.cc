/*
 * Rewrites the literals of a filter to the type of the column they are compared with.
 * coerce_filter_literals walks down through AND and OR, finds a column's type with
 * column_type_of_expr and hands the literals beside it to coerce_literal_expr or
 * coerce_literals_to_type. Both rely on coerce_scalar_to_type, which picks a converter by the
 * literal's own type. A converter refuses by returning an empty optional, and coerce_literal_expr
 * turns that into an invalid-input error, which ends the whole rewrite. Expressions are not
 * changed in place: a rewritten node is a new one, and what needs no change is passed on as it
 * was.
 */
#include "vimra-sqlplan/literal_coercion.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"

namespace vimra::sqlplan {

namespace {

using arrow::DataType;
using arrow::DataTypeRef;
using arrow::TimeUnit;
using arrow::TypeId;
using sql::ScalarValue;

using i128 = __int128;

// The value of a one-row fixed-width array, read from its buffer so that any array class
// of that layout will do (a timestamp scalar may sit in a plain Int64 array).
template <typename N>
std::optional<N> native_value(const arrow::Array& a) {
  // The null test comes first because the slot of a null row holds no meaningful value.
  if (a.is_null(0)) return std::nullopt;
  // The typed pointer starts at the beginning of the buffer, so the array's offset has to be added
  // to reach row 0 of a slice.
  return a.data().buffers.at(0).typed_data<N>()[a.offset()];
}

// Maps a native type to the marker type that PrimitiveArray is instantiated with. The primary
// template has no definition, so using scalar_of with an unlisted type fails to compile.
template <typename N>
struct MarkerOf;
template <> struct MarkerOf<int8_t> { using type = arrow::Int8Type; };
template <> struct MarkerOf<int16_t> { using type = arrow::Int16Type; };
template <> struct MarkerOf<int32_t> { using type = arrow::Int32Type; };
template <> struct MarkerOf<int64_t> { using type = arrow::Int64Type; };
template <> struct MarkerOf<uint8_t> { using type = arrow::UInt8Type; };
template <> struct MarkerOf<uint16_t> { using type = arrow::UInt16Type; };
template <> struct MarkerOf<uint32_t> { using type = arrow::UInt32Type; };
template <> struct MarkerOf<uint64_t> { using type = arrow::UInt64Type; };
template <> struct MarkerOf<float> { using type = arrow::Float32Type; };
template <> struct MarkerOf<double> { using type = arrow::Float64Type; };

// A one-row scalar of `type` (any fixed-width type whose native width is N's), built through
// make_array so it gets the array class the rest of the system expects for that type.
template <typename N>
ScalarValue scalar_of(const DataTypeRef& type, std::optional<N> v) {
  // The array is laid out by N but labelled with `type`: for a timestamp target, N is int64_t and
  // the marker is Int64Type. An empty `v` becomes a null of `type`.
  auto raw = arrow::PrimitiveArray<typename MarkerOf<N>::type>::from_optional({v}, type);
  auto one = ScalarValue::from_one_row(arrow::make_array(raw->data()));
  return *std::move(one);  // one row by construction
}

// Precondition: `type` is one of the four kinds in the switch, since `arr` stays unset for any
// other. The callers check this before they call. An empty `v` gives a typed null.
ScalarValue scalar_of_bytes(const DataTypeRef& type, std::optional<std::string_view> v) {
  arrow::ArrayRef arr;
  switch (type->id()) {
    case TypeId::Utf8: arr = arrow::StringArray::from_optional({v}); break;
    case TypeId::LargeUtf8: arr = arrow::LargeStringArray::from_optional({v}); break;
    case TypeId::Binary: arr = arrow::BinaryArray::from_optional({v}); break;
    case TypeId::LargeBinary: arr = arrow::LargeBinaryArray::from_optional({v}); break;
    default: break;
  }
  return *ScalarValue::from_one_row(std::move(arr));
}

bool is_integer_id(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
      return true;
    default:
      return false;
  }
}

bool is_list_id(TypeId id) { return id == TypeId::List || id == TypeId::LargeList || id == TypeId::FixedSizeList; }

// The kinds that keep their value when the target is their own type (for time kinds and
// timestamps: the same unit; a timestamp's zone does not count).
bool same_own_type(const DataType& from, const DataType& to) {
  // Binary, fixed-size binary and list kinds give false even for equal ids. They go on to their
  // converters, which compare the width or cast the elements.
  if (from.id() != to.id()) return false;
  switch (from.id()) {
    case TypeId::Boolean:
    case TypeId::Float32: case TypeId::Float64:
    case TypeId::Utf8: case TypeId::LargeUtf8:
    case TypeId::Date32: case TypeId::Date64:
      return true;
    case TypeId::Time32: case TypeId::Time64: case TypeId::Timestamp:
      return from.time_unit() == to.time_unit();
    default:
      return is_integer_id(from.id());
  }
}

// The 128-bit result holds the full range of both Int64 and UInt64, so one signed comparison
// serves every source type later. Empty for a null and for a kind that is not an integer.
std::optional<i128> integer_value(const ScalarValue& v) {
  const arrow::Array& a = *v.array();
  switch (a.type_id()) {
    case TypeId::Int8: return native_value<int8_t>(a);
    case TypeId::Int16: return native_value<int16_t>(a);
    case TypeId::Int32: return native_value<int32_t>(a);
    case TypeId::Int64: return native_value<int64_t>(a);
    case TypeId::UInt8: return native_value<uint8_t>(a);
    case TypeId::UInt16: return native_value<uint16_t>(a);
    case TypeId::UInt32: return native_value<uint32_t>(a);
    case TypeId::UInt64: return native_value<uint64_t>(a);
    default: return std::nullopt;
  }
}

template <typename N>
std::optional<ScalarValue> integer_in_range(i128 x, const DataTypeRef& target) {
  // Both bounds are widened before comparing, so nothing wraps: 300 against Int8 fails as 300 >
  // 127, and -1 against UInt8 fails as -1 < 0.
  if (x < static_cast<i128>(std::numeric_limits<N>::min()) || x > static_cast<i128>(std::numeric_limits<N>::max())) {
    return std::nullopt;
  }
  return scalar_of<N>(target, static_cast<N>(x));
}

std::optional<ScalarValue> integer_to(const ScalarValue& v, const DataTypeRef& target) {
  auto x = integer_value(v);
  if (!x) return std::nullopt;  // a typed null converts only to its own type
  // Needed only for the floating targets, where the value goes back through a 64-bit integer of
  // the source's signedness. That step keeps the value, because no source is wider than 64 bits;
  // read as signed, the largest UInt64 would turn into -1.
  const bool is_unsigned_source = v.data_type()->is_unsigned_integer();
  switch (target->id()) {
    case TypeId::Int8: return integer_in_range<int8_t>(*x, target);
    case TypeId::Int16: return integer_in_range<int16_t>(*x, target);
    case TypeId::Int32: return integer_in_range<int32_t>(*x, target);
    case TypeId::Int64: return integer_in_range<int64_t>(*x, target);
    case TypeId::UInt8: return integer_in_range<uint8_t>(*x, target);
    case TypeId::UInt16: return integer_in_range<uint16_t>(*x, target);
    case TypeId::UInt32: return integer_in_range<uint32_t>(*x, target);
    case TypeId::UInt64: return integer_in_range<uint64_t>(*x, target);
    case TypeId::Float32:
      return scalar_of<float>(target, is_unsigned_source ? static_cast<float>(static_cast<uint64_t>(*x))
                                                         : static_cast<float>(static_cast<int64_t>(*x)));
    case TypeId::Float64:
      return scalar_of<double>(target, is_unsigned_source ? static_cast<double>(static_cast<uint64_t>(*x))
                                                          : static_cast<double>(static_cast<int64_t>(*x)));
    default: return std::nullopt;
  }
}

// Converts only between the two float widths; equal widths were already accepted by same_own_type.
// A float literal against an integer column is refused even when it is whole, such as 1.0, and so
// is a null of the other width.
std::optional<ScalarValue> float_to(const ScalarValue& v, const DataTypeRef& target) {
  const arrow::Array& a = *v.array();
  if (a.type_id() == TypeId::Float32 && target->id() == TypeId::Float64) {
    auto x = native_value<float>(a);
    if (!x) return std::nullopt;
    return scalar_of<double>(target, static_cast<double>(*x));
  }
  if (a.type_id() == TypeId::Float64 && target->id() == TypeId::Float32) {
    auto x = native_value<double>(a);
    if (!x) return std::nullopt;
    return scalar_of<float>(target, static_cast<float>(*x));
  }
  return std::nullopt;
}

// Moves text between Utf8 and LargeUtf8 and refuses the rest, so '5' against an Int32 column is an
// error and is not parsed as a number. Unlike the numeric converters, it keeps a null, retyped to
// the target.
std::optional<ScalarValue> text_to(const ScalarValue& v, const DataTypeRef& target) {
  if (target->id() != TypeId::Utf8 && target->id() != TypeId::LargeUtf8) return std::nullopt;
  std::optional<std::string_view> s;
  // The view points into the array of `v`, which has to stay alive until the new scalar is built.
  if (!v.is_null()) s = arrow::binary_value(*v.array(), 0);
  return scalar_of_bytes(target, s);
}

std::optional<ScalarValue> binary_to(const ScalarValue& v, const DataTypeRef& target) {
  std::optional<std::string_view> bytes;
  if (!v.is_null()) bytes = arrow::binary_value(*v.array(), 0);
  switch (target->id()) {
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return scalar_of_bytes(target, bytes);
    case TypeId::FixedSizeBinary: {
      // The length must match exactly, with no padding or cutting: 3 bytes against a width of 4
      // are refused. A null is refused here too, though the two variable-length targets above keep
      // it.
      if (!bytes || static_cast<int64_t>(bytes->size()) != target->fixed_size()) return std::nullopt;
      auto arr = arrow::FixedSizeBinaryArray::from_optional(target->fixed_size(), {bytes});
      if (!arr) return std::nullopt;
      return *ScalarValue::from_one_row(*std::move(arr));
    }
    default:
      return std::nullopt;
  }
}

std::optional<ScalarValue> fixed_binary_to(const ScalarValue& v, const DataTypeRef& target) {
  const auto& a = arrow::as<arrow::FixedSizeBinaryArray>(*v.array());
  switch (target->id()) {
    case TypeId::Binary:
      return scalar_of_bytes(target, a.get(0));
    case TypeId::FixedSizeBinary:
      // The width is compared without looking at the value, so a null of another width is refused
      // as well.
      if (target->fixed_size() != a.value_length()) return std::nullopt;
      return v;
    default:
      return std::nullopt;
  }
}

// 24 * 60 * 60 * 1000. Date32 counts days and Date64 milliseconds, both from 1970-01-01.
constexpr int64_t kMillisPerDay = 86'400'000;

std::optional<ScalarValue> date_to(const ScalarValue& v, const DataTypeRef& target) {
  const arrow::Array& a = *v.array();
  if (a.type_id() == TypeId::Date32 && target->id() == TypeId::Date64) {
    auto d = native_value<int32_t>(a);
    // The day count is widened before multiplying: day 19,000 gives 1,641,600,000,000, far beyond
    // 32 bits. In 64 bits the product fits for every possible Date32. A null stays a null of the
    // target type.
    return scalar_of<int64_t>(target, d ? std::optional<int64_t>(int64_t{*d} * kMillisPerDay) : std::nullopt);
  }
  if (a.type_id() == TypeId::Date64 && target->id() == TypeId::Date32) {
    auto ms = native_value<int64_t>(a);
    // The division drops any part of a day: 90,000,000 ms gives day 1.
    return scalar_of<int32_t>(target, ms ? std::optional<int32_t>(static_cast<int32_t>(*ms / kMillisPerDay))
                                         : std::nullopt);
  }
  return std::nullopt;
}

// Neighbouring ranks are a factor of 1000 apart, so the difference of two ranks is the number of
// thousands between the units. The return after the switch serves only a value outside the
// enumeration.
int unit_rank(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return 0;
    case TimeUnit::Millisecond: return 1;
    case TimeUnit::Microsecond: return 2;
    case TimeUnit::Nanosecond: return 3;
  }
  return 0;
}

// Ranks run from 0 to 3, so `steps` is at most 3 and the result at most 1,000,000,000. Zero steps
// give 1, which leaves a value unchanged.
int64_t power_of_thousand(int steps) {
  int64_t r = 1;
  for (int i = 0; i < steps; ++i) r *= 1000;
  return r;
}

// Time32 pairs only with seconds or milliseconds, and Time64 only with microseconds or
// nanoseconds.
bool valid_time_type(const DataType& t) {
  if (t.id() == TypeId::Time32) return t.time_unit() == TimeUnit::Second || t.time_unit() == TimeUnit::Millisecond;
  if (t.id() == TypeId::Time64) return t.time_unit() == TimeUnit::Microsecond || t.time_unit() == TimeUnit::Nanosecond;
  return false;
}

std::optional<ScalarValue> time_to(const ScalarValue& v, const DataTypeRef& target) {
  const DataType& from = *v.data_type();
  // Also turns away a target that is no time type at all, before its unit is read.
  if (!valid_time_type(from) || !valid_time_type(*target)) return std::nullopt;
  std::optional<int64_t> x;
  if (from.id() == TypeId::Time32) {
    // A null leaves `x` empty, as in the 64-bit branch, and both are refused by the one check
    // below.
    if (auto t = native_value<int32_t>(*v.array())) x = *t;
  } else {
    x = native_value<int64_t>(*v.array());
  }
  if (!x) return std::nullopt;
  // Positive when the target is finer. Time32 seconds to Time64 microseconds has ranks 0 and 2, so
  // diff is 2 and the ratio 1,000,000: 3,661 becomes 3,661,000,000, which needs the 64-bit branch.
  const int diff = unit_rank(target->time_unit()) - unit_rank(from.time_unit());
  const int64_t ratio = power_of_thousand(diff < 0 ? -diff : diff);
  // A time of day cannot overflow a finer unit, so the product wraps in the result's width
  // like the integer arithmetic it stands for; unsigned arithmetic keeps that defined.
  if (target->id() == TypeId::Time32) {
    int32_t r = diff >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(*x) * static_cast<uint32_t>(ratio))
                          : static_cast<int32_t>(*x / ratio);
    return scalar_of<int32_t>(target, r);
  }
  int64_t r = diff >= 0 ? static_cast<int64_t>(static_cast<uint64_t>(*x) * static_cast<uint64_t>(ratio)) : *x / ratio;
  return scalar_of<int64_t>(target, r);
}

std::optional<ScalarValue> timestamp_to(const ScalarValue& v, const DataTypeRef& target) {
  if (target->id() != TypeId::Timestamp) return std::nullopt;
  auto x = native_value<int64_t>(*v.array());
  if (!x) return std::nullopt;
  const int diff = unit_rank(target->time_unit()) - unit_rank(v.data_type()->time_unit());
  int64_t r = 0;
  if (diff >= 0) {
    // Unlike a time of day, a timestamp can outgrow a finer unit: 10,000,000,000 seconds would be
    // 10^19 nanoseconds, above the Int64 limit of about 9.22 * 10^18. Such a literal is refused
    // and does not wrap.
    if (__builtin_mul_overflow(*x, power_of_thousand(diff), &r)) return std::nullopt;
  } else {
    // Truncates toward zero: 1,500 ms gives 1 s and -1,500 ms gives -1 s.
    r = *x / power_of_thousand(-diff);
  }
  // The result takes the target's zone while the count is not shifted. A literal whose unit
  // already matches does not come here, so it keeps the zone it had.
  return scalar_of<int64_t>(arrow::timestamp(target->time_unit(), target->timezone()), r);
}

// The nulls among the values of the rows of `a`, at every level of nested lists.
int64_t nulls_within(const arrow::Array& a) {
  // A null row of `a` itself is not counted, only nulls inside its rows. For the one-row literal
  // [[1, NULL], [2]], the outer step counts 0 null lists, and the recursion finds 1 null in the
  // first inner list and 0 in the second, 1 in all.
  int64_t n = 0;
  for (int64_t i = 0; i < a.length(); ++i) {
    arrow::ArrayRef values;
    switch (a.type_id()) {
      case TypeId::List: values = arrow::as<arrow::ListArray>(a).value(i); break;
      case TypeId::LargeList: values = arrow::as<arrow::LargeListArray>(a).value(i); break;
      case TypeId::FixedSizeList: values = arrow::as<arrow::FixedSizeListArray>(a).value(i); break;
      // The recursion ends here: the nulls of a level that is no list were already added by its
      // caller through null_count.
      default: return 0;
    }
    n += values->null_count() + nulls_within(*values);
  }
  return n;
}

std::optional<ScalarValue> list_to(const ScalarValue& v, const DataTypeRef& target) {
  if (!is_list_id(target->id())) return std::nullopt;
  // Lists have no shortcut for an equal type, so each list literal goes through the cast, which
  // also converts between the three list kinds where it can.
  auto cast = arrow::compute::cast(*v.array(), target);
  if (!cast || (*cast)->length() != 1) return std::nullopt;
  // The cast turns values the target cannot hold into nulls. A list literal is coerced
  // only without loss, as every other literal is: [1, 300] against a list of Int8 would
  // otherwise become [1, NULL] and match, update or delete other rows than asked for.
  if (nulls_within(**cast) != nulls_within(*v.array())) return std::nullopt;
  auto one = ScalarValue::from_one_row(*std::move(cast));
  if (!one) return std::nullopt;
  return *std::move(one);
}

// Both operands take the same target, and coerce_literals_to_type calls back here for a nested
// operand, so in 1 + (2 + 3) all three literals are converted. The operator is kept as it is.
Result<sql::ExprRef> coerce_binary_operands(const sql::BinaryExpr& b, const arrow::DataTypeRef& target) {
  VIMRA_ASSIGN_OR_RETURN(auto left, coerce_literals_to_type(b.left, target));
  VIMRA_ASSIGN_OR_RETURN(auto right, coerce_literals_to_type(b.right, target));
  return sql::binary(std::move(left), b.op, std::move(right));
}

}  // namespace

std::optional<ScalarValue> coerce_scalar_to_type(const ScalarValue& value, const DataTypeRef& target) {
  const DataType& from = *value.data_type();
  // An untyped NULL fits every target and stays untyped. A typed null passes the next test if it
  // has the target's own type; otherwise its converter decides.
  if (from.id() == TypeId::Null) return value;
  if (same_own_type(from, *target)) return value;
  switch (from.id()) {
    // A Boolean target was already accepted above, so the target here is some other type.
    case TypeId::Boolean: return std::nullopt;
    case TypeId::Float32: case TypeId::Float64: return float_to(value, target);
    case TypeId::Utf8: case TypeId::LargeUtf8: return text_to(value, target);
    case TypeId::Binary: return binary_to(value, target);
    case TypeId::FixedSizeBinary: return fixed_binary_to(value, target);
    case TypeId::Date32: case TypeId::Date64: return date_to(value, target);
    case TypeId::Time32: case TypeId::Time64: return time_to(value, target);
    case TypeId::Timestamp: return timestamp_to(value, target);
    case TypeId::List: case TypeId::LargeList: case TypeId::FixedSizeList: return list_to(value, target);
    default: break;
  }
  if (is_integer_id(from.id())) return integer_to(value, target);
  // Half floats, decimals, views, structs, maps, intervals, durations, unions, dictionaries
  // and LargeBinary are never converted.
  return std::nullopt;
}

// The callers here test for a literal first, so the first error is for a caller that did not. The
// second reports a value the target cannot take, such as 300 against Int8, and keeps a failed
// conversion from passing silently as an unchanged literal.
Result<sql::ExprRef> coerce_literal_expr(const sql::ExprRef& expr, const arrow::DataTypeRef& target) {
  const auto* l = expr->as<sql::Literal>();
  if (l == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Expected a literal of type '{}' but received: {}", target->debug_string(), expr->to_string())));
  }
  auto coerced = coerce_scalar_to_type(l->value, target);
  if (!coerced) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Received literal {} and could not convert to literal of type '{}'", expr->to_string(), target->debug_string())));
  }
  return sql::lit(*std::move(coerced));
}

// Columns, function calls and other nodes that are neither a literal nor a binary expression are
// returned unchanged, not refused. This lets a list item or a BETWEEN bound refer to another
// column.
Result<sql::ExprRef> coerce_literals_to_type(const sql::ExprRef& expr, const arrow::DataTypeRef& target) {
  if (expr->as<sql::Literal>() != nullptr) return coerce_literal_expr(expr, target);
  if (const auto* b = expr->as<sql::BinaryExpr>()) return coerce_binary_operands(*b, target);
  return expr;
}

// Goes down the get_field calls to the column, then back along the names through the schema. For
// get_field(get_field(s, 'a'), 'b') the path is collected as [b, a] and the column is s. An empty
// result means no type could be found; callers then leave the literals beside this expression
// alone instead of failing.
std::optional<arrow::DataTypeRef> column_type_of_expr(const sql::Expr& expr, const Schema& schema) {
  std::vector<std::string> path;  // outermost access first
  const sql::Expr* cur = &expr;
  std::string column;
  for (;;) {
    if (const auto* c = cur->as<sql::Column>()) {
      column = c->name;
      break;
    }
    const auto* f = cur->as<sql::ScalarFunction>();
    if (f == nullptr || f->name != "get_field" || f->args.size() < 2) return std::nullopt;
    const auto* name = f->args[1]->as<sql::Literal>();
    // A field name computed by an expression, or given as another kind of literal, leaves the type
    // unknown.
    if (name == nullptr || name->value.data_type()->id() != TypeId::Utf8) return std::nullopt;
    auto text = name->value.as_str();
    if (!text) return std::nullopt;
    path.emplace_back(*text);
    // Argument 0 is the value the field is taken from, so this steps one call inward.
    cur = f->args[0].get();
  }
  // Exact top-level lookup: split as a path, a backticked top-level name holding "." would
  // coerce its literals against no field, or against a struct child of the same path.
  const Field* field = nullptr;
  for (const auto& f : schema.fields) {
    if (f.name == column) {
      field = &f;
      break;
    }
  }
  // Only a name that no top-level field bears exactly is left to the schema's own lookup.
  if (field == nullptr) field = schema.field(column);
  if (field == nullptr) return std::nullopt;
  // Read backwards, the path starts with the access nearest the column: with [b, a], child a of s
  // comes first and then child b of a. Each level must be a struct before a child is looked up in
  // it.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (field->data_type()->id() != TypeId::Struct) return std::nullopt;
    field = field->child_by_name(*it);
    if (field == nullptr) return std::nullopt;
  }
  return field->data_type();
}

// Errors come only from literals that cannot be converted. An unknown column is not reported here,
// because its comparison is returned unchanged.
Result<sql::ExprRef> coerce_filter_literals(const sql::ExprRef& expr, const Schema& schema) {
  if (const auto* b = expr->as<sql::BinaryExpr>()) {
    // Each side is a condition of its own: in a = 1 AND b = 2, the 1 takes the type of a and the 2
    // that of b. A failure on either side fails the whole filter.
    if (b->op == sql::Operator::And || b->op == sql::Operator::Or) {
      VIMRA_ASSIGN_OR_RETURN(auto left, coerce_filter_literals(b->left, schema));
      VIMRA_ASSIGN_OR_RETURN(auto right, coerce_filter_literals(b->right, schema));
      return sql::binary(std::move(left), b->op, std::move(right));
    }
    // The left side is tried first, so where both sides are columns the comparison comes back
    // unchanged at the end of this branch.
    if (auto t = column_type_of_expr(*b->left, schema)) {
      if (b->right->as<sql::Literal>() != nullptr) {
        VIMRA_ASSIGN_OR_RETURN(auto right, coerce_literal_expr(b->right, *t));
        return sql::binary(b->left, b->op, std::move(right));
      }
      // In a > 1 + 2, both numbers take the type of a, while a column inside the arithmetic is
      // left as it is.
      if (const auto* rb = b->right->as<sql::BinaryExpr>()) {
        VIMRA_ASSIGN_OR_RETURN(auto right, coerce_binary_operands(*rb, *t));
        return sql::binary(b->left, b->op, std::move(right));
      }
      return expr;
    }
    // The mirrored form, such as 5 < a. The operands stay in place, so the operator needs no
    // reversal. Only a bare literal is handled on this side; 1 + 2 < a is returned unchanged.
    if (b->left->as<sql::Literal>() != nullptr) {
      if (auto t = column_type_of_expr(*b->right, schema)) {
        VIMRA_ASSIGN_OR_RETURN(auto left, coerce_literal_expr(b->left, *t));
        return sql::binary(std::move(left), b->op, b->right);
      }
    }
    return expr;
  }
  if (const auto* bt = expr->as<sql::Between>()) {
    auto t = column_type_of_expr(*bt->expr, schema);
    if (!t) return expr;
    // A bound that does not fit is an error and is not clamped: for an Int8 column, BETWEEN 1 AND
    // 300 fails on the 300.
    VIMRA_ASSIGN_OR_RETURN(auto low, coerce_literals_to_type(bt->low, *t));
    VIMRA_ASSIGN_OR_RETURN(auto high, coerce_literals_to_type(bt->high, *t));
    return sql::between(bt->expr, std::move(low), std::move(high), bt->negated);
  }
  if (const auto* in = expr->as<sql::InList>()) {
    // Only a plain column qualifies; with a nested field on the left, the list keeps its literals
    // as written.
    if (in->expr->as<sql::Column>() == nullptr) return expr;
    auto t = column_type_of_expr(*in->expr, schema);
    if (!t) return expr;
    std::vector<sql::ExprRef> list;
    list.reserve(in->list.size());
    for (const auto& item : in->list) {
      // The first item that cannot be converted fails the whole list instead of being dropped. An
      // untyped NULL item stays, and order and duplicates are kept.
      VIMRA_ASSIGN_OR_RETURN(auto coerced, coerce_literals_to_type(item, *t));
      list.push_back(std::move(coerced));
    }
    return sql::in_list(in->expr, std::move(list), in->negated);
  }
  // Any other kind of node is returned whole, without a look at the literals beneath it.
  return expr;
}

}  // namespace vimra::sqlplan
