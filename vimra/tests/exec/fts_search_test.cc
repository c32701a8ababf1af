// The searches the match and phrase nodes run over an opened inverted index: boost, fuzzy
// terms, a phrase's own slop whatever the parameters carry, and the prefilter.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/arrow/primitive_array.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra-index/tests/scalar/inverted/inverted_test_support.h"
#include "vimra/exec/fts_match.h"

namespace vimra {
namespace {

using namespace index;
using namespace index::testing;

// A prefilter over a fixed allow list that counts its waits.
class AllowList final : public PreFilter {
 public:
  explicit AllowList(std::vector<uint64_t> ids) {
    RowIdTreeMap allow;
    for (uint64_t id : ids) allow.insert(id);
    mask_ = std::make_shared<const RowIdMask>(RowIdMask::from_allowed(std::move(allow)));
  }
  Status wait_for_ready() const override {
    ++waits;
    return {};
  }
  bool is_empty() const override { return false; }
  std::shared_ptr<const RowIdMask> mask() const override {
    EXPECT_GT(waits.load(), 0) << "mask before wait_for_ready";
    return mask_;
  }
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> values) const override {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (mask_->selected(values[i])) out.push_back(i);
    }
    return out;
  }
  mutable std::atomic<int> waits{0};

 private:
  std::shared_ptr<const RowIdMask> mask_;
};

struct Searched {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
};

Searched rows_of(const Result<arrow::RecordBatch>& batch) {
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  Searched out;
  if (!batch) return out;
  EXPECT_EQ(batch->schema(), fts_result_schema());
  const auto& ids = arrow::as<arrow::UInt64Array>(*batch->column(0));
  const auto& scores = arrow::as<arrow::Float32Array>(*batch->column(1));
  for (int64_t i = 0; i < batch->num_rows(); ++i) {
    out.ids.push_back(ids.value(i));
    out.scores.push_back(scores.value(i));
  }
  return out;
}

struct Fixture {
  LocalIndexDir dir;
  std::shared_ptr<const InvertedIndex> index;
  Fixture() {
    std::vector<std::optional<std::string>> texts{"the quick brown fox", "a brown quick fox", "quick brown dogs",
                                                  "brown bears and a quick fox", std::nullopt, "foxes are quick"};
    InvertedIndexParams params;
    params.with_position = true;
    EXPECT_TRUE(build_index_from_stream(doc_stream(texts, {10, 11, 12, 13, 14, 15}), *dir.store(), params,
                                        FtsBuildLimits{}));
    index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  }
  std::shared_ptr<MetricsCollector> metrics() const { return std::make_shared<NoOpMetricsCollector>(); }
};

TEST(FtsSearch, MatchAppliesTheQuerysOwnSettings) {
  Fixture f;
  MatchQuery q;
  q.terms = "quick fox";
  const Searched plain = rows_of(match_search_batch(*f.index, q, {}, nullptr, f.metrics()));
  ASSERT_EQ(plain.ids.size(), 5u);  // "fox" and "foxes" stem alike
  q.boost = 0.5f;
  const Searched halved = rows_of(match_search_batch(*f.index, q, {}, nullptr, f.metrics()));
  EXPECT_EQ(halved.ids, plain.ids);
  for (size_t i = 0; i < plain.scores.size(); ++i) EXPECT_EQ(halved.scores[i], plain.scores[i] * 0.5f);
  // The query's operator and fuzziness, not the parameters' fuzziness.
  MatchQuery both;
  both.terms = "BROWN FOXES";
  both.op = Operator::And;
  EXPECT_EQ(rows_of(match_search_batch(*f.index, both, {}, nullptr, f.metrics())).ids.size(), 3u);
  MatchQuery fuzzy;
  fuzzy.terms = "BROWM";
  fuzzy.fuzziness = 1;
  FtsSearchParams exact;
  exact.fuzziness = 0;
  EXPECT_EQ(rows_of(match_search_batch(*f.index, fuzzy, exact, nullptr, f.metrics())).ids.size(), 4u);
  // The limit is the parameters': the two best scores (of rows with equal scores, the
  // search keeps the ones it met first).
  FtsSearchParams two;
  two.limit = 2;
  const Searched best = rows_of(match_search_batch(*f.index, q, two, nullptr, f.metrics()));
  EXPECT_EQ(best.scores, std::vector<float>(halved.scores.begin(), halved.scores.begin() + 2));
  for (uint64_t id : best.ids) EXPECT_NE(std::find(plain.ids.begin(), plain.ids.end(), id), plain.ids.end()) << id;
  // Nothing found is one empty batch.
  MatchQuery none;
  none.terms = "zebra";
  EXPECT_TRUE(rows_of(match_search_batch(*f.index, none, {}, nullptr, f.metrics())).ids.empty());
}

TEST(FtsSearch, APhraseKeepsItsOwnSlopAndThePrefilterIsAwaited) {
  Fixture f;
  PhraseQuery q;
  q.terms = "quick fox";
  // Parameters without a slop, as a phrase under a boolean or boost query gets them: still
  // a phrase search, not an And of its words.
  EXPECT_EQ(rows_of(phrase_search_batch(*f.index, q, {}, nullptr, f.metrics())).ids,
            (std::vector<uint64_t>{11, 13}));
  q.slop = 1;
  Searched loose = rows_of(phrase_search_batch(*f.index, q, {}, nullptr, f.metrics()));
  std::sort(loose.ids.begin(), loose.ids.end());
  EXPECT_EQ(loose.ids, (std::vector<uint64_t>{10, 11, 13}));
  // Parameters with another slop: the query's wins.
  FtsSearchParams other;
  other.phrase_slop = 5;
  q.slop = 0;
  EXPECT_EQ(rows_of(phrase_search_batch(*f.index, q, other, nullptr, f.metrics())).ids.size(), 2u);
  auto allow = std::make_shared<AllowList>(std::vector<uint64_t>{13, 15});
  EXPECT_EQ(rows_of(phrase_search_batch(*f.index, q, {}, allow, f.metrics())).ids, (std::vector<uint64_t>{13}));
  EXPECT_EQ(allow->waits.load(), 1);
  MatchQuery m;
  m.terms = "quick";
  EXPECT_EQ(rows_of(match_search_batch(*f.index, m, {}, allow, f.metrics())).ids.size(), 2u);
  EXPECT_EQ(allow->waits.load(), 2);
}

}  // namespace
}  // namespace vimra
