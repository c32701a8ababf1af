#pragma once
// A scan's filter, planned: the part scalar indices answer (`index_query`), the part that runs
// on rows (`refine_expr`) and the whole filter (`full_expr`).

#include <optional>

#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra-core/error.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/index_access/filter_split.h"
#include "vimra/index_access/scalar_index_expr.h"

namespace vimra {

struct FilterPlan {
  std::optional<ScalarIndexExpr> index_query;
  sql::ExprRef refine_expr;  // null: none
  sql::ExprRef full_expr;    // null: none
  // The index query's rows need no check against the filter.
  bool skip_recheck = false;

  // `expr` runs on rows, whole; no index takes part.
  static FilterPlan refine_only(sql::ExprRef expr);
  // The same plan without its index part: the whole filter runs on rows.
  FilterPlan to_refine_only() const;

  bool is_empty() const { return !index_query && !refine_expr && !full_expr; }
  bool has_any_filter() const { return refine_expr || index_query; }
};

// How an index search learns which rows pass the filter: not at all, from an index search
// answering the whole filter (`ScalarIndexQuery`), or from a read yielding the `_rowid` of
// every passing row (`FilteredRowIds`). Shared by every search node of one query.
struct PrefilterSource {
  enum class Kind { None, FilteredRowIds, ScalarIndexQuery };
  Kind kind = Kind::None;
  sql::ExecutionPlanRef plan;  // null for None
  // With `ScalarIndexQuery`: the filter each row the search returns is checked against on
  // its own values before it leaves the search node, since index files carry no checksum
  // and a damaged one can name rows outside the filter. Null: no check (not shown).
  sql::ExprRef recheck;
  // "None", "FilteredRowIds(<plan>)", "ScalarIndexQuery(<plan>)".
  std::string debug_string() const;
};

// The filter planner's plan of `filter`: simplified again, then split by the catalog's
// indices when `use_scalar_index` is on. An error of the simplification is returned.
Result<FilterPlan> plan_filter(const sqlplan::FilterPlanner& planner, const sql::ExprRef& filter,
                               const ScalarIndexCatalog& catalog, bool use_scalar_index);

}  // namespace vimra
