#pragma once
// The node of one phrase query over the inverted index of its column: the indexed rows that
// hold the phrase's tokens in order within its slop, best first, as one batch. Everything
// (finding and opening the index, the prefilter, the search) runs on the stream's first poll.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-index/common/fts_query.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_access/filter_plan.h"

namespace vimra {

class PhraseQueryExec final : public sql::ExecutionPlan {
 public:
  // The search runs with the phrase's own slop, whatever `params` carries. With
  // `checks_terms` false the rows found are returned unchecked: a node above checks them on
  // the text the plan reads for them (see `TermsCheckExec`).
  PhraseQueryExec(std::shared_ptr<const Dataset> dataset, index::PhraseQuery query, index::FtsSearchParams params,
                  PrefilterSource prefilter_source, bool checks_terms = true);

  std::string name() const override { return "PhraseQueryExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  // The prefilter source's plan, when it has one.
  std::vector<sql::ExecutionPlanRef> children() const override;
  // None: a node without prefilter; one: the same kind of source over it (internal
  // "Unexpected prefilter source" for a node without one); more: internal "Unexpected number
  // of children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "PhraseQuery: query={terms}"; "PhraseQuery\nquery={terms}" in the tree form.
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

  const index::PhraseQuery& query() const { return query_; }
  const index::FtsSearchParams& params() const { return params_; }
  bool checks_terms() const { return checks_terms_; }
  // The same search, its rows left for a node above to check.
  std::shared_ptr<const PhraseQueryExec> without_terms_check() const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  index::PhraseQuery query_;
  index::FtsSearchParams params_;
  PrefilterSource prefilter_source_;
  bool checks_terms_ = true;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
