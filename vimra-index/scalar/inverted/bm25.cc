// The index-wide search: one WAND search per partition, their candidates scored again
// with the statistics of every partition.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/arrow/compute/ord.h"
#include "vimra-core/tasks.h"
#include "vimra-index/scalar/inverted/index.h"

namespace vimra::index {

using arrow::compute::total_order_key;

namespace {

struct Scored {
  float score;
  uint64_t row_id;
};

// `a` scores above `b` in the IEEE total order; the heap of the best rows knows no more.
bool scores_above(const Scored& a, const Scored& b) { return total_order_key(a.score) > total_order_key(b.score); }

// The order of the answer: by score, equal scores by the smaller row id.
bool ranks_above(const Scored& a, const Scored& b) {
  const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.row_id < b.row_id;
}

}  // namespace

class InvertedIndex::QueryTokenizers {
 public:
  QueryTokenizers(InvertedIndexParams params, TextTokenizer exact) : params_(std::move(params)), exact_(std::move(exact)) {}

  // The tokens of `text` by the index's analyzer, or for fuzzy terms by the same analyzer
  // without stemming and stop words: a plain tokenizer's capitals and accents would be
  // compared with lower-cased, folded index tokens and find nothing, so "License"~1 would
  // answer fewer rows than "License" itself.
  Result<std::vector<std::string>> tokens(const std::string& text, bool fuzzy) {
    VIMRA_ASSIGN_OR_RETURN(TextTokenizer tokenizer, take(fuzzy));
    std::vector<std::string> out = tokenize_text(text, tokenizer);
    std::lock_guard lock(mu_);
    (fuzzy ? free_fuzzy_ : free_exact_).push_back(std::move(tokenizer));
    return out;
  }

  // `f` with an exact analyzer of the pool.
  Status with_exact(const std::function<Status(TextTokenizer&)>& f) {
    VIMRA_ASSIGN_OR_RETURN(TextTokenizer tokenizer, take(false));
    Status done = f(tokenizer);
    std::lock_guard lock(mu_);
    free_exact_.push_back(std::move(tokenizer));
    return done;
  }

 private:
  Result<TextTokenizer> take(bool fuzzy) {
    std::lock_guard lock(mu_);
    auto& free = fuzzy ? free_fuzzy_ : free_exact_;
    if (!free.empty()) {
      TextTokenizer t = std::move(free.back());
      free.pop_back();
      return t;
    }
    if (!fuzzy) return exact_;
    if (!fuzzy_) {
      InvertedIndexParams plain = params_;
      plain.stem = false;
      plain.remove_stop_words = false;
      VIMRA_ASSIGN_OR_RETURN(TextTokenizer built, build_tokenizer(plain));
      fuzzy_.emplace(std::move(built));
    }
    return *fuzzy_;
  }

  const InvertedIndexParams params_;
  const TextTokenizer exact_;
  std::mutex mu_;
  std::optional<TextTokenizer> fuzzy_;
  std::vector<TextTokenizer> free_exact_, free_fuzzy_;
};

InvertedIndex::InvertedIndex(InvertedIndexParams params, TextTokenizer tokenizer,
                             std::vector<std::shared_ptr<const InvertedPartition>> partitions, IndexStoreRef store)
    : params_(std::move(params)),
      tokenizer_(std::move(tokenizer)),
      query_tokenizers_(std::make_shared<QueryTokenizers>(params_, tokenizer_)),
      partitions_(std::move(partitions)),
      store_(std::move(store)) {}

Result<std::vector<std::string>> InvertedIndex::match_query_tokens(const std::string& terms,
                                                                   std::optional<uint32_t> fuzziness) const {
  return query_tokenizers_->tokens(terms, fuzziness.value_or(0) > 0);
}

Status InvertedIndex::with_tokenizer(const std::function<Status(TextTokenizer&)>& f) const {
  return query_tokenizers_->with_exact(f);
}

Result<Bm25SearchResult> InvertedIndex::bm25_search(std::shared_ptr<const std::vector<std::string>> tokens,
                                                    std::shared_ptr<const FtsSearchParams> params, Operator op,
                                                    PreFilterRef prefilter,
                                                    std::shared_ptr<MetricsCollector> metrics) const {
  const size_t limit = params->limit.value_or(std::numeric_limits<size_t>::max());
  if (limit == 0 || partitions_.empty()) return Bm25SearchResult{};
  std::shared_ptr<const RowIdMask> mask;
  if (prefilter != nullptr && !prefilter->is_empty()) mask = prefilter->mask();

  std::vector<rt::Future<Result<PartitionSearchResult>>> searches;
  searches.reserve(partitions_.size());
  for (const auto& partition : partitions_) {
    searches.push_back(rt::spawn([partition, tokens, params, op, mask, metrics]() {
      return partition->wand_search(*tokens, *params, op, mask, metrics);
    }));
  }

  std::vector<const InvertedPartition*> all;
  for (const auto& p : partitions_) all.push_back(p.get());
  const Bm25Scorer scorer(std::move(all));
  const float avgdl = scorer.avg_doc_length();
  std::unordered_map<std::string, float> idf;
  std::vector<Scored> heap;
  // The score each row holds in the heap: a row several documents hold (a list value's
  // elements, or a damaged documents file) is kept once, with its best score; kept per
  // document, the search would answer the same row several times, each in a place of the limit.
  std::unordered_map<uint64_t, float> held;
  std::optional<VimraError> failed;
  // Taken in partition order, so that equal scores always meet the same way; every task is
  // waited for, failed or not, so none outlives the search.
  for (auto& search : searches) {
    auto found = join(std::move(search));
    if (failed) continue;
    if (!found) {
      failed = std::move(found).error();
      continue;
    }
    const PartitionSearchResult& r = *found;
    std::vector<float> token_idf(r.tokens.size());
    for (size_t t = 0; t < r.tokens.size(); ++t) {
      auto [it, fresh] = idf.try_emplace(r.tokens[t], 0.0f);
      if (fresh) it->second = scorer.token_idf(r.tokens[t]);
      token_idf[t] = it->second;
    }
    for (size_t c = 0; c < r.candidates.size(); ++c) {
      const float dl = static_cast<float>(r.candidates[c].doc_length);
      float score = 0;
      // In query order: a query token adds the terms of the searched tokens standing for it
      // that this document holds; a token it lacks adds nothing.
      for (const auto& group : r.query_tokens) {
        for (uint32_t t : group) {
          const uint32_t f = r.frequency(c, t);
          if (f == 0) continue;
          score += token_idf[t] * bm25_tf(static_cast<float>(f), dl, avgdl);
        }
      }
      const Scored s{score, r.candidates[c].row_id};
      if (auto it = held.find(s.row_id); it != held.end()) {
        if (!scores_above(s, Scored{it->second, s.row_id})) continue;
        it->second = s.score;
        std::find_if(heap.begin(), heap.end(), [&](const Scored& h) { return h.row_id == s.row_id; })->score = s.score;
        std::make_heap(heap.begin(), heap.end(), scores_above);
      } else if (heap.size() < limit) {
        heap.push_back(s);
        std::push_heap(heap.begin(), heap.end(), scores_above);
        held.emplace(s.row_id, s.score);
      } else if (s.score > heap.front().score) {
        // A full heap takes only a larger score; an equal one (or NaN) stays out.
        std::pop_heap(heap.begin(), heap.end(), scores_above);
        held.erase(heap.back().row_id);
        heap.back() = s;
        std::push_heap(heap.begin(), heap.end(), scores_above);
        held.emplace(s.row_id, s.score);
      }
    }
  }
  if (failed) return std::unexpected(std::move(*failed));
  std::sort(heap.begin(), heap.end(), ranks_above);
  Bm25SearchResult out;
  out.row_ids.reserve(heap.size());
  out.scores.reserve(heap.size());
  for (const Scored& s : heap) {
    out.row_ids.push_back(s.row_id);
    out.scores.push_back(s.score);
  }
  return out;
}

Result<SearchResult> InvertedIndex::search(const AnyQuery& query, MetricsCollector& metrics) const {
  // contains_tokens is answered, not refused: the filter planner hands this search that
  // function's query, and a refusal would fail every such filter on an indexed column.
  const auto* text = dynamic_cast<const TextQuery*>(&query);
  if (text == nullptr || text->function() != "contains_tokens") {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("unsupported query {} for inverted index", query.debug_string())));
  }
  VIMRA_ASSIGN_OR_RETURN(std::vector<std::string> cut, match_query_tokens(text->text(), 0));
  auto tokens = std::make_shared<const std::vector<std::string>>(std::move(cut));
  auto params = std::make_shared<FtsSearchParams>();
  params->limit = std::nullopt;
  // The search waits for its partitions, so the caller's collector outlives every use.
  std::shared_ptr<MetricsCollector> borrowed(std::shared_ptr<void>(), &metrics);
  VIMRA_ASSIGN_OR_RETURN(Bm25SearchResult found, bm25_search(std::move(tokens), std::move(params), Operator::And,
                                                             nullptr, std::move(borrowed)));
  RowIdTreeMap rows;
  for (uint64_t id : found.row_ids) rows.insert(id);
  return SearchResult::at_most(std::move(rows));
}

}  // namespace vimra::index
