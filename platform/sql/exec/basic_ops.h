#pragma once
// Small plan nodes. Their tree form is the name, then one "key=value" line per setting.
//
// Sources (EmptyExec, MemoryExec) and the row-moving operators that
// change no values (CoalesceBatchesExec, UnionExec, RepartitionExec, GlobalLimitExec), and
// AnalyzeExec, which runs a plan and reports it with the metrics the run collected.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/plan.h"

namespace sql {

// No rows, in `partitions` partitions.
class EmptyExec final : public ExecutionPlan {
 public:
  explicit EmptyExec(arrow::SchemaRef schema, size_t partitions = 1);
  std::string name() const override { return "EmptyExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  Result<Statistics> statistics() const override;
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  std::string display(DisplayFormatType t) const override;

 private:
  PlanProperties props_;
};

// Batches held in memory, one list per partition; each partition can be executed any number of times.
class MemoryExec final : public ExecutionPlan {
 public:
  // Every batch must have `schema`'s fields (a Plan error otherwise).
  static Result<std::shared_ptr<MemoryExec>> try_new(arrow::SchemaRef schema,
                                                     std::vector<std::vector<arrow::RecordBatch>> partitions);
  MemoryExec(arrow::SchemaRef schema, std::vector<std::vector<arrow::RecordBatch>> partitions);
  std::string name() const override { return "MemoryExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  Result<Statistics> statistics() const override;
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "MemoryExec: partitions=2, partition_sizes=[3, 1]" (batches per partition)
  std::string display(DisplayFormatType t) const override;

 private:
  PlanProperties props_;
  std::vector<std::vector<arrow::RecordBatch>> partitions_;
};

// Gathers small batches into batches of at least `target_batch_size` rows (the last may be
// smaller); with a fetch, stops after that many rows.
class CoalesceBatchesExec final : public ExecutionPlan {
 public:
  CoalesceBatchesExec(ExecutionPlanRef input, size_t target_batch_size, std::optional<size_t> fetch = std::nullopt);
  const ExecutionPlanRef& input() const { return input_; }
  size_t target_batch_size() const { return target_; }

  std::string name() const override { return "CoalesceBatchesExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  const ExecutionPlanRef* single_child() const override { return &input_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::optional<MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  Result<Statistics> statistics() const override;
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::Equal; }
  bool supports_limit_pushdown() const override { return true; }
  std::optional<size_t> fetch() const override { return fetch_; }
  std::optional<ExecutionPlanRef> with_fetch(std::optional<size_t> limit) const override;
  // "CoalesceBatchesExec: target_batch_size=8192" and ", fetch=10" when there is one
  std::string display(DisplayFormatType t) const override;

 private:
  ExecutionPlanRef input_;
  size_t target_;
  std::optional<size_t> fetch_;
  PlanProperties props_;
  // In the node, not a shared block of its own: its streams only register in it when made.
  mutable ExecutionPlanMetricsSet metrics_;
};

// The partitions of every input, one after the other: input 0's partitions first.
class UnionExec final : public ExecutionPlan {
 public:
  // At least one input; every input must have as many columns of the same types as the
  // first (a Plan error otherwise). A column is nullable when it is in any input.
  static Result<std::shared_ptr<UnionExec>> try_new(std::vector<ExecutionPlanRef> inputs);
  const std::vector<ExecutionPlanRef>& inputs() const { return inputs_; }

  std::string name() const override { return "UnionExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return inputs_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<bool> maintains_input_order() const override;
  std::vector<bool> benefits_from_input_partitioning() const override;
  std::optional<MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  Result<Statistics> statistics() const override;
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::Equal; }
  std::string display(DisplayFormatType t) const override { (void)t; return "UnionExec"; }

  UnionExec(std::vector<ExecutionPlanRef> inputs, PlanProperties props);

 private:
  std::vector<ExecutionPlanRef> inputs_;
  PlanProperties props_;
  std::shared_ptr<ExecutionPlanMetricsSet> metrics_ = std::make_shared<ExecutionPlanMetricsSet>();
};

// Round-robin repartitioning into one output partition: every input partition is read to
// its end, all of them at once on tasks of their own; batches come out as they arrive.
class RepartitionExec final : public ExecutionPlan {
 public:
  // Only RoundRobinBatch(1) is built (NotImplemented otherwise).
  static Result<std::shared_ptr<RepartitionExec>> try_new(ExecutionPlanRef input, Partitioning partitioning);
  const ExecutionPlanRef& input() const { return input_; }

  std::string name() const override { return "RepartitionExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  const ExecutionPlanRef* single_child() const override { return &input_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<bool> maintains_input_order() const override;
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::optional<MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  Result<Statistics> statistics() const override;
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::Equal; }
  // "RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=4"
  std::string display(DisplayFormatType t) const override;

  RepartitionExec(ExecutionPlanRef input, Partitioning partitioning);

 private:
  ExecutionPlanRef input_;
  PlanProperties props_;
  std::shared_ptr<ExecutionPlanMetricsSet> metrics_ = std::make_shared<ExecutionPlanMetricsSet>();
};

// Skips `skip` rows, then passes at most `fetch` rows (all when unset). Its input must have
// one partition.
class GlobalLimitExec final : public ExecutionPlan {
 public:
  GlobalLimitExec(ExecutionPlanRef input, size_t skip, std::optional<size_t> fetch);
  const ExecutionPlanRef& input() const { return input_; }
  size_t skip() const { return skip_; }

  std::string name() const override { return "GlobalLimitExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  const ExecutionPlanRef* single_child() const override { return &input_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<Distribution> required_input_distribution() const override;
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::optional<MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  Result<Statistics> statistics() const override;
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::LowerEqual; }
  bool supports_limit_pushdown() const override { return true; }
  std::optional<size_t> fetch() const override { return fetch_; }
  // "GlobalLimitExec: skip=1, fetch=10", "GlobalLimitExec: skip=0, fetch=None"
  std::string display(DisplayFormatType t) const override;

 private:
  ExecutionPlanRef input_;
  size_t skip_;
  std::optional<size_t> fetch_;
  PlanProperties props_;
  std::shared_ptr<ExecutionPlanMetricsSet> metrics_ = std::make_shared<ExecutionPlanMetricsSet>();
};

// Runs every partition of its input to the end, then yields one batch of two text columns,
// "plan_type" and "plan": the input's plan with the metrics of that run ("Plan with
// Metrics"); verbose adds the plan in the verbose display form ("Plan with Full Metrics"),
// the rows produced ("Output Rows") and the run's duration ("Duration"). An input error
// ends the stream after it is passed on.
class AnalyzeExec final : public ExecutionPlan {
 public:
  // The output is always output_schema(), whatever `schema` says: the batch it yields has
  // exactly those two columns.
  AnalyzeExec(bool verbose, bool show_statistics, ExecutionPlanRef input, arrow::SchemaRef schema);
  // The output schema: "plan_type" and "plan", both non-null Utf8.
  static arrow::SchemaRef output_schema();
  bool verbose() const { return verbose_; }
  bool show_statistics() const { return show_statistics_; }
  const ExecutionPlanRef& input() const { return input_; }

  std::string name() const override { return "AnalyzeExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  const ExecutionPlanRef* single_child() const override { return &input_; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::string display(DisplayFormatType t) const override { (void)t; return "AnalyzeExec"; }

 private:
  bool verbose_;
  bool show_statistics_;
  ExecutionPlanRef input_;
  PlanProperties props_;
};

}  // namespace sql
