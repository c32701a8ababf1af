#include "vimra-index/scalar/inverted/wand.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/arrow/compute/ord.h"
#include "vimra-core/tasks.h"
#include "vimra-index/scalar/inverted/builder.h"
#include "vimra-index/scalar/inverted/fuzzy.h"
#include "vimra-index/scalar/inverted/partition.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

using arrow::compute::total_order_key;

Bm25Scorer::Bm25Scorer(std::vector<const InvertedPartition*> partitions) : partitions_(std::move(partitions)) {
  uint64_t tokens = 0;
  for (const InvertedPartition* p : partitions_) {
    num_docs_ += p->docs.len();
    tokens += p->docs.total_tokens();
  }
  avg_doc_length_ = static_cast<float>(tokens) / static_cast<float>(num_docs_);
}

uint64_t Bm25Scorer::doc_frequency(std::string_view token) const {
  uint64_t n = 0;
  for (const InvertedPartition* p : partitions_) {
    if (auto id = p->tokens.get(token)) n += p->inverted_list->posting_len(*id);
  }
  return n;
}

namespace {

struct Prepared {
  uint32_t id;
  std::string text;
};

// What the query tokens become in one partition: the cursors' tokens and, per query
// token, the cursors that stand for it. Empty `prepared` means nothing can match.
struct PreparedTokens {
  std::vector<Prepared> prepared;
  std::vector<std::vector<uint32_t>> groups;
};

Result<PreparedTokens> prepare_tokens(const InvertedPartition& partition, const std::vector<std::string>& tokens,
                                      const FtsSearchParams& params, Operator op) {
  PreparedTokens out;
  const bool phrase = params.phrase_slop.has_value();
  // The tokens searched for, in query order, and the query token each stands for. Fuzzy
  // terms are expanded as one list under one cap, in a phrase too: the later query tokens
  // get what room the earlier ones left.
  std::vector<std::string> searched;
  std::vector<uint32_t> source;
  if (params.fuzziness.value_or(0) > 0) {
    VIMRA_ASSIGN_OR_RETURN(searched, expand_tokens_fuzzy(partition.tokens, tokens, *params.fuzziness,
                                                         params.max_expansions, params.prefix_length, &source));
  } else {
    searched = tokens;
    for (size_t q = 0; q < tokens.size(); ++q) source.push_back(static_cast<uint32_t>(q));
  }
  std::vector<Prepared> found;
  std::vector<uint32_t> found_source;
  std::vector<bool> query_found(tokens.size(), false);
  for (size_t i = 0; i < searched.size(); ++i) {
    // An expansion re-encoded from bytes that are not UTF-8 is no dictionary key.
    auto id = partition.tokens.get(searched[i]);
    if (!id) {
      // A phrase cannot match without one of its tokens.
      if (phrase) return PreparedTokens{};
      continue;
    }
    found.push_back({*id, std::move(searched[i])});
    found_source.push_back(source[i]);
    query_found[source[i]] = true;
  }
  if (found.empty()) return PreparedTokens{};
  out.groups.resize(tokens.size());
  if (phrase) {
    out.prepared = std::move(found);
    for (size_t i = 0; i < found_source.size(); ++i) out.groups[found_source[i]].push_back(static_cast<uint32_t>(i));
    return out;
  }
  // A query that needs every token cannot match without one of them.
  if (op == Operator::And && std::find(query_found.begin(), query_found.end(), false) != query_found.end()) {
    return PreparedTokens{};
  }
  out.prepared = found;
  std::sort(out.prepared.begin(), out.prepared.end(), [](const Prepared& a, const Prepared& b) { return a.id < b.id; });
  out.prepared.erase(std::unique(out.prepared.begin(), out.prepared.end(),
                                 [](const Prepared& a, const Prepared& b) { return a.id == b.id; }),
                     out.prepared.end());
  for (size_t i = 0; i < found.size(); ++i) {
    auto at = std::lower_bound(out.prepared.begin(), out.prepared.end(), found[i].id,
                               [](const Prepared& e, uint32_t id) { return e.id < id; });
    const auto index = static_cast<uint32_t>(at - out.prepared.begin());
    auto& group = out.groups[found_source[i]];
    if (std::find(group.begin(), group.end(), index) == group.end()) group.push_back(index);
  }
  return out;
}

// The posting lists of the prepared tokens, in their order, at most `parallelism` loads at
// once. Every load started is waited for, so none outlives the search.
Result<std::vector<PostingList>> load_lists(const InvertedPartition& partition, const std::vector<Prepared>& prepared,
                                            bool with_positions, uint64_t parallelism,
                                            const std::shared_ptr<MetricsCollector>& metrics) {
  std::vector<PostingList> lists;
  lists.reserve(prepared.size());
  const auto reader = partition.inverted_list;
  if (prepared.size() == 1 || parallelism <= 1) {
    for (const Prepared& p : prepared) {
      VIMRA_ASSIGN_OR_RETURN(PostingList list, reader->posting_list(p.id, with_positions, *metrics));
      lists.push_back(std::move(list));
    }
    return lists;
  }
  std::vector<rt::Future<Result<PostingList>>> loads;
  size_t started = 0;
  std::optional<VimraError> failed;
  auto start = [&] {
    const uint32_t id = prepared[started++].id;
    loads.push_back(rt::spawn([reader, id, with_positions, metrics]() -> Result<PostingList> {
      return reader->posting_list(id, with_positions, *metrics);
    }));
  };
  while (started < prepared.size() && started < parallelism) start();
  for (size_t i = 0; i < prepared.size(); ++i) {
    if (i >= started) break;
    auto list = join(std::move(loads[i]));
    if (!failed && !list) failed = std::move(list).error();
    if (!failed) {
      lists.push_back(std::move(*list));
      if (started < prepared.size()) start();
    }
  }
  if (failed) return std::unexpected(std::move(*failed));
  return lists;
}

struct HeapEntry {
  float score;
  uint64_t row_id;
  uint32_t frequency;  // the pivot cursor's
  uint32_t doc_length;
  size_t slot;  // its frequencies in the searcher's table
};

// `a` ranks above `b`: a larger score in the IEEE total order, then a larger frequency, then
// a larger document length; the row id plays no part.
bool ranks_above(const HeapEntry& a, const HeapEntry& b) {
  const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  if (a.frequency != b.frequency) return a.frequency > b.frequency;
  return a.doc_length > b.doc_length;
}

class WandSearcher {
 public:
  WandSearcher(const InvertedPartition& partition, std::vector<std::unique_ptr<PostingIterator>> cursors,
               const PreparedTokens& tokens, const FtsSearchParams& params, Operator op,
               const std::shared_ptr<const RowIdMask>& mask)
      : partition_(partition),
        owned_(std::move(cursors)),
        tokens_(tokens),
        params_(params),
        mask_(mask.get()),
        phrase_(params.phrase_slop.has_value()),
        // Fuzzy And walks as Or; a document needs a cursor of every query token's.
        // Not every expansion: no document holds all spellings of a word, so fuzzy And would find almost nothing.
        and_walk_(op == Operator::And && (phrase_ || params.fuzziness.value_or(0) == 0)),
        group_check_(op == Operator::And && !and_walk_),
        limit_(params.limit.value_or(std::numeric_limits<size_t>::max())) {
    const Bm25Scorer scorer({&partition});
    avgdl_ = scorer.avg_doc_length();
    idf_.resize(tokens.prepared.size());
    for (auto& c : owned_) {
      idf_[c->position()] = bm25_idf(c->len(), partition.docs.len());
      cursors_.push_back(c.get());
    }
    num_tokens_ = cursors_.size();
  }

  Result<PartitionSearchResult> run(MetricsCollector& metrics) {
    const Status walked = walk();
    metrics.record_comparisons(comparisons_);
    VIMRA_TRY(walked);
    std::sort(heap_.begin(), heap_.end(), ranks_above);
    PartitionSearchResult out;
    for (const Prepared& p : tokens_.prepared) out.tokens.push_back(p.text);
    out.query_tokens = tokens_.groups;
    const size_t width = out.tokens.size();
    out.candidates.reserve(heap_.size());
    out.frequencies.reserve(heap_.size() * width);
    for (const HeapEntry& e : heap_) {
      out.candidates.push_back({e.row_id, e.doc_length});
      out.frequencies.insert(out.frequencies.end(), frequencies_.begin() + static_cast<int64_t>(e.slot * width),
                             frequencies_.begin() + static_cast<int64_t>((e.slot + 1) * width));
    }
    return out;
  }

 private:
  Status walk() {
    if (limit_ == 0) return {};
    VIMRA_TRY(resort());
    while (!cursors_.empty()) {
      size_t pivot = 0;
      if (and_walk_) {
        if (cursors_.size() != num_tokens_) break;
        pivot = cursors_.size() - 1;
      } else {
        float sum = 0;
        bool found = false;
        for (size_t i = 0; i < cursors_.size(); ++i) {
          sum += cursors_[i]->upper_bound();
          if (sum >= threshold_) {
            pivot = i;
            found = true;
            break;
          }
        }
        if (!found) break;
        const uint64_t d = cursors_[pivot]->doc();
        while (pivot + 1 < cursors_.size() && cursors_[pivot + 1]->doc() == d) ++pivot;
      }
      const uint64_t pivot_doc = cursors_[pivot]->doc();
      for (size_t i = 0; i < pivot; ++i) cursors_[i]->seek_block(pivot_doc);
      float bound = 0;
      for (size_t i = 0; i <= pivot; ++i) bound += cursors_[i]->block_bound();
      if (bound >= threshold_) {
        bool all_on = true;
        for (size_t i = 0; i <= pivot && all_on; ++i) all_on = cursors_[i]->doc() == pivot_doc;
        if (all_on) {
          VIMRA_TRY(evaluate(pivot, pivot_doc));
          for (size_t i = 0; i <= pivot; ++i) cursors_[i]->next(pivot_doc + 1);
          VIMRA_TRY(resort());
        } else {
          VIMRA_TRY(advance(pivot_doc));
        }
        continue;
      }
      // Past the current blocks of the cursors up to the pivot, but not past the next
      // cursor's document: with its bound added a document before the blocks end may still
      // reach the threshold.
      std::optional<uint64_t> target;
      for (size_t i = 0; i <= pivot; ++i) {
        if (auto s = cursors_[i]->next_block_start(); s && (!target || *s < *target)) target = s;
      }
      if (pivot + 1 < cursors_.size()) {
        const uint64_t d = cursors_[pivot + 1]->doc();
        if (!target || d < *target) target = d;
      }
      if (!target) break;
      VIMRA_TRY(advance(*target));
    }
    // A cursor that stopped on damaged data ends the search with its error.
    for (auto& c : owned_) {
      if (c->error()) return std::unexpected(*c->error());
    }
    return {};
  }

  // Moves the cheapest cursor behind `target` (the one with the fewest entries) up to it.
  // None is behind it when the block moves already passed it (an older-form list moves by
  // entries): then only the order is restored.
  Status advance(uint64_t target) {
    PostingIterator* chosen = nullptr;
    for (PostingIterator* c : cursors_) {
      if (c->doc() < target && (chosen == nullptr || c->len() < chosen->len())) chosen = c;
    }
    if (chosen == nullptr) return resort();
    const uint64_t before = chosen->index();
    chosen->next(target);
    // Block headers that disagree with their blocks must not stall the walk.
    if (chosen->index() == before && !chosen->exhausted()) chosen->next(chosen->doc() + 1);
    return resort();
  }

  // Cursor order again (the list is nearly sorted: insertion sort), exhausted cursors
  // dropped from the end.
  Status resort() {
    for (PostingIterator* c : cursors_) c->doc();  // decodes current blocks before comparing
    if (cursors_.size() <= 20) {
      for (size_t i = 1; i < cursors_.size(); ++i) {
        for (size_t j = i; j > 0 && cursor_before(*cursors_[j], *cursors_[j - 1]); --j) std::swap(cursors_[j], cursors_[j - 1]);
      }
    } else {
      std::sort(cursors_.begin(), cursors_.end(), [](PostingIterator* a, PostingIterator* b) { return cursor_before(*a, *b); });
    }
    while (!cursors_.empty() && cursors_.back()->exhausted()) {
      if (cursors_.back()->error()) return std::unexpected(*cursors_.back()->error());
      cursors_.pop_back();
    }
    return {};
  }

  Status evaluate(size_t pivot, uint64_t doc) {
    ++comparisons_;
    const bool compressed = cursors_[0]->is_compressed();
    uint64_t row_id = doc;
    if (compressed) {
      row_id = partition_.docs.row_id(static_cast<uint32_t>(doc));
      // A row the fragment-reuse index removed keeps its document number but is gone.
      if (row_id == kRemovedRowId) return {};
    }
    if (mask_ != nullptr && !mask_->selected(row_id)) return {};
    if (group_check_) {
      for (const auto& group : tokens_.groups) {
        bool held = false;
        for (size_t i = 0; i <= pivot && !held; ++i) {
          held = std::find(group.begin(), group.end(), cursors_[i]->position()) != group.end();
        }
        if (!held) return {};
      }
    }
    if (phrase_) {
      positions_.resize(pivot + 1);
      for (size_t i = 0; i <= pivot; ++i) {
        VIMRA_ASSIGN_OR_RETURN(bool held, cursors_[i]->entry_positions_into(positions_[cursors_[i]->position()]));
        if (!held) return std::unexpected(VimraError::index("a phrase search over a posting list without positions"));
      }
      if (!phrase_matches(std::span<const std::vector<uint32_t>>(positions_), *params_.phrase_slop)) return {};
    }
    const uint32_t dl = compressed ? partition_.docs.num_tokens(static_cast<uint32_t>(doc))
                                   : partition_.docs.num_tokens_by_row_id(row_id);
    float score = 0;
    const float fdl = static_cast<float>(dl);
    for (size_t i = 0; i <= pivot; ++i) {
      score += idf_[cursors_[i]->position()] * bm25_tf(static_cast<float>(cursors_[i]->frequency()), fdl, avgdl_);
    }
    HeapEntry entry{score, row_id, cursors_[pivot]->frequency(), dl, 0};
    bool replaced = false;
    if (heap_.size() < limit_) {
      entry.slot = heap_.size();
      frequencies_.resize(frequencies_.size() + tokens_.prepared.size(), 0);
    } else if (score > heap_.front().score) {
      // A full heap takes only a larger score; an equal one (or NaN) stays out.
      std::pop_heap(heap_.begin(), heap_.end(), ranks_above);
      entry.slot = heap_.back().slot;
      heap_.pop_back();
      replaced = true;
    } else {
      return {};
    }
    uint32_t* row = frequencies_.data() + entry.slot * tokens_.prepared.size();
    std::fill_n(row, tokens_.prepared.size(), 0u);
    for (size_t i = 0; i <= pivot; ++i) row[cursors_[i]->position()] = cursors_[i]->frequency();
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), ranks_above);
    // The threshold moves only when a full heap's lowest entry is replaced.
    if (replaced) threshold_ = heap_.front().score * params_.wand_factor;
    return {};
  }

  const InvertedPartition& partition_;
  std::vector<std::unique_ptr<PostingIterator>> owned_;
  std::vector<PostingIterator*> cursors_;
  const PreparedTokens& tokens_;
  const FtsSearchParams& params_;
  const RowIdMask* mask_;
  const bool phrase_;
  const bool and_walk_;
  const bool group_check_;
  const size_t limit_;
  size_t num_tokens_ = 0;
  float avgdl_ = 0;
  std::vector<float> idf_;  // by prepared token
  float threshold_ = 0;
  uint64_t comparisons_ = 0;
  std::vector<HeapEntry> heap_;
  std::vector<uint32_t> frequencies_;
  // Phrase searches: the decoded positions of the current document, by phrase place.
  std::vector<std::vector<uint32_t>> positions_;
};

}  // namespace

Result<PartitionSearchResult> InvertedPartition::wand_search(const std::vector<std::string>& tokens,
                                                             const FtsSearchParams& params, Operator op,
                                                             const std::shared_ptr<const RowIdMask>& mask,
                                                             const std::shared_ptr<MetricsCollector>& metrics) const {
  VIMRA_ASSIGN_OR_RETURN(PreparedTokens prepared, prepare_tokens(*this, tokens, params, op));
  if (prepared.prepared.empty()) return PartitionSearchResult{};
  VIMRA_ASSIGN_OR_RETURN(uint64_t parallelism, store->io_parallelism());
  const bool phrase = params.phrase_slop.has_value();
  // The decoders refuse damaged lists as Index errors: here they become the damage of the
  // partition's posting-list file, named.
  auto named = [&](VimraError e) {
    if (e.kind() != VimraError::Kind::Index) return e;
    return corrupt_index_file(*store, partition_file(id, "invert.vimra"), std::move(e));
  };
  auto loaded = load_lists(*this, prepared.prepared, phrase, parallelism, metrics);
  if (!loaded) return std::unexpected(named(std::move(loaded).error()));
  std::vector<PostingList> lists = std::move(*loaded);
  std::vector<std::unique_ptr<PostingIterator>> cursors;
  cursors.reserve(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    cursors.push_back(std::make_unique<PostingIterator>(prepared.prepared[i].text, prepared.prepared[i].id,
                                                        static_cast<uint32_t>(i), std::move(lists[i]), docs.len()));
  }
  WandSearcher searcher(*this, std::move(cursors), prepared, params, op, mask);
  auto found = searcher.run(*metrics);
  if (!found) return std::unexpected(named(std::move(found).error()));
  return found;
}

}  // namespace vimra::index
