#pragma once
// Expression simplification: rewrites that keep an expression's value for every row while
// making it cheaper to evaluate and easier for planners to recognise.
//
//   canonicalize        comparisons put a literal on the right (5 < a -> a > 5) and the
//                       greater of two columns on the left, mirroring the operator
//   fold_constants      subtrees without columns and without volatile calls become literals
//   apply_rules         boolean identities, negation push-down, IN-list cleanup, the
//                       current-time functions, casts and arithmetic that change nothing
//   shorten_in_lists    short IN lists become equalities joined by OR
//   rewrite_with_guarantees
//                       comparisons, null tests, BETWEEN and IN over expressions whose
//                       values are known to lie in an interval (or to be all null) become
//                       the literal they must evaluate to
//
// ExprSimplifier runs canonicalisation once and then cycles of folding, guarantees and
// rules until a cycle changes nothing or the cycle limit is reached. Every pass keeps the nodes it does
// not change (the same pointers), which is how a pass tells whether it changed anything.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/expr.h"
#include "platform/sql/physical_expr.h"

namespace sql {

struct Transformed {
  ExprRef expr;
  bool changed = false;
};

// What the rules may know: column types and nullability, and the query start time the
// current-time functions stand for.
struct SimplifyContext {
  arrow::SchemaRef schema = arrow::Schema::empty();
  ExecutionProps props;
};

// Whether `e` calls a volatile function; a call of a function that is neither resolved nor
// built in counts as volatile, since nothing is known about it.
bool is_volatile(const ExprRef& e);

// A closed interval of values of one type; a null bound leaves that side open.
struct Interval {
  ScalarValue lower;
  ScalarValue upper;
};

// What is known of an expression's values over some rows: none null and all in the
// interval; nulls among values in the interval; or every value null.
struct NullableInterval {
  enum class Kind : uint8_t { NotNull, MaybeNull, Null };
  Kind kind = Kind::MaybeNull;
  Interval values;
  arrow::DataTypeRef type;  // for Null

  static NullableInterval not_null(Interval i) { return {Kind::NotNull, std::move(i), nullptr}; }
  static NullableInterval maybe_null(Interval i) { return {Kind::MaybeNull, std::move(i), nullptr}; }
  static NullableInterval null(arrow::DataTypeRef type) { return {Kind::Null, {}, std::move(type)}; }
};

// An expression (a column, or a field of one reached through get_field calls) and what is
// known of its values.
using Guarantee = std::pair<ExprRef, NullableInterval>;

// Replaces the parts of `e` that the guarantees decide with literals: `x IS [NOT] NULL`,
// `x op literal` for the six comparisons, `x [NOT] BETWEEN literal AND literal` and `x [NOT]
// IN (literals)`, x being an expression a guarantee is about (by structure). Under a null
// guarantee a comparison is null. Literals of another type than the bounds are compared
// only when they convert to the bounds' type and back unchanged.
Transformed rewrite_with_guarantees(const ExprRef& e, const std::vector<Guarantee>& guarantees);

Transformed canonicalize(const ExprRef& e);
// Evaluation errors leave the subtree as it is, so that an error that depends on which
// branch runs (1 / 0 in a CASE arm never taken) is not raised while planning.
Result<Transformed> fold_constants(const ExprRef& e);
Result<Transformed> apply_rules(const ExprRef& e, const SimplifyContext& ctx);
// x IN (a) and, when x is a plain column, x IN (a, b, c) become x = a OR x = b OR x = c
// (NOT IN: x != a AND ...), in list order. Longer lists, and lists of two or more on a
// computed expression, stay IN tests.
Transformed shorten_in_lists(const ExprRef& e);

class ExprSimplifier {
 public:
  explicit ExprSimplifier(SimplifyContext ctx) : ctx_(std::move(ctx)) {}
  ExprSimplifier& with_canonicalize(bool on) {
    canonicalize_ = on;
    return *this;
  }
  ExprSimplifier& with_max_cycles(size_t n) {
    max_cycles_ = n;
    return *this;
  }
  ExprSimplifier& with_guarantees(std::vector<Guarantee> guarantees) {
    guarantees_ = std::move(guarantees);
    return *this;
  }

  struct Outcome {
    ExprRef expr;
    size_t cycles = 0;  // cycles run, the last of which may still have changed the expression
  };
  Result<Outcome> simplify_with_cycles(const ExprRef& e) const;
  Result<ExprRef> simplify(const ExprRef& e) const;

 private:
  SimplifyContext ctx_;
  std::vector<Guarantee> guarantees_;
  bool canonicalize_ = true;
  size_t max_cycles_ = 3;
};

}  // namespace sql
