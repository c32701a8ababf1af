#include "vimra/exec/fts_match.h"

#include "platform/arrow/primitive_array.h"
#include "vimra-index/scalar/inverted/flat.h"

namespace vimra {

namespace {

Result<arrow::RecordBatch> scored_batch(index::Bm25SearchResult found) {
  auto out = arrow::RecordBatch::try_new(index::fts_result_schema(),
                                         {arrow::UInt64Array::from_vector(std::move(found.row_ids)),
                                          arrow::Float32Array::from_vector(std::move(found.scores))});
  if (!out) return std::unexpected(VimraError::from_arrow_error(out.error()));
  return std::move(*out);
}

Status ready(const index::PreFilterRef& prefilter) {
  if (prefilter == nullptr) return {};
  return prefilter->wait_for_ready();
}

}  // namespace

Result<arrow::RecordBatch> match_search_batch(const index::InvertedIndex& index, const index::MatchQuery& query,
                                              index::FtsSearchParams params, index::PreFilterRef prefilter,
                                              std::shared_ptr<index::MetricsCollector> metrics) {
  params.fuzziness = query.fuzziness;
  params.max_expansions = query.max_expansions;
  params.prefix_length = query.prefix_length;
  VIMRA_ASSIGN_OR_RETURN(std::vector<std::string> tokens, index.match_query_tokens(query.terms, query.fuzziness));
  VIMRA_TRY(ready(prefilter));
  VIMRA_ASSIGN_OR_RETURN(
      index::Bm25SearchResult found,
      index.bm25_search(std::make_shared<const std::vector<std::string>>(std::move(tokens)),
                        std::make_shared<const index::FtsSearchParams>(std::move(params)), query.op, std::move(prefilter),
                        std::move(metrics)));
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
  return scored_batch(std::move(found));
}

}  // namespace vimra
