#pragma once
// The planner of filter and expression text over one Arrow schema. Typical use:
//
//   auto planner = FilterPlanner::make(schema);
//   auto e = VIMRA_TRY(planner->parse_filter("file_path = 'a.md'"));
//   e = VIMRA_TRY(planner->optimize_expr(e));
//   auto phys = VIMRA_TRY(planner->create_physical_expr(*e));
//
// Parsing never simplifies; the caller checks what it needs and then optimises. A planner
// is immutable once made and may be shared between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/expr.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/error.h"

namespace vimra::sqlplan {

class PlannerContextProvider;  // function lookup for the conversion (planner_context.h)

class FilterPlanner {
 public:
  // A planner over `schema`, looking its functions up in the one session state every planner
  // shares (built-in functions registered; nothing changes it).
  // `relations_enabled` is false. Never fails.
  static std::shared_ptr<const FilterPlanner> make(arrow::SchemaRef schema);

  const arrow::SchemaRef& schema() const { return schema_; }
  bool relations_enabled() const { return relations_enabled_; }
  const sql::SessionState& session_state() const { return *state_; }
  const PlannerContextProvider& context_provider() const { return *provider_; }

  // Filter text -> logical expression with literals coerced to the column types.
  Result<sql::ExprRef> parse_filter(std::string_view filter) const;
  // Expression text (a projection output) -> logical expression, coerced likewise.
  Result<sql::ExprRef> parse_expr(std::string_view expr) const;
  // Canonicalisation, constant folding and simplification in their fixed order, then type
  // coercion against the schema.
  Result<sql::ExprRef> optimize_expr(const sql::ExprRef& expr) const;
  // The physical expression over the planner's schema (its start time read from the clock).
  Result<sql::PhysicalExprRef> create_physical_expr(const sql::Expr& expr) const;
  // The same over `schema` without a planner: a read that plans its filter for every
  // fragment does not build a session each time.
  static Result<sql::PhysicalExprRef> physical_expr_over(const sql::Expr& expr, const arrow::Schema& schema);
  // Sorted, distinct names of the columns `expr` refers to (dotted paths for nested fields).
  static std::vector<std::string> column_names_in_expr(const sql::Expr& expr);
  // The same names for a filter a query is planned with again and again (a version's kept
  // filter plan hands each query the same expression), kept per thread for its last 8
  // filters. Used before another filter's names are asked for on this thread.
  static const std::vector<std::string>& kept_column_names(const sql::ExprRef& filter);
  // Whether every function `expr` calls gives the same value whenever it is called with the
  // same arguments: a current-time function is folded to the query's start time and a
  // volatile one never is, so a filter calling either is planned anew for each query.
  static bool calls_only_immutable_functions(const sql::ExprRef& expr);

  // Built by make(); public for make_shared.
  FilterPlanner(arrow::SchemaRef schema, std::shared_ptr<const sql::SessionState> state,
                std::shared_ptr<const PlannerContextProvider> provider)
      : schema_(std::move(schema)), state_(std::move(state)), provider_(std::move(provider)) {}

 private:
  // The parses themselves, of text no recent parse on this thread took over an equal schema.
  Result<sql::ExprRef> parse_filter_text(std::string_view filter) const;
  Result<sql::ExprRef> parse_expr_text(std::string_view expr) const;

  arrow::SchemaRef schema_;
  std::shared_ptr<const sql::SessionState> state_;
  std::shared_ptr<const PlannerContextProvider> provider_;
  bool relations_enabled_ = false;
};
using FilterPlannerRef = std::shared_ptr<const FilterPlanner>;

}  // namespace vimra::sqlplan
