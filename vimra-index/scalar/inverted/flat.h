#pragma once
// The flat search: rows the index does not cover yet (written after it was built), scored
// one by one with BM25 over the index's statistics, so they rank beside the rows the index
// finds. Rows are cut by the index's own analyzer; the document length is the row's whole
// token count, as the index counts it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-index/common/fts_query.h"
#include "vimra-index/scalar/inverted/tokenizer.h"

namespace vimra::index {

class InvertedIndex;

// `_rowid` (UInt64) then `_score` (Float32), both nullable: what every full-text search
// yields; the shared `text_search_result_schema`.
const arrow::SchemaRef& fts_result_schema();

// What a flat search scores rows against.
struct FlatBm25Query {
  std::string column;
  // The query's distinct tokens, ascending, and the documents of the index holding each
  // (at least 1).
  std::vector<std::string> tokens;
  std::vector<uint64_t> token_docs;
  // The index's documents and their average length; an index without documents counts as
  // one document of length 1.
  uint64_t num_docs = 1;
  float avg_doc_length = 1;
  // Or: rows holding any token; And: rows holding every one.
  Operator op = Operator::Or;
  // Every score is multiplied by it.
  float boost = 1.0f;
};

// The query `terms` (cut by the index's analyzer) over `column` with the statistics of
// every partition of `index`.
FlatBm25Query flat_bm25_query(const InvertedIndex& index, std::string column, const std::string& terms, Operator op,
                              float boost);

// The scored rows of one batch (which holds `query.column` and `_rowid`), in input order:
// the rows that match, each with sum over the query's tokens it holds of
// idf(df) * tf(occurrences, row length), times the boost. A column of lists of texts is
// scored per element, under its row's id. Rows with a null text never match.
Result<arrow::RecordBatch> flat_bm25_search(const arrow::RecordBatch& batch, const FlatBm25Query& query,
                                            TextTokenizer& tokenizer);

// What every row an index search returns must hold, in the index's own terms: the query's
// tokens as the search took them, every one (`all`: And, phrases) or at least one (Or); with
// a `distance` above 0 (a fuzzy query) a token of the row within that edit distance of each.
struct HeldTerms {
  std::vector<std::string> tokens;
  bool all = false;
  uint32_t distance = 0;
};

// Whether each row of `batch` (which holds `column` and `_rowid`) holds `terms`, cut by the
// index's analyzer: one value per row, in order. A column of lists of texts holds them when
// its elements do together; a null text holds nothing.
Result<std::vector<bool>> rows_holding_terms(const arrow::RecordBatch& batch, const std::string& column,
                                             const HeldTerms& terms, TextTokenizer& tokenizer);

// One scored batch per input batch; input errors pass through unchanged, a batch that
// cannot be scored is an error item.
sql::SendableRecordBatchStream flat_bm25_stream(sql::SendableRecordBatchStream input, FlatBm25Query query,
                                                TextTokenizer tokenizer);

}  // namespace vimra::index
