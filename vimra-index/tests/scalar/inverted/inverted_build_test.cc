// The whole road of a full-text index over real text: built by one and by eight workers,
// with every size limit at 0 and at its default, merged, loaded, updated and remapped;
// each time the loaded index decoded must equal a brute-force index from the same analyzer.

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "inverted_test_support.h"
#include "platform/arrow/compute/concat.h"
#include "vimra-index/scalar/inverted/encoding.h"
#include "vimra-index/common/scalar_loaders.h"
#include "vimra-index/tests/common/counting_metrics.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;

struct Corpus {
  std::vector<std::optional<std::string>> texts;
  std::vector<uint64_t> row_ids;
};

Corpus corpus(size_t n, uint64_t first_row = 0) {
  Corpus c;
  for (auto& t : doc_corpus(n)) c.texts.emplace_back(std::move(t));
  // A null and an empty document among them: the null gets no document, the empty one has 0 tokens.
  if (c.texts.size() > 10) {
    c.texts[3] = std::nullopt;
    c.texts[7] = "";
  }
  for (size_t i = 0; i < c.texts.size(); ++i) c.row_ids.push_back(first_row + 10 * i + (i % 3));
  return c;
}

std::shared_ptr<const InvertedIndex> load(const IndexStoreRef& store, const VimraCache& cache = VimraCache::no_cache()) {
  auto index = InvertedIndex::load(store, nullptr, cache);
  EXPECT_TRUE(index) << index.error().to_string();
  return index ? *index : nullptr;
}

void expect_equal(const Oracle& got, const Oracle& want, const std::string& what) {
  EXPECT_EQ(got.num_tokens, want.num_tokens) << what;
  ASSERT_EQ(got.postings.size(), want.postings.size()) << what;
  for (const auto& [token, rows] : want.postings) {
    auto it = got.postings.find(token);
    ASSERT_NE(it, got.postings.end()) << what << ": " << token;
    if (it->second == rows) continue;
    for (const auto& [row, v] : rows) {
      auto g = it->second.find(row);
      ASSERT_NE(g, it->second.end()) << what << ": " << token << " lacks row " << row;
      ASSERT_EQ(g->second, v) << what << ": " << token << " row " << row;
    }
    FAIL() << what << ": " << token << " has " << it->second.size() << " rows, want " << rows.size();
  }
}

TEST(InvertedBuild, LoadedIndexEqualsTheBruteForceIndex) {
  const Corpus big = corpus(2000);
  const Corpus small = corpus(150);
  struct Limits {
    const char* what;
    uint64_t partition_size, flush_size, target_size;
    bool small_corpus;
  };
  const FtsBuildLimits d = FtsBuildLimits();
  const Limits all[] = {
      {"defaults", d.partition_size, d.flush_size, d.target_size, false},
      {"PARTITION_SIZE 0", 0, d.flush_size, d.target_size, true},
      {"FLUSH_SIZE 0", 1 << 16, 0, d.target_size, false},
      {"TARGET_SIZE 0", 1 << 16, d.flush_size, 0, false},
  };
  for (bool positions : {false, true}) {
    for (uint64_t shards : {1u, 8u}) {
      for (const Limits& l : all) {
        const Corpus& c = l.small_corpus ? small : big;
        InvertedIndexParams params;
        params.with_position = positions;
        const std::string what = std::string(l.what) + (positions ? " with positions" : "") + ", " +
                                 std::to_string(shards) + " workers";
        LocalIndexDir dir;
        auto store = dir.store();
        FtsBuildLimits limits{shards, l.partition_size, l.flush_size, l.target_size};
        auto built = build_index_from_stream(doc_stream(c.texts, c.row_ids), *store, params, limits);
        ASSERT_TRUE(built) << what << ": " << built.error().to_string();
        auto index = load(store);
        ASSERT_NE(index, nullptr) << what;
        expect_equal(decode(*index), brute_force(params, c.texts, c.row_ids), what);
        if (l.target_size == 0) {
          EXPECT_GT(index->partitions().size(), 1u) << what;
        } else {
          EXPECT_EQ(index->partitions().size(), 1u) << what;
        }
      }
    }
  }
}

TEST(InvertedBuild, UpdateAndRemapKeepTheOracle) {
  const Corpus c = corpus(1200);
  InvertedIndexParams params;
  params.with_position = true;
  Corpus first, second;
  for (size_t i = 0; i < c.texts.size(); ++i) {
    Corpus& to = i < 800 ? first : second;
    to.texts.push_back(c.texts[i]);
    to.row_ids.push_back(c.row_ids[i]);
  }
  LocalIndexDir dir;
  FtsBuildLimits limits{4, 1 << 16, FtsBuildLimits().flush_size, 1 << 18};
  ASSERT_TRUE(build_index_from_stream(doc_stream(first.texts, first.row_ids), *dir.store("v1"), params, limits));
  auto v1 = load(dir.store("v1"));
  ASSERT_GT(v1->partitions().size(), 1u);
  ASSERT_TRUE(v1->update_with(doc_stream(second.texts, second.row_ids), *dir.store("v2"), limits));
  auto v2 = load(dir.store("v2"));
  expect_equal(decode(*v2), brute_force(params, c.texts, c.row_ids), "after update");
  // New partitions have ids above every old one.
  uint64_t old_max = 0;
  for (const auto& p : v1->partitions()) old_max = std::max(old_max, p->id);
  for (const auto& p : v2->partitions()) EXPECT_GT(p->id, old_max);

  // Remap: every fifth row moves, every seventh goes.
  RowIdMap mapping;
  Corpus moved;
  for (size_t i = 0; i < c.texts.size(); ++i) {
    const uint64_t r = c.row_ids[i];
    if (i % 7 == 0) {
      mapping[r] = std::nullopt;
      continue;
    }
    uint64_t to = r;
    if (i % 5 == 0) mapping[r] = to = r + 1000000;
    moved.texts.push_back(c.texts[i]);
    moved.row_ids.push_back(to);
  }
  ASSERT_TRUE(v2->remap_with(mapping, *dir.store("v3"), limits));
  auto v3 = load(dir.store("v3"));
  expect_equal(decode(*v3), brute_force(params, moved.texts, moved.row_ids), "after remap");
  // The same partition ids, documents dense again.
  ASSERT_EQ(v3->partitions().size(), v2->partitions().size());
  for (size_t i = 0; i < v3->partitions().size(); ++i) EXPECT_EQ(v3->partitions()[i]->id, v2->partitions()[i]->id);
  // Removing every row leaves listed, empty partitions.
  RowIdMap everything;
  for (uint64_t r : moved.row_ids) everything[r] = std::nullopt;
  ASSERT_TRUE(v3->remap_with(everything, *dir.store("v4"), limits));
  auto v4 = load(dir.store("v4"));
  EXPECT_EQ(v4->partitions().size(), v3->partitions().size());
  EXPECT_EQ(v4->statistics().value().dump(),
            R"({"num_docs":0,"num_tokens":0,"params":)" + params.to_json_value().dump() + "}");
}

// Posting data is counted as 4 bytes per document number, frequency, position and position
// end offset; a worker writes its partition once that count reaches the partition size, and
// the merger writes before the next input once it reaches the target. Six one-token
// documents cost 8 bytes each without positions and 16 with one position.
TEST(InvertedBuild, PartitionBoundariesFollowThePostingDataCount) {
  const std::vector<std::optional<std::string>> texts = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  struct Case {
    bool positions;
    uint64_t partition_size, target_size;
    size_t want;
  };
  const Case cases[] = {
      // Worker partitions, each its own output (target 0).
      {false, 0, 0, 6},   {false, 16, 0, 3}, {false, 17, 0, 2}, {true, 16, 0, 6},
      {true, 32, 0, 3},   {true, 33, 0, 2},
      // One document per worker partition, merged up to the target.
      {false, 0, 8, 6},   {false, 0, 9, 3},  {false, 0, 16, 3}, {false, 0, 17, 2},
      {true, 0, 16, 6},   {true, 0, 17, 3},  {false, 0, 1 << 20, 1},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.positions ? "positions" : "counts") + ", partition size " +
                             std::to_string(c.partition_size) + ", target " + std::to_string(c.target_size);
    InvertedIndexParams params;
    params.with_position = c.positions;
    LocalIndexDir dir;
    auto built = build_index_from_stream(doc_stream(texts, {1, 2, 3, 4, 5, 6}), *dir.store(), params,
                                         FtsBuildLimits{1, c.partition_size, 1 << 20, c.target_size});
    ASSERT_TRUE(built) << what << ": " << built.error().to_string();
    auto index = load(dir.store());
    ASSERT_NE(index, nullptr) << what;
    EXPECT_EQ(index->partitions().size(), c.want) << what;
    expect_equal(decode(*index), brute_force(params, texts, {1, 2, 3, 4, 5, 6}), what);
  }
}

// Consecutive posting lists are encoded together into one batch, each row an equal share of
// its memory; the writer collects the rows in token-id order and writes them, concatenated,
// once their shares add up to the flush size. A flush size below one share writes every
// list alone, one that the first three shares reach cuts after the third, one byte more than
// three shares cuts after the fourth, and the default writes them all at once; the rows are
// those of every list encoded alone, every time.
TEST(InvertedBuild, PostingListsAreWrittenInTokenOrderAndCutByTheirRunningSize) {
  for (bool positions : {false, true}) {
    auto partition = [&] {
      PartitionBuilder b(4, positions);
      // Lists of 300 (three blocks), 129, 3, 1 and 2 entries over 305 documents.
      const size_t lengths[] = {300, 129, 3, 1, 2};
      for (size_t t = 0; t < std::size(lengths); ++t) {
        b.tokens.add("token" + std::to_string(t));
        b.posting_lists.emplace_back(positions);
        for (uint32_t d = 0; d < lengths[t]; ++d) {
          const std::vector<uint32_t> at = {d % 7, d % 7 + 2};
          if (positions) {
            b.posting_lists.back().add_positions(d + static_cast<uint32_t>(t), at);
          } else {
            b.posting_lists.back().add(d + static_cast<uint32_t>(t), PositionRecorder::count(1 + d % 3));
          }
        }
      }
      for (uint64_t d = 0; d < 305; ++d) b.docs.append(1000 + d, 1 + static_cast<uint32_t>(d % 11));
      return b;
    };
    // Every list as its own batch, and all five as the writer encodes them together.
    std::vector<arrow::RecordBatch> lists;
    double share = 0;
    {
      PartitionBuilder alone = partition(), b = partition();
      std::vector<std::vector<float>> scores;
      for (auto& list : alone.posting_lists) {
        scores.push_back(compute_block_max_scores(alone.docs, list));
        lists.push_back(build_posting_list_blocks(std::move(list), scores.back()).value());
      }
      const arrow::RecordBatch together = build_posting_list_batch(b.posting_lists, scores, positions).value();
      EXPECT_TRUE(together.equals(arrow::compute::concat_batches(inverted_list_schema(positions), lists).value()));
      EXPECT_EQ(together.num_rows(), 5);
      share = static_cast<double>(together.memory_size()) / 5;
    }
    const arrow::RecordBatch want_rows = arrow::compute::concat_batches(inverted_list_schema(positions), lists).value();
    ASSERT_GT(share, 4.0);
    const auto three_shares = static_cast<uint64_t>(3 * share - 0.5);
    struct Case {
      uint64_t flush;
      std::vector<int64_t> invert_batches;
    };
    const Case cases[] = {
        {0, {1, 1, 1, 1, 1}},
        {three_shares, {3, 2}},
        {static_cast<uint64_t>(3 * share) + 1, {4, 1}},
        {FtsBuildLimits().flush_size, {5}},
    };
    for (const Case& c : cases) {
      const std::string what = std::string(positions ? "positions" : "counts") + ", flush size " + std::to_string(c.flush);
      auto store = std::make_shared<CountingStore>(memory_store());
      PartitionBuilder b = partition();
      ASSERT_TRUE(b.write(*store, c.flush)) << what;
      // The invert file's batches come first, then one for the tokens and one for the documents.
      std::vector<int64_t> want = c.invert_batches;
      want.push_back(5);
      want.push_back(305);
      EXPECT_EQ(store->written_batches(), want) << what;
      auto reader = store->open_index_file(partition_file(4, "invert.vimra")).value();
      ASSERT_EQ(reader->num_rows(), 5u) << what;
      EXPECT_TRUE(reader->read_range(0, 5, std::nullopt).value().equals(want_rows)) << what;
    }
  }
}

// A list whose batch does not fit the file (positions in a file without them) fails the
// write with the concatenation's error, also while later lists are still being encoded;
// the rows before it are written, nothing after it.
TEST(InvertedBuild, APostingListThatDoesNotFitTheFileFailsTheWrite) {
  for (size_t bad : {size_t{0}, size_t{40}, size_t{99}}) {
    PartitionBuilder b(9, false);
    for (size_t t = 0; t < 100; ++t) {
      b.tokens.add("token" + std::to_string(t));
      b.posting_lists.emplace_back(t == bad);
      const std::vector<uint32_t> at = {1};
      if (t == bad) {
        b.posting_lists.back().add_positions(0, at);
      } else {
        b.posting_lists.back().add(0, PositionRecorder::count(1));
      }
    }
    b.docs.append(1, 1);
    auto store = std::make_shared<CountingStore>(memory_store());
    auto written = b.write(*store, 0);
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().kind(), VimraError::Kind::Arrow) << bad;
    EXPECT_EQ(store->written_batches(), std::vector<int64_t>(bad, 1)) << bad;
  }
}

TEST(InvertedBuild, LegacyIndexLoadsAndIsCarriedIntoPartitionsByRemapAndUpdate) {
  const Corpus c = corpus(300);
  for (bool positions : {false, true}) {
    InvertedIndexParams params;
    params.with_position = positions;
    params.max_token_length = 25;  // the stored parameters, not the defaults, are used
    const Oracle want = brute_force(params, c.texts, c.row_ids);
    LocalIndexDir dir;
    write_legacy_index(*dir.store("legacy"), params, want);
    auto legacy = load(dir.store("legacy"));
    ASSERT_TRUE(legacy->is_legacy());
    EXPECT_EQ(legacy->params(), params);
    // The fixture's float frequencies are count + 0.25; decoding drops the fraction.
    expect_equal(decode(*legacy), want, "legacy load");

    RowIdMap mapping;
    Corpus moved;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      if (i % 4 == 0) {
        mapping[c.row_ids[i]] = std::nullopt;
        continue;
      }
      mapping[c.row_ids[i]] = c.row_ids[i] + 7;
      moved.texts.push_back(c.texts[i]);
      moved.row_ids.push_back(c.row_ids[i] + 7);
    }
    ASSERT_TRUE(legacy->remap(mapping, *dir.store("remapped")));
    auto remapped = load(dir.store("remapped"));
    ASSERT_FALSE(remapped->is_legacy());
    ASSERT_EQ(remapped->partitions().size(), 1u);
    expect_equal(decode(*remapped), brute_force(params, moved.texts, moved.row_ids), "legacy remap");

    Corpus more = corpus(40, 5000000);
    ASSERT_TRUE(legacy->update(doc_stream(more.texts, more.row_ids), *dir.store("updated")));
    Corpus all = c;
    all.texts.insert(all.texts.end(), more.texts.begin(), more.texts.end());
    all.row_ids.insert(all.row_ids.end(), more.row_ids.begin(), more.row_ids.end());
    expect_equal(decode(*load(dir.store("updated"))), brute_force(params, all.texts, all.row_ids), "legacy update");
  }
}

TEST(InvertedBuild, PartitionsBehindOneCacheKeepTheirOwnLists) {
  // Two partitions (target size 0), each with a token id 0 of its own text.
  LocalIndexDir dir;
  std::vector<std::optional<std::string>> texts = {"alpha beta", "gamma delta"};
  FtsBuildLimits limits{1, 0, 1 << 20, 0};
  auto built = build_index_from_stream(doc_stream(texts, {1, 2}, 1), *dir.store(), InvertedIndexParams(), limits);
  ASSERT_TRUE(built) << built.error().to_string();
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  auto index = load(dir.store(), cache);
  ASSERT_EQ(index->partitions().size(), 2u);
  std::set<uint64_t> rows;
  for (const auto& p : index->partitions()) {
    NoOpMetricsCollector metrics;
    auto list = p->inverted_list->posting_list(0, false, metrics).value();
    PostingBlockIterator it(list.compressed()->blocks, list.compressed()->length, nullptr, p->docs.len());
    rows.insert(p->docs.row_ids()[it.next().value()->doc_id]);
  }
  EXPECT_EQ(rows, (std::set<uint64_t>{1, 2}));
  ASSERT_TRUE(index->prewarm());
  EXPECT_EQ(index->statistics().value()["num_tokens"], 4);

  // Prewarm caches every list of every partition, each under its own partition: a fresh
  // opening over the same cache then reads no list, and each list is its partition's own.
  VimraCache warm = VimraCache::with_capacity(1 << 20);
  auto fresh = load(dir.store(), warm);
  ASSERT_TRUE(fresh->prewarm());
  auto again = load(dir.store(), warm);
  testing::CountingMetrics counted;
  for (size_t p = 0; p < again->partitions().size(); ++p) {
    const auto& part = *again->partitions()[p];
    for (uint32_t t = 0; t < part.inverted_list->len(); ++t) {
      auto list = part.inverted_list->posting_list(t, false, counted).value();
      EXPECT_EQ(list.len(), part.inverted_list->posting_len(t)) << "partition " << p << " token " << t;
    }
  }
  EXPECT_EQ(counted.parts.load(), 0u);
}

}  // namespace
}  // namespace vimra::index

namespace vimra::index {
namespace {

TEST(InvertedOperations, AnswersOfTheOpenedIndex) {
  testing::LocalIndexDir dir;
  ASSERT_TRUE(build_index_from_stream(testing::doc_stream({"alpha beta", "beta gamma"}, {4, 9}), *dir.store(),
                                      InvertedIndexParams(), FtsBuildLimits{1, 1 << 20, 1 << 20, 1 << 20}));
  // Through the loader table, as the registry opens it.
  auto opened = load_scalar_index(ScalarIndexType::Inverted, dir.store(), nullptr, VimraCache::no_cache());
  ASSERT_TRUE(opened) << opened.error().to_string();
  const ScalarIndex& index = **opened;
  EXPECT_EQ(index.index_type(), IndexType::Inverted);
  EXPECT_TRUE(index.can_remap());
  NoOpMetricsCollector metrics;
  auto searched = index.search(SargableQuery::is_null(), metrics);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(searched.error().to_string().find("for inverted index"), std::string::npos);
  auto frags = index.calculate_included_frags();
  ASSERT_FALSE(frags);
  EXPECT_NE(frags.error().to_string().find("not implemented"), std::string::npos);
  EXPECT_EQ(index.statistics().value().dump(),
            R"({"num_docs":2,"num_tokens":3,"params":)" + InvertedIndexParams().to_json_value().dump() + "}");
  EXPECT_TRUE(index.debug_string().starts_with("InvertedIndex { params: InvertedIndexParams { base_tokenizer: \"simple\""));
  EXPECT_GT(index.deep_size_of(), 0u);
  EXPECT_TRUE(index.prewarm());
}

}  // namespace
}  // namespace vimra::index
