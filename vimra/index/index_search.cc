#include "vimra/index/index_search.h"

#include "vimra-sqlplan/plan_metrics.h"
#include "vimra/scan/filter_plan.h"

namespace vimra {

IndexSearchMetrics::IndexSearchMetrics(sql::ExecutionPlanMetricsSet& metrics, size_t partition)
    : indices_loaded_(sqlplan::register_count_metric(metrics, "indices_loaded", partition)),
      parts_loaded_(sqlplan::register_count_metric(metrics, "parts_loaded", partition)),
      index_comparisons_(sqlplan::register_count_metric(metrics, "index_comparisons", partition)) {}

namespace {

// No index kind here can be opened to search it: every leaf fails the same way, so a caller
// never mistakes "no answer" for "no rows".
Result<index::IndexExprResult> search_leaf(const Dataset& dataset, const ScalarIndexSearch& search,
                                      index::MetricsCollector& metrics) {
  (void)dataset;
  (void)search;
  (void)metrics;
  return std::unexpected(VimraError::not_supported("scalar index search is not supported yet"));
}

}  // namespace

Result<index::IndexExprResult> ScalarIndexExpr::evaluate(const Dataset& dataset, index::MetricsCollector& metrics) const {
  switch (kind_) {
    case Kind::Query: return search_leaf(dataset, *search_, metrics);
    case Kind::Not: {
      VIMRA_ASSIGN_OR_RETURN(index::IndexExprResult child, left_->evaluate(dataset, metrics));
      return index::IndexExprResult::not_(std::move(child));
    }
    case Kind::And:
    case Kind::Or: break;
  }
  // Both sides run to their end; the left side's error wins when both fail.
  Result<index::IndexExprResult> left = left_->evaluate(dataset, metrics);
  Result<index::IndexExprResult> right = right_->evaluate(dataset, metrics);
  if (!left) return std::unexpected(std::move(left).error());
  if (!right) return std::unexpected(std::move(right).error());
  if (kind_ == Kind::And) return index::IndexExprResult::and_(std::move(*left), std::move(*right));
  return index::IndexExprResult::or_(std::move(*left), std::move(*right));
}

}  // namespace vimra
