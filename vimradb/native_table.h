#pragma once
// The table handle over an engine dataset: a name, the dataset's URI and the holder of its
// dataset. Handles are shared; every Table made from one sees the same holder, so a write or
// a checkout through one is seen by all.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vimra/write/add_columns.h"
#include "vimra/write/alter_columns.h"
#include "vimradb/database.h"
#include "vimradb/dataset_wrapper.h"
#include "vimradb/optimize.h"
#include "vimradb/table_indices.h"
#include "vimradb/table_tags.h"

namespace vimradb {

// What a new table and an add write with when the caller gives no parameters: 1,048,576 rows
// per file, 1,024 per group, 90 GiB per file, cleanup every 20 versions of those older than
// 14 days.
vimra::WriteParams default_write_params(vimra::WriteMode mode);

class NativeTable final : public BaseTable {
 public:
  NativeTable(std::string name, std::string uri, std::optional<ConsistencyInterval> read_consistency_interval,
              std::shared_ptr<DatasetConsistencyWrapper> dataset);

  const std::string& name() const override { return name_; }
  std::string to_string() const override;
  std::string debug_string() const override;
  std::string dataset_uri() const override { return uri_; }
  const std::shared_ptr<DatasetConsistencyWrapper>& dataset() const { return dataset_; }
  const std::optional<ConsistencyInterval>& read_consistency_interval() const { return interval_; }

  Result<arrow::SchemaRef> schema() override;
  Result<uint64_t> count_rows(std::optional<std::string> filter) override;
  Result<uint64_t> count_rows(const sql::ExprRef& filter) override;
  Result<sql::ExecutionPlanRef> create_plan(const PlanRequest& request, const QueryExecutionOptions& options) override;
  Result<ResultBatchStreamRef> query(const PlanRequest& request, const QueryExecutionOptions& options) override;
  Result<std::string> explain_plan(const PlanRequest& request, bool verbose) override;
  Result<std::string> analyze_plan(const PlanRequest& request, const QueryExecutionOptions& options) override;
  Result<uint64_t> add(std::unique_ptr<RecordBatchReader> reader, AddRequest request) override;
  Result<uint64_t> delete_where(std::string_view filter) override;
  Result<void> create_index(IndexBuilder request) override;
  Result<std::vector<IndexConfig>> list_indices() override;
  Result<void> drop_index(std::string_view name) override;
  Result<void> prewarm_index(std::string_view name) override;
  Result<std::optional<IndexStatistics>> index_stats(std::string_view name) override;
  Result<uint64_t> drop_columns(const std::vector<std::string>& columns) override;
  Result<uint64_t> version() override;
  Result<void> checkout(uint64_t version) override;
  Result<void> checkout_tag(std::string tag) override;
  Result<void> checkout_latest() override;
  Result<void> restore() override;
  Result<std::vector<vimra::DatasetVersion>> list_versions() override;
  Result<TableDefinition> table_definition() override;
  Result<UpdateResult> update(const UpdateRequest& request) override;
  Result<MergeInsertResult> merge_insert(const MergeInsertRequest& request,
                                         std::unique_ptr<RecordBatchReader> new_rows) override;
  Result<std::shared_ptr<TableTagOps>> tags() override;
  Result<OptimizeStats> optimize(const OptimizeAction& action) override;
  Result<uint64_t> add_columns(vimra::NewColumnSource source, std::optional<std::vector<std::string>> read_columns) override;
  Result<uint64_t> alter_columns(const std::vector<vimra::ColumnChange>& changes) override;
  // Polls on the holder's clock.
  Result<void> wait_for_index(const std::vector<std::string>& names, std::chrono::nanoseconds timeout,
                              const rt::CancelToken& cancel) override;
  Result<TableStatistics> stats() override;

 private:
  Result<void> checkout_ref(const vimra::Ref& ref, bool same_version_shortcut);

  const std::string name_;
  const std::string uri_;
  const std::optional<ConsistencyInterval> interval_;
  const std::shared_ptr<DatasetConsistencyWrapper> dataset_;
  // The last filter a plain query read to its end without a row, and the manifest it read:
  // a delete by the same filter over that same manifest matches nothing, so it commits its
  // empty deletion without scanning again (a change check before a delete asks both).
  struct UnmatchedFilter {
    std::mutex mu;
    std::string filter;
    std::weak_ptr<const vimra::table_format::Manifest> manifest;
  };
  const std::shared_ptr<UnmatchedFilter> unmatched_ = std::make_shared<UnmatchedFilter>();
};

}  // namespace vimradb
