#pragma once
// The node of a boost full-text query: the rows of its positive child, each score lowered by
// negative_boost times the row's score in the negative child. Rows only the negative child
// finds are not returned. Both children are read to the end; one batch, best first, cut to
// the search limit.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-index/common/fts_query.h"

namespace vimra {

class BoostQueryExec final : public sql::ExecutionPlan {
 public:
  BoostQueryExec(index::BoostQuery query, index::FtsSearchParams params, sql::ExecutionPlanRef positive,
                 sql::ExecutionPlanRef negative);
  // `query` shared with the tree it stands in, not copied (see BooleanQueryExec).
  BoostQueryExec(std::shared_ptr<const index::BoostQuery> query, index::FtsSearchParams params,
                 sql::ExecutionPlanRef positive, sql::ExecutionPlanRef negative);

  std::string name() const override { return "BoostQueryExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {positive_, negative_}; }
  // Exactly two (positive, negative); otherwise internal "Unexpected number of children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override;
  std::vector<bool> benefits_from_input_partitioning() const override { return {false, false}; }
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "BoostQuery: negative_boost=0.5"; "BoostQuery\nnegative_boost=0.5" in the tree form.
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<const index::BoostQuery> query_;
  index::FtsSearchParams params_;
  sql::ExecutionPlanRef positive_;
  sql::ExecutionPlanRef negative_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
