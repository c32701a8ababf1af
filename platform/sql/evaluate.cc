/*
 * Computes expression trees over a record batch by walking the tree, evaluating operands first and
 * handing their values to Arrow kernels. Values travel as a ColumnarValue, either an array or a
 * scalar, and a result stays a scalar as long as its inputs were scalars. Operands of comparisons
 * and arithmetic are first cast to a common type, while logic casts to Boolean, and concatenation
 * to text. The apply functions work on values already computed, so they serve callers that walk a
 * different tree. Function calls and CASE are compiled to a physical expression and run through
 * that.
 */
#include "platform/sql/evaluate.h"

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/arithmetic.h"
#include "platform/arrow/compute/boolean.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/cmp.h"
#include "platform/arrow/compute/like.h"
#include "platform/sql/physical_expr.h"

namespace sql {

const arrow::DataTypeRef& ColumnarValue::data_type() const {
  if (auto* s = std::get_if<ScalarValue>(&value)) return s->data_type();
  return std::get<arrow::ArrayRef>(value)->data_type();
}

Result<arrow::ArrayRef> ColumnarValue::to_array(int64_t rows) const {
  if (auto* s = std::get_if<ScalarValue>(&value)) return s->to_array(rows);
  // An array is handed back as it is, whatever `rows` says; the count matters only for repeating a
  // scalar.
  return std::get<arrow::ArrayRef>(value);
}

arrow::compute::Datum ColumnarValue::datum() const {
  // The one-row array is marked as a scalar, so the kernel repeats it against the other side
  // instead of comparing lengths.
  if (auto* s = std::get_if<ScalarValue>(&value)) return arrow::compute::scalar(s->array());
  return arrow::compute::Datum(std::get<arrow::ArrayRef>(value));
}

namespace {

// A kernel's result: a scalar when every input was one.
Result<ColumnarValue> wrap(arrow::Result<arrow::ArrayRef> r, bool all_scalar) {
  // An Arrow error leaves here as an Arrow-kind SqlError, through from_error.
  arrow::ArrayRef a = VIMRA_TRY(std::move(r));
  // A caller that passes all_scalar must have run the kernel on one row, since that row becomes
  // the scalar.
  if (all_scalar) return ColumnarValue{VIMRA_TRY(ScalarValue::from_one_row(a))};
  return ColumnarValue{std::move(a)};
}

template <typename A>
Result<ColumnarValue> wrap_bool(arrow::Result<std::shared_ptr<const A>> r, bool all_scalar) {
  return wrap(arrow::ArrayRef(VIMRA_TRY(std::move(r))), all_scalar);
}

Result<ColumnarValue> cast_value_impl(const ColumnarValue& v, const arrow::DataTypeRef& to, bool safe) {
  // Equal types return the value unchanged and skip the kernel. Otherwise a scalar is cast as a
  // scalar, so a literal is converted once and not once per row.
  if (arrow::type_equals(v.data_type(), to)) return v;
  if (auto* s = std::get_if<ScalarValue>(&v.value)) {
    return ColumnarValue{VIMRA_TRY(s->cast_to(to, safe))};
  }
  return wrap(arrow::compute::cast(*std::get<arrow::ArrayRef>(v.value), to, arrow::compute::CastOptions{safe}), false);
}

// The type two operands meet in: the numeric common type, else the other side's type
// for a scalar (a literal follows its column), else the left side's.
Result<arrow::DataTypeRef> common_type(const ColumnarValue& l, const ColumnarValue& r) {
  const auto& lt = l.data_type();
  const auto& rt = r.data_type();
  if (arrow::type_equals(lt, rt)) return lt;
  // The untyped NULL is settled before the numeric and literal rules, so that NULL takes the type
  // of the other side, whichever side it stands on.
  if (lt->id() == arrow::TypeId::Null) return rt;
  if (rt->id() == arrow::TypeId::Null) return lt;
  if (lt->is_numeric() && rt->is_numeric()) return arithmetic_result_type(lt, rt);
  // A text literal beside a Date32 column is cast to Date32, so the column keeps its type. If both
  // sides are arrays, or both scalars, the left type wins.
  if (l.is_scalar() && !r.is_scalar()) return rt;
  return lt;
}

Result<std::pair<ColumnarValue, ColumnarValue>> coerce(ColumnarValue l, ColumnarValue r) {
  const arrow::DataTypeRef t = VIMRA_TRY(common_type(l, r));
  // Both casts pass safe as true, whereas the casts for logic, concatenation, shifts and LIKE pass
  // false.
  auto cl = cast_value_impl(l, t, true);
  VIMRA_TRY(cl);
  auto cr = cast_value_impl(r, t, true);
  VIMRA_TRY(cr);
  return std::pair{std::move(*cl), std::move(*cr)};
}

Result<std::shared_ptr<const arrow::BooleanArray>> as_bool_array(const ColumnarValue& v, int64_t rows) {
  // The cast comes before the expansion to rows, so a scalar is converted once and then repeated.
  const ColumnarValue c = VIMRA_TRY(cast_value_impl(v, arrow::boolean(), false));
  const arrow::ArrayRef a = VIMRA_TRY(c.to_array(rows));
  auto b = arrow::downcast<arrow::BooleanArray>(a);
  if (!b) return std::unexpected(SqlError::internal("expected a Boolean array"));
  return b;
}

// Handles arithmetic as well as the comparisons, since both need the same coercion first. No row
// count is needed, because the kernels take a scalar beside an array.
Result<ColumnarValue> compare(Operator op, const ColumnarValue& l, const ColumnarValue& r) {
  const auto lr = VIMRA_TRY(coerce(l, r));
  auto a = lr.first.datum(), b = lr.second.datum();
  // Taken from the operands as given; coercion keeps a scalar a scalar, so the flag also holds for
  // the cast values.
  bool s = l.is_scalar() && r.is_scalar();
  namespace c = arrow::compute;
  switch (op) {
    case Operator::Eq: return wrap_bool(c::eq(a, b), s);
    case Operator::NotEq: return wrap_bool(c::neq(a, b), s);
    case Operator::Lt: return wrap_bool(c::lt(a, b), s);
    case Operator::LtEq: return wrap_bool(c::lt_eq(a, b), s);
    case Operator::Gt: return wrap_bool(c::gt(a, b), s);
    case Operator::GtEq: return wrap_bool(c::gt_eq(a, b), s);
    case Operator::IsDistinctFrom: return wrap_bool(c::distinct(a, b), s);
    case Operator::IsNotDistinctFrom: return wrap_bool(c::not_distinct(a, b), s);
    case Operator::Plus: return wrap(c::add(a, b), s);
    case Operator::Minus: return wrap(c::sub(a, b), s);
    case Operator::Multiply: return wrap(c::mul(a, b), s);
    case Operator::Divide: return wrap(c::div(a, b), s);
    case Operator::Modulo: return wrap(c::rem(a, b), s);
    // Operators without a kernel here leave the switch and are reported by their text as not
    // implemented.
    default: break;
  }
  return std::unexpected(SqlError::not_implemented(std::string("evaluation of operator ") + operator_text(op)));
}

Result<ColumnarValue> logic(bool is_and, const ColumnarValue& l, const ColumnarValue& r, int64_t rows) {
  bool s = l.is_scalar() && r.is_scalar();
  // Two scalars are combined on a single row whatever the batch size, which gives wrap the one row
  // it needs even for an empty batch.
  int64_t n = s ? 1 : rows;
  // In the scalar case the one-row array is used directly. If just one side is a scalar,
  // as_bool_array repeats it to n rows, so both kernel inputs have the same length.
  const auto a = VIMRA_TRY(s ? as_bool_array(ColumnarValue{std::get<ScalarValue>(l.value).array()}, 1) : as_bool_array(l, n));
  const auto b = VIMRA_TRY(s ? as_bool_array(ColumnarValue{std::get<ScalarValue>(r.value).array()}, 1) : as_bool_array(r, n));
  // Under Kleene logic false AND NULL is false and true OR NULL is true; other mixes with NULL
  // give NULL.
  return wrap_bool(is_and ? arrow::compute::and_kleene(*a, *b) : arrow::compute::or_kleene(*a, *b), s);
}

// Applies a per-row three-valued test to a boolean value (IS TRUE and its kin).
Result<ColumnarValue> truth_test(const ColumnarValue& v, int64_t rows, bool want, bool negated) {
  int64_t n = v.is_scalar() ? 1 : rows;
  auto arr = VIMRA_TRY(v.is_scalar() ? as_bool_array(ColumnarValue{std::get<ScalarValue>(v.value).array()}, 1) : as_bool_array(v, n));
  arrow::BooleanBuilder out(n);
  for (int64_t i = 0; i < n; ++i) {
    // A null is not a hit for either truth value, so the output has no nulls. For a NULL input IS
    // TRUE gives false, and IS NOT TRUE gives true because `negated` flips the miss.
    bool hit = arr->is_valid(i) && arr->value(i) == want;
    out.append_value(hit != negated);
  }
  return wrap(arrow::ArrayRef(out.finish()), v.is_scalar());
}

Result<ColumnarValue> negate_bool(const ColumnarValue& v, int64_t rows) {
  int64_t n = v.is_scalar() ? 1 : rows;
  auto arr = VIMRA_TRY(v.is_scalar() ? as_bool_array(ColumnarValue{std::get<ScalarValue>(v.value).array()}, 1) : as_bool_array(v, n));
  // A null stays null here, unlike in truth_test, so NOT NULL is NULL.
  return wrap(arrow::ArrayRef(arrow::compute::not_(*arr)), v.is_scalar());
}

// Per-row access to a value that is either an array or a scalar standing for every row.
struct Rows {
  arrow::ArrayRef array;
  bool scalar;
  // Maps a batch row to an array index; a scalar answers row 7 from index 0.
  int64_t at(int64_t i) const { return scalar ? 0 : i; }
};

Rows rows_of(const ColumnarValue& v) {
  if (auto* s = std::get_if<ScalarValue>(&v.value)) return {s->array(), true};
  return {std::get<arrow::ArrayRef>(v.value), false};
}

// a || b: both sides as text; null when either is.
Result<ColumnarValue> concat_text(const ColumnarValue& l, const ColumnarValue& r, int64_t rows) {
  auto lt = cast_value_impl(l, arrow::utf8(), false);
  if (!lt) return lt;
  auto rt = cast_value_impl(r, arrow::utf8(), false);
  if (!rt) return rt;
  bool s = l.is_scalar() && r.is_scalar();
  int64_t n = s ? 1 : rows;
  Rows a = rows_of(*lt), b = rows_of(*rt);
  arrow::StringBuilder out(n);
  // Declared outside the loop so that its capacity is reused from row to row.
  std::string buf;
  for (int64_t i = 0; i < n; ++i) {
    int64_t ia = a.at(i), ib = b.at(i);
    // Nulls are settled before any bytes are read, and one null side makes the whole row null.
    if (a.array->is_logical_null(ia) || b.array->is_logical_null(ib)) {
      out.append_null();
      continue;
    }
    buf.assign(arrow::binary_value(*a.array, ia));
    buf.append(arrow::binary_value(*b.array, ib));
    out.append_value(buf);
  }
  return wrap(arrow::ArrayRef(out.finish()), s);
}

// a >> b over integers; the shift count is taken modulo the width, as the hardware does.
Result<ColumnarValue> shift_right(const ColumnarValue& l, const ColumnarValue& r, int64_t rows) {
  const auto& ltype = l.data_type();
  // The Null type is let through, so NULL >> 1 gives a null instead of a plan error.
  auto integral = [](const arrow::DataTypeRef& t) { return t->is_integer() || t->id() == arrow::TypeId::Null; };
  if (!integral(ltype) || !integral(r.data_type())) {
    return std::unexpected(SqlError::plan(fmt::format("Cannot shift {} by {}: integers are required", ltype->to_string(),
                                                      r.data_type()->to_string())));
  }
  // Unsigned values are read as UInt64 and signed ones as Int64, so no value is out of range.
  auto wide = [](const arrow::DataTypeRef& t) { return t->is_unsigned_integer() ? arrow::uint64() : arrow::int64(); };
  auto lv = cast_value_impl(l, wide(ltype), false);
  if (!lv) return lv;
  auto rv = cast_value_impl(r, wide(r.data_type()), false);
  if (!rv) return rv;
  bool s = l.is_scalar() && r.is_scalar();
  int64_t n = s ? 1 : rows;
  Rows a = rows_of(*lv), b = rows_of(*rv);
  // The 64 bits of row i of an Int64 or UInt64 array.
  auto bits_at = [](const arrow::Array& x, int64_t i) {
    // The buffer belongs to the unsliced data, so the array's offset has to be added to reach row
    // i.
    return x.data().buffers[0].typed_data<uint64_t>()[x.offset() + i];
  };
  // The modulus is the width of the left operand's own type, not of the widened 64-bit value: an
  // Int32 8 >> 33 shifts by 33 % 32 = 1 and gives 4. The Null type gets 64, which keeps the
  // modulus from depending on its width.
  int bits = ltype->id() == arrow::TypeId::Null ? 64 : static_cast<int>(ltype->bit_width());
  auto run = [&](auto builder) -> Result<ColumnarValue> {
    using N = typename decltype(builder)::Native;
    for (int64_t i = 0; i < n; ++i) {
      int64_t ia = a.at(i), ib = b.at(i);
      if (a.array->is_null(ia) || b.array->is_null(ib)) {
        builder.append_null();
        continue;
      }
      // The count's bits are read as unsigned, so a negative count wraps too: -1 over an Int32
      // becomes a shift by 31.
      auto count = static_cast<unsigned>(bits_at(*b.array, ib) % static_cast<uint64_t>(bits));
      // The cast to the builder's native type picks the kind of shift. Int64 copies the sign bit,
      // so -8 >> 1 is -4, while UInt64 fills with zeros.
      builder.append_value(static_cast<N>(bits_at(*a.array, ia)) >> count);
    }
    auto res = wrap(arrow::ArrayRef(builder.finish()), s);
    // A right shift moves a value toward 0 or -1, so it still fits the left type and the cast back
    // loses nothing. For an untyped NULL the result stays an Int64 null.
    if (!res || ltype->id() == arrow::TypeId::Null) return res;
    return cast_value_impl(*res, ltype, false);
  };
  if (ltype->is_unsigned_integer()) return run(arrow::UInt64Builder(n));
  return run(arrow::Int64Builder(n));
}

}  // namespace

Result<ColumnarValue> cast_columnar(const ColumnarValue& v, const arrow::DataTypeRef& to, bool safe) {
  return cast_value_impl(v, to, safe);
}

Result<std::shared_ptr<const arrow::BooleanArray>> boolean_rows(const ColumnarValue& v, int64_t rows) {
  return as_bool_array(v, rows);
}

// `rows` goes to the operators that work row by row or expand a scalar; the rest go to compare,
// which also turns down unknown ones.
Result<ColumnarValue> apply_binary(Operator op, const ColumnarValue& l, const ColumnarValue& r, int64_t rows) {
  switch (op) {
    case Operator::And: return logic(true, l, r, rows);
    case Operator::Or: return logic(false, l, r, rows);
    case Operator::StringConcat: return concat_text(l, r, rows);
    case Operator::BitwiseShiftRight: return shift_right(l, r, rows);
    default: return compare(op, l, r);
  }
}

Result<ColumnarValue> apply_unary(UnaryOp op, const ColumnarValue& v, int64_t rows) {
  bool s = v.is_scalar();
  // A scalar is taken as its one-row array, so the kernels below run once and wrap turns the row
  // back into a scalar.
  auto arr = VIMRA_TRY(s ? Result<arrow::ArrayRef>(std::get<ScalarValue>(v.value).array()) : v.to_array(rows));
  switch (op) {
    case UnaryOp::Not: return negate_bool(v, rows);
    case UnaryOp::Negative: {
      // Floats are negated by flipping the sign (times -1), so that 0.0 becomes -0.0;
      // integers by the checked kernel, which refuses the smallest value.
      if (arr->type_id() == arrow::TypeId::Null) return v;  // -NULL is NULL
      if (arr->data_type()->is_floating()) {
        // Casting -1 to the operand's type keeps both factors alike, so a Float32 column stays
        // Float32.
        auto minus_one = VIMRA_TRY(ScalarValue::float64(-1.0).cast_to(arr->data_type()));
        return wrap(arrow::compute::mul(arrow::compute::Datum(arr), arrow::compute::scalar(minus_one.array())), s);
      }
      return wrap(arrow::compute::neg(*arr), s);
    }
    case UnaryOp::IsNull: return wrap(arrow::ArrayRef(arrow::compute::is_null(*arr)), s);
    case UnaryOp::IsNotNull: return wrap(arrow::ArrayRef(arrow::compute::is_not_null(*arr)), s);
    case UnaryOp::IsTrue: return truth_test(v, rows, true, false);
    case UnaryOp::IsFalse: return truth_test(v, rows, false, false);
    case UnaryOp::IsNotTrue: return truth_test(v, rows, true, true);
    case UnaryOp::IsNotFalse: return truth_test(v, rows, false, true);
  }
  return std::unexpected(SqlError::internal("unknown unary operator"));
}

Result<ColumnarValue> apply_like(const ColumnarValue& text, const ColumnarValue& pattern, bool negated,
                                 bool case_insensitive, std::optional<char> escape) {
  arrow::compute::LikeOptions o;
  o.case_insensitive = case_insensitive;
  o.negated = negated;
  // Without an ESCAPE clause the backslash escapes, as the kernel's default has it.
  if (escape) o.escape = static_cast<unsigned char>(*escape);
  // The kernel reads plain text: an untyped null (a NULL literal) matches as a null text,
  // dictionary-encoded text by its values, and text views as Utf8.
  auto plain = [](const arrow::DataTypeRef& t) {
    // Types not named here go to the kernel as they are, so a LIKE over an unsupported type is
    // refused there and not by a cast.
    switch (t->id()) {
      case arrow::TypeId::Null:
      case arrow::TypeId::Utf8View: return arrow::utf8();
      case arrow::TypeId::Dictionary: return t->dictionary_value();
      default: return t;
    }
  };
  auto t = cast_value_impl(text, plain(text.data_type()), false);
  if (!t) return t;
  auto p = cast_value_impl(pattern, plain(pattern.data_type()), false);
  if (!p) return p;
  // The flag is read from the original arguments; the casts above do not change whether a value is
  // a scalar.
  return wrap_bool(arrow::compute::like(t->datum(), p->datum(), o), text.is_scalar() && pattern.is_scalar());
}

Result<ColumnarValue> evaluate(const Expr& e, const arrow::RecordBatch& batch) {
  // Both operands of a binary node are computed over the whole batch before they are combined. AND
  // and OR therefore do not short-circuit, and an error on the right is returned even where the
  // left would decide.
  const int64_t rows = batch.num_rows();
  auto eval = [&](const ExprRef& x) { return evaluate(*x, batch); };
  if (auto* c = e.as<Column>()) {
    auto a = batch.column_by_name(c->name);
    if (!a) return std::unexpected(SqlError::schema("No field named " + c->name));
    return ColumnarValue{a};
  }
  if (auto* l = e.as<Literal>()) return ColumnarValue{l->value};
  // The name of an alias has no effect on the values, so evaluation passes straight through.
  if (auto* a = e.as<Alias>()) return eval(a->expr);
  if (auto* b = e.as<BinaryExpr>()) {
    auto l = eval(b->left);
    if (!l) return l;
    auto r = eval(b->right);
    if (!r) return r;
    return apply_binary(b->op, *l, *r, rows);
  }
  if (auto* u = e.as<UnaryExpr>()) {
    auto v = eval(u->expr);
    if (!v) return v;
    return apply_unary(u->op, *v, rows);
  }
  if (auto* b = e.as<Between>()) {
    // The tested value is computed once and used for both bounds, which are inclusive.
    auto x = eval(b->expr);
    if (!x) return x;
    auto lo = eval(b->low);
    if (!lo) return lo;
    auto hi = eval(b->high);
    if (!hi) return hi;
    auto ge = compare(Operator::GtEq, *x, *lo);
    if (!ge) return ge;
    auto le = compare(Operator::LtEq, *x, *hi);
    if (!le) return le;
    // With x = 5, low NULL and high 3, the tests give NULL and false, so the AND is false and NOT
    // BETWEEN is true. Negating each half separately would need OR instead.
    auto both = logic(true, *ge, *le, rows);
    if (!both || !b->negated) return both;
    return negate_bool(*both, rows);
  }
  if (auto* l = e.as<Like>()) {
    auto x = eval(l->expr);
    if (!x) return x;
    auto p = eval(l->pattern);
    if (!p) return p;
    return apply_like(*x, *p, l->negated, l->case_insensitive, l->escape);
  }
  if (auto* in = e.as<InList>()) {
    auto x = eval(in->expr);
    if (!x) return x;
    // x IN (a, b) is x = a OR x = b under Kleene logic: no match and a null member gives null.
    std::optional<ColumnarValue> acc;
    for (const auto& item : in->list) {
      // The list is evaluated to its end, with no early exit on a match, so an error in a late
      // member still fails the expression.
      auto v = eval(item);
      if (!v) return v;
      auto hit = compare(Operator::Eq, *x, *v);
      if (!hit) return hit;
      if (!acc) {
        acc = std::move(*hit);
      } else {
        // For 3 IN (1, NULL) the hits are false and NULL, so the result is NULL, and the negation
        // below leaves it NULL.
        auto o = logic(false, *acc, *hit, rows);
        if (!o) return o;
        acc = std::move(*o);
      }
    }
    // An empty list leaves `acc` unset, and there is no hit to return.
    if (!acc) return std::unexpected(SqlError::plan("IN needs at least one value"));
    if (!in->negated) return *acc;
    return negate_bool(*acc, rows);
  }
  if (auto* c = e.as<Cast>()) {
    auto v = eval(c->expr);
    if (!v) return v;
    // TRY_CAST and CAST share this path and differ in the safe flag alone.
    return cast_value_impl(*v, c->type, c->try_cast);
  }
  if (e.as<ScalarFunction>() || e.as<Case>()) {
    // Calls go through their compiled form, which checks the signature and casts the
    // arguments (the current-time functions stand for the Unix epoch here); CASE does too,
    // so that each arm is evaluated only over the rows it decides.
    const PhysicalExprRef p = VIMRA_TRY(create_physical_expr(e, *batch.schema(), ExecutionProps{}));
    return p->evaluate(batch);
  }
  return std::unexpected(SqlError::not_implemented("evaluation of " + e.to_string()));
}

}  // namespace sql
