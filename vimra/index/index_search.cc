#include "vimra/index/index_search.h"

#include "vimra-sqlplan/plan_metrics.h"
#include "vimra/scan/filter_plan.h"

namespace vimra {

std::string_view to_string(IndexExprResult kind) {
  switch (kind) {
    case IndexExprResult::Exact: return "Exact";
    case IndexExprResult::AtMost: return "AtMost";
    case IndexExprResult::AtLeast: return "AtLeast";
  }
  return "Unknown";
}

ScalarIndexResult ScalarIndexResult::not_(ScalarIndexResult r) {
  IndexExprResult kind = r.kind;
  if (kind == IndexExprResult::AtMost) kind = IndexExprResult::AtLeast;
  else if (kind == IndexExprResult::AtLeast) kind = IndexExprResult::AtMost;
  return {kind, RowIdMask{std::move(r.mask.block_list), std::move(r.mask.allow_list)}};
}

ScalarIndexResult ScalarIndexResult::and_(ScalarIndexResult l, ScalarIndexResult r) {
  using K = IndexExprResult;
  const bool l_lower = l.kind == K::AtLeast;
  const bool r_lower = r.kind == K::AtLeast;
  if (l_lower && r_lower) return {K::AtLeast, RowIdMask::and_(std::move(l.mask), std::move(r.mask))};
  // A lower bound says nothing of the rows it misses: beside an upper bound only that one holds.
  if (r_lower) return {K::AtMost, std::move(l.mask)};
  if (l_lower) return {K::AtMost, std::move(r.mask)};
  const K kind = l.kind == K::Exact && r.kind == K::Exact ? K::Exact : K::AtMost;
  return {kind, RowIdMask::and_(std::move(l.mask), std::move(r.mask))};
}

ScalarIndexResult ScalarIndexResult::or_(ScalarIndexResult l, ScalarIndexResult r) {
  using K = IndexExprResult;
  // An upper bound may select rows that do not satisfy it: beside a lower bound only the lower
  // one is kept.
  if (l.kind == K::AtMost && r.kind == K::AtLeast) return {K::AtLeast, std::move(r.mask)};
  if (l.kind == K::AtLeast && r.kind == K::AtMost) return {K::AtLeast, std::move(l.mask)};
  K kind = K::Exact;
  if (l.kind == K::AtLeast || r.kind == K::AtLeast) kind = K::AtLeast;
  else if (l.kind == K::AtMost || r.kind == K::AtMost) kind = K::AtMost;
  return {kind, RowIdMask::or_(std::move(l.mask), std::move(r.mask))};
}

IndexSearchMetrics::IndexSearchMetrics(sql::ExecutionPlanMetricsSet& metrics, size_t partition)
    : indices_loaded_(sqlplan::register_count_metric(metrics, "indices_loaded", partition)),
      parts_loaded_(sqlplan::register_count_metric(metrics, "parts_loaded", partition)),
      index_comparisons_(sqlplan::register_count_metric(metrics, "index_comparisons", partition)) {}

namespace {

// No index kind here can be opened to search it: every leaf fails the same way, so a caller
// never mistakes "no answer" for "no rows".
Result<ScalarIndexResult> search_leaf(const Dataset& dataset, const ScalarIndexSearch& search,
                                      MetricsCollector& metrics) {
  (void)dataset;
  (void)search;
  (void)metrics;
  return std::unexpected(VimraError::not_supported("scalar index search is not supported yet"));
}

}  // namespace

Result<ScalarIndexResult> ScalarIndexExpr::evaluate(const Dataset& dataset, MetricsCollector& metrics) const {
  switch (kind_) {
    case Kind::Query: return search_leaf(dataset, *search_, metrics);
    case Kind::Not: {
      VIMRA_ASSIGN_OR_RETURN(ScalarIndexResult child, left_->evaluate(dataset, metrics));
      return ScalarIndexResult::not_(std::move(child));
    }
    case Kind::And:
    case Kind::Or: break;
  }
  // Both sides run to their end; the left side's error wins when both fail.
  Result<ScalarIndexResult> left = left_->evaluate(dataset, metrics);
  Result<ScalarIndexResult> right = right_->evaluate(dataset, metrics);
  if (!left) return std::unexpected(std::move(left).error());
  if (!right) return std::unexpected(std::move(right).error());
  if (kind_ == Kind::And) return ScalarIndexResult::and_(std::move(*left), std::move(*right));
  return ScalarIndexResult::or_(std::move(*left), std::move(*right));
}

}  // namespace vimra
