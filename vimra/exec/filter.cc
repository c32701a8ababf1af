#include "vimra/exec/filter.h"

#include <fmt/format.h>

#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/filter_planner.h"

namespace vimra {

Result<std::shared_ptr<const VimraFilterExec>> VimraFilterExec::try_new(sql::ExprRef expr,
                                                                        sql::ExecutionPlanRef input) {
  // The physical form needs only the input's schema: no planner session is made for it.
  VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef predicate,
                         sqlplan::FilterPlanner::physical_expr_over(*expr, *input->schema()));
  auto filter = VIMRA_TRY(sql::FilterExec::try_new(std::move(predicate), std::move(input)));
  return std::make_shared<const VimraFilterExec>(std::move(expr), std::move(filter));
}

std::string VimraFilterExec::debug_string() const {
  return fmt::format("VimraFilterExec {{ expr: {}, filter: {} }}", expr_->to_string(), filter_->debug_string());
}

}  // namespace vimra
