#include "platform/sql/evaluate.h"

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/arithmetic.h"
#include "platform/arrow/compute/boolean.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/cmp.h"
#include "platform/arrow/compute/like.h"
#include "platform/arrow/compute/zip.h"

namespace sql {

const arrow::DataTypeRef& ColumnarValue::data_type() const {
  if (auto* s = std::get_if<ScalarValue>(&value)) return s->data_type();
  return std::get<arrow::ArrayRef>(value)->data_type();
}

Result<arrow::ArrayRef> ColumnarValue::to_array(int64_t rows) const {
  if (auto* s = std::get_if<ScalarValue>(&value)) return s->to_array(rows);
  return std::get<arrow::ArrayRef>(value);
}

arrow::compute::Datum ColumnarValue::datum() const {
  if (auto* s = std::get_if<ScalarValue>(&value)) return arrow::compute::scalar(s->array());
  return arrow::compute::Datum(std::get<arrow::ArrayRef>(value));
}

namespace {

template <typename T>
Result<T> lift(arrow::Result<T> r) {
  if (!r) return std::unexpected(SqlError::from_arrow(r.error()));
  return std::move(*r);
}

// A kernel's result: a scalar when every input was one.
Result<ColumnarValue> wrap(arrow::Result<arrow::ArrayRef> r, bool all_scalar) {
  if (!r) return std::unexpected(SqlError::from_arrow(r.error()));
  if (all_scalar) {
    auto s = ScalarValue::from_one_row(*r);
    if (!s) return std::unexpected(s.error());
    return ColumnarValue{std::move(*s)};
  }
  return ColumnarValue{std::move(*r)};
}

template <typename A>
Result<ColumnarValue> wrap_bool(arrow::Result<std::shared_ptr<const A>> r, bool all_scalar) {
  if (!r) return std::unexpected(SqlError::from_arrow(r.error()));
  return wrap(arrow::ArrayRef(std::move(*r)), all_scalar);
}

Result<ColumnarValue> cast_value(const ColumnarValue& v, const arrow::DataTypeRef& to, bool safe) {
  if (arrow::type_equals(v.data_type(), to)) return v;
  if (auto* s = std::get_if<ScalarValue>(&v.value)) {
    auto c = s->cast_to(to, safe);
    if (!c) return std::unexpected(c.error());
    return ColumnarValue{std::move(*c)};
  }
  return wrap(arrow::compute::cast(*std::get<arrow::ArrayRef>(v.value), to, arrow::compute::CastOptions{safe}), false);
}

// The type two operands meet in: the numeric common type, else the other side's type
// for a scalar (a literal follows its column), else the left side's.
Result<arrow::DataTypeRef> common_type(const ColumnarValue& l, const ColumnarValue& r) {
  const auto& lt = l.data_type();
  const auto& rt = r.data_type();
  if (arrow::type_equals(lt, rt)) return lt;
  if (lt->id() == arrow::TypeId::Null) return rt;
  if (rt->id() == arrow::TypeId::Null) return lt;
  if (lt->is_numeric() && rt->is_numeric()) return arithmetic_result_type(lt, rt);
  if (l.is_scalar() && !r.is_scalar()) return rt;
  return lt;
}

Result<std::pair<ColumnarValue, ColumnarValue>> coerce(ColumnarValue l, ColumnarValue r) {
  auto t = common_type(l, r);
  if (!t) return std::unexpected(t.error());
  auto cl = cast_value(l, *t, true);
  if (!cl) return std::unexpected(cl.error());
  auto cr = cast_value(r, *t, true);
  if (!cr) return std::unexpected(cr.error());
  return std::pair{std::move(*cl), std::move(*cr)};
}

Result<std::shared_ptr<const arrow::BooleanArray>> as_bool_array(const ColumnarValue& v, int64_t rows) {
  auto c = cast_value(v, arrow::boolean(), false);
  if (!c) return std::unexpected(c.error());
  auto a = c->to_array(rows);
  if (!a) return std::unexpected(a.error());
  auto b = arrow::downcast<arrow::BooleanArray>(*a);
  if (!b) return std::unexpected(SqlError::internal("expected a Boolean array"));
  return b;
}

Result<ColumnarValue> compare(Operator op, const ColumnarValue& l, const ColumnarValue& r) {
  auto lr = coerce(l, r);
  if (!lr) return std::unexpected(lr.error());
  auto a = lr->first.datum(), b = lr->second.datum();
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
    default: break;
  }
  return std::unexpected(SqlError::not_implemented(std::string("evaluation of operator ") + operator_text(op)));
}

Result<ColumnarValue> logic(bool is_and, const ColumnarValue& l, const ColumnarValue& r, int64_t rows) {
  bool s = l.is_scalar() && r.is_scalar();
  int64_t n = s ? 1 : rows;
  auto a = s ? as_bool_array(ColumnarValue{std::get<ScalarValue>(l.value).array()}, 1) : as_bool_array(l, n);
  if (!a) return std::unexpected(a.error());
  auto b = s ? as_bool_array(ColumnarValue{std::get<ScalarValue>(r.value).array()}, 1) : as_bool_array(r, n);
  if (!b) return std::unexpected(b.error());
  return wrap_bool(is_and ? arrow::compute::and_kleene(**a, **b) : arrow::compute::or_kleene(**a, **b), s);
}

// Applies a per-row three-valued test to a boolean value (IS TRUE and its kin).
Result<ColumnarValue> truth_test(const ColumnarValue& v, int64_t rows, bool want, bool negated) {
  int64_t n = v.is_scalar() ? 1 : rows;
  auto arr = v.is_scalar() ? as_bool_array(ColumnarValue{std::get<ScalarValue>(v.value).array()}, 1) : as_bool_array(v, n);
  if (!arr) return std::unexpected(arr.error());
  arrow::BooleanBuilder out(n);
  for (int64_t i = 0; i < n; ++i) {
    bool hit = (*arr)->is_valid(i) && (*arr)->value(i) == want;
    out.append_value(hit != negated);
  }
  return wrap(arrow::ArrayRef(out.finish()), v.is_scalar());
}

Result<ColumnarValue> negate_bool(const ColumnarValue& v, int64_t rows) {
  int64_t n = v.is_scalar() ? 1 : rows;
  auto arr = v.is_scalar() ? as_bool_array(ColumnarValue{std::get<ScalarValue>(v.value).array()}, 1) : as_bool_array(v, n);
  if (!arr) return std::unexpected(arr.error());
  return wrap(arrow::ArrayRef(arrow::compute::not_(**arr)), v.is_scalar());
}

}  // namespace

Result<ColumnarValue> evaluate(const Expr& e, const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  auto eval = [&](const ExprRef& x) { return evaluate(*x, batch); };
  if (auto* c = e.as<Column>()) {
    auto a = batch.column_by_name(c->name);
    if (!a) return std::unexpected(SqlError::schema("No field named " + c->name));
    return ColumnarValue{a};
  }
  if (auto* l = e.as<Literal>()) return ColumnarValue{l->value};
  if (auto* a = e.as<Alias>()) return eval(a->expr);
  if (auto* b = e.as<BinaryExpr>()) {
    auto l = eval(b->left);
    if (!l) return l;
    auto r = eval(b->right);
    if (!r) return r;
    if (b->op == Operator::And || b->op == Operator::Or) return logic(b->op == Operator::And, *l, *r, rows);
    return compare(b->op, *l, *r);
  }
  if (auto* u = e.as<UnaryExpr>()) {
    auto v = eval(u->expr);
    if (!v) return v;
    bool s = v->is_scalar();
    auto arr = [&]() { return s ? Result<arrow::ArrayRef>(std::get<ScalarValue>(v->value).array()) : v->to_array(rows); }();
    if (!arr) return std::unexpected(arr.error());
    switch (u->op) {
      case UnaryOp::Not: return negate_bool(*v, rows);
      case UnaryOp::Negative: return wrap(arrow::compute::neg(**arr), s);
      case UnaryOp::IsNull: return wrap(arrow::ArrayRef(arrow::compute::is_null(**arr)), s);
      case UnaryOp::IsNotNull: return wrap(arrow::ArrayRef(arrow::compute::is_not_null(**arr)), s);
      case UnaryOp::IsTrue: return truth_test(*v, rows, true, false);
      case UnaryOp::IsFalse: return truth_test(*v, rows, false, false);
      case UnaryOp::IsNotTrue: return truth_test(*v, rows, true, true);
      case UnaryOp::IsNotFalse: return truth_test(*v, rows, false, true);
    }
  }
  if (auto* b = e.as<Between>()) {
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
    auto both = logic(true, *ge, *le, rows);
    if (!both || !b->negated) return both;
    return negate_bool(*both, rows);
  }
  if (auto* l = e.as<Like>()) {
    auto x = eval(l->expr);
    if (!x) return x;
    auto p = eval(l->pattern);
    if (!p) return p;
    arrow::compute::LikeOptions o;
    o.case_insensitive = l->case_insensitive;
    o.negated = l->negated;
    // Without an ESCAPE clause the backslash escapes, as the kernel's default has it.
    if (l->escape) o.escape = static_cast<unsigned char>(*l->escape);
    return wrap_bool(arrow::compute::like(x->datum(), p->datum(), o), x->is_scalar() && p->is_scalar());
  }
  if (auto* in = e.as<InList>()) {
    auto x = eval(in->expr);
    if (!x) return x;
    // x IN (a, b) is x = a OR x = b under Kleene logic: no match and a null member gives null.
    std::optional<ColumnarValue> acc;
    for (const auto& item : in->list) {
      auto v = eval(item);
      if (!v) return v;
      auto hit = compare(Operator::Eq, *x, *v);
      if (!hit) return hit;
      if (!acc) {
        acc = std::move(*hit);
      } else {
        auto o = logic(false, *acc, *hit, rows);
        if (!o) return o;
        acc = std::move(*o);
      }
    }
    if (!acc) return std::unexpected(SqlError::plan("IN needs at least one value"));
    if (!in->negated) return *acc;
    return negate_bool(*acc, rows);
  }
  if (auto* c = e.as<Cast>()) {
    auto v = eval(c->expr);
    if (!v) return v;
    return cast_value(*v, c->type, c->try_cast);
  }
  if (auto* c = e.as<Case>()) {
    std::vector<std::pair<ColumnarValue, ColumnarValue>> arms;
    std::optional<ColumnarValue> operand;
    if (c->operand) {
      auto o = eval(c->operand);
      if (!o) return o;
      operand = std::move(*o);
    }
    arrow::DataTypeRef type = arrow::null();
    for (const auto& [w, t] : c->when_then) {
      auto wv = eval(w);
      if (!wv) return wv;
      if (operand) {
        wv = compare(Operator::Eq, *operand, *wv);
        if (!wv) return wv;
      }
      auto tv = eval(t);
      if (!tv) return tv;
      if (type->id() == arrow::TypeId::Null) type = tv->data_type();
      arms.emplace_back(std::move(*wv), std::move(*tv));
    }
    ColumnarValue result{ScalarValue()};
    if (c->else_expr) {
      auto ev = eval(c->else_expr);
      if (!ev) return ev;
      if (type->id() == arrow::TypeId::Null) type = ev->data_type();
      result = std::move(*ev);
    }
    auto r = cast_value(result, type, false);
    if (!r) return r;
    // The first matching arm wins, so arms are laid over the result last to first.
    for (auto it = arms.rbegin(); it != arms.rend(); ++it) {
      auto mask = as_bool_array(it->first, rows);
      if (!mask) return std::unexpected(mask.error());
      auto then = cast_value(it->second, type, false);
      if (!then) return then;
      auto z = arrow::compute::zip(**mask, then->datum(), r->datum());
      if (!z) return std::unexpected(SqlError::from_arrow(z.error()));
      r = ColumnarValue{std::move(*z)};
    }
    return r;
  }
  return std::unexpected(SqlError::not_implemented("evaluation of " + e.to_string()));
}

}  // namespace sql
