#pragma once
// ProjectionExec: one output column per named expression. A plain column reference keeps
// the input field's metadata (the engine marks columns through it).

#include <memory>
#include <string>
#include <vector>

#include "platform/sql/exec/plan.h"

namespace sql {

struct ProjectionExpr {
  PhysicalExprRef expr;
  std::string alias;
};

class ProjectionExec final : public ExecutionPlan {
 public:
  // Errors of typing the expressions against the input's schema pass through.
  static Result<std::shared_ptr<const ProjectionExec>> try_new(std::vector<ProjectionExpr> exprs,
                                                               ExecutionPlanRef input);
  // The node over `input` when its output schema is already known: `out` must be what
  // projection_schema(*exprs, *input->schema()) gave for an input schema equal to this one's
  // (a planner that keeps both for a repeated query hands them in; nothing is checked).
  static std::shared_ptr<const ProjectionExec> with_schema(std::shared_ptr<const std::vector<ProjectionExpr>> exprs,
                                                           arrow::SchemaRef out, ExecutionPlanRef input);
  ProjectionExec(std::shared_ptr<const std::vector<ProjectionExpr>> exprs, ExecutionPlanRef input, arrow::SchemaRef out);

  const std::vector<ProjectionExpr>& expr() const { return *exprs_; }
  const std::shared_ptr<const std::vector<ProjectionExpr>>& shared_expr() const { return exprs_; }
  const ExecutionPlanRef& input() const { return input_; }

  std::string name() const override { return "ProjectionExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  const ExecutionPlanRef* single_child() const override { return &input_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::optional<MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  Result<Statistics> statistics() const override { return partition_statistics(std::nullopt); }
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::Equal; }
  // "ProjectionExec: expr=[a@0 as a, b@1 + 1 as c]"
  std::string display(DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  // Shared, never changed: every stream of the node and a node rebuilt over new children
  // hold the same list rather than a copy each.
  std::shared_ptr<const std::vector<ProjectionExpr>> exprs_;
  ExecutionPlanRef input_;
  PlanProperties props_;
  mutable ExecutionPlanMetricsSet metrics_;
};

// The output schema of such a projection over `input`.
Result<arrow::SchemaRef> projection_schema(const std::vector<ProjectionExpr>& exprs, const arrow::Schema& input);

// One batch of `schema` with the expressions evaluated over `batch`.
Result<arrow::RecordBatch> project_batch(const std::vector<ProjectionExpr>& exprs, const arrow::SchemaRef& schema,
                                         const arrow::RecordBatch& batch);

}  // namespace sql
