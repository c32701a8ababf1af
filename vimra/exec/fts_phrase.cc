/*
 * Searches the inverted index of a column for one phrase, as a node of a query plan. The node
 * itself only holds the inputs; execute binds them into a callback that runs the search and, when
 * the node checks its own rows, a second one that gives the terms those rows must hold. Both go to
 * index_search_stream, which drives them. Changing the prefilter child or giving up the terms
 * check makes a new node and leaves this one as it was.
 */
#include "vimra/exec/fts_phrase.h"

#include <fmt/format.h>

#include "vimra/exec/fts_frame.h"
#include "vimra/exec/fts_match.h"
#include "vimra/index_access/index_search.h"

namespace vimra {

PhraseQueryExec::PhraseQueryExec(std::shared_ptr<const Dataset> dataset, index::PhraseQuery query,
                                 index::FtsSearchParams params, PrefilterSource prefilter_source, bool checks_terms)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      prefilter_source_(std::move(prefilter_source)),
      checks_terms_(checks_terms),
      properties_(fts_plan_properties(sql::EmissionType::Final)) {}

std::vector<sql::ExecutionPlanRef> PhraseQueryExec::children() const { return prefilter_children(prefilter_source_); }

sql::Result<sql::ExecutionPlanRef> PhraseQueryExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  VIMRA_ASSIGN_OR_RETURN(PrefilterSource source, rebuilt_prefilter_source(prefilter_source_, std::move(children), true));
  // The new node starts with a metrics set of its own, because metrics_ comes from its default
  // initializer. checks_terms_ has to be passed on: left out, its default of true would turn the
  // check back on under a TermsCheckExec.
  return std::make_shared<const PhraseQueryExec>(dataset_, query_, params_, std::move(source), checks_terms_);
}

std::shared_ptr<const PhraseQueryExec> PhraseQueryExec::without_terms_check() const {
  return std::make_shared<const PhraseQueryExec>(dataset_, query_, params_, prefilter_source_, false);
}

std::vector<sql::Distribution> PhraseQueryExec::required_input_distribution() const {
  // The count comes from children(), so it follows whether the prefilter source has a plan.
  return single_partition_inputs(children().size());
}

sql::Result<sql::Statistics> PhraseQueryExec::statistics() const { return fts_statistics(); }

sql::Result<sql::Statistics> PhraseQueryExec::partition_statistics(std::optional<size_t> partition) const {
  return fts_partition_statistics(partition);
}

std::string PhraseQueryExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return "PhraseQuery\nquery=" + query_.terms;
  return "PhraseQuery: query=" + query_.terms;
}

std::string PhraseQueryExec::debug_string() const {
  return index_node_debug("PhraseQueryExec", *dataset_, query_.debug_string(), params_, "prefilter_source", prefilter_source_.debug_string(), properties_);
}

sql::Result<sql::SendableRecordBatchStream> PhraseQueryExec::execute(size_t partition,
                                                                     const sql::TaskContextRef& ctx) const {
  auto metrics = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  // The callbacks hold copies of the query and the params, so they stay valid if the stream
  // outlives this node.
  return index_search_stream(dataset_, query_.column, fmt::format("column not set for PhraseQuery {}", query_.terms),
                             prefilter_source_, ctx, partition, metrics,
                             [query = query_, params = params_](const index::InvertedIndex& index,
                                                                index::PreFilterRef prefilter,
                                                                std::shared_ptr<index::MetricsCollector> metrics) {
                               return phrase_search_batch(index, query, params, std::move(prefilter), std::move(metrics));
                             },
                             checks_terms_ ? SearchedTerms([query = query_](const index::InvertedIndex& index) {
                               // Given only when this node checks its own rows; with checks_terms_
                               // false an empty SearchedTerms goes in its place.
                               return phrase_held_terms(index, query);
                             })
                                          : SearchedTerms());
}

}  // namespace vimra
