// FilterPlanner::optimize_expr: simplification and type coercion of a parsed expression.

#include <chrono>

#include "platform/rt/clock.h"
#include "platform/sql/simplify.h"
#include "platform/sql/type_coercion.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/filter_planner.h"

namespace vimra::sqlplan {

namespace {

// The time the current-time functions stand for, read once per planning call so that every
// now() in one expression agrees and a filter such as `modified > now()` compares against
// the time the query was planned.
int64_t planning_start_time_ns() {
  auto since_epoch = rt::Clock::system().wall_now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

}  // namespace

Result<sql::ExprRef> FilterPlanner::optimize_expr(const sql::ExprRef& expr) const {
  // A view of the planner's schema built for this call: the fields are shared, not copied.
  auto view = std::make_shared<const arrow::Schema>(schema_->fields(), schema_->metadata());

  sql::SimplifyContext ctx;
  ctx.schema = view;
  ctx.props.query_execution_start_time_ns = planning_start_time_ns();

  sql::ExprSimplifier simplifier(ctx);
  simplifier.with_canonicalize(true).with_max_cycles(3);
  auto simplified = VIMRA_TRY(simplifier.simplify(expr));
  auto shortened = sql::shorten_in_lists(simplified).expr;
  return VIMRA_TRY(sql::coerce_types(shortened, *view));
}

}  // namespace vimra::sqlplan
