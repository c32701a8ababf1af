#pragma once
// AggregateExec in single mode: reads every input partition, groups the rows by the
// group-by expressions and computes count and max per group, in one output partition.
// Without group-by expressions it always gives exactly one row (count 0 and max null on
// an empty input); with them, one row per group in the order groups were first seen.

#include <memory>
#include <string>
#include <vector>

#include "platform/sql/exec/plan.h"

namespace sql {

enum class AggregateMode : uint8_t { Single };

// One aggregate: count(*) (no arguments), count(x, ...), count(DISTINCT x, ...) or max(x).
// count gives Int64, never null, counting rows where no argument is null; max gives the
// argument's type, null for a group without a non-null value.
class AggregateFunctionExpr {
 public:
  // Plan error for a wrong argument count (max takes one; DISTINCT needs an argument).
  static Result<std::shared_ptr<const AggregateFunctionExpr>> try_new(AggregateKind kind,
                                                                      std::vector<PhysicalExprRef> args,
                                                                      bool distinct, std::string name,
                                                                      const arrow::Schema& input);
  AggregateFunctionExpr(AggregateKind kind, std::vector<PhysicalExprRef> args, bool distinct, std::string name,
                        arrow::FieldRef field)
      : kind_(kind), args_(std::move(args)), distinct_(distinct), name_(std::move(name)), field_(std::move(field)) {}

  AggregateKind kind() const { return kind_; }
  const std::vector<PhysicalExprRef>& args() const { return args_; }
  bool distinct() const { return distinct_; }
  const std::string& name() const { return name_; }
  // The output field: the name, the result type and nullability.
  const arrow::FieldRef& field() const { return field_; }
  // "count(*)", "count(DISTINCT a@0)", "max(b@1)"
  std::string to_string() const;

 private:
  AggregateKind kind_;
  std::vector<PhysicalExprRef> args_;
  bool distinct_;
  std::string name_;
  arrow::FieldRef field_;
};
using AggregateFunctionExprRef = std::shared_ptr<const AggregateFunctionExpr>;

// A logical aggregate call (Expr holding an AggregateFunction) compiled against `input`.
Result<AggregateFunctionExprRef> create_aggregate_expr(const Expr& e, const arrow::Schema& input, std::string name,
                                                       const ExecutionProps& props = {});

struct GroupByExpr {
  PhysicalExprRef expr;
  std::string name;
};

class AggregateExec final : public ExecutionPlan {
 public:
  static Result<std::shared_ptr<const AggregateExec>> try_new(AggregateMode mode, std::vector<GroupByExpr> group_by,
                                                              std::vector<AggregateFunctionExprRef> aggr_expr,
                                                              ExecutionPlanRef input);
  AggregateExec(AggregateMode mode, std::vector<GroupByExpr> group_by, std::vector<AggregateFunctionExprRef> aggr_expr,
                ExecutionPlanRef input, arrow::SchemaRef out);

  AggregateMode mode() const { return mode_; }
  const std::vector<GroupByExpr>& group_by() const { return group_by_; }
  const std::vector<AggregateFunctionExprRef>& aggr_expr() const { return aggr_expr_; }
  const ExecutionPlanRef& input() const { return input_; }

  std::string name() const override { return "AggregateExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  const ExecutionPlanRef* single_child() const override { return &input_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<Distribution> required_input_distribution() const override {
    return {Distribution{Distribution::Kind::SinglePartition, {}}};
  }
  std::optional<MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  Result<Statistics> statistics() const override { return partition_statistics(std::nullopt); }
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::LowerEqual; }
  // "AggregateExec: mode=Single, gby=[_rowid@0 as _rowid], aggr=[_score]"
  std::string display(DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  AggregateMode mode_;
  std::vector<GroupByExpr> group_by_;
  std::vector<AggregateFunctionExprRef> aggr_expr_;
  ExecutionPlanRef input_;
  PlanProperties props_;
  mutable ExecutionPlanMetricsSet metrics_;
};

}  // namespace sql
