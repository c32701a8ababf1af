/*
 * Rewrites logical expressions into simpler ones with the same meaning. ExprSimplifier puts
 * operands in a standard order once, then repeats three passes: folding constants, applying
 * guarantees about value ranges, and applying algebraic rules. It stops when a cycle changes
 * nothing or the cycle limit is reached. Each pass works bottom-up and signals "no change" by
 * handing back the very same node, so a rule that rebuilt an equal node would keep the cycles
 * running. Rules that would drop or merge an operand check volatility where repeated evaluation
 * could matter, and a node whose type or value cannot be worked out is left as it is.
 */
#include "platform/sql/simplify.h"

#include <algorithm>
#include <unordered_set>

#include "platform/arrow/compute/cmp.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/evaluate.h"
#include "platform/sql/type_coercion.h"
#include "platform/sql/udf.h"

namespace sql {

namespace {

// Column order: by qualifier first (none before any), then by name.
int column_order(const Column& a, const Column& b) {
  // An unqualified b sorts before t.a, because the qualifier decides before the name is looked at.
  if (a.relation != b.relation) {
    if (!a.relation) return -1;
    if (!b.relation) return 1;
    return a.relation->compare(*b.relation) < 0 ? -1 : 1;
  }
  int c = a.name.compare(b.name);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Gives nothing both for a non-literal and for a Boolean null, so callers can compare the result
// with true or false directly and a null matches neither.
std::optional<bool> bool_literal(const ExprRef& e) {
  auto* l = e->as<Literal>();
  if (!l || l->value.data_type()->id() != arrow::TypeId::Boolean) return std::nullopt;
  return l->value.as_bool();
}

bool is_null_literal(const ExprRef& e) {
  auto* l = e->as<Literal>();
  // The type does not matter: an Int64 null counts just as a Boolean one does.
  return l && l->value.is_null();
}

// The function a call names, or null when no function of that name is known.
ScalarUDFRef resolved(const ScalarFunction& f) {
  auto r = resolve_scalar_function(f);
  return r ? *r : nullptr;
}

// A bottom-up rewrite that tells whether anything changed (by node identity).
Result<Transformed> rewrite_up(const ExprRef& e, const Rewrite& f) {
  auto out = VIMRA_TRY(transform_up(e, f));
  // Compares pointers, not contents, so it costs nothing on large trees. It holds only if rewrites
  // return their input when they do nothing.
  bool changed = out != e;
  return Transformed{std::move(out), changed};
}

}  // namespace

// Searches the whole tree and stops at the first hit. A function that cannot be resolved counts as
// volatile, so nothing is dropped or merged on a guess; Stable functions do not count.
bool is_volatile(const ExprRef& e) {
  bool found = false;
  (void)visit(e, [&](const Expr& x) -> Result<Recursion> {
    if (auto* f = x.as<ScalarFunction>()) {
      auto fn = resolved(*f);
      if (!fn || fn->signature().volatility == Volatility::Volatile) {
        found = true;
        return Recursion::Stop;
      }
    }
    return Recursion::Continue;
  });
  return found;
}

// Turns 5 < a into a > 5 and b = a into a = b, so that equal conditions look alike and later
// passes can expect the literal on the right. Operators without a mirrored form are left alone.
// The column test is strict, so a pair already in order, or a column compared with itself, is not
// swapped again.
Transformed canonicalize(const ExprRef& e) {
  auto out = rewrite_up(e, [](const ExprRef& x) -> Result<ExprRef> {
    auto* b = x->as<BinaryExpr>();
    if (!b) return x;
    auto m = swap_comparison(b->op);
    if (!m) return x;
    auto* lc = b->left->as<Column>();
    auto* rc = b->right->as<Column>();
    bool swap = (b->left->as<Literal>() && rc) || (lc && rc && column_order(*rc, *lc) > 0);
    if (!swap) return x;
    return binary(b->right, *m, b->left);
  });
  return std::move(*out);  // the rewrite never fails
}

namespace {

// A node that may become a literal once its children are literals.
bool foldable(const Expr& e) {
  // Columns and aggregates have no value without input rows, a literal is already done, and
  // folding an alias would lose its name. A column has no children, so the all-literal test in
  // fold_constants alone would not stop it.
  if (e.as<Column>() || e.as<Literal>() || e.as<Alias>() || e.as<AggregateFunction>()) return false;
  if (auto* f = e.as<ScalarFunction>()) {
    // Stable functions (the current-time ones) become the constant they stand for in the
    // rules pass; volatile and unknown ones are never folded.
    auto fn = resolved(*f);
    return fn && fn->signature().volatility == Volatility::Immutable;
  }
  return true;
}

Result<ScalarValue> to_scalar(const ColumnarValue& v) {
  // A constant may come back as a scalar or as an array. The input has one row, so row 0 of an
  // array is the whole answer.
  if (auto* s = std::get_if<ScalarValue>(&v.value)) return *s;
  const auto& a = std::get<arrow::ArrayRef>(v.value);
  if (a->length() < 1) return std::unexpected(SqlError::internal("a constant evaluated to no rows"));
  return ScalarValue::from_array(*a, 0);
}

Result<ScalarValue> evaluate_constant(const Expr& e) {
  // No columns but a row count of 1: a constant needs no input data, yet array results must have a
  // row to read. Built once and shared by all calls.
  static const arrow::RecordBatch one_row = *arrow::RecordBatch::try_new_with_options(
      arrow::Schema::empty(), {}, arrow::RecordBatchOptions{.match_field_names = true, .row_count = 1});
  // Functions are invoked directly with their literal arguments. The values go into the
  // return-field request too, since a result type may depend on them and not only on the argument
  // types.
  if (auto* f = e.as<ScalarFunction>()) {
    auto fn = VIMRA_TRY(resolve_scalar_function(*f));
    ScalarFunctionArgs args;
    args.number_rows = 1;
    ReturnFieldArgs rf;
    for (const auto& a : f->args) {
      // Relies on fold_constants having checked that each child is a literal; any other node would
      // be a null dereference here.
      const auto& v = a->as<Literal>()->value;
      args.args.push_back(ColumnarValue{v});
      auto field = arrow::field(a->name(), v.data_type(), true);
      args.arg_fields.push_back(field);
      rf.arg_fields.push_back(field);
      rf.scalar_arguments.push_back(v);
    }
    args.return_field = VIMRA_TRY(fn->return_field_from_args(rf));
    auto v = VIMRA_TRY(fn->invoke_with_args(args));
    return to_scalar(v);
  }
  auto v = VIMRA_TRY(evaluate(e, one_row));
  return to_scalar(v);
}

}  // namespace

// Because children come first, 1 + 2 * 3 folds 2 * 3 to 6 and then 1 + 6 to 7 in one pass. An
// immutable function without arguments folds too, as the all-literal test holds for an empty list.
Result<Transformed> fold_constants(const ExprRef& e) {
  return rewrite_up(e, [](const ExprRef& x) -> Result<ExprRef> {
    if (!foldable(*x)) return x;
    auto kids = x->children();
    if (!std::all_of(kids.begin(), kids.end(), [](const ExprRef& k) { return k->as<Literal>() != nullptr; })) return x;
    auto v = evaluate_constant(*x);
    // A failed evaluation is not an error of the pass: the node stays, and any failure is left to
    // the time the expression is really evaluated.
    if (!v) return x;
    return lit(std::move(*v));
  });
}

namespace {

// The algebraic rules. once() picks a rule group by node kind and returns either a replacement or
// the same pointer, which node() reads as "finished". The groups look only at a node and its
// direct operands, and take types and nullability from the context's schema.
class Rules {
 public:
  explicit Rules(const SimplifyContext& ctx) : ctx_(ctx) {}

  // One node, rewritten until no rule applies any more (children are already simplified).
  Result<ExprRef> node(const ExprRef& e) const {
    ExprRef cur = e;
    // The bound keeps rules that undo each other from looping for ever. Reaching it is no error;
    // the next simplifier cycle carries on from there.
    for (int i = 0; i < 16; ++i) {
      auto next = once(cur);
      if (!next) return next;
      if (*next == cur) break;
      cur = std::move(*next);
    }
    return cur;
  }

 private:
  std::optional<arrow::DataTypeRef> type_of(const ExprRef& e) const {
    auto t = e->data_type(*ctx_.schema);
    // An expression that cannot be typed gives nothing, which makes the rules that need its type
    // stand aside instead of failing.
    if (!t) return std::nullopt;
    return *t;
  }
  bool is_boolean(const ExprRef& e) const {
    auto t = type_of(e);
    return t && (*t)->id() == arrow::TypeId::Boolean;
  }

  Result<ExprRef> once(const ExprRef& e) const {
    if (auto* b = e->as<BinaryExpr>()) return binary_rules(e, *b);
    if (auto* u = e->as<UnaryExpr>()) return unary_rules(e, *u);
    if (auto* in = e->as<InList>()) return in_list_rules(e, *in);
    if (auto* c = e->as<Cast>()) {
      auto t = type_of(c->expr);
      // A cast to the type its operand already has does nothing, so the operand replaces it.
      if (t && arrow::type_equals(*t, c->type)) return c->expr;
      return e;
    }
    if (auto* c = e->as<Case>()) return case_rules(e, *c);
    if (auto* f = e->as<ScalarFunction>()) return time_function(e, *f);
    return e;
  }

  Result<ExprRef> binary_rules(const ExprRef& e, const BinaryExpr& b) const {
    const auto& l = b.left;
    const auto& r = b.right;
    if (b.op == Operator::And || b.op == Operator::Or) {
      bool is_and = b.op == Operator::And;
      // An operand that is no Boolean literal, or is a null one, gives an empty optional here and
      // so matches none of the four literal tests below. The Boolean checks on the other side keep
      // the result Boolean.
      auto lb = bool_literal(l), rb = bool_literal(r);
      // x AND true = x, x OR false = x.
      if (lb == is_and && is_boolean(r)) return r;
      if (rb == is_and && is_boolean(l)) return l;
      // x AND false = false and x OR true = true for every x, null included; x is dropped
      // only when nothing depends on evaluating it.
      if (lb == !is_and && is_boolean(r) && !is_volatile(r)) return l;
      if (rb == !is_and && is_boolean(l) && !is_volatile(l)) return r;
      // x AND x and x OR x are x, null included. Two volatile calls may look equal and still give
      // different values, so those stay.
      if (*l == *r && is_boolean(l) && !is_volatile(l)) return l;
      return e;
    }
    // IS DISTINCT FROM and IS NOT DISTINCT FROM treat null as an ordinary value and answer true or
    // false, so the null rule must not reach them.
    if (is_comparison(b.op) && b.op != Operator::IsDistinctFrom && b.op != Operator::IsNotDistinctFrom) {
      // A comparison with NULL is NULL whatever the other side holds.
      if ((is_null_literal(l) && !is_volatile(r)) || (is_null_literal(r) && !is_volatile(l))) {
        // The null is typed Boolean, so the node keeps the type of a comparison.
        return lit(ScalarValue::boolean(std::nullopt));
      }
      return e;
    }
    return arithmetic_rules(e, b);
  }

  // x + 0, x - 0, x * 1, x / 1 (and 0 + x, 1 * x) are x when the operation would not change
  // x's type. Adding or subtracting a zero is left alone for floats, where it turns -0.0
  // into 0.0.
  Result<ExprRef> arithmetic_rules(const ExprRef& e, const BinaryExpr& b) const {
    // Reads the literal as a double, so 1 and 1.0 both match. A null literal gives no value and
    // never matches.
    auto is_value = [](const ExprRef& x, double v) {
      auto* l = x->as<Literal>();
      if (!l || !l->value.data_type()->is_numeric()) return false;
      auto f = l->value.as_f64();
      return f && *f == v;
    };
    // Checks that x alone has the type the whole operation would have. If Int32 x and an Int64
    // zero meet as Int64, returning x would narrow the result, so the sum stays. The second
    // argument must be a literal, which is why is_value is always tested first.
    auto keeps_type = [&](const ExprRef& x, const ExprRef& literal) {
      auto xt = type_of(x);
      if (!xt || !(*xt)->is_numeric()) return false;
      auto t = arithmetic_coercion(*xt, literal->as<Literal>()->value.data_type());
      return t && arrow::type_equals(*t, *xt);
    };
    auto integer = [&](const ExprRef& x) {
      auto t = type_of(x);
      return t && (*t)->is_integer();
    };
    switch (b.op) {
      case Operator::Plus:
        if (is_value(b.right, 0) && integer(b.left) && keeps_type(b.left, b.right)) return b.left;
        if (is_value(b.left, 0) && integer(b.right) && keeps_type(b.right, b.left)) return b.right;
        break;
      // Only a zero on the right counts, since 0 - x is not x; likewise only x / 1 is handled
      // below.
      case Operator::Minus:
        if (is_value(b.right, 0) && integer(b.left) && keeps_type(b.left, b.right)) return b.left;
        break;
      // There is no rule for x * 0, because a null x makes the product null and not 0.
      case Operator::Multiply:
        if (is_value(b.right, 1) && keeps_type(b.left, b.right)) return b.left;
        if (is_value(b.left, 1) && keeps_type(b.right, b.left)) return b.right;
        break;
      case Operator::Divide:
        if (is_value(b.right, 1) && keeps_type(b.left, b.right)) return b.left;
        break;
      default: break;
    }
    return e;
  }

  Result<ExprRef> unary_rules(const ExprRef& e, const UnaryExpr& u) const {
    const auto& x = u.expr;
    switch (u.op) {
      case UnaryOp::Not: {
        // Negation moves into what it negates; every form below has an exact opposite
        // under three-valued logic.
        if (auto* n = x->as<UnaryExpr>()) {
          switch (n->op) {
            case UnaryOp::Not:
              // NOT NOT x is x only for a Boolean x; over anything else NOT checks the type.
              return is_boolean(n->expr) ? n->expr : e;
            // IS NULL and the tests below it never give null themselves, so swapping one for its
            // opposite is exact.
            case UnaryOp::IsNull: return unary(UnaryOp::IsNotNull, n->expr);
            case UnaryOp::IsNotNull: return unary(UnaryOp::IsNull, n->expr);
            case UnaryOp::IsTrue: return unary(UnaryOp::IsNotTrue, n->expr);
            case UnaryOp::IsNotTrue: return unary(UnaryOp::IsTrue, n->expr);
            case UnaryOp::IsFalse: return unary(UnaryOp::IsNotFalse, n->expr);
            case UnaryOp::IsNotFalse: return unary(UnaryOp::IsFalse, n->expr);
            case UnaryOp::Negative: break;
          }
          return e;
        }
        if (auto* b = x->as<BinaryExpr>()) {
          // NOT (a < b) becomes a >= b; when either side is null both forms are null. Operators
          // without an opposite leave the NOT in place.
          if (auto neg = negate_comparison(b->op)) return binary(b->left, *neg, b->right);
          return e;
        }
        // For these three node kinds the NOT is absorbed by flipping their own flag, so NOT (a IN
        // (1, 2)) becomes a NOT IN (1, 2) and NOT over a negated form removes it.
        if (auto* in = x->as<InList>()) return in_list(in->expr, in->list, !in->negated);
        if (auto* l = x->as<Like>()) return like(l->expr, l->pattern, !l->negated, l->escape, l->case_insensitive);
        if (auto* b = x->as<Between>()) return between(b->expr, b->low, b->high, !b->negated);
        return e;
      }
      case UnaryOp::IsNull:
      case UnaryOp::IsNotNull: {
        if (x->as<Literal>()) return e;  // folding's job
        auto n = x->nullable(*ctx_.schema);
        // For an operand that can never be null, IS NULL is false and IS NOT NULL is true. If
        // nullability cannot be determined, the test stays.
        if (n && !*n) return lit(ScalarValue::boolean(u.op == UnaryOp::IsNotNull));
        return e;
      }
      case UnaryOp::Negative:
        if (auto* n = x->as<UnaryExpr>(); n && n->op == UnaryOp::Negative) return n->expr;
        return e;
      default: return e;
    }
  }

  Result<ExprRef> in_list_rules(const ExprRef& e, const InList& in) const {
    // Repeated members go, the first of each kept. Constants are told apart by a hash of
    // their values, so that a list of many thousand constants costs no more than a pass.
    std::vector<ExprRef> items;
    std::vector<ExprRef> others;  // the non-constant members kept so far
    std::unordered_set<ScalarValue, ScalarValueHash> constants;
    for (const auto& item : in.list) {
      bool seen;
      if (auto* l = item->as<Literal>()) {
        // insert reports whether the value was new. Equality includes the type, so an Int32 5 and
        // an Int64 5 are both kept.
        seen = !constants.insert(l->value).second;
      } else {
        // Volatile members are never taken as repeats, since each call may give another value.
        seen = !is_volatile(item) &&
               std::any_of(others.begin(), others.end(), [&](const ExprRef& k) { return *k == *item; });
        if (!seen) others.push_back(item);
      }
      if (!seen) items.push_back(item);
    }
    // Nothing is a member of an empty list, so IN is false and NOT IN is true even for a null
    // operand.
    if (items.empty() && !is_volatile(in.expr)) return lit(ScalarValue::boolean(in.negated));
    // Also reached once repeats are gone: a IN (5, 5) becomes a = 5, and a NOT IN (5) becomes a <>
    // 5. Nulls come out the same in both forms.
    if (items.size() == 1) return binary(in.expr, in.negated ? Operator::NotEq : Operator::Eq, items[0]);
    // No member was dropped, so the original node must go back; a rebuilt equal list would count
    // as a change every time.
    if (items.size() == in.list.size()) return e;
    return in_list(in.expr, std::move(items), in.negated);
  }

  // Searched CASE: arms whose condition is a false or null literal never fire, and an
  // arm whose condition is a true literal decides the value when it comes first.
  // The CASE keeps its type: the values left may meet in a narrower type than all of them
  // did (dropping a Float64 arm leaves Int64 ones), so the result is cast back to it.
  Result<ExprRef> case_rules(const ExprRef& e, const Case& c) const {
    // With an operand, the WHEN parts are values to compare with it and not conditions, so a
    // literal false there does not mean that the arm never fires.
    if (c.operand) return e;
    std::vector<std::pair<ExprRef, ExprRef>> arms;
    for (const auto& arm : c.when_then) {
      if (is_null_literal(arm.first) || bool_literal(arm.first) == false) continue;
      arms.push_back(arm);
    }
    ExprRef out;
    // Only the first remaining arm may decide. In CASE WHEN a THEN 1 WHEN true THEN 2 END the true
    // arm still depends on a.
    if (!arms.empty() && bool_literal(arms.front().first) == true) {
      out = arms.front().second;
    } else if (arms.empty()) {
      if (!c.else_expr) return e;
      out = c.else_expr;
    } else if (arms.size() == c.when_then.size()) {
      return e;
    } else {
      out = case_(nullptr, std::move(arms), c.else_expr);
    }
    // Both types must be known before anything is replaced; otherwise the original CASE stays,
    // since a change of type could not be ruled out.
    auto was = type_of(e);
    if (!was) return e;
    auto now = type_of(out);
    if (!now) return e;
    if (arrow::type_equals(*was, *now)) return out;
    return cast(out, *was);
  }

  // A function's own simplification: the current-time functions become the constant they
  // stand for at the query start time.
  Result<ExprRef> time_function(const ExprRef& e, const ScalarFunction& f) const {
    if (!f.args.empty()) return e;
    auto fn = resolved(f);
    if (!fn) return e;
    // The time comes from the context, so each such call in the query is given the same start
    // time. Functions that do not stand for a time give nothing and stay.
    auto v = fn->value_at_query_start(ctx_.props.query_execution_start_time_ns);
    if (!v) return e;
    return lit(std::move(*v));
  }

  const SimplifyContext& ctx_;
};

}  // namespace

// The bottom-up walk hands node() its children already simplified, which is what it expects.
Result<Transformed> apply_rules(const ExprRef& e, const SimplifyContext& ctx) {
  Rules rules(ctx);
  return rewrite_up(e, [&](const ExprRef& x) { return rules.node(x); });
}

// Turns a IN (1, 2) into a = 1 OR a = 2, and a NOT IN (1, 2) into a <> 1 AND a <> 2.
// simplify_with_cycles does not run this pass, so a caller applies it separately.
Transformed shorten_in_lists(const ExprRef& e) {
  auto out = rewrite_up(e, [](const ExprRef& x) -> Result<ExprRef> {
    auto* in = x->as<InList>();
    if (!in || in->list.empty()) return x;
    // The tested expression is repeated once per member. That is cheap for a column, but anything
    // else would be evaluated several times, so there only a single member is expanded.
    size_t limit = in->expr->as<Column>() ? 3 : 1;
    if (in->list.size() > limit) return x;
    Operator cmp = in->negated ? Operator::NotEq : Operator::Eq;
    Operator join = in->negated ? Operator::And : Operator::Or;
    ExprRef acc;
    for (const auto& item : in->list) {
      auto term = binary(in->expr, cmp, item);
      // Builds a left-deep chain in list order: ((a = 1 OR a = 2) OR a = 3).
      acc = acc ? binary(acc, join, term) : term;
    }
    return acc;
  });
  return std::move(*out);
}

namespace {

// -1, 0 or 1 for a below, equal to or above b; nothing when either is null or they do not
// compare exactly.
std::optional<int> compare(const ScalarValue& a, const ScalarValue& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  ScalarValue other = b;
  if (!arrow::type_equals(a.data_type(), b.data_type())) {
    auto cast = b.cast_to(a.data_type(), true);
    if (!cast || cast->is_null()) return std::nullopt;
    // The cast must survive the trip back, or the comparison would be with another value. With a =
    // Int64 5 and b = Float64 5.5, no Int64 turns back into 5.5, so there is no answer rather than
    // a wrong "equal".
    auto back = cast->cast_to(b.data_type(), true);
    if (!back || !(*back == b)) return std::nullopt;
    other = std::move(*cast);
  }
  auto lt = arrow::compute::lt(arrow::compute::Datum(a.array()), arrow::compute::scalar(other.array()));
  auto eq = arrow::compute::eq(arrow::compute::Datum(a.array()), arrow::compute::scalar(other.array()));
  if (!lt || !eq || (*lt)->is_null(0) || (*eq)->is_null(0)) return std::nullopt;
  if ((*eq)->value(0)) return 0;
  return (*lt)->value(0) ? -1 : 1;
}

// Whether `x op v` holds for every x in the interval (true), for none (false), or neither.
std::optional<bool> decide(Operator op, const Interval& i, const ScalarValue& v) {
  // Both bounds belong to the interval. A null bound compares as nothing, so an open end never
  // proves anything while the other bound still can.
  auto lo = compare(i.lower, v);
  auto hi = compare(i.upper, v);
  auto is = [](const std::optional<int>& c, auto pred) { return c.has_value() && pred(*c); };
  switch (op) {
    case Operator::Gt:
      // For x in [10, 20]: x > 5 is true as the lower bound already exceeds 5, x > 20 is false as
      // the upper bound does not, and x > 15 stays undecided.
      if (is(lo, [](int c) { return c > 0; })) return true;
      if (is(hi, [](int c) { return c <= 0; })) return false;
      return std::nullopt;
    case Operator::GtEq:
      if (is(lo, [](int c) { return c >= 0; })) return true;
      if (is(hi, [](int c) { return c < 0; })) return false;
      return std::nullopt;
    case Operator::Lt:
      if (is(hi, [](int c) { return c < 0; })) return true;
      if (is(lo, [](int c) { return c >= 0; })) return false;
      return std::nullopt;
    case Operator::LtEq:
      if (is(hi, [](int c) { return c <= 0; })) return true;
      if (is(lo, [](int c) { return c > 0; })) return false;
      return std::nullopt;
    case Operator::Eq:
    case Operator::NotEq: {
      std::optional<bool> eq;
      // Equality is ruled out when v lies outside the interval. It is certain only when both
      // bounds equal v, as for [5, 5] and 5.
      if (is(hi, [](int c) { return c < 0; }) || is(lo, [](int c) { return c > 0; })) eq = false;
      if (is(lo, [](int c) { return c == 0; }) && is(hi, [](int c) { return c == 0; })) eq = true;
      if (!eq) return std::nullopt;
      return op == Operator::Eq ? *eq : !*eq;
    }
    default: return std::nullopt;
  }
}

ExprRef bool_lit(std::optional<bool> v) { return lit(ScalarValue::boolean(v)); }

}  // namespace

// Replaces tests on guaranteed expressions by the constant they must give. A subject known to be
// null makes comparisons, BETWEEN and non-empty literal IN lists null; one known to be non-null is
// checked through its interval; one that may be null decides nothing, as the answer could be null
// for some rows.
Transformed rewrite_with_guarantees(const ExprRef& e, const std::vector<Guarantee>& guarantees) {
  if (guarantees.empty()) return Transformed{e, false};
  auto find = [&](const ExprRef& x) -> const NullableInterval* {
    // Matches by structure, not identity, so any equal expression is found. If an expression is
    // listed twice, the first entry wins.
    for (const auto& [g, interval] : guarantees) {
      if (*g == *x) return &interval;
    }
    return nullptr;
  };
  using Kind = NullableInterval::Kind;
  auto out = rewrite_up(e, [&](const ExprRef& x) -> Result<ExprRef> {
    if (auto* u = x->as<UnaryExpr>(); u && (u->op == UnaryOp::IsNull || u->op == UnaryOp::IsNotNull)) {
      const NullableInterval* g = find(u->expr);
      if (!g || g->kind == Kind::MaybeNull) return x;
      bool is_null = g->kind == Kind::Null;
      return bool_lit(u->op == UnaryOp::IsNull ? is_null : !is_null);
    }
    if (auto* b = x->as<BinaryExpr>()) {
      if (!is_comparison(b->op) || b->op == Operator::IsDistinctFrom || b->op == Operator::IsNotDistinctFrom) return x;
      ExprRef subject = b->left, other = b->right;
      Operator op = b->op;
      // Puts the guaranteed side on the left and mirrors the operator with it: 5 < a is decided as
      // a > 5. If both sides have guarantees nothing is swapped, and the literal test below then
      // decides.
      if (!find(subject) && find(other)) {
        std::swap(subject, other);
        op = *swap_comparison(op);
      }
      const NullableInterval* g = find(subject);
      auto* l = other->as<Literal>();
      if (!g || !l) return x;
      if (g->kind == Kind::Null) return bool_lit(std::nullopt);
      if (g->kind != Kind::NotNull) return x;
      auto d = decide(op, g->values, l->value);
      return d ? bool_lit(*d) : x;
    }
    if (auto* bt = x->as<Between>()) {
      const NullableInterval* g = find(bt->expr);
      auto* low = bt->low->as<Literal>();
      auto* high = bt->high->as<Literal>();
      if (!g || !low || !high) return x;
      if (g->kind == Kind::Null) return bool_lit(std::nullopt);
      if (g->kind != Kind::NotNull) return x;
      // BETWEEN is decided as x >= low AND x <= high, each bound on its own.
      auto ge = decide(Operator::GtEq, g->values, low->value);
      auto le = decide(Operator::LtEq, g->values, high->value);
      std::optional<bool> in;
      // One failed bound settles it even if the other is unknown or null, as false AND anything is
      // false. True needs both.
      if (ge == false || le == false) in = false;
      if (ge == true && le == true) in = true;
      if (!in) return x;
      return bool_lit(bt->negated ? !*in : *in);
    }
    if (auto* in = x->as<InList>()) {
      const NullableInterval* g = find(in->expr);
      if (!g || in->list.empty()) return x;
      bool all_literals = std::all_of(in->list.begin(), in->list.end(), [](const ExprRef& i) { return i->as<Literal>(); });
      if (!all_literals) return x;
      if (g->kind == Kind::Null) return bool_lit(std::nullopt);
      if (g->kind != Kind::NotNull) return x;
      // For x in [10, 20], IN (1, 2) is false because no member can match, while IN (1, 15) stays
      // because 15 might. A null member compares as nothing and so counts as a maybe, which
      // prevents a false answer where SQL gives null.
      bool any_maybe = false, any_true = false;
      for (const auto& item : in->list) {
        auto d = decide(Operator::Eq, g->values, item->as<Literal>()->value);
        if (!d) any_maybe = true;
        if (d == true) any_true = true;
      }
      // One certain match is enough, whatever the other members are, so this test comes before the
      // one for undecided members.
      if (any_true) return bool_lit(!in->negated);
      if (!any_maybe) return bool_lit(in->negated);
      return x;
    }
    return x;
  });
  return std::move(*out);
}

Result<ExprSimplifier::Outcome> ExprSimplifier::simplify_with_cycles(const ExprRef& e) const {
  // Done once, before the loop, so the later passes mostly find literals on the right.
  ExprRef cur = canonicalize_ ? canonicalize(e).expr : e;
  size_t cycles = 0;
  // Passes feed each other across cycles: a current-time call becomes a literal in the rules pass,
  // and the expression around it can be folded only in the next one. The count includes the last
  // cycle, which finds nothing to do, so an already simple expression reports 1. With a limit of 0
  // only the reordering takes place.
  while (cycles < max_cycles_) {
    ++cycles;
    auto folded = VIMRA_TRY(fold_constants(cur));
    auto guaranteed = rewrite_with_guarantees(folded.expr, guarantees_);
    auto ruled = VIMRA_TRY(apply_rules(guaranteed.expr, ctx_));
    cur = ruled.expr;
    if (!folded.changed && !guaranteed.changed && !ruled.changed) break;
  }
  return Outcome{cur, cycles};
}

Result<ExprRef> ExprSimplifier::simplify(const ExprRef& e) const {
  auto o = VIMRA_TRY(simplify_with_cycles(e));
  return o.expr;
}

}  // namespace sql
