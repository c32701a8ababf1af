#pragma once
// The node of one match query over the rows the column's index does not cover yet: its one
// child yields those rows' text and `_rowid`; each child batch becomes one batch of the rows
// that match, scored with BM25 over the whole index's statistics (the query's operator and
// boost applied as the index search applies them). It neither sorts nor limits.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-index/common/fts_query.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

class FlatMatchQueryExec final : public sql::ExecutionPlan {
 public:
  FlatMatchQueryExec(std::shared_ptr<const Dataset> dataset, index::MatchQuery query, index::FtsSearchParams params,
                     sql::ExecutionPlanRef unindexed_input);

  std::string name() const override { return "FlatMatchQueryExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {unindexed_input_}; }
  // Exactly one; otherwise internal "Unexpected number of children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // Executes the child's same partition; a query without column is execution error "column
  // not set for MatchQuery {terms}" here. The index is found and opened on the first poll.
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "FlatMatchQuery: query={terms}"; "FlatMatchQuery\nquery={terms}" in the tree form.
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  index::MatchQuery query_;
  index::FtsSearchParams params_;
  sql::ExecutionPlanRef unindexed_input_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
