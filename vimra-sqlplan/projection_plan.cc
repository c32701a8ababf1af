/*
 * Turns a read's physical projection into what the final projection node needs: expressions paired
 * with names, and the Arrow schema of their results. The factories fill a plan;
 * output_expressions() then compiles its requested outputs or, when none are set, makes one column
 * reference per projected field. output_arrow_schema() runs that same step over the projection's
 * own schema and asks each expression for its type and nullability.
 */
#include "vimra-sqlplan/projection_plan.h"

#include <fmt/format.h>

#include <chrono>

#include "vimra-core/sql_error.h"

namespace vimra::sqlplan {

sql::ExecutionProps execution_props_now(const rt::Clock& clock) {
  sql::ExecutionProps props;
  props.query_execution_start_time_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  return props;
}

ProjectionPlan ProjectionPlan::full(std::shared_ptr<const SchemaSource> base) {
  ProjectionPlan plan;
  plan.physical_projection = Projection::full(base);
  // Moved last, because the projection above is still built from this pointer.
  plan.base = std::move(base);
  return plan;
}

Result<ProjectionPlan> ProjectionPlan::from_schema(std::shared_ptr<const SchemaSource> base, const Schema& requested) {
  // A name the base lacks fails here, before any plan exists.
  VIMRA_ASSIGN_OR_RETURN(Schema projected, base->schema().project_by_schema(requested, MissingMode::Fail, false));
  ProjectionPlan plan;
  plan.physical_projection = Projection::empty_of(base).union_field_list(projected.fields);
  plan.physical_projection.with_row_id = false;
  plan.physical_projection.with_row_addr = false;
  plan.base = std::move(base);
  // The read follows the base's order; the outputs put the columns back in the caller's.
  std::vector<RequestedOutput> outputs;
  // With base fields a, b and a request for b, a, the read loads a, b while the outputs are b, a.
  for (const auto& f : projected.fields) outputs.push_back({sql::col(f.name), f.name});
  plan.requested_outputs = std::move(outputs);
  return plan;
}

Result<std::vector<OutputExpr>> ProjectionPlan::output_expressions(const arrow::Schema& input,
                                                                   const rt::Clock& clock) const {
  const arrow::Schema view(input.fields(), input.metadata());
  std::vector<OutputExpr> out;
  if (requested_outputs) {
    // Made once, outside the loop, so every expression folds now() to the same instant.
    const sql::ExecutionProps props = execution_props_now(clock);
    out.reserve(requested_outputs->size());
    for (const auto& r : *requested_outputs) {
      VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::create_physical_expr(*r.expr, view, props));
      out.push_back({std::move(expr), r.name});
    }
    return out;
  }
  // Reached only when no outputs were requested; an empty list has already returned no expressions
  // above.
  VIMRA_ASSIGN_OR_RETURN(const Schema full, physical_projection.to_schema_with_row_columns());
  out.reserve(full.fields.size());
  for (const auto& f : full.fields) {
    // Looked up by name, so the outputs follow the projection's order whatever the input's.
    auto index = view.try_index_of(f.name);
    // error text kept as a display: a name the batch lacks is the SQL engine's Schema error with the lookup's text
    if (!index) return std::unexpected(VimraError::from_sql_engine_error(sql::SqlError::schema(index.error().message())));
    out.push_back({std::make_shared<const sql::PhysicalColumn>(f.name, *index), f.name});
  }
  return out;
}

Result<arrow::SchemaRef> ProjectionPlan::output_arrow_schema(const rt::Clock& clock) const {
  VIMRA_ASSIGN_OR_RETURN(const arrow::SchemaRef physical, physical_projection.to_arrow_schema());
  // Compiled over the same schema that data_type() and nullable() get below, since column
  // references carry positions in it.
  VIMRA_ASSIGN_OR_RETURN(std::vector<OutputExpr> outputs, output_expressions(*physical, clock));
  arrow::Fields fields;
  fields.reserve(outputs.size());
  for (const auto& o : outputs) {
    VIMRA_ASSIGN_OR_RETURN(arrow::DataTypeRef type, o.expr->data_type(*physical));
    VIMRA_ASSIGN_OR_RETURN(bool nullable, o.expr->nullable(*physical));
    fields.push_back(arrow::field(o.name, std::move(type), nullable));
  }
  return std::make_shared<const arrow::Schema>(std::move(fields));
}

}  // namespace vimra::sqlplan
