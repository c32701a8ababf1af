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
//
// ExprSimplifier runs canonicalisation once and then cycles of folding and rules until a
// cycle changes nothing or the cycle limit is reached. Every pass keeps the nodes it does
// not change (the same pointers), which is how a pass tells whether it changed anything.

#include <cstddef>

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

  struct Outcome {
    ExprRef expr;
    size_t cycles = 0;  // cycles run, the last of which may still have changed the expression
  };
  Result<Outcome> simplify_with_cycles(const ExprRef& e) const;
  Result<ExprRef> simplify(const ExprRef& e) const;

 private:
  SimplifyContext ctx_;
  bool canonicalize_ = true;
  size_t max_cycles_ = 3;
};

}  // namespace sql
