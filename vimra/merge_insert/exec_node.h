#pragma once
// The merge-insert's write step for a source with every column of the dataset:
// `FullSchemaMergeInsertExec` routes the joined rows by their action, writes the new rows as
// new fragments, marks replaced rows deleted in their fragments and leaves an uncommitted
// Update in its result slots. Its input carries the source's columns under their own names,
// the target's `_rowaddr` and `action`.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra/transaction/transaction.h"
#include "vimra/dataset/dataset.h"
#include "vimra/merge_insert/merge_insert.h"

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
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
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

}  // namespace vimra
