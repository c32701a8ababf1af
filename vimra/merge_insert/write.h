#pragma once
// The merge-insert's own write step, for a source with every column of the dataset: one
// plan joins the source (hashed: it is the small side) with the target's keys and row
// addresses, computes each joined row's action, and ends in `FullSchemaMergeInsertExec`,
// which writes the new rows as new fragments, marks replaced rows deleted in their
// fragments and leaves an uncommitted Update in its result slots.
//
// Columns between the join and the write carry their side in their name ("source.id",
// "target._rowaddr"); the write sees the source's columns under their own names, the
// target's `_rowaddr` and `action`.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/expr.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra/dataset/dataset.h"
#include "vimra/merge_insert/merge_insert.h"
#include "vimra/commit/transaction.h"

namespace vimra {

// What routing the joined rows gathers for the write's finishing step. The counters are the
// very ones the write node's metrics report; `deleted_rows` changes only under `mu`.
struct MergeState {
  std::shared_ptr<sql::Count> num_inserted_rows = std::make_shared<sql::Count>();
  std::shared_ptr<sql::Count> num_updated_rows = std::make_shared<sql::Count>();
  std::shared_ptr<sql::Count> num_deleted_rows = std::make_shared<sql::Count>();
  std::shared_ptr<sql::Count> bytes_written = std::make_shared<sql::Count>();
  std::shared_ptr<sql::Count> num_files_written = std::make_shared<sql::Count>();
  std::mutex mu;
  RoaringBitmap64 deleted_rows;  // row addresses leaving the dataset
};

// One joined batch routed by its action codes (0 nothing, 1 update, 2 insert, 3 delete):
// replaced and deleted rows' addresses go to `state` (a null address adds nothing; a delete
// without one is not counted), and the rows to write come back in input order as the
// `data_columns` under `schema`. Internal errors for a `_rowaddr` column that is not UInt64,
// an `action` column that is not UInt8, and a code above 3 ("Invalid action code {}: {}";
// rows before it stay counted).
sql::Result<arrow::RecordBatch> route_merge_batch(const arrow::RecordBatch& batch, size_t rowaddr_column,
                                                  size_t action_column, const std::vector<size_t>& data_columns,
                                                  const arrow::SchemaRef& schema, MergeState& state);

// `input` routed batch by batch; its schema is `schema`.
sql::SendableRecordBatchStream merge_action_stream(sql::SendableRecordBatchStream input, size_t rowaddr_column,
                                                   size_t action_column, std::vector<size_t> data_columns,
                                                   arrow::SchemaRef schema, std::shared_ptr<MergeState> state);

// A value one task leaves for another to take once it is done.
template <typename T>
class ResultSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

class FullSchemaMergeInsertExec final : public sql::ExecutionPlan {
 public:
  using StatsSlot = std::shared_ptr<ResultSlot<MergeStats>>;
  using TransactionSlot = std::shared_ptr<ResultSlot<Transaction>>;
  using AffectedRowsSlot = std::shared_ptr<ResultSlot<RowIdTreeMap>>;

  FullSchemaMergeInsertExec(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                            MergeInsertParams params);

  // Filled when an execution finishes; empty before and after a failed one.
  std::optional<MergeStats> merge_stats() const { return merge_stats_->get(); }
  std::optional<Transaction> transaction() const { return transaction_->get(); }
  std::optional<RowIdTreeMap> affected_rows() const { return affected_rows_->get(); }

  const MergeInsertParams& params() const { return params_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }

  std::string name() const override { return "FullSchemaMergeInsertExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  // A new empty schema on every call.
  arrow::SchemaRef schema() const override;
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  // Exactly one child (else the internal error "FullSchemaMergeInsertExec requires exactly one
  // child"); the rebuilt node shares metrics and result slots with this one.
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // Writes while the stream is pulled; the stream's one batch has no columns and no rows.
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override;
  std::vector<std::optional<sql::LexOrdering>> required_input_ordering() const override { return {std::nullopt}; }
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "MergeInsert: on=[id], when_matched=UpdateIf(cond), when_not_matched=InsertAll,
  // when_not_matched_by_source=Keep"; the tree rendering "MergeInsert[<uri>]".
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  FullSchemaMergeInsertExec(const FullSchemaMergeInsertExec& shared, sql::ExecutionPlanRef input);

  sql::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_;
  StatsSlot merge_stats_;
  TransactionSlot transaction_;
  AffectedRowsSlot affected_rows_;
};

// A node of a plan still to be made physical: the planner asks extension planners for it.
class ExtensionNode {
 public:
  virtual ~ExtensionNode() = default;
  virtual std::string name() const = 0;
  virtual std::vector<sql::ExecutionPlanRef> inputs() const = 0;
};

// Writing the merge-insert's joined rows; no output columns. Its input names its columns
// with their side ("source.x", "target.x") and has the unqualified "action".
class MergeInsertWriteNode final : public ExtensionNode {
 public:
  static sql::Result<MergeInsertWriteNode> make(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                                                MergeInsertParams params);

  std::string name() const override { return "MergeInsertWrite"; }
  std::vector<sql::ExecutionPlanRef> inputs() const override { return {input_}; }
  const sql::ExecutionPlanRef& input() const { return input_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const MergeInsertParams& params() const { return params_; }
  const arrow::SchemaRef& schema() const { return schema_; }

  // "MergeInsertWrite: on=[id], when_matched=UpdateIf, when_not_matched=InsertAll,
  // when_not_matched_by_source=Keep": conditions by name only.
  std::string explain_text() const;
  std::string debug_string() const;
  // The same node over `inputs`; internal errors "MergeInsertWriteNode does not accept
  // expressions" and "MergeInsertWriteNode requires exactly one input".
  sql::Result<MergeInsertWriteNode> with_exprs_and_inputs(std::vector<sql::ExprRef> exprs,
                                                          std::vector<sql::ExecutionPlanRef> inputs) const;
  // Positions of the input columns the write reads: every "source." column, "target._rowaddr"
  // and "action", in input order. One list for the one input.
  std::vector<std::vector<size_t>> necessary_children_exprs() const;
  // The input cut to those columns, each under its own name (no side).
  sql::Result<sql::ExecutionPlanRef> plan_input() const;

 private:
  MergeInsertWriteNode(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, MergeInsertParams params,
                       arrow::SchemaRef schema)
      : input_(std::move(input)), dataset_(std::move(dataset)), params_(std::move(params)), schema_(std::move(schema)) {}
  sql::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
  arrow::SchemaRef schema_;
};

// Makes the physical write of a `MergeInsertWriteNode`; other nodes are left to other
// planners (none). The internal error "Inconsistent number of inputs" unless the node has one
// input and one planned input.
struct MergeInsertPlanner {
  sql::Result<std::optional<sql::ExecutionPlanRef>> plan_extension(
      const ExtensionNode& node, const std::vector<sql::ExecutionPlanRef>& logical_inputs,
      const std::vector<sql::ExecutionPlanRef>& physical_inputs) const;
};

// The whole full-schema plan for `source`: join, action and write; nothing runs yet.
Result<sql::ExecutionPlanRef> plan_full_schema_merge(
    const std::shared_ptr<const Dataset>& dataset, const MergeInsertParams& params,
    sql::SendableRecordBatchStream source);

// One attempt on the full-schema path: the plan run, its results read from the write node.
Result<MergeInsertOutcome> execute_full_schema_merge(const std::shared_ptr<const Dataset>& dataset,
                                                     const MergeInsertParams& params,
                                                     sql::SendableRecordBatchStream source);

// Whether an attempt takes the full-schema path: no key index, a matched action, the whole
// schema in the source, and target-only rows kept.
bool takes_full_schema_path(const MergeInsertParams& params, bool key_index_found, bool source_full_schema);

}  // namespace vimra
