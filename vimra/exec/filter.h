#pragma once
// The engine's row filter: the SQL engine's filter operator built once over the predicate,
// with the predicate kept as the logical expression the scanner made (shown in the debug
// form). Everything it does at run time is the inner operator's work.

#include <memory>
#include <string>

#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra-core/error.h"

namespace vimra {

class VimraFilterExec final : public sql::ExecutionPlan {
 public:
  // The planner's error for an expression it cannot plan; InvalidInput when the SQL engine
  // refuses the predicate (one that is not Boolean).
  static Result<std::shared_ptr<const VimraFilterExec>> try_new(sql::ExprRef expr, sql::ExecutionPlanRef input);
  VimraFilterExec(sql::ExprRef expr, std::shared_ptr<const sql::FilterExec> filter)
      : expr_(std::move(expr)), filter_(std::move(filter)) {}

  const sql::ExprRef& expr() const { return expr_; }
  const std::shared_ptr<const sql::FilterExec>& filter() const { return filter_; }

  std::string name() const override { return "VimraFilterExec"; }
  const sql::PlanProperties& properties() const override { return filter_->properties(); }
  arrow::SchemaRef schema() const override { return filter_->schema(); }
  std::vector<sql::ExecutionPlanRef> children() const override { return {filter_->input()}; }
  // The plain filter over the new children: the logical expression does not carry over.
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override {
    return filter_->with_new_children(std::move(children));
  }
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override {
    return filter_->execute(partition, ctx);
  }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::optional<sql::MetricsSet> metrics() const override { return filter_->metrics(); }
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override {
    return filter_->partition_statistics(partition);
  }
  sql::CardinalityEffect cardinality_effect() const override { return sql::CardinalityEffect::LowerEqual; }
  std::string display(sql::DisplayFormatType t) const override { return filter_->display(t); }
  // VimraFilterExec { expr: ..., filter: FilterExec { ... } }
  std::string debug_string() const override;

 private:
  sql::ExprRef expr_;
  std::shared_ptr<const sql::FilterExec> filter_;
};

}  // namespace vimra
