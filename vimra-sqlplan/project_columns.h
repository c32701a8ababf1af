#pragma once
// Narrowing a plan's output to a wanted Arrow schema: whole columns are passed on, and a
// struct of which only some children are wanted is rebuilt from those children.

#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra-core/error.h"

namespace vimra::sqlplan {

// How one wanted column is made from the input's column of the same name.
struct ProjectionItem {
  enum class Kind { Column, Struct };
  Kind kind = Kind::Column;
  std::string name;
  std::vector<ProjectionItem> children;  // Struct only, in the wanted order

  static ProjectionItem column(std::string name) { return {Kind::Column, std::move(name), {}}; }
};

// One item per wanted field, in order; struct children are mapped recursively. A wanted
// field the input lacks, or a wanted struct over an input column that is neither a struct
// nor LargeBinary, is an internal error of the SQL engine (converted).
Result<std::vector<ProjectionItem>> compute_projection(const arrow::Fields& input, const arrow::Fields& wanted);

// The expression that yields `item`'s column: a column reference at the top, a field access
// under `parent`, a struct construction for a Struct item.
Result<sql::ExprRef> projection_item_expr(const ProjectionItem& item, const arrow::Fields& input,
                                          const sql::ExprRef& parent = nullptr);

// The field `item` yields from `input`: nullable, without metadata.
arrow::FieldRef projection_item_field(const arrow::Field& input, const ProjectionItem& item);

// A projection over `input` whose columns are the fields of `wanted`, in order, by name.
Result<sql::ExecutionPlanRef> project_plan_columns(sql::ExecutionPlanRef input, const arrow::Schema& wanted);

}  // namespace vimra::sqlplan
