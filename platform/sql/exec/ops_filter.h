#pragma once
// FilterExec: passes on the input rows for which a boolean predicate is true (false and
// null drop the row). Schema, partitioning and order are the input's.

#include <memory>

#include "platform/sql/exec/plan.h"

namespace sql {

class FilterExec final : public ExecutionPlan {
 public:
  // Plan error unless the predicate is boolean over the input's schema.
  static Result<std::shared_ptr<const FilterExec>> try_new(PhysicalExprRef predicate, ExecutionPlanRef input);
  FilterExec(PhysicalExprRef predicate, ExecutionPlanRef input);

  const PhysicalExprRef& predicate() const { return predicate_; }
  const ExecutionPlanRef& input() const { return input_; }

  std::string name() const override { return "FilterExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  const ExecutionPlanRef* single_child() const override { return &input_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::optional<MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  Result<Statistics> statistics() const override { return partition_statistics(std::nullopt); }
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::LowerEqual; }
  // "FilterExec: a@0 > 1"
  std::string display(DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  PhysicalExprRef predicate_;
  ExecutionPlanRef input_;
  PlanProperties props_;
  mutable ExecutionPlanMetricsSet metrics_;
};

// The rows of `batch` for which `predicate` is true.
Result<arrow::RecordBatch> filter_batch(const PhysicalExpr& predicate, const arrow::RecordBatch& batch);

}  // namespace sql
