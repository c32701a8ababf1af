#pragma once
// SortExec: sorts its whole input by a lexicographic ordering. With a fetch it is a top-k:
// it keeps only the best `fetch` rows seen so far while reading. Equal rows keep their
// input order (partitions read in turn), so a top-k gives exactly the first rows of the
// full sort.

#include <memory>
#include <optional>

#include "platform/sql/exec/plan.h"

namespace sql {

class SortExec final : public ExecutionPlan {
 public:
  // Plan error for an empty ordering; typing errors of the sort expressions pass through.
  static Result<std::shared_ptr<const SortExec>> try_new(LexOrdering expr, ExecutionPlanRef input,
                                                         std::optional<size_t> fetch = std::nullopt,
                                                         bool preserve_partitioning = false);
  SortExec(LexOrdering expr, ExecutionPlanRef input, std::optional<size_t> fetch, bool preserve_partitioning);

  const LexOrdering& expr() const { return expr_; }
  const ExecutionPlanRef& input() const { return input_; }
  bool preserve_partitioning() const { return preserve_partitioning_; }
  std::shared_ptr<const SortExec> with_preserve_partitioning(bool v) const;

  std::string name() const override { return "SortExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<Distribution> required_input_distribution() const override;
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::optional<MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  Result<Statistics> statistics() const override { return partition_statistics(std::nullopt); }
  Result<Statistics> partition_statistics(std::optional<size_t> partition) const override;
  CardinalityEffect cardinality_effect() const override {
    return fetch_ ? CardinalityEffect::LowerEqual : CardinalityEffect::Equal;
  }
  bool supports_limit_pushdown() const override { return true; }
  std::optional<size_t> fetch() const override { return fetch_; }
  std::optional<ExecutionPlanRef> with_fetch(std::optional<size_t> limit) const override;
  // "SortExec: TopK(fetch=10), expr=[a@0 DESC], preserve_partitioning=[false]"
  // "SortExec: expr=[a@0 ASC], preserve_partitioning=[false]"
  std::string display(DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  LexOrdering expr_;
  ExecutionPlanRef input_;
  std::optional<size_t> fetch_;
  bool preserve_partitioning_;
  PlanProperties props_;
  mutable ExecutionPlanMetricsSet metrics_;
};

// Interleaves the partitions of its input, each already sorted by `expr`, into one sorted
// partition, streaming: nothing is buffered beyond a batch per partition. Equal rows keep
// the order of their partitions (all of partition 0's before partition 1's).
class SortPreservingMergeExec final : public ExecutionPlan {
 public:
  SortPreservingMergeExec(LexOrdering expr, ExecutionPlanRef input);

  const LexOrdering& expr() const { return expr_; }
  const ExecutionPlanRef& input() const { return input_; }

  std::string name() const override { return "SortPreservingMergeExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  // Partition 0 only.
  Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const override;
  std::vector<std::optional<LexOrdering>> required_input_ordering() const override { return {expr_}; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  CardinalityEffect cardinality_effect() const override { return CardinalityEffect::Equal; }
  // "SortPreservingMergeExec: [a@0 ASC]"
  std::string display(DisplayFormatType t) const override;

 private:
  LexOrdering expr_;
  ExecutionPlanRef input_;
  PlanProperties props_;
};

// The rows of `batch` in the order of `expr`; only the first `limit` of them when given.
Result<arrow::RecordBatch> sort_batch(const arrow::RecordBatch& batch, const LexOrdering& expr,
                                      std::optional<size_t> limit = std::nullopt);

}  // namespace sql
