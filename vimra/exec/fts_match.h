#pragma once
// The match node, and the searches of a match or phrase query over an opened inverted index
// that the match and phrase nodes run on their stream's first poll once the column's index
// is open and its prefilter built.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra-index/common/fts_query.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/common/prefilter.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_access/filter_plan.h"

namespace vimra {

// The rows of `index` that `query` finds, best first, as one scored-row batch: the query's
// terms cut by the index's analyzer (fuzzy terms lower-cased and folded but not stemmed),
// searched with `params` whose fuzziness, expansion limit and prefix length are replaced by
// the query's, under its operator, every score times its boost. Waits for `prefilter`
// (when given) first; rows it drops are not returned.
Result<arrow::RecordBatch> match_search_batch(const index::InvertedIndex& index, const index::MatchQuery& query,
                                              index::FtsSearchParams params, index::PreFilterRef prefilter,
                                              std::shared_ptr<index::MetricsCollector> metrics);

// The rows holding `query`'s phrase within its slop, best first, as one scored-row batch:
// the terms cut by the index's own analyzer (repeats kept, each at its place), searched
// under And with `params` and the query's own slop, whatever slop `params` carried.
Result<arrow::RecordBatch> phrase_search_batch(const index::InvertedIndex& index, const index::PhraseQuery& query,
                                               index::FtsSearchParams params, index::PreFilterRef prefilter,
                                               std::shared_ptr<index::MetricsCollector> metrics);

// What every row `match_search_batch` and `phrase_search_batch` return holds: the query's
// tokens as they search them, every one under And and for a phrase, one under Or, within the
// query's fuzziness.
Result<index::HeldTerms> match_held_terms(const index::InvertedIndex& index, const index::MatchQuery& query);
Result<index::HeldTerms> phrase_held_terms(const index::InvertedIndex& index, const index::PhraseQuery& query);

// The node of one match query over the inverted index of its column: the rows the index
// search selects, each score times the query's boost, as one batch. The column's index is
// found and opened, the prefilter built and awaited, on the stream's first poll.
class MatchQueryExec final : public sql::ExecutionPlan {
 public:
  // With `checks_terms` false the rows found are returned unchecked: a node above checks
  // them on the text the plan reads for them (see `TermsCheckExec`).
  MatchQueryExec(std::shared_ptr<const Dataset> dataset, index::MatchQuery query, index::FtsSearchParams params,
                 PrefilterSource prefilter_source, bool checks_terms = true);

  std::string name() const override { return "MatchQueryExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  // The prefilter source's plan, when it has one.
  std::vector<sql::ExecutionPlanRef> children() const override;
  // None for a node without prefilter plan, one for a node with one; otherwise internal
  // "Unexpected prefilter source", or "Unexpected number of children" past one.
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // A query without column is execution error "column not set for MatchQuery {terms}" here,
  // the index counters of `partition` already registered.
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override;
  // Each child is required as one partition, so none gains from being split.
  std::vector<bool> benefits_from_input_partitioning() const override {
    return std::vector<bool>(children().size(), false);
  }
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "MatchQuery: query={terms}"; "MatchQuery\nquery={terms}" in the tree form.
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

  const index::MatchQuery& query() const { return query_; }
  const index::FtsSearchParams& params() const { return params_; }
  const PrefilterSource& prefilter_source() const { return prefilter_source_; }
  bool checks_terms() const { return checks_terms_; }
  // The same search, its rows left for a node above to check.
  std::shared_ptr<const MatchQueryExec> without_terms_check() const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  index::MatchQuery query_;
  index::FtsSearchParams params_;
  PrefilterSource prefilter_source_;
  bool checks_terms_ = true;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
