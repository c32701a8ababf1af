#pragma once
// The search of a match query over an opened inverted index: what the match node runs on
// its stream's first poll once the column's index is open and its prefilter built.

#include <memory>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-index/common/fts_query.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/common/prefilter.h"
#include "vimra-index/scalar/inverted/index.h"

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

}  // namespace vimra
