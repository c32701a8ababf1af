#include "vimra/index_access/filter_plan.h"

namespace vimra {

FilterPlan FilterPlan::refine_only(sql::ExprRef expr) {
  FilterPlan plan;
  plan.refine_expr = expr;
  plan.full_expr = std::move(expr);
  plan.skip_recheck = true;
  return plan;
}

FilterPlan FilterPlan::to_refine_only() const {
  if (!full_expr) return FilterPlan{};
  return refine_only(full_expr);
}

std::string PrefilterSource::debug_string() const {
  switch (kind) {
    case Kind::None: break;
    case Kind::FilteredRowIds: return "FilteredRowIds(" + plan->debug_string() + ")";
    case Kind::ScalarIndexQuery: return "ScalarIndexQuery(" + plan->debug_string() + ")";
  }
  return "None";
}

Result<FilterPlan> plan_filter(const sqlplan::FilterPlanner& planner, const sql::ExprRef& filter,
                               const ScalarIndexCatalog& catalog, bool use_scalar_index) {
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef simplified, planner.optimize_expr(filter));
  if (!use_scalar_index) return FilterPlan::refine_only(std::move(simplified));
  VIMRA_ASSIGN_OR_RETURN(std::optional<FilterSplit> split, apply_scalar_indices(simplified, catalog, 0));
  if (!split) split = FilterSplit{std::nullopt, simplified};
  FilterPlan plan;
  plan.refine_expr = std::move(split->refine);
  plan.full_expr = std::move(simplified);
  plan.skip_recheck = split->index_query ? !split->index_query->needs_recheck() : false;
  plan.index_query = std::move(split->index_query);
  return plan;
}

}  // namespace vimra
