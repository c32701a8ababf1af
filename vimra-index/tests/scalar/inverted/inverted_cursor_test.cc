// The parts under the search: position cursors and the phrase test, the posting cursor's
// block moves and bounds, and posting and position lists read through the index cache.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "inverted_test_support.h"
#include "vimra-index/scalar/inverted/bm25.h"
#include "vimra-index/scalar/inverted/wand.h"

namespace vimra::index {
namespace {

using namespace testing;

std::shared_ptr<const arrow::Array> ints(std::vector<int32_t> v) { return arrow::Int32Array::from_vector(std::move(v)); }

TEST(InvertedPositions, CursorsSeekRelativeToTheirPlaceInThePhrase) {
  PositionIterator it(ints({3, 7, 12}), 2);
  EXPECT_EQ(it.current(), 1);
  it.seek(5);
  EXPECT_EQ(it.current(), 5);
  it.seek(11);
  EXPECT_EQ(it.current(), std::nullopt);
  it.seek(0);  // back
  EXPECT_EQ(it.current(), 1);
  EXPECT_EQ(PositionIterator(ints({0, 1}), 2).current(), std::nullopt);
  EXPECT_EQ(PositionIterator(ints({}), 0).current(), std::nullopt);
  EXPECT_EQ(PositionIterator(arrow::UInt32Array::from_vector({4, 9}), 1).current(), 3);
}

TEST(InvertedPositions, PhrasesMatchTokensOneToSlopPlusOneApart) {
  const struct {
    const char* what;
    std::vector<std::vector<int32_t>> positions;
    uint32_t slop;
    bool matches;
  } cases[] = {
      {"adjacent", {{3}, {4}}, 0, true},
      {"one between needs slop 1", {{3}, {5}}, 0, false},
      {"one between with slop 1", {{3}, {5}}, 1, true},
      {"reversed never", {{5}, {3}}, 2, false},
      {"the same place is not after", {{3}, {3}}, 1, false},
      {"a later start completes", {{1, 8}, {4, 9}}, 0, true},
      // A chain that goes on from an earlier first token than the one a greedy walk keeps.
      {"three tokens, the third found past a false start", {{0}, {3}, {2, 5}}, 2, true},
      {"three adjacent tokens past an early third", {{5}, {6}, {3, 7}}, 0, true},
      {"three tokens, the last too far", {{0}, {1}, {5}}, 2, false},
      {"a repeated word", {{2, 3}, {2, 3}}, 0, true},
      {"a repeated word once", {{2}, {2}}, 3, false},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<const arrow::Array>> arrays;
    for (const auto& p : c.positions) arrays.push_back(ints(p));
    EXPECT_EQ(phrase_matches(arrays, c.slop), c.matches) << c.what;
  }
}

// One partition where "common" is in 129 documents (a full block and a one-entry tail) and
// "rare" in two.
struct OnePartition {
  LocalIndexDir dir;
  std::shared_ptr<const InvertedIndex> index;
  OnePartition(bool positions = false) {
    std::vector<std::optional<std::string>> texts;
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 129; ++i) {
      texts.push_back(i == 5 || i == 100 ? "common rare rare" : "common word");
      ids.push_back(1000 + i);
    }
    InvertedIndexParams params;
    params.with_position = positions;
    EXPECT_TRUE(build_index_from_stream(doc_stream(texts, ids), *dir.store(), params, FtsBuildLimits{}));
    index = InvertedIndex::load(dir.store(), nullptr, VimraCache::with_capacity(1 << 20)).value();
  }
  const InvertedPartition& part() const { return *index->partitions()[0]; }
  PostingList list(const std::string& token) const {
    NoOpMetricsCollector m;
    return part().inverted_list->posting_list(*part().tokens.get(token), false, m).value();
  }
};

TEST(InvertedCursor, BlocksAreSkippedByTheirHeadersAndBoundedWithTheScoreFactor) {
  OnePartition p;
  PostingIterator c("common", 0, 0, p.list("common"), p.part().docs.len());
  ASSERT_EQ(c.len(), 129u);
  const uint32_t second = [&] {
    PostingIterator probe("common", 0, 0, p.list("common"), p.part().docs.len());
    probe.next(UINT32_MAX);
    EXPECT_TRUE(probe.exhausted());
    PostingIterator last("common", 0, 0, p.list("common"), p.part().docs.len());
    last.seek_block(UINT32_MAX);
    EXPECT_EQ(last.index(), 128u);
    return static_cast<uint32_t>(last.doc());
  }();
  // The bounds carry the factor 2.2 of the scores they bound (and the rounding slack).
  const float stored = p.list("common").compressed()->max_score;
  EXPECT_EQ(c.upper_bound(), stored * 2.2f * kBoundSlack);
  EXPECT_GE(c.block_bound(), bm25_idf(129, 129) * bm25_tf(1, 2, p.part().docs.average_length()));
  EXPECT_EQ(c.next_block_start(), second);
  c.seek_block(second - 1);
  EXPECT_EQ(c.index(), 0u);
  c.seek_block(second);
  EXPECT_EQ(c.index(), 128u);
  EXPECT_EQ(c.next_block_start(), std::nullopt);
  EXPECT_EQ(c.frequency(), 1u);
  // Exact moves decode and stop on the first document at or past the target.
  PostingIterator d("common", 0, 0, p.list("common"), p.part().docs.len());
  const uint64_t third = [&] {
    d.next(0);
    d.next(d.doc() + 1);
    d.next(d.doc() + 1);
    return d.doc();
  }();
  EXPECT_EQ(d.index(), 2u);
  d.next(third);
  EXPECT_EQ(d.index(), 2u);
}

// A document number past the partition's documents is damaged data: the cursor stops with
// an Index error, which the search hands up, instead of reading past the document table.
TEST(InvertedCursor, ADocumentPastThePartitionStopsTheCursorWithAnIndexError) {
  OnePartition p;
  PostingIterator c("common", 0, 0, p.list("common"), 3);
  EXPECT_EQ(c.doc(), UINT64_MAX);
  EXPECT_TRUE(c.exhausted());
  ASSERT_TRUE(c.error().has_value());
  EXPECT_EQ(c.error()->kind(), VimraError::Kind::Index);
  EXPECT_EQ(c.frequency(), 0u);
}

TEST(InvertedCursor, OlderListsAreBoundedByIdfWhateverTheyStored) {
  InvertedIndexParams params;
  Oracle o = brute_force(params, {"alpha beta", "alpha", "gamma"}, {10, 20, 30});
  LocalIndexDir dir;
  write_legacy_index(*dir.store(), params, o);  // stores 1.5 for every list
  auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  const auto& part = *index->partitions()[0];
  NoOpMetricsCollector m;
  PostingIterator c("alpha", *part.tokens.get("alpha"), 0,
                    part.inverted_list->posting_list(*part.tokens.get("alpha"), false, m).value(), 3);
  EXPECT_EQ(c.upper_bound(), bm25_idf(2, 3) * 2.2f);
  EXPECT_EQ(c.doc(), 10u);
  EXPECT_EQ(c.next_block_start(), 20u);
  c.seek_block(11);
  EXPECT_EQ(c.doc(), 20u);
  c.next(21);
  EXPECT_TRUE(c.exhausted());
}

// A reader that counts its reads, can be made slow, and fails the reads it is told to.
class CountingReader final : public IndexReader {
 public:
  explicit CountingReader(std::shared_ptr<IndexReader> inner) : inner_(std::move(inner)) {}
  Result<arrow::RecordBatch> read_record_batch(uint64_t b, uint64_t size) const override {
    return inner_->read_record_batch(b, size);
  }
  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                        const std::optional<std::vector<std::string>>& columns) const override {
    reads++;
    if (columns && std::find(columns->begin(), columns->end(), "_position") != columns->end()) position_reads++;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (fail_next.exchange(false)) return std::unexpected(VimraError::io_from_message("disk on fire"));
    return inner_->read_range(start, end, columns);
  }
  Result<uint32_t> num_batches(uint64_t size) const override { return inner_->num_batches(size); }
  uint64_t num_rows() const override { return inner_->num_rows(); }
  const Schema& schema() const override { return inner_->schema(); }

  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> position_reads{0};
  mutable std::atomic<bool> fail_next{false};
  std::chrono::milliseconds delay{0};

 private:
  std::shared_ptr<IndexReader> inner_;
};

class CountingMetrics final : public MetricsCollector {
 public:
  void record_parts_loaded(size_t n) override { parts += n; }
  void record_index_loads(size_t) override {}
  void record_comparisons(size_t) override {}
  std::atomic<size_t> parts{0};
};

TEST(InvertedCache, ListsAreReadOncePositionsApartAndFailuresLeaveNothing) {
  OnePartition p(true);
  auto counting = std::make_shared<CountingReader>(p.dir.store()->open_index_file(partition_file(p.part().id, "invert.vimra")).value());
  auto reader = InvertedListReader::try_new(counting, VimraCache::with_capacity(1 << 20).with_key_prefix("part-0")).value();
  const int at_open = counting->reads;
  const uint32_t common = *p.part().tokens.get("common"), rare = *p.part().tokens.get("rare");
  CountingMetrics metrics;

  // Two requests at once: one read, one load counted, the same list for both.
  counting->delay = std::chrono::milliseconds(50);
  Result<PostingList> a = std::unexpected(VimraError::internal("unset")), b = a;
  std::thread t1([&] { a = reader->posting_list(common, false, metrics); });
  std::thread t2([&] { b = reader->posting_list(common, false, metrics); });
  t1.join();
  t2.join();
  counting->delay = std::chrono::milliseconds(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(counting->reads - at_open, 1);
  EXPECT_EQ(metrics.parts, 1u);
  EXPECT_EQ(a->compressed()->blocks.get(), b->compressed()->blocks.get());
  EXPECT_EQ(a->compressed()->positions, nullptr);

  // A phrase after the match reads the positions only; the cached list stays without them.
  auto with = reader->posting_list(common, true, metrics).value();
  EXPECT_EQ(counting->reads - at_open, 2);
  EXPECT_EQ(counting->position_reads, 1);
  ASSERT_NE(with.compressed()->positions, nullptr);
  EXPECT_EQ(with.compressed()->positions->length(), 129);
  EXPECT_EQ(reader->posting_list(common, false, metrics).value().compressed()->positions, nullptr);
  EXPECT_EQ(reader->posting_list(common, true, metrics).value().compressed()->positions->length(), 129);
  EXPECT_EQ(counting->reads - at_open, 2);
  EXPECT_EQ(metrics.parts, 1u);

  // A failed read caches nothing: an IO error with the cause's text, then a fresh read.
  counting->fail_next = true;
  auto failed = reader->posting_list(rare, false, metrics);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(failed.error().to_string().find("disk on fire"), std::string::npos);
  EXPECT_EQ(reader->posting_list(rare, false, metrics).value().len(), 2u);
  EXPECT_EQ(metrics.parts, 3u);  // the failed load counts too

  // Without positions in the index a phrase is refused: the failed positions load is IO
  // carrying the text that says so.
  OnePartition plain(false);
  auto refused = plain.part().inverted_list->posting_list(0, true, metrics);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(refused.error().to_string().find(
                "position is not found but required for phrase queries, try recreating the index with position"),
            std::string::npos);
}

}  // namespace
}  // namespace vimra::index
