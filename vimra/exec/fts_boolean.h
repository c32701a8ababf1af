#pragma once
// The node of a boolean full-text query: rows of its must child are required (the first
// must clause's score), rows of its should child add their scores (and without a must child
// are the result), rows of its must-not child are removed. Children are read to the end; one
// batch, best first, cut to the search limit.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-index/common/fts_query.h"

namespace vimra {

class BooleanQueryExec final : public sql::ExecutionPlan {
 public:
  BooleanQueryExec(index::BooleanQuery query, index::FtsSearchParams params, sql::ExecutionPlanRef should,
                   std::optional<sql::ExecutionPlanRef> must, sql::ExecutionPlanRef must_not);
  // `query` shared with the tree it stands in (and the nodes planned below it), not copied:
  // a copy per level made planning a deep tree take memory quadratic in its depth.
  BooleanQueryExec(std::shared_ptr<const index::BooleanQuery> query, index::FtsSearchParams params,
                   sql::ExecutionPlanRef should, std::optional<sql::ExecutionPlanRef> must,
                   sql::ExecutionPlanRef must_not);

  std::string name() const override { return "BooleanQueryExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  // should, must_not, then must when present.
  std::vector<sql::ExecutionPlanRef> children() const override;
  // Three: should, must_not, must; two: should, must_not (no must); one: a new should, this
  // node's must_not, no must. Otherwise internal "Unexpected number of children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override;
  // Each child is required as one partition, so none gains from being split.
  std::vector<bool> benefits_from_input_partitioning() const override {
    return std::vector<bool>(children().size(), false);
  }
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "BooleanQuery: should=[..], must=[..], must_not=[..]"; in the tree form one line per
  // list that is not empty.
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<const index::BooleanQuery> query_;
  index::FtsSearchParams params_;
  sql::ExecutionPlanRef should_;
  std::optional<sql::ExecutionPlanRef> must_;
  sql::ExecutionPlanRef must_not_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
