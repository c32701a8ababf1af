// The index-wide search: one WAND search per partition, their candidates scored again
// with the statistics of every partition.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/arrow/compute/ord.h"
#include "vimra-core/cpu_runtime.h"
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

// Counts kept apart from a caller's collector that may be gone before every task has ended.
class CountingMetrics final : public MetricsCollector {
 public:
  void record_parts_loaded(size_t n) override { parts_ += n; }
  void record_index_loads(size_t n) override { index_loads_ += n; }
  void record_comparisons(size_t n) override { comparisons_ += n; }
  void add_to(MetricsCollector& m) const {
    m.record_parts_loaded(parts_.load());
    m.record_index_loads(index_loads_.load());
    m.record_comparisons(comparisons_.load());
  }

 private:
  std::atomic<size_t> parts_{0}, index_loads_{0}, comparisons_{0};
};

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
  auto merge = [&](const PartitionSearchResult& r) {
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
      // Each its own index-wide idf, not the query token's: a misspelt one's is 0, so fuzzy matches would all score 0.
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
  };
  // Taken as they finish, up to `width` awaited at once (the next in partition order joins
  // as one is taken). The first failure ends the search at once: the searches still running
  // are dropped and run on detached (each owns what it reads), and what was merged is dropped.
  const size_t width = std::max<size_t>(1, get_num_compute_intensive_cpus());
  auto finished = std::make_shared<rt::detail::CompletionQueue>();
  size_t awaited = 0;
  auto await_next = [&] {
    rt::detail::watch_completion(finished, searches[awaited], awaited);
    ++awaited;
  };
  while (awaited < searches.size() && awaited < width) await_next();
  for (size_t taken = 0; taken < searches.size(); ++taken) {
    const uint64_t i = finished->pop();
    auto found = join(std::move(searches[i]));
    if (!found) return std::unexpected(std::move(found).error());
    if (awaited < searches.size()) await_next();
    merge(*found);
  }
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
  // A failed search leaves its other partitions running, so they count into a collector of
  // their own and the caller's gets what was counted by the time the search returns.
  auto counted = std::make_shared<CountingMetrics>();
  auto found = bm25_search(std::move(tokens), std::move(params), Operator::And, nullptr, counted);
  counted->add_to(metrics);
  if (!found) return std::unexpected(std::move(found).error());
  RowIdTreeMap rows;
  for (uint64_t id : found->row_ids) rows.insert(id);
  return SearchResult::at_most(std::move(rows));
}

}  // namespace vimra::index
