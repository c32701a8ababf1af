/*
 * Builds vector indices over generated tables, opens the written files again and compares their
 * answers with a brute-force scan of the same rows. The float cases share one table, made once for
 * the suite, and each writes its index under its own uuid. A case passes through
 * build_vector_index, then a searcher typed for that kind of index, then a recall count against
 * exact_top. The byte-vector case has its own table and compares Hamming distances instead of row
 * ids. All random data comes from fixed seeds, so a run can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra/vector_build/vector_build.h"

namespace vimra {
namespace {

using index::DistanceType;
using testing_fixtures::vector_table;

// Must stay divisible by the 16 sub-vectors of pq16: 32 / 16 gives 2 values to each.
constexpr int32_t kDim = 32;
// Tied to the 2,000 groups below: 20,000 / 2,000 gives the ten rows per group that a top-10 query
// should return.
constexpr int32_t kRows = 20000;

// Rows around 16 seeded centres, in 2,000 tight groups of ten (row r in group r % 2000), so
// that a row's ten nearest are its group: what every kind should find.
std::vector<std::vector<float>> clustered_rows(int32_t rows, uint32_t seed) {
  // One generator feeds centres, groups and rows in turn, so reordering the loops or adding a draw
  // changes all the data that follows.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-5.0f, 5.0f);
  std::normal_distribution<float> group(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<std::vector<float>> centres(16, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& v : c) v = centre(rng);
  std::vector<std::vector<float>> groups(2000, std::vector<float>(kDim));
  // Groups of one centre lie far apart compared with their own rows. Over 32 dimensions the
  // expected squared distance is 2 * 32 * 1 = 64 between two such groups, but 2 * 32 * 0.0025 =
  // 0.16 between two rows of a group.
  for (size_t g = 0; g < groups.size(); ++g)
    for (int32_t j = 0; j < kDim; ++j) groups[g][j] = centres[g % 16][j] + group(rng);
  std::vector<std::vector<float>> out(static_cast<size_t>(rows), std::vector<float>(kDim));
  for (int32_t r = 0; r < rows; ++r) {
    // Rows 3, 2003, 4003 and so on up to 18003 share group 3, so near neighbours are spread
    // through the table rather than stored side by side.
    const auto& c = groups[static_cast<size_t>(r) % groups.size()];
    for (int32_t j = 0; j < kDim; ++j) out[r][j] = c[j] + noise(rng);
  }
  return out;
}

// L2 here is the squared distance, with no root taken, and is also what any type other than Cosine
// gets. Sums run in double so that rounding stays far below the 1e-3 tolerance of the exact cases.
// Cosine needs both vectors to be non-zero, since it divides by their lengths.
float distance(const std::vector<float>& a, const std::vector<float>& b, DistanceType dt) {
  double dot = 0, na = 0, nb = 0, l2 = 0;
  for (size_t j = 0; j < a.size(); ++j) {
    dot += double(a[j]) * b[j];
    na += double(a[j]) * a[j];
    nb += double(b[j]) * b[j];
    l2 += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
  }
  if (dt == DistanceType::Cosine) return static_cast<float>(1.0 - dot / std::sqrt(na * nb));
  return static_cast<float>(l2);
}

// Returns row numbers, which callers compare directly with `_rowid`. `k` must not exceed the
// number of rows, because the sort's middle iterator would pass the end. Equal distances are
// ordered by the lower row number.
std::vector<uint64_t> exact_top(const std::vector<std::vector<float>>& rows, const std::vector<float>& q, size_t k,
                                DistanceType dt) {
  std::vector<std::pair<float, uint64_t>> all;
  for (size_t r = 0; r < rows.size(); ++r) all.emplace_back(distance(rows[r], q, dt), r);
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

// The index opened by the IVF family's constructor, every partition searched for each
// query, the k nearest of all partitions' answers.
using Hits = std::vector<std::pair<float, uint64_t>>;

// `S` and `Q` must be the pair the index was built with. The result holds one Hits per key, in key
// order, and the first failure to open or search ends the whole call.
template <typename S, typename Q>
Result<std::vector<Hits>> search_everywhere(const Dataset& ds, const std::string& uuid,
                                            const std::vector<arrow::ArrayRef>& keys, DistanceType dt, size_t k) {
  // The extra parentheses keep the comma in `<S, Q>` from splitting the macro's arguments.
  VIMRA_ASSIGN_OR_RETURN(auto ix, (index::IVFIndex<S, Q>::try_new(ds.object_store, ds.base.child("_indices"), uuid,
                                                                  nullptr, VimraCache::no_cache(),
                                                                  VimraCache::with_capacity(256ull << 20))));
  std::vector<Hits> out;
  index::NoOpMetricsCollector metrics;
  for (const auto& key : keys) {
    index::VectorQuery query;
    query.column = "vec";
    query.key = key;
    query.k = k;
    // Width of the HNSW candidate list; it should stay well above `k`, which is 10 in the calls
    // here.
    query.ef = 200;
    query.metric_type = dt;
    Hits hits;
    // Visiting each partition rules out misses from probing too few, so any recall lost comes from
    // the quantizer or the graph.
    for (size_t p = 0; p < ix->total_partitions(); ++p) {
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch found, ix->search_in_partition(p, query, nullptr, metrics));
      // Both casts are unchecked: the distance column must be Float32 and the row id column
      // UInt64.
      const auto& d = static_cast<const arrow::Float32Array&>(*found.column_by_name("_distance"));
      const auto& ids = static_cast<const arrow::UInt64Array&>(*found.column_by_name("_rowid"));
      for (int64_t i = 0; i < found.num_rows(); ++i) hits.emplace_back(d.value(i), ids.value(i));
    }
    // Partitions answer separately, so the joined list has no overall order until now. Pairs sort
    // by distance, then by row id.
    std::sort(hits.begin(), hits.end());
    // Only ever shrinks: resizing a shorter list would add made-up hits of distance 0 and row 0.
    if (hits.size() > k) hits.resize(k);
    out.push_back(std::move(hits));
  }
  return out;
}

using Searcher = std::function<Result<std::vector<Hits>>(const Dataset&, const std::string&,
                                                         const std::vector<arrow::ArrayRef>&, DistanceType, size_t)>;

IvfBuildParams ivf(uint64_t partitions) {
  IvfBuildParams p(partitions);
  p.max_iters = 20;
  return p;
}

// With 8 bits a code picks one of 256 centroids, so a row takes 16 bytes in place of the 128 of
// its 32 floats.
PQBuildParams pq16() {
  PQBuildParams p;
  p.num_sub_vectors = 16;
  p.num_bits = 8;
  p.max_iters = 10;
  return p;
}

HnswBuildParams hnsw() {
  HnswBuildParams p;
  p.m = 16;
  p.ef_construction = 100;
  return p;
}

// Stages are kept in the given order; the callers here put the IVF stage first, then HNSW if used,
// then the quantizer.
VectorIndexParams with(DistanceType dt, std::vector<StageParams> stages) {
  VectorIndexParams p;
  p.distance_type = dt;
  p.stages = std::move(stages);
  return p;
}

// The table and its rows are shared by the tests of the suite, so a test may add indices but must
// leave the rows alone.
class IvfBuildEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new objstore::testing::TempDir();
    rows_ = new std::vector<std::vector<float>>(clustered_rows(kRows, 11));
    // The callback reads the static `rows_`, which therefore has to be filled before the table is
    // written.
    auto t = vector_table(dir_->path() + "/t", arrow::float32(), kDim, kRows,
                          [](int32_t r) -> std::optional<std::vector<float>> { return (*rows_)[r]; });
    ASSERT_TRUE(t) << t.error().to_string();
    table_ = new Dataset(std::move(*t));
  }
  static void TearDownTestSuite() {
    // The table goes before the directory that holds its files. Deleting null is harmless, so this
    // also works after a setup that stopped early.
    delete table_;
    delete rows_;
    delete dir_;
  }
  static inline objstore::testing::TempDir* dir_ = nullptr;
  static inline std::vector<std::vector<float>>* rows_ = nullptr;
  static inline Dataset* table_ = nullptr;
};

TEST_F(IvfBuildEndToEnd, EveryPairBuildsFilesTheIndexOpensAndSearches) {
  using index::FlatIndex;
  using index::HNSW;
  // `search` hides its template arguments, so nothing at compile time ties it to `params`; both
  // must name the same kind of index.
  struct Case {
    const char* name;
    VectorIndexParams params;
    Searcher search;
    double min_recall;  // 1: the exact top 10
  };
  const std::vector<Case> cases = {
      {"IVF_FLAT", with(DistanceType::L2, {ivf(16)}), search_everywhere<FlatIndex, index::FlatQuantizer>, 1.0},
      {"IVF_FLAT cosine", with(DistanceType::Cosine, {ivf(16)}), search_everywhere<FlatIndex, index::FlatQuantizer>,
       1.0},
      {"IVF_PQ", with(DistanceType::L2, {ivf(16), pq16()}), search_everywhere<FlatIndex, index::ProductQuantizer>, 0.9},
      {"IVF_SQ", with(DistanceType::L2, {ivf(16), SQBuildParams{}}), search_everywhere<FlatIndex, index::ScalarQuantizer>,
       0.9},
      {"IVF_HNSW_FLAT", with(DistanceType::L2, {ivf(8), hnsw()}), search_everywhere<HNSW, index::FlatQuantizer>, 0.9},
      {"IVF_HNSW_SQ", with(DistanceType::L2, {ivf(8), hnsw(), SQBuildParams{}}),
       search_everywhere<HNSW, index::ScalarQuantizer>, 0.9},
      {"IVF_HNSW_PQ", with(DistanceType::L2, {ivf(8), hnsw(), pq16()}), search_everywhere<HNSW, index::ProductQuantizer>,
       0.9},
  };
  // The generator runs on across the cases, so each case gets its own jitter. At 0.02 the jitter
  // is smaller than the 0.05 noise within a group, which keeps a query inside the group of its
  // row.
  std::mt19937 rng(3);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases write beside each other under one table, so each needs a new uuid: the first ends
    // in 000000000001.
    const std::string uuid = fmt::format("00000000-0000-0000-0000-{:012}", ++n);
    auto built = build_vector_index(*table_, "vec", "idx", uuid, c.params);
    ASSERT_TRUE(built) << built.error().to_string();
    size_t found = 0, wanted = 0;
    std::vector<std::vector<float>> queries;
    std::vector<arrow::ArrayRef> keys;
    for (int qi = 0; qi < 20; ++qi) {
      // Steps of 997 land in twenty different groups: query 1 starts from row 997, query 19 from
      // row 18943, which is in group 943.
      std::vector<float> q = (*rows_)[static_cast<size_t>(qi * 997 % kRows)];
      for (float& v : q) v += jitter(rng);
      // The key has to be made before `q` is moved away on the next line.
      keys.push_back(arrow::Float32Array::from_vector(q));
      queries.push_back(std::move(q));
    }
    auto all = c.search(*table_, uuid, keys, c.params.distance_type, 10);
    ASSERT_TRUE(all) << all.error().to_string();
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const auto& q = queries[qi];
      const Hits& hits = (*all)[qi];
      const auto exact = exact_top(*rows_, q, 10, c.params.distance_type);
      std::set<uint64_t> truth(exact.begin(), exact.end());
      // Counts members of the true top 10 whatever their order. With 20 queries `wanted` reaches
      // 200, so a bound of 0.9 asks for at least 180 matches.
      for (const auto& [d, id] : hits) found += truth.count(id);
      wanted += 10;
      if (c.min_recall == 1.0) {
        ASSERT_EQ(hits.size(), 10u);
        // Exact answers: the distances are the true ones too.
        for (const auto& [d, id] : hits) EXPECT_NEAR(d, distance((*rows_)[id], q, c.params.distance_type), 1e-3);
      }
    }
    const double recall = double(found) / double(wanted);
    if (c.min_recall == 1.0) {
      EXPECT_EQ(found, wanted);
    } else {
      EXPECT_GE(recall, c.min_recall);
    }
  }
}

// Compares sorted distances, not row ids: Hamming distances are small whole numbers, so many rows
// tie at the cut after ten and either choice is right.
TEST(IvfBuildBinary, ByteVectorsBuildAnExactHammingIndex) {
  objstore::testing::TempDir dir;
  std::mt19937 rng(21);
  std::vector<std::vector<uint8_t>> centres(8, std::vector<uint8_t>(16));
  for (auto& c : centres)
    for (auto& b : c) b = static_cast<uint8_t>(rng());
  // Rows are floats because the table helper takes floats; byte values 0 to 255 fit exactly, so
  // converting back loses nothing.
  std::vector<std::vector<float>> rows(3000, std::vector<float>(16));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t j = 0; j < 16; ++j) {
      uint8_t b = centres[r % 8][j];
      // Flips one bit in about a quarter of the bytes, roughly 4 of a row's 128 bits, so rows of
      // one centre stay close together.
      if (rng() % 4 == 0) b ^= static_cast<uint8_t>(1u << (rng() % 8));
      rows[r][j] = b;
    }
  auto t = vector_table(dir.path() + "/b", arrow::uint8(), 16, 3000,
                        [&](int32_t r) -> std::optional<std::vector<float>> { return rows[r]; });
  ASSERT_TRUE(t) << t.error().to_string();
  auto built = build_vector_index(*t, "vec", "idx", "00000000-0000-0000-0000-0000000000b1",
                                  with(DistanceType::Hamming, {ivf(4)}));
  ASSERT_TRUE(built) << built.error().to_string();
  for (int qi = 0; qi < 10; ++qi) {
    const auto& q = rows[static_cast<size_t>(qi * 131)];
    std::vector<uint8_t> key(q.begin(), q.end());
    std::vector<float> exact;
    for (const auto& r : rows) {
      int d = 0;
      // Counts differing bits: 1010 against 0110 leaves 1100, which adds 2.
      for (size_t j = 0; j < 16; ++j) d += __builtin_popcount(static_cast<uint8_t>(r[j]) ^ key[j]);
      exact.push_back(static_cast<float>(d));
    }
    // The query is itself a row of the table, so the smallest distance is 0.
    std::sort(exact.begin(), exact.end());
    exact.resize(10);
    auto all = search_everywhere<index::FlatIndex, index::FlatBinQuantizer>(
        *t, "00000000-0000-0000-0000-0000000000b1", {arrow::UInt8Array::from_vector(key)}, DistanceType::Hamming, 10);
    ASSERT_TRUE(all) << all.error().to_string();
    const Hits* hits = &(*all)[0];
    std::vector<float> got;
    for (const auto& [d, id] : *hits) got.push_back(d);
    EXPECT_EQ(got, exact);
  }
}

}  // namespace
}  // namespace vimra
