// FilterPlanner::optimize_expr: simplification and type coercion of a parsed expression.

#include <chrono>

#include "platform/rt/clock.h"
#include "platform/sql/simplify.h"
#include "platform/sql/type_coercion.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/projection_plan.h"

namespace vimra::sqlplan {

Result<sql::ExprRef> FilterPlanner::optimize_expr(const sql::ExprRef& expr) const {
  // A view of the planner's schema built for this call: the fields are shared, not copied.
  auto view = std::make_shared<const arrow::Schema>(schema_->fields(), schema_->metadata());

  sql::SimplifyContext ctx;
  ctx.schema = view;
  ctx.props = execution_props_now();

  sql::ExprSimplifier simplifier(ctx);
  simplifier.with_canonicalize(true).with_max_cycles(3);
  auto simplified = VIMRA_TRY(simplifier.simplify(expr));
  auto shortened = sql::shorten_in_lists(simplified).expr;
  return VIMRA_TRY(sql::coerce_types(shortened, *view));
}

}  // namespace vimra::sqlplan
