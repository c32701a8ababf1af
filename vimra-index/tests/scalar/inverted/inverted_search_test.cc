// The index search against an exhaustive scorer written here from the scoring rules: seeded
// corpora with a Zipf vocabulary in one to four partitions (and one of the older
// single-partition layout), searched under Or, And, phrases with slop and fuzzy terms, with
// deletions and an allow list, at limits 1, 10 and none.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <fmt/ranges.h>

#include "inverted_test_support.h"
#include "vimra-core/row_id_tree_map.h"
#include "platform/sql/text_tokens.h"
#include "vimra-index/scalar/inverted/fuzzy.h"
#include "vimra-index/scalar/inverted/token_analyzer.h"
#include "vimra-index/scalar/inverted/wand.h"

namespace vimra::index {
namespace {

using namespace testing;

// A prefilter over a fixed mask.
class FixedPreFilter final : public PreFilter {
 public:
  explicit FixedPreFilter(RowIdMask mask) : mask_(std::make_shared<const RowIdMask>(std::move(mask))) {}
  Status wait_for_ready() const override { return {}; }
  bool is_empty() const override { return false; }
  std::shared_ptr<const RowIdMask> mask() const override { return mask_; }
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> values) const override {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (mask_->selected(values[i])) out.push_back(i);
    }
    return out;
  }

 private:
  std::shared_ptr<const RowIdMask> mask_;
};

struct Generated {
  std::vector<std::string> vocabulary;
  std::vector<std::vector<std::optional<std::string>>> chunks;  // one per partition
  std::vector<std::vector<uint64_t>> row_ids;
};

// Words of two or three syllables; documents of 0 to 40 words drawn with Zipf weights.
Generated generate(uint32_t seed, size_t partitions, size_t docs_per_partition) {
  std::mt19937 rng(seed);
  const char* syllables[] = {"ka", "zo", "mi", "tru", "vel", "qua", "dri", "sno", "pex", "lun", "gor", "fyx"};
  Generated g;
  std::set<std::string> seen;
  while (g.vocabulary.size() < 300) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) w += syllables[rng() % 12];
    w += "x";
    if (seen.insert(w).second) g.vocabulary.push_back(w);
  }
  std::vector<double> weights;
  for (size_t i = 0; i < g.vocabulary.size(); ++i) weights.push_back(1.0 / std::pow(static_cast<double>(i + 1), 1.1));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  for (size_t p = 0; p < partitions; ++p) {
    std::vector<std::optional<std::string>> texts;
    std::vector<uint64_t> ids;
    for (size_t d = 0; d < docs_per_partition; ++d) {
      ids.push_back(row_address(static_cast<uint32_t>(p), static_cast<uint32_t>(d)));
      if (rng() % 50 == 0) {
        texts.emplace_back(std::nullopt);
        continue;
      }
      std::string text;
      const size_t n = rng() % 41;
      for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + g.vocabulary[zipf(rng)];
      texts.emplace_back(std::move(text));
    }
    g.chunks.push_back(std::move(texts));
    g.row_ids.push_back(std::move(ids));
  }
  return g;
}

int32_t total_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

struct Ranked {
  float score;
  uint64_t row;
};
bool ranks_above(const Ranked& a, const Ranked& b) {
  return total_key(a.score) != total_key(b.score) ? total_key(a.score) > total_key(b.score) : a.row < b.row;
}

// Whether the positions hold the tokens in order, each 1 to slop + 1 places after the last
// (a null list: the document lacks that token).
bool chain(const std::vector<const std::vector<uint32_t>*>& positions, size_t j, int64_t last, uint32_t slop) {
  if (j == positions.size()) return true;
  if (positions[j] == nullptr) return false;
  for (uint32_t p : *positions[j]) {
    if (j == 0 || (p > last && p <= last + slop + 1)) {
      if (chain(positions, j + 1, p, slop)) return true;
    }
  }
  return false;
}

// The search as the scoring rules state it, every document of every partition looked at.
Bm25SearchResult exhaustive(const InvertedIndex& index, const Oracle& oracle, const std::vector<std::string>& tokens,
                            const FtsSearchParams& params, Operator op, const RowIdMask* mask) {
  const size_t limit = params.limit.value_or(SIZE_MAX);
  const bool phrase = params.phrase_slop.has_value();
  const bool fuzzy = params.fuzziness.value_or(0) > 0;
  struct Kept {
    uint64_t row;
    uint32_t dl;
    std::vector<std::vector<std::pair<std::string, uint32_t>>> per_query;  // held tokens standing for each
  };
  std::vector<Kept> kept;
  uint64_t total_docs = 0, total_tokens = 0;
  std::set<uint64_t> index_rows;
  for (const auto& part : index.partitions()) {
    total_docs += part->docs.len();
    total_tokens += part->docs.total_tokens();
    index_rows.insert(part->docs.row_ids().begin(), part->docs.row_ids().end());
  }
  std::map<std::string, uint64_t> global_df_of;
  auto global_df = [&](const std::string& t) {
    auto [at, fresh] = global_df_of.try_emplace(t, 0);
    if (fresh) {
      for (const auto& [row, _] : oracle.postings.at(t)) at->second += index_rows.count(row);
    }
    return at->second;
  };
  for (const auto& part : index.partitions()) {
    const std::set<uint64_t> rows(part->docs.row_ids().begin(), part->docs.row_ids().end());
    std::map<std::string, uint64_t> df_of;
    auto df = [&](const std::string& t) {
      auto [at, fresh] = df_of.try_emplace(t, 0);
      if (fresh) {
        if (auto it = oracle.postings.find(t); it != oracle.postings.end()) {
          for (const auto& [row, _] : it->second) at->second += rows.count(row);
        }
      }
      return at->second;
    };
    // The searched tokens in query order, each with the query token it stands for: fuzzy
    // terms expand as one list, a query token taking what room the ones before it left under
    // the cap (once the list is full, its first expansion only), in phrases too.
    std::vector<std::pair<std::string, size_t>> terms;
    for (size_t q = 0; q < tokens.size(); ++q) {
      if (!fuzzy) {
        terms.push_back({tokens[q], q});
        continue;
      }
      const uint64_t room = terms.size() < params.max_expansions ? params.max_expansions - terms.size() : 0;
      std::vector<std::string> expanded =
          expand_tokens_fuzzy(part->tokens, {tokens[q]}, *params.fuzziness, room, params.prefix_length).value();
      for (auto& e : expanded) terms.push_back({std::move(e), q});
    }
    // What each query token stands for in this partition, and a phrase's tokens in order.
    std::vector<std::vector<std::string>> groups(tokens.size());
    std::vector<std::string> phrase_tokens;
    bool empty = false;
    for (const auto& [t, q] : terms) {
      if (!part->tokens.get(t)) {
        empty = empty || phrase;
        continue;
      }
      phrase_tokens.push_back(t);
      if (std::find(groups[q].begin(), groups[q].end(), t) == groups[q].end()) groups[q].push_back(t);
    }
    for (const auto& g : groups) empty = empty || (!phrase && op == Operator::And && g.empty());
    if (empty) continue;
    // The searched tokens in the order the search adds their local terms: by list bound,
    // token id and place.
    struct Searched {
      std::string text;
      uint32_t id;
      uint32_t place;
      float bound;
    };
    std::vector<Searched> searched;
    NoOpMetricsCollector noop;
    auto add = [&](const std::string& t, uint32_t place) {
      const uint32_t id = *part->tokens.get(t);
      auto list = part->inverted_list->posting_list(id, false, noop).value();
      searched.push_back({t, id, place, list_upper_bound(list, part->docs.len())});
    };
    if (phrase) {
      for (size_t i = 0; i < phrase_tokens.size(); ++i) add(phrase_tokens[i], static_cast<uint32_t>(i));
    } else {
      std::set<std::pair<uint32_t, std::string>> distinct;
      for (const auto& g : groups) {
        for (const auto& t : g) distinct.insert({*part->tokens.get(t), t});
      }
      uint32_t place = 0;
      for (const auto& [id, t] : distinct) add(t, place++);
    }
    std::sort(searched.begin(), searched.end(), [](const Searched& a, const Searched& b) {
      if (total_key(a.bound) != total_key(b.bound)) return total_key(a.bound) < total_key(b.bound);
      return a.id != b.id ? a.id < b.id : a.place < b.place;
    });
    const float n_docs = static_cast<float>(part->docs.len());
    const float avgdl = static_cast<float>(part->docs.total_tokens()) / n_docs;
    std::vector<std::pair<Ranked, Kept>> local;
    for (uint64_t row : part->docs.row_ids()) {
      if (row == kRemovedRowId || (mask != nullptr && !mask->selected(row))) continue;
      auto freq = [&](const std::string& t) -> const std::vector<uint32_t>* {
        auto it = oracle.postings.find(t);
        if (it == oracle.postings.end()) return nullptr;
        auto r = it->second.find(row);
        return r == it->second.end() ? nullptr : &r->second;
      };
      size_t held_groups = 0, held_any = 0;
      for (const auto& g : groups) {
        bool h = false;
        for (const auto& t : g) h = h || freq(t) != nullptr;
        held_groups += h;
      }
      for (const auto& s : searched) held_any += freq(s.text) != nullptr;
      if (held_any == 0) continue;
      if (!phrase && op == Operator::And && held_groups < groups.size()) continue;
      if (phrase) {
        std::vector<const std::vector<uint32_t>*> positions;
        for (const auto& t : phrase_tokens) positions.push_back(freq(t));
        if (!chain(positions, 0, 0, *params.phrase_slop)) continue;
      }
      const uint32_t dl = oracle.num_tokens.at(row);
      float score = 0;
      for (const auto& s : searched) {
        if (const auto* f = freq(s.text)) {
          const float idf = std::log(((n_docs - static_cast<float>(df(s.text))) + 0.5f) /
                                         (static_cast<float>(df(s.text)) + 0.5f) +
                                     1.0f);
          const float tf = static_cast<float>(f->size());
          score += idf * ((tf * 2.2f) / ((static_cast<float>(dl) * 0.75f / avgdl + 0.25f) * 1.2f + tf));
        }
      }
      Kept k{row, dl, {}};
      for (const auto& g : groups) {
        k.per_query.emplace_back();
        for (const auto& t : g) {
          if (const auto* f = freq(t)) k.per_query.back().push_back({t, static_cast<uint32_t>(f->size())});
        }
      }
      local.push_back({Ranked{score, row}, std::move(k)});
    }
    std::sort(local.begin(), local.end(), [](const auto& a, const auto& b) { return ranks_above(a.first, b.first); });
    for (size_t i = 0; i < local.size() && i < limit; ++i) kept.push_back(std::move(local[i].second));
  }
  const float big_n = static_cast<float>(total_docs);
  const float avgdl = static_cast<float>(total_tokens) / big_n;
  std::vector<Ranked> all;
  for (const Kept& k : kept) {
    float score = 0;
    for (const auto& held : k.per_query) {
      for (const auto& [t, f] : held) {
        const float nq = static_cast<float>(global_df(t));
        const float idf = std::log(((big_n - nq) + 0.5f) / (nq + 0.5f) + 1.0f);
        const float ff = static_cast<float>(f);
        score += idf * ((ff * 2.2f) / ((static_cast<float>(k.dl) * 0.75f / avgdl + 0.25f) * 1.2f + ff));
      }
    }
    all.push_back({score, k.row});
  }
  std::sort(all.begin(), all.end(), ranks_above);
  Bm25SearchResult out;
  for (size_t i = 0; i < all.size() && i < limit; ++i) {
    out.row_ids.push_back(all[i].row);
    out.scores.push_back(all[i].score);
  }
  return out;
}

struct Built {
  std::unique_ptr<LocalIndexDir> dir;
  std::shared_ptr<const InvertedIndex> index;
  Oracle oracle;
  Generated corpus;
  VimraCache cache = VimraCache::no_cache();  // the one the index was opened with
};

Built build(uint32_t seed, size_t partitions, bool legacy) {
  Built b;
  b.dir = std::make_unique<LocalIndexDir>();
  b.corpus = generate(seed, partitions, legacy ? 1500 : 900);
  InvertedIndexParams params;
  params.with_position = true;
  std::vector<std::optional<std::string>> all_texts;
  std::vector<uint64_t> all_ids;
  for (size_t p = 0; p < partitions; ++p) {
    all_texts.insert(all_texts.end(), b.corpus.chunks[p].begin(), b.corpus.chunks[p].end());
    all_ids.insert(all_ids.end(), b.corpus.row_ids[p].begin(), b.corpus.row_ids[p].end());
  }
  b.oracle = brute_force(params, all_texts, all_ids);
  VimraCache cache = VimraCache::with_capacity(64 << 20);
  b.cache = cache;
  if (legacy) {
    write_legacy_index(*b.dir->store("v0"), params, b.oracle);
  } else {
    // A target size of one byte keeps every update its own partition.
    const FtsBuildLimits limits{1, 1 << 30, 1 << 20, 1};
    EXPECT_TRUE(build_index_from_stream(doc_stream(b.corpus.chunks[0], b.corpus.row_ids[0], 97), *b.dir->store("v0"),
                                        params, limits));
    for (size_t p = 1; p < partitions; ++p) {
      auto prev = InvertedIndex::load(b.dir->store("v" + std::to_string(p - 1)), nullptr, VimraCache::no_cache()).value();
      EXPECT_TRUE(prev->update_with(doc_stream(b.corpus.chunks[p], b.corpus.row_ids[p], 97),
                                    *b.dir->store("v" + std::to_string(p)), limits));
    }
  }
  b.index = InvertedIndex::load(b.dir->store("v" + std::to_string(legacy ? 0 : partitions - 1)), nullptr, cache).value();
  EXPECT_EQ(b.index->partitions().size(), partitions);
  return b;
}

struct Query {
  std::string what;
  std::vector<std::string> tokens;
  FtsSearchParams params;
  Operator op = Operator::Or;
};

// Single words of every frequency, pairs and triples under Or and And, phrases of two and
// three words taken from the documents (so they occur) with slop 0 to 2, and misspelt words
// expanded within one or two edits.
std::vector<Query> queries(const Built& b, uint32_t seed) {
  std::mt19937 rng(seed * 7 + 1);
  auto word = [&](size_t max_rank) { return b.corpus.vocabulary[rng() % max_rank]; };
  std::vector<Query> out;
  for (size_t rank : {3, 30, 300}) {
    out.push_back({"one word", {word(rank)}, {}, Operator::Or});
    for (Operator op : {Operator::Or, Operator::And}) {
      out.push_back({"two words", {word(rank), word(30)}, {}, op});
      out.push_back({"three words", {word(10), word(rank), word(100)}, {}, op});
    }
  }
  out.push_back({"a repeated word", {word(20), word(5), word(20)}, {}, Operator::Or});
  out.push_back({"a word no partition has", {word(10), "nosuchword"}, {}, Operator::Or});
  out.push_back({"And with a missing word", {word(5), "nosuchword"}, {}, Operator::And});
  for (int i = 0; i < 9; ++i) {
    // Words next to each other in some document, or two apart.
    const auto& texts = b.corpus.chunks[rng() % b.corpus.chunks.size()];
    std::optional<std::string> text;
    while (!text || std::count(text->begin(), text->end(), ' ') < 4) text = texts[rng() % texts.size()];
    std::vector<std::string> words;
    std::istringstream in(*text);
    for (std::string w; in >> w;) words.push_back(w);
    const size_t len = 2 + i % 2, gap = i % 3 == 2 ? 2 : 1;
    const size_t at = rng() % (words.size() - (len - 1) * gap);
    Query q{"a phrase", {}, {}, Operator::And};
    for (size_t k = 0; k < len; ++k) q.tokens.push_back(words[at + k * gap]);
    q.params.phrase_slop = static_cast<uint32_t>(i % 3);
    // Three of them with a misspelt word, expanded within the phrase.
    if (i % 3 == 1) {
      std::string& w = q.tokens[rng() % q.tokens.size()];
      w[rng() % w.size()] = 'a' + static_cast<char>(rng() % 26);
      q.what = "a fuzzy phrase";
      q.params.fuzziness = 1 + i % 2;
      q.params.max_expansions = i == 4 ? 2 : 50;
    }
    out.push_back(q);
  }
  for (int i = 0; i < 6; ++i) {
    std::string w = word(60);
    w[rng() % w.size()] = 'a' + static_cast<char>(rng() % 26);
    if (i % 2) w.erase(rng() % w.size(), 1);
    Query q{"a fuzzy word", {w}, {}, i % 3 == 0 ? Operator::And : Operator::Or};
    if (i >= 3) q.tokens.push_back(word(30));
    q.params.fuzziness = 1 + i % 2;
    q.params.prefix_length = i == 4 ? 1 : 0;
    q.params.max_expansions = i == 5 ? 2 : 50;
    out.push_back(q);
  }
  return out;
}

RowIdMask deletions_and_allow_list(const Built& b, uint32_t seed) {
  std::mt19937 rng(seed + 99);
  RowIdTreeMap allow, block;
  for (const auto& ids : b.corpus.row_ids) {
    for (uint64_t id : ids) {
      if (rng() % 10 == 0) block.insert(id);
      if (rng() % 5 < 3) allow.insert(id);
    }
  }
  return RowIdMask{std::move(allow), std::move(block)};
}

TEST(InvertedSearch, WandReturnsTheExactTopKOfAnExhaustiveScorer) {
  const struct {
    uint32_t seed;
    size_t partitions;
    bool legacy;
  } corpora[] = {{1, 1, false}, {2, 2, false}, {3, 4, false}, {4, 1, true}};
  size_t compared = 0, nonempty = 0;
  for (const auto& c : corpora) {
    Built b = build(c.seed, c.partitions, c.legacy);
    const RowIdMask mask = deletions_and_allow_list(b, c.seed);
    for (const Query& q : queries(b, c.seed)) {
      for (std::optional<size_t> limit : {std::optional<size_t>(1), std::optional<size_t>(10), std::optional<size_t>()}) {
        for (bool masked : {false, true}) {
          FtsSearchParams params = q.params;
          params.limit = limit;
          auto metrics = std::make_shared<NoOpMetricsCollector>();
          auto got = b.index->bm25_search(std::make_shared<const std::vector<std::string>>(q.tokens),
                                          std::make_shared<const FtsSearchParams>(params), q.op,
                                          masked ? std::make_shared<FixedPreFilter>(mask) : nullptr, metrics);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          const Bm25SearchResult want = exhaustive(*b.index, b.oracle, q.tokens, params, q.op, masked ? &mask : nullptr);
          const std::string what = fmt::format("seed {} ({} partitions{}): {} {} op {} limit {} mask {}", c.seed,
                                               c.partitions, c.legacy ? ", older layout" : "", q.what,
                                               fmt::join(q.tokens, " "), q.op == Operator::And ? "And" : "Or",
                                               limit ? std::to_string(*limit) : "none", masked);
          // Which of several rows of equal score a full heap keeps is the search's own
          // choice: the scores are the exhaustive scorer's, position by position, and every
          // row returned is a match with the score returned for it.
          ASSERT_EQ(got->row_ids.size(), want.row_ids.size()) << what;
          FtsSearchParams unlimited = params;
          unlimited.limit = std::nullopt;
          const Bm25SearchResult every =
              exhaustive(*b.index, b.oracle, q.tokens, unlimited, q.op, masked ? &mask : nullptr);
          std::map<uint64_t, float> score_of;
          for (size_t i = 0; i < every.row_ids.size(); ++i) score_of[every.row_ids[i]] = every.scores[i];
          for (size_t i = 0; i < want.scores.size(); ++i) {
            EXPECT_LE(std::abs(total_key(got->scores[i]) - total_key(want.scores[i])), 1) << what << " row " << i;
            auto it = score_of.find(got->row_ids[i]);
            ASSERT_NE(it, score_of.end()) << what << " row " << got->row_ids[i];
            EXPECT_LE(std::abs(total_key(got->scores[i]) - total_key(it->second)), 1) << what << " row " << i;
          }
          EXPECT_EQ(std::set<uint64_t>(got->row_ids.begin(), got->row_ids.end()).size(), got->row_ids.size()) << what;
          if (!limit) {
            EXPECT_EQ(got->row_ids, want.row_ids) << what;
          }
          ++compared;
          nonempty += !want.row_ids.empty();
        }
      }
    }
  }
  // The queries find rows: the comparison is not between empty results.
  EXPECT_GT(nonempty, compared * 3 / 4);
}

// A store whose posting-list reads, once armed, fail in one partition's file and wait in
// another's until let go (or for 30 s, which only a search that waits for every partition
// meets).
class HeldAndFailingStore final : public IndexStore {
 public:
  HeldAndFailingStore(IndexStoreRef inner, std::string failing, std::string held)
      : inner_(std::move(inner)), failing_(std::move(failing)), held_(std::move(held)) {}
  std::string debug_string() const override { return "HeldAndFailingStore"; }
  size_t self_size() const override { return sizeof(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override { return inner_->deep_size_of_children(ctx); }
  Result<uint64_t> io_parallelism() const override { return inner_->io_parallelism(); }
  Result<std::unique_ptr<IndexWriter>> new_index_file(std::string_view name, const arrow::SchemaRef& schema) const override {
    return inner_->new_index_file(name, schema);
  }
  Result<std::shared_ptr<IndexReader>> open_index_file(std::string_view name) const override {
    VIMRA_ASSIGN_OR_RETURN(auto r, inner_->open_index_file(name));
    if (name != failing_ && name != held_) return r;
    return std::shared_ptr<IndexReader>(std::make_shared<Reader>(std::move(r), state_, name == held_));
  }
  Status copy_index_file(std::string_view name, const IndexStore& d) const override { return inner_->copy_index_file(name, d); }
  Status rename_index_file(std::string_view a, std::string_view b) const override { return inner_->rename_index_file(a, b); }
  Status delete_index_file(std::string_view name) const override { return inner_->delete_index_file(name); }

  void arm() { state_->armed = true; }
  // Lets the held reads go; whether one of them had given up waiting; returns once none is
  // inside any more.
  bool release() {
    std::unique_lock lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->inside == 0; });
    return state_->timed_out;
  }

 private:
  struct State {
    std::atomic<bool> armed{false};
    std::mutex mu;
    std::condition_variable cv;
    bool released = false, timed_out = false;
    int inside = 0;
  };
  class Reader final : public IndexReader {
   public:
    Reader(std::shared_ptr<IndexReader> inner, std::shared_ptr<State> state, bool held)
        : inner_(std::move(inner)), state_(std::move(state)), held_(held) {}
    Result<arrow::RecordBatch> read_record_batch(uint64_t batch, uint64_t size) const override {
      return inner_->read_record_batch(batch, size);
    }
    Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                          const std::optional<std::vector<std::string>>& columns) const override {
      if (state_->armed && !held_) return std::unexpected(VimraError::io_from_message("injected read failure"));
      if (state_->armed) {
        std::unique_lock lock(state_->mu);
        ++state_->inside;
        if (!state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->released; })) {
          state_->timed_out = true;
        }
        --state_->inside;
        state_->cv.notify_all();
      }
      return inner_->read_range(start, end, columns);
    }
    Result<uint32_t> num_batches(uint64_t size) const override { return inner_->num_batches(size); }
    uint64_t num_rows() const override { return inner_->num_rows(); }
    const Schema& schema() const override { return inner_->schema(); }

   private:
    std::shared_ptr<IndexReader> inner_;
    std::shared_ptr<State> state_;
    bool held_;
  };
  IndexStoreRef inner_;
  std::string failing_, held_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One failing partition among three fails the search with its error as soon as it fails,
// though another returned candidates and the last is still searching.
TEST(InvertedSearch, TheFirstPartitionToFailEndsTheSearchAtOnce) {
  Built b = build(6, 3, false);
  const auto& parts = b.index->partitions();
  auto store = std::make_shared<HeldAndFailingStore>(b.dir->store("v2"), partition_file(parts[1]->id, "invert.vimra"),
                                                     partition_file(parts[2]->id, "invert.vimra"));
  auto index = InvertedIndex::load(store, nullptr, VimraCache::no_cache()).value();
  auto word = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{b.corpus.vocabulary[0]});
  auto search = [&] {
    return index->bm25_search(word, std::make_shared<FtsSearchParams>(), Operator::Or, nullptr,
                              std::make_shared<NoOpMetricsCollector>());
  };
  // Unarmed, every partition holds rows of the word.
  const auto sound = search().value();
  std::set<uint32_t> fragments;
  for (uint64_t row : sound.row_ids) fragments.insert(static_cast<uint32_t>(row >> 32));
  EXPECT_EQ(fragments, (std::set<uint32_t>{0, 1, 2}));

  store->arm();
  const auto failed = search();
  const bool waited_out = store->release();
  ASSERT_FALSE(failed) << failed->row_ids.size() << " rows";
  EXPECT_EQ(failed.error().kind(), VimraError::Kind::IO) << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find("injected read failure"), std::string::npos) << failed.error().to_string();
  EXPECT_FALSE(waited_out) << "the search waited for the partition still searching";
}

// A loaded posting list counts against the index cache by a fixed rule: 248 bytes plus its
// row ids and frequencies (older form) or 120 bytes and its block buffers (current form).
TEST(InvertedSearch, PostingListsWeighTheirFixedPartAndBuffers) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "older form" : "current form");
    Built b = build(5, 1, legacy);
    const auto& part = b.index->partitions().front();
    NoOpMetricsCollector noop;
    for (const std::string& word : {b.corpus.vocabulary[0], b.corpus.vocabulary[40]}) {
      const uint32_t id = *part->tokens.get(word);
      const uint64_t before = b.cache.size_bytes();
      PostingList list = part->inverted_list->posting_list(id, false, noop).value();
      uint64_t want = 248;
      if (const auto* c = list.compressed()) {
        want += 120;
        for (const auto& buffer : c->blocks->data().buffers) want += static_cast<uint64_t>(buffer.capacity());
      } else {
        want += 12 * static_cast<uint64_t>(list.len());
      }
      EXPECT_EQ(b.cache.size_bytes() - before, want) << word;
      EXPECT_EQ(list.is_compressed(), !legacy);
      // A token's positions weigh 120 bytes and the list array's buffers.
      const uint64_t without_positions = b.cache.size_bytes();
      auto positions = part->inverted_list->read_positions(id).value();
      EXPECT_EQ(b.cache.size_bytes() - without_positions, 120 + static_cast<uint64_t>(positions->memory_size())) << word;
    }
  }
}

// Fuzzy terms go through the index's lower-casing and folding (not its stemming or stop
// words), so a capitalised or accented misspelling finds the indexed words.
TEST(InvertedSearch, FuzzyTermsAreLowerCasedAndFoldedLikeTheIndex) {
  LocalIndexDir dir;
  InvertedIndexParams params;
  params.stem = false;
  std::vector<std::optional<std::string>> texts{"the licence file", "nothing here", "Licence and more"};
  ASSERT_TRUE(build_index_from_stream(doc_stream(texts, {1, 2, 3}), *dir.store(), params, FtsBuildLimits{}));
  auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  const struct {
    const char* terms;
    std::optional<uint32_t> fuzziness;
    std::vector<uint64_t> rows;
  } cases[] = {{"LICENSE", 1, {1, 3}}, {"Lícense", 1, {1, 3}}, {"LICENSE", 0, {}}, {"Licence", 0, {1, 3}}};
  for (const auto& c : cases) {
    auto tokens = index->match_query_tokens(c.terms, c.fuzziness).value();
    auto search = std::make_shared<FtsSearchParams>();
    search->fuzziness = c.fuzziness;
    auto found = index->bm25_search(std::make_shared<const std::vector<std::string>>(tokens), search, Operator::Or,
                                    nullptr, std::make_shared<NoOpMetricsCollector>())
                     .value();
    std::sort(found.row_ids.begin(), found.row_ids.end());
    EXPECT_EQ(found.row_ids, c.rows) << c.terms << " fuzziness " << c.fuzziness.value_or(0);
  }
}

// Equal scores never push a kept row out of a full heap: the partition keeps the documents
// it met first (document numbers follow the input, row ids here run the other way), and the
// index-wide cut does the same. A limit of 0 finds nothing.
TEST(InvertedSearch, AFullHeapKeepsItsRowsAgainstEqualScores) {
  LocalIndexDir dir;
  ASSERT_TRUE(build_index_from_stream(doc_stream({"x", "x y", "x y", "x y"}, {5, 30, 20, 10}), *dir.store(),
                                      InvertedIndexParams(), FtsBuildLimits{1, 1 << 30, 1 << 20, 1 << 30}));
  auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  const struct {
    std::optional<size_t> limit;
    std::vector<uint64_t> rows;
  } cases[] = {{1, {5}}, {2, {5, 30}}, {3, {5, 20, 30}}, {0, {}}};
  for (const auto& c : cases) {
    auto search = std::make_shared<FtsSearchParams>();
    search->limit = c.limit;
    auto found = index->bm25_search(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x"}),
                                    search, Operator::Or, nullptr, std::make_shared<NoOpMetricsCollector>())
                     .value();
    EXPECT_EQ(found.row_ids, c.rows) << c.limit.value_or(99);
  }
}

// contains_tokens answered by the index and by the function on the rows: the same rows, for
// the default analyzer (through the built-in function too) and for another one.
TEST(InvertedSearch, ContainsTokensOnRowsEqualsTheIndexAnswer) {
  const std::vector<std::string> docs = doc_corpus(1200);
  std::vector<std::optional<std::string>> texts(docs.begin(), docs.end());
  texts[7] = std::nullopt;
  std::vector<uint64_t> ids(texts.size());
  std::iota(ids.begin(), ids.end(), 100);
  std::vector<std::optional<std::string_view>> views(texts.begin(), texts.end());
  const arrow::ArrayRef column = arrow::StringArray::from_optional(views);
  InvertedIndexParams unstemmed;
  unstemmed.stem = false;
  unstemmed.remove_stop_words = false;
  for (const InvertedIndexParams& params : {InvertedIndexParams(), unstemmed}) {
    LocalIndexDir dir;
    ASSERT_TRUE(build_index_from_stream(doc_stream(texts, ids), *dir.store(), params, FtsBuildLimits{2, 1 << 16, 1 << 20, 1 << 18}));
    auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
    const bool default_params = params == InvertedIndexParams();
    auto bound = contains_tokens_function(params).value();
    for (const std::string query : {"license", "the license", "Licensed software", "GNU General Public", "the",
                                    "", "zzzunknown", "copyright free", "debian changelog"}) {
      NoOpMetricsCollector metrics;
      auto answer = index->search(TextQuery::string_contains(query, "contains_tokens"), metrics).value();
      EXPECT_EQ(answer.kind, ResultKind::AtMost);
      std::set<uint64_t> from_index;
      for (uint64_t id : ids) {
        if (answer.rows.contains(id)) from_index.insert(id);
      }
      for (const sql::ScalarUDFRef& f : {bound, *sql::FunctionRegistry::builtin().scalar.find("contains_tokens")}) {
        if (!default_params && f != bound) continue;
        sql::ScalarFunctionArgs args;
        args.args = {sql::ColumnarValue{column}, sql::ColumnarValue{sql::ScalarValue::utf8(query)}};
        args.number_rows = static_cast<size_t>(column->length());
        auto out = f->invoke_with_args(args).value();
        const auto& flags = arrow::as<arrow::BooleanArray>(*std::get<arrow::ArrayRef>(out.value));
        std::set<uint64_t> from_rows;
        for (int64_t i = 0; i < flags.length(); ++i) {
          if (flags.is_null(i)) {
            EXPECT_FALSE(texts[static_cast<size_t>(i)].has_value());
            continue;
          }
          if (flags.value(i)) from_rows.insert(ids[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(from_rows, from_index) << query << (default_params ? "" : " (unstemmed)");
      }
      if (query == "license") {
        EXPECT_GT(from_index.size(), 10u);
      }
    }
  }
}

// Documents that name one row: the elements of a list value, or a damaged documents file.
// For a text column (one document per row) that is damage; a search returns such a row once,
// with the best score of its documents.
TEST(InvertedSearch, ARowOfSeveralDocumentsIsFoundOnceAndIsDamageForATextColumn) {
  const std::vector<std::optional<std::string>> texts{"apple pie", "apple tart and apple jam", "pear", "plum"};
  auto search = [](const InvertedIndex& index) {
    auto tokens = std::make_shared<const std::vector<std::string>>(index.match_query_tokens("apple", 0).value());
    return index.bm25_search(tokens, std::make_shared<FtsSearchParams>(), Operator::Or, nullptr,
                             std::make_shared<NoOpMetricsCollector>())
        .value();
  };
  // Each document a row of its own: the scores of the two apple documents.
  LocalIndexDir apart_dir;
  ASSERT_TRUE(build_index_from_stream(doc_stream(texts, {1, 3, 2, 4}), *apart_dir.store(), InvertedIndexParams(),
                                      FtsBuildLimits{}));
  auto apart = InvertedIndex::load(apart_dir.store(), nullptr, VimraCache::no_cache()).value();
  EXPECT_TRUE(apart->check_one_document_per_row());
  const Bm25SearchResult each = search(*apart);
  ASSERT_EQ(each.row_ids.size(), 2u);
  const float best = *std::max_element(each.scores.begin(), each.scores.end());

  LocalIndexDir shared_dir;
  ASSERT_TRUE(build_index_from_stream(doc_stream(texts, {1, 1, 2, 4}), *shared_dir.store(), InvertedIndexParams(),
                                      FtsBuildLimits{}));
  auto shared = InvertedIndex::load(shared_dir.store(), nullptr, VimraCache::no_cache()).value();
  auto checked = shared->check_one_document_per_row();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "the full-text index is damaged: row 1 is held by two of its documents");
  const Bm25SearchResult once = search(*shared);
  EXPECT_EQ(once.row_ids, (std::vector<uint64_t>{1}));
  ASSERT_EQ(once.scores.size(), 1u);
  EXPECT_EQ(once.scores[0], best);
}

}  // namespace
}  // namespace vimra::index
