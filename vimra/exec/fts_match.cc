/*
 * Runs match and phrase queries against an opened inverted index and wraps the match search in a
 * plan node. A search cuts the query text into tokens, waits for the prefilter, asks the index for
 * BM25 scores and packs ids and scores into one batch. The held-terms functions cut the same text
 * the same way, so that rows can later be checked against the tokens that found them.
 * MatchQueryExec::execute hands both to index_search_stream as callbacks, and they run on the
 * stream's first poll.
 */
#include "vimra/exec/fts_match.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra/exec/fts_frame.h"
#include "vimra/index_access/index_search.h"

namespace vimra {

namespace {

// Keeps the rows in the order the search gave them; ids and scores pair up by position, so the two
// vectors must be equally long.
Result<arrow::RecordBatch> scored_batch(index::Bm25SearchResult found) {
  return VIMRA_TRY(arrow::RecordBatch::try_new(index::fts_result_schema(),
                                         {arrow::UInt64Array::from_vector(std::move(found.row_ids)),
                                          arrow::Float32Array::from_vector(std::move(found.scores))}));
}

// A missing prefilter means nothing to wait for and counts as success.
Status ready(const index::PreFilterRef& prefilter) {
  if (prefilter == nullptr) return {};
  return prefilter->wait_for_ready();
}

}  // namespace

Result<arrow::RecordBatch> match_search_batch(const index::InvertedIndex& index, const index::MatchQuery& query,
                                              index::FtsSearchParams params, index::PreFilterRef prefilter,
                                              std::shared_ptr<index::MetricsCollector> metrics) {
  // `params` is this function's own copy, so the query's values replace the shared ones without
  // touching other searches that use the same parameters.
  params.fuzziness = query.fuzziness;
  params.max_expansions = query.max_expansions;
  params.prefix_length = query.prefix_length;
  // Must stay in step with match_held_terms, which makes the same call: if the two cut the text
  // differently, found rows would be checked against tokens that were not searched.
  VIMRA_ASSIGN_OR_RETURN(std::vector<std::string> tokens, index.match_query_tokens(query.terms, query.fuzziness));
  // Waits before the prefilter is moved into the search. Coming after the tokens are cut, it also
  // lets a query that cannot be cut fail without waiting.
  VIMRA_TRY(ready(prefilter));
  VIMRA_ASSIGN_OR_RETURN(
      index::Bm25SearchResult found,
      index.bm25_search(std::make_shared<const std::vector<std::string>>(std::move(tokens)),
                        std::make_shared<const index::FtsSearchParams>(std::move(params)), query.op, std::move(prefilter),
                        std::move(metrics)));
  // The boost is applied after the search, so the index ranks on plain BM25 scores: 3.0 and 1.5
  // with a boost of 2 become 6.0 and 3.0, in the same positions.
  for (float& s : found.scores) s *= query.boost;
  return scored_batch(std::move(found));
}

Result<arrow::RecordBatch> phrase_search_batch(const index::InvertedIndex& index, const index::PhraseQuery& query,
                                               index::FtsSearchParams params, index::PreFilterRef prefilter,
                                               std::shared_ptr<index::MetricsCollector> metrics) {
  // A phrase under a boolean or boost query gets the parameters of the whole search, which
  // carry no slop: the phrase's own slop is what makes the search a phrase search.
  params.phrase_slop = query.slop;
  // The index's own analyzer, whatever fuzziness the parameters carry.
  VIMRA_ASSIGN_OR_RETURN(std::vector<std::string> tokens, index.match_query_tokens(query.terms, 0));
  VIMRA_TRY(ready(prefilter));
  VIMRA_ASSIGN_OR_RETURN(
      index::Bm25SearchResult found,
      index.bm25_search(std::make_shared<const std::vector<std::string>>(std::move(tokens)),
                        std::make_shared<const index::FtsSearchParams>(std::move(params)), index::Operator::And,
                        std::move(prefilter), std::move(metrics)));
  // Unlike a match, a phrase has no boost applied here; the scores go out as the index computed
  // them.
  return scored_batch(std::move(found));
}

namespace {

index::HeldTerms held_terms(std::vector<std::string> tokens, bool all, uint32_t distance) {
  // std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
  // b. Position and count are lost, which means these terms say what a row holds and not in what
  // order; phrase order is left to the search itself.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return index::HeldTerms{std::move(tokens), all, distance};
}

}  // namespace

Result<index::HeldTerms> match_held_terms(const index::InvertedIndex& index, const index::MatchQuery& query) {
  VIMRA_ASSIGN_OR_RETURN(std::vector<std::string> tokens, index.match_query_tokens(query.terms, query.fuzziness));
  return held_terms(std::move(tokens), query.op == index::Operator::And, query.fuzziness.value_or(0));
}

Result<index::HeldTerms> phrase_held_terms(const index::InvertedIndex& index, const index::PhraseQuery& query) {
  // The 0 matches the one in phrase_search_batch, so both work from the same tokens, whatever
  // fuzziness the search parameters carry.
  VIMRA_ASSIGN_OR_RETURN(std::vector<std::string> tokens, index.match_query_tokens(query.terms, 0));
  return held_terms(std::move(tokens), true, 0);
}

// `metrics_` is not taken as an argument, so each node built here, including those from
// with_new_children and without_terms_check, starts with a metrics set of its own.
MatchQueryExec::MatchQueryExec(std::shared_ptr<const Dataset> dataset, index::MatchQuery query,
                               index::FtsSearchParams params, PrefilterSource prefilter_source, bool checks_terms)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      prefilter_source_(std::move(prefilter_source)),
      checks_terms_(checks_terms),
      properties_(fts_plan_properties(sql::EmissionType::Final)) {}

std::vector<sql::ExecutionPlanRef> MatchQueryExec::children() const { return prefilter_children(prefilter_source_); }

sql::Result<sql::ExecutionPlanRef> MatchQueryExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  // Passing false forbids dropping the filter plan: a node rebuilt without it would return rows
  // the filter excludes.
  VIMRA_ASSIGN_OR_RETURN(PrefilterSource source, rebuilt_prefilter_source(prefilter_source_, std::move(children), false));
  // The check setting is carried over, so a rewrite of the children neither loses the terms check
  // nor brings it back in a node that leaves it to one above.
  return std::make_shared<const MatchQueryExec>(dataset_, query_, params_, std::move(source), checks_terms_);
}

std::shared_ptr<const MatchQueryExec> MatchQueryExec::without_terms_check() const {
  return std::make_shared<const MatchQueryExec>(dataset_, query_, params_, prefilter_source_, false);
}

std::vector<sql::Distribution> MatchQueryExec::required_input_distribution() const {
  // One entry per child, so the list is empty without a filter plan. A single partition is
  // required because build_prefilter runs the plan for one partition only; row ids in other
  // partitions would be missed.
  return single_partition_inputs(children().size());
}

sql::Result<sql::Statistics> MatchQueryExec::statistics() const { return fts_statistics(); }

sql::Result<sql::Statistics> MatchQueryExec::partition_statistics(std::optional<size_t> partition) const {
  return fts_partition_statistics(partition);
}

std::string MatchQueryExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return "MatchQuery\nquery=" + query_.terms;
  return "MatchQuery: query=" + query_.terms;
}

std::string MatchQueryExec::debug_string() const {
  return index_node_debug("MatchQueryExec", *dataset_, query_.debug_string(), params_, "prefilter_source", prefilter_source_.debug_string(), properties_);
}

sql::Result<sql::SendableRecordBatchStream> MatchQueryExec::execute(size_t partition,
                                                                    const sql::TaskContextRef& ctx) const {
  auto metrics = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  // Fails here rather than on the first poll, so the missing-column case inside
  // index_search_stream is not reached from this node.
  if (!query_.column) {
    return std::unexpected(sql::SqlError::execution(fmt::format("column not set for MatchQuery {}", query_.terms)));
  }
  // The callbacks hold copies of the query and parameters instead of `this`, since the stream may
  // outlive the node.
  return index_search_stream(dataset_, query_.column, "", prefilter_source_, ctx, partition, metrics,
                             [query = query_, params = params_](const index::InvertedIndex& index,
                                                                index::PreFilterRef prefilter,
                                                                std::shared_ptr<index::MetricsCollector> metrics) {
                               return match_search_batch(index, query, params, std::move(prefilter), std::move(metrics));
                             },
                             checks_terms_ ? SearchedTerms([query = query_](const index::InvertedIndex& index) {
                               // Runs after the search, on the same opened index, so both use the
                               // same analyzer. When the node does not check terms, the empty
                               // function below makes index_search_stream skip this step.
                               return match_held_terms(index, query);
                             })
                                          : SearchedTerms());
}

}  // namespace vimra
