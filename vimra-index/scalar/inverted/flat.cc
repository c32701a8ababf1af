/*
 * Scores and filters rows straight from their text, without posting lists, so that rows an index
 * does not cover can rank beside its own. The query is prepared once: its terms become distinct
 * tokens, and the document counts and average length are read from the index into a plain value.
 * Each batch is then cut into documents, tokenized and scored against that value, either in a
 * single call or through a stream that scores batches as they are pulled. A separate check gives
 * only a yes or no per row, with exact or fuzzy token matches. Row text must be tokenized the way
 * the query terms were, or equal words will not meet.
 */
#include "vimra-index/scalar/inverted/flat.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/arrow/primitive_array.h"
#include "vimra-arrow/vector_ops.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/index_fields.h"
#include "vimra-index/scalar/inverted/bm25.h"
#include "vimra-index/scalar/inverted/builder.h"
#include "vimra-index/scalar/inverted/fuzzy.h"
#include "vimra-index/scalar/inverted/index.h"

namespace vimra::index {

const arrow::SchemaRef& fts_result_schema() { return text_search_result_schema(); }

FlatBm25Query flat_bm25_query(const InvertedIndex& index, std::string column, const std::string& terms, Operator op,
                              float boost) {
  FlatBm25Query q;
  q.column = std::move(column);
  q.op = op;
  q.boost = boost;
  TextTokenizer tokenizer = index.tokenizer();
  q.tokens = tokenize_text(terms, tokenizer);
  std::sort(q.tokens.begin(), q.tokens.end());
  // Tokens must be distinct for And to work. If a, b, a stayed three tokens, a row token would be
  // credited to one of the two a slots only, so held would stop at 2 of 3 and every row would be
  // dropped.
  q.tokens.erase(std::unique(q.tokens.begin(), q.tokens.end()), q.tokens.end());
  std::vector<const InvertedPartition*> partitions;
  for (const auto& p : index.partitions()) partitions.push_back(p.get());
  const Bm25Scorer scorer(std::move(partitions));
  // Without documents the index has no statistics: the rows are scored as against one
  // document of length 1, so that they still rank instead of all scoring NaN and vanishing.
  if (scorer.num_docs() > 0 && scorer.avg_doc_length() > 0) {
    q.num_docs = scorer.num_docs();
    q.avg_doc_length = scorer.avg_doc_length();
  }
  // token_docs runs parallel to tokens. A token that no indexed document has counts as being in
  // one document, so it still gets a weight from a nonzero document count.
  for (const std::string& t : q.tokens) q.token_docs.push_back(std::max<uint64_t>(1, scorer.doc_frequency(t)));
  return q;
}

// Gives one result per document that matches, in input order and not sorted by score; documents
// without a match are left out, so the result can have zero rows.
Result<arrow::RecordBatch> flat_bm25_search(const arrow::RecordBatch& batch, const FlatBm25Query& query,
                                            TextTokenizer& tokenizer) {
  auto text = batch.column_by_name(query.column);
  auto ids = batch.column_by_name("_rowid");
  if (text == nullptr || ids == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("the rows to score need the column {} and _rowid, found {}", query.column,
                    batch.schema()->debug_string())));
  }
  // Narrowing to these two columns fixes their order, which is why the prepared documents can be
  // read by position below: text at 0, row id at 1.
  auto pair = VIMRA_TRY(arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field(query.column, text->data_type(), true),
                                                          arrow::field("_rowid", ids->data_type(), true)}),
      {text, ids}));
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch docs, prepare_document_batch(pair));
  auto row_ids = arrow::downcast<arrow::UInt64Array>(docs.column(1));
  if (row_ids == nullptr) return std::unexpected(VimraError::invalid_input("_rowid of the rows to score is not UInt64"));
  auto strings = VIMRA_TRY(as_string_iter(*docs.column(0)));

  // The query token a row token is, if any: a few tokens are compared in turn (cheaper than
  // hashing every token of every row), many through a hash table.
  constexpr size_t kScanned = 8;
  // The keys are views into query.tokens, which therefore must stay unchanged while the table is
  // in use. It stays empty for up to 8 tokens.
  std::unordered_map<std::string_view, size_t> slot;
  if (query.tokens.size() > kScanned) {
    for (size_t t = 0; t < query.tokens.size(); ++t) slot.emplace(query.tokens[t], t);
  }
  auto query_token = [&](std::string_view text) -> std::optional<size_t> {
    if (query.tokens.size() <= kScanned) {
      for (size_t t = 0; t < query.tokens.size(); ++t) {
        if (query.tokens[t].size() == text.size() && query.tokens[t] == text) return t;
      }
      return std::nullopt;
    }
    if (auto it = slot.find(text); it != slot.end()) return it->second;
    return std::nullopt;
  };
  std::vector<float> idf(query.tokens.size());
  // The weights depend on the query alone, so they are worked out once per batch. This reads
  // token_docs at every token's index, so both vectors must have the same length.
  for (size_t t = 0; t < query.tokens.size(); ++t) idf[t] = bm25_idf(query.token_docs[t], query.num_docs);

  std::vector<uint64_t> out_ids;
  std::vector<float> out_scores;
  std::vector<uint32_t> counts(query.tokens.size());
  for (int64_t row = 0; row < docs.num_rows(); ++row) {
    // The iterator must advance exactly once per row, before any continue; otherwise the texts
    // would drift away from the ids read with row_ids->value(row). Null texts give no result.
    auto value = strings.next();
    if (!value || !*value) continue;
    std::fill(counts.begin(), counts.end(), 0u);
    uint32_t length = 0;
    size_t held = 0;
    tokenizer.tokenize(**value, [&](Token& token) {
      ++length;
      // held counts distinct query tokens, because only the first hit of a token raises it. For
      // query tokens a and b, the row tokens a, c, a give length 3, counts 2 and 0, and held 1: Or
      // scores the row, And drops it.
      if (auto t = query_token(token.text); t && counts[*t]++ == 0) ++held;
    });
    // The operator and the boost apply here too, and the length is the row's whole token
    // count: the rows the index does not cover yet rank beside its rows as they will once
    // indexed, instead of an And query returning rows that lack a token.
    if (held == 0 || (query.op == Operator::And && held < query.tokens.size())) continue;
    const float dl = static_cast<float>(length);
    float score = 0;
    for (size_t t = 0; t < query.tokens.size(); ++t) {
      if (counts[t] == 0) continue;
      score += idf[t] * bm25_tf(static_cast<float>(counts[t]), dl, query.avg_doc_length);
    }
    out_ids.push_back(row_ids->value(row));
    out_scores.push_back(score * query.boost);
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(fts_result_schema(), {arrow::UInt64Array::from_vector(std::move(out_ids)),
                                                               arrow::Float32Array::from_vector(std::move(out_scores))}));
}

// Gives one flag per row of the batch, in batch order. A row with no text at all stays false.
Result<std::vector<bool>> rows_holding_terms(const arrow::RecordBatch& batch, const std::string& column,
                                             const HeldTerms& terms, TextTokenizer& tokenizer) {
  auto text = batch.column_by_name(column);
  auto ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name("_rowid"));
  if (text == nullptr || ids == nullptr) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "the rows to check need the column {} and a UInt64 _rowid, found {}", column, batch.schema()->debug_string())));
  }
  const size_t n = terms.tokens.size();
  std::vector<bool> out(static_cast<size_t>(batch.num_rows()), false);
  // Without tokens no row matches. This must be decided here, since an all_of over an empty mask
  // would be true.
  if (n == 0) return out;
  // One automaton per token, at the same index. It stays empty for distance 0, where tokens are
  // compared for equality instead.
  std::vector<LevenshteinAutomaton> near;
  if (terms.distance > 0) {
    near.reserve(n);
    for (const std::string& t : terms.tokens) near.push_back(VIMRA_TRY(LevenshteinAutomaton::build(t, terms.distance)));
  }
  auto pair = VIMRA_TRY(arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field(column, text->data_type(), true),
                                                          arrow::field("_rowid", ids->data_type(), true)}),
      {text, ids}));
  // One document per text (per element of a list), under its row's id.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch docs, prepare_document_batch(pair));
  auto doc_rows = arrow::downcast<arrow::UInt64Array>(docs.column(1));
  if (doc_rows == nullptr) return std::unexpected(VimraError::invalid_input("_rowid of the rows to check is not UInt64"));
  auto strings = VIMRA_TRY(as_string_iter(*docs.column(0)));
  // The query tokens each row holds, by row id: a row's elements hold them together.
  std::unordered_map<uint64_t, std::vector<bool>> held;
  held.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t d = 0; d < docs.num_rows(); ++d) {
    auto value = strings.next();
    if (!value || !*value) continue;
    // try_emplace keeps a mask that is already there, so later elements add to it. With terms red
    // and blue, a list row holding "red" and "blue" as separate elements goes from 1,0 to 1,1 and
    // passes even when all terms are required.
    std::vector<bool>& mask = held.try_emplace(doc_rows->value(d), n, false).first->second;
    tokenizer.tokenize(**value, [&](Token& token) {
      // There is no stop at the first hit, because within a distance one row token can satisfy
      // several terms: cat matches both cat and bat at distance 1. Skipping terms already set also
      // keeps a later mismatch from clearing them.
      for (size_t t = 0; t < n; ++t) {
        if (mask[t]) continue;
        mask[t] = terms.distance > 0 ? near[t].matches(token.text) : token.text == terms.tokens[t];
      }
    });
  }
  // Walks the original batch rather than the documents, since a list row can give several
  // documents while the caller needs one flag per row.
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    auto it = held.find(ids->value(r));
    if (it == held.end()) continue;
    const auto& mask = it->second;
    out[static_cast<size_t>(r)] = terms.all ? std::all_of(mask.begin(), mask.end(), [](bool b) { return b; })
                                            : std::any_of(mask.begin(), mask.end(), [](bool b) { return b; });
  }
  return out;
}

namespace {

// Each input item gives one item: an error passes unchanged and the stream polls on, as its
// input does; the size hint is the input's.
class FlatBm25Stream final : public sql::RecordBatchStream {
 public:
  FlatBm25Stream(sql::SendableRecordBatchStream input, FlatBm25Query query, TextTokenizer tokenizer)
      : input_(std::move(input)), query_(std::move(query)), tokenizer_(std::move(tokenizer)) {
    // Reads from the member because the parameter has already been moved from.
    set_after_error(input_->after_error());
  }
  arrow::SchemaRef schema() const override { return fts_result_schema(); }

 private:
  // An error and the end of the input are both handed on untouched. A batch in which nothing
  // matches still comes out, as an empty batch, which keeps output items one to one with input
  // items.
  sql::BatchResult pull() override {
    auto item = input_->next();
    if (!item || !item->has_value()) return item;
    auto scored = flat_bm25_search(**item, query_, tokenizer_);
    if (!scored && scored.error().kind() == VimraError::Kind::Arrow) {
      // The message is copied out first, because the error itself is moved into the new one in the
      // next statement. The Arrow kind is kept this way, with the original error carried along.
      std::string text = scored.error().message();
      return std::unexpected(sql::SqlError::carrying(sql::SqlErrorKind::Arrow, std::move(text), std::move(scored).error()));
    }
    return std::optional<arrow::RecordBatch>(VIMRA_TRY(std::move(scored)));
  }
  void on_end() override { input_.reset(); }
  rt::SizeHint remaining() const override { return input_->size_hint(); }

  sql::SendableRecordBatchStream input_;
  FlatBm25Query query_;
  TextTokenizer tokenizer_;
};

}  // namespace

// Takes over all three arguments. The query already holds its statistics as plain numbers, so
// scoring does not go back to the index while the stream runs.
sql::SendableRecordBatchStream flat_bm25_stream(sql::SendableRecordBatchStream input, FlatBm25Query query,
                                                TextTokenizer tokenizer) {
  return std::make_unique<FlatBm25Stream>(std::move(input), std::move(query), std::move(tokenizer));
}

}  // namespace vimra::index
