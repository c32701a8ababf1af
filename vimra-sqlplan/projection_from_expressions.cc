// Filling a projection plan from (output name, expression text) pairs. Kept apart from the
// output side so that users of plans that never parse text do not pull in the parser.

#include <fmt/format.h>

#include <set>

#include "vimra-core/field.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/projection_plan.h"

namespace vimra::sqlplan {

bool is_scan_made_column(std::string_view name) {
  return name == kRowIdColumn || name == kRowAddrColumn || name == "_distance" || name == "_score";
}

Status ProjectionPlan::from_expressions(const std::vector<std::pair<std::string, std::string>>& outputs) {
  std::vector<std::pair<std::string_view, std::string_view>> views(outputs.begin(), outputs.end());
  return from_expressions(views);
}

Status ProjectionPlan::from_expressions(std::span<const std::pair<std::string_view, std::string_view>> outputs) {
  const bool with_row_id = physical_projection.with_row_id;
  const bool with_row_addr = physical_projection.with_row_addr;

  auto planner = FilterPlanner::make(VIMRA_TRY(Projection::full(base).to_arrow_schema()));
  std::vector<std::pair<std::string, sql::ExprRef>> parsed;  // in the caller's order
  std::set<std::string_view> names;  // views on the caller's pairs, for this call only
  std::set<std::string> seen_columns;
  std::vector<std::string> columns;  // first-seen order
  for (const auto& [name, text] : outputs) {
    if (!names.insert(name).second) {
      return std::unexpected(VimraError::io_from_message(fmt::format("Duplicate column name: {}", name)));
    }
    VIMRA_ASSIGN_OR_RETURN(sql::ExprRef expr, planner->parse_expr(text));
    for (auto& c : FilterPlanner::column_names_in_expr(*expr)) {
      if (seen_columns.insert(c).second) columns.push_back(std::move(c));
    }
    parsed.emplace_back(name, std::move(expr));
  }

  // Names the base lacks are left out of the read and never fail here: the columns the scan
  // makes itself (`_distance`, `_score`) are among them.
  VIMRA_ASSIGN_OR_RETURN(Projection projection, Projection::empty_of(base).union_columns(columns, MissingMode::Skip));
  // Mentioning `_rowid` in an expression does not request it; an earlier request stays.
  projection.with_row_id = with_row_id;
  projection.with_row_addr = with_row_addr;

  std::vector<RequestedOutput> requested;
  requested.reserve(parsed.size());
  for (auto& [name, expr] : parsed) requested.push_back({std::move(expr), std::move(name)});

  physical_projection = std::move(projection);
  requested_outputs = std::move(requested);
  return {};
}

}  // namespace vimra::sqlplan
