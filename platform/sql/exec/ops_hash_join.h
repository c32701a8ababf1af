#pragma once
// HashJoinExec in collect-left mode: every partition of the left input is read into one
// table shared by all output partitions; output partition p probes partition p of the
// right input. Keys are equality pairs (left expression, right expression); a row with a
// null key matches nothing unless null_equals_null is set. Output: the left columns, then
// the right columns (made nullable on the side that may be missing).

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sql/exec/plan.h"

namespace sql {

enum class JoinType : uint8_t { Inner, Left, Right, Full };
enum class PartitionMode : uint8_t { CollectLeft };

// "Inner", "Left", "Right", "Full"
std::string join_type_name(JoinType t);

using JoinOn = std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>>;

class HashJoinExec final : public ExecutionPlan {
 public:
  // Plan error for an empty `on` or keys of different types on the two sides.
  static Result<std::shared_ptr<const HashJoinExec>> try_new(ExecutionPlanRef left, ExecutionPlanRef right, JoinOn on,
                                                             JoinType join_type,
                                                             PartitionMode mode = PartitionMode::CollectLeft,
                                                             bool null_equals_null = false);
  HashJoinExec(ExecutionPlanRef left, ExecutionPlanRef right, JoinOn on, JoinType join_type, PartitionMode mode,
               bool null_equals_null, arrow::SchemaRef out);
  ~HashJoinExec() override;

  const ExecutionPlanRef& left() const { return left_; }
  const ExecutionPlanRef& right() const { return right_; }
  const JoinOn& on() const { return on_; }
  JoinType join_type() const { return join_type_; }
  PartitionMode partition_mode() const { return mode_; }
  bool null_equals_null() const { return null_equals_null_; }

  std::string name() const override { return "HashJoinExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {left_, right_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<Distribution> required_input_distribution() const override;
  std::vector<bool> maintains_input_order() const override { return {false, false}; }
  std::optional<MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  // "HashJoinExec: mode=CollectLeft, join_type=Inner, on=[(a@0, b@1)]"
  std::string display(DisplayFormatType t) const override;
  std::string debug_string() const override;

  struct BuildState;  // the collected left side, shared by one run's output partitions

 private:
  std::shared_ptr<BuildState> build_state_for(size_t partition) const;

  ExecutionPlanRef left_;
  ExecutionPlanRef right_;
  JoinOn on_;
  JoinType join_type_;
  PartitionMode mode_;
  bool null_equals_null_;
  PlanProperties props_;
  mutable ExecutionPlanMetricsSet metrics_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<BuildState> state_;
};

}  // namespace sql
