// Optimizing version-1 vector indices: new rows folded in with the first delta's model and
// quantizer, none, some or all deltas merged, IVF_HNSW over product quantization rewritten
// as a new pair, and the refusals that come before any file.

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/field.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra/index/legacy_vector_optimize.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra/vector_build.h"

namespace vimra {
namespace {

// Runs optimize_legacy_ivf_index from index files on disk to a searchable result. Table generates
// 1000 vectors, stores the first 800 in a dataset and keeps the last 200 as the stream of new
// rows. Each test puts an index under the table's _indices directory, opens it, optimizes it and
// reopens the result by the uuid that comes back. Results are judged by properties such as row
// count, centroids and how many new rows a search finds; refusals by their error and by an
// unchanged number of directories.
constexpr int32_t kDim = 16, kRows = 800, kNew = 200;

struct Table {
  objstore::testing::TempDir data;
  // Vector r occupies floats r * 16 to r * 16 + 15. Old and new rows come from one call, so the
  // new ones follow the same distribution as those the index was built on.
  std::vector<float> rows = index::testing::clustered(kRows + kNew, kDim, 6, 4);
  std::optional<Dataset> d;
  Table() {
    auto t = testing_fixtures::vector_table(data.path() + "/t", arrow::float32(), kDim, kRows, [&](int32_t r) {
      return std::optional<std::vector<float>>(std::vector<float>(rows.begin() + r * kDim, rows.begin() + (r + 1) * kDim));
    });
    EXPECT_TRUE(t) << t.error();
    d = std::move(*t);
  }
  // Counts the directories directly under _indices. That directory must exist or the iterator
  // throws, so call this only after an index has been written.
  size_t dirs() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data.path() + "/t/_indices")) n += e.is_directory();
    return n;
  }
  // The new rows, ids from 5000 on, in two batches.
  sql::SendableRecordBatchStream unindexed() const {
    auto schema = arrow::schema({arrow::field("vec", arrow::fixed_size_list(arrow::float32(), kDim), true), row_id_field()});
    std::vector<arrow::RecordBatch> batches;
    // s takes the values 0 and 100: the first batch holds vectors 800-899 with ids 5000-5099, the
    // second vectors 900-999 with ids 5100-5199. Starting at 5000 keeps the new ids apart from the
    // 0-799 the hand-built indices use.
    for (int32_t s = 0; s < kNew; s += kNew / 2) {
      std::vector<float> v(rows.begin() + (kRows + s) * kDim, rows.begin() + (kRows + s + kNew / 2) * kDim);
      std::vector<uint64_t> ids(kNew / 2);
      std::iota(ids.begin(), ids.end(), 5000 + s);
      batches.push_back(arrow::RecordBatch::try_new(
                            schema, {arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(v), kDim).value(),
                                     arrow::UInt64Array::from_vector(ids)})
                            .value());
    }
    return sql::memory_stream(schema, std::move(batches));
  }
  index::VectorSearchIndexRef open(const std::string& uuid) const {
    index::NoOpMetricsCollector none;
    Dataset fresh = *d;
    // The copy gets an empty cache of its own, so the index is loaded from its files and not taken
    // from an earlier open. Returns null after a failure, which callers have to check before use.
    fresh.index_cache = VimraCache::with_capacity(1 << 26);
    auto r = fresh.open_vector_index("vec", uuid, none);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nullptr;
  }
  // How many of the new rows are among the ten nearest of their own vectors.
  size_t finds_new(const index::VectorSearchIndex& idx) const {
    size_t found = 0;
    index::NoOpMetricsCollector none;
    // Every tenth new row is queried, 20 in all, so 20 is the best score when each row is stored
    // once.
    for (int32_t i = 0; i < kNew; i += 10) {
      index::VectorQuery q;
      q.key = arrow::Float32Array::from_vector(
          std::vector<float>(rows.begin() + (kRows + i) * kDim, rows.begin() + (kRows + i + 1) * kDim));
      q.k = 10;
      q.maximum_nprobes = 2;
      auto probes = idx.find_partitions(q).value();
      // Each probed partition gives its own nearest ten and the lists are not merged, so a row
      // counts as found if its own partition is probed and ranks it there.
      for (uint32_t p : probes.ids->values()) {
        auto b = idx.search_in_partition(p, q, nullptr, none).value();
        for (uint64_t id : arrow::as<arrow::UInt64Array>(*b.column(1)).values()) found += id == uint64_t(5000 + i);
      }
    }
    return found;
  }
};

TEST(LegacyVectorOptimize, PqNewRowsAndMergedDeltas) {
  Table t;
  const std::string uuid = "00000000-0000-0000-0000-0000000000b1";
  index::testing::LegacyPqFile f;
  for (int32_t i = 0; i < kRows; ++i) f.ids.push_back(static_cast<uint64_t>(i));
  f.at = t.d->base.child("_indices").child(uuid).child("index.idx");
  f.store = t.d->object_store;
  f.build(std::vector<float>(t.rows.begin(), t.rows.begin() + kRows * kDim), kDim, 4, 4);
  // A fatal assertion inside the helper only returns from the helper, so the test has to stop
  // itself here.
  ASSERT_FALSE(HasFatalFailure());
  auto first = t.open(uuid);
  ASSERT_NE(first, nullptr);
  // merged is the number of deltas expected to be folded in, and rows the row count expected
  // afterwards.
  struct Case {
    size_t deltas, merge_count, merged;
    uint64_t rows;
  };
  // A merge_count of 0 yields an index of the 200 new rows alone. With 2 of 3 deltas the count is
  // 2 * 800 + 200 = 1800, and asking for 5 when there are 2 merges both, giving 1800 again.
  for (const Case& c : std::vector<Case>{{1, 0, 0, kNew}, {3, 2, 2, 2 * kRows + kNew}, {2, 5, 2, 2 * kRows + kNew},
                                         {1, 1, 1, kRows + kNew}}) {
    SCOPED_TRACE(c.merge_count);
    // The same opened index stands in for every delta. Its ids then repeat in the result, and the
    // expected counts rely on duplicates being kept.
    std::vector<index::VectorSearchIndexRef> existing(c.deltas, first);
    auto r = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", existing, c.merge_count);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->second, c.merged);
    auto merged = t.open(r->first);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->num_rows(), c.rows);
    // Holds even when nothing is merged, because the model still comes from the first delta.
    EXPECT_TRUE(merged->ivf_model().centroids->equals(*first->ivf_model().centroids));
    // At least 16 of the 20 queries; product quantization is lossy, so a full score is not
    // demanded.
    EXPECT_GE(t.finds_new(*merged), 16u);
  }
  // No new rows: the merged delta alone.
  auto none = optimize_legacy_ivf_index(*t.d, nullptr, "vec", {first}, 1);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(t.open(none->first)->num_rows(), static_cast<uint64_t>(kRows));

  // Refusals before any file.
  const size_t before = t.dirs();
  EXPECT_EQ(optimize_legacy_ivf_index(*t.d, nullptr, "vec", {}, 1).error().message(),
            "optimizing vector index: no existing index found");
  // The sub-index is the quantizer part without the IVF layer. It is tried both behind a valid
  // delta and alone, so checking only the first entry of the list would not be enough.
  auto pq = std::dynamic_pointer_cast<const index::LegacyIvfIndex>(first)->sub_index();
  auto mixed = optimize_legacy_ivf_index(*t.d, nullptr, "vec", {first, pq}, 2);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "optimizing vector index: it is not a IVF index");
  EXPECT_FALSE(optimize_legacy_ivf_index(*t.d, nullptr, "vec", {pq}, 1));
  EXPECT_EQ(t.dirs(), before);
}

TEST(LegacyVectorOptimize, HnswOverPqTakesNewRowsAndSqIsRefused) {
  Table t;
  const std::vector<float> base(t.rows.begin(), t.rows.begin() + kRows * kDim);
  // The first four vectors serve as centroids without any training; the test only needs a fixed
  // partitioning that the files and the quantizer agree on.
  std::vector<float> cents(base.begin(), base.begin() + 4 * kDim);
  auto part = index::testing::assign(base, cents, kDim);
  std::vector<float> residuals(base);
  // The quantizer is trained on each vector minus its partition's centroid, because that
  // difference is what the product-quantized partitions store below. Training on raw vectors would
  // give a codebook for the wrong distribution.
  for (int32_t i = 0; i < kRows; ++i) {
    for (int32_t j = 0; j < kDim; ++j) residuals[i * kDim + j] -= cents[part[i] * kDim + j];
  }
  index::PQBuildParams pp;
  pp.num_sub_vectors = 8;
  pp.max_iters = 10;
  pp.generators = index::testing::seeded(3);
  auto pq = index::ProductQuantizer::build(pp, index::testing::fsl<arrow::Float32Type>(residuals, kDim),
                                           index::DistanceType::L2)
                .value();
  auto sq = index::testing::QuantKit<index::ScalarQuantizer>::train(base, kDim, index::DistanceType::L2);
  // Writes one IVF_HNSW index for whichever quantizer type is passed. residual must match how that
  // quantizer was trained: true for the product quantizer, false for the scalar one, which saw the
  // raw vectors.
  auto write = [&](const std::string& uuid, auto q, bool residual) {
    using Q = decltype(q);
    std::vector<typename index::LegacyStorageTraits<Q>::Storage> parts;
    // Partitions are appended in centroid order, since the position in parts is what ties a
    // storage to its centroid.
    for (uint32_t p = 0; p < 4; ++p) {
      std::vector<uint64_t> ids;
      std::vector<float> v;
      for (int32_t i = 0; i < kRows; ++i) {
        if (part[i] != p) continue;
        ids.push_back(static_cast<uint64_t>(i));
        for (int32_t j = 0; j < kDim; ++j) v.push_back(base[i * kDim + j] - (residual ? cents[p * kDim + j] : 0.0f));
      }
      parts.push_back(index::testing::QuantKit<Q>::store(q, ids, v));
    }
    auto ivf = index::IvfModel::create(index::testing::fsl<arrow::Float32Type>(cents, kDim), std::nullopt);
    ASSERT_TRUE(index::write_hnsw_partitions_v1<Q>(*t.d->object_store, t.d->base.child("_indices").child(uuid), ivf, q,
                                                   index::DistanceType::L2, parts, index::HnswBuildParams{}));
  };
  write("00000000-0000-0000-0000-0000000000c1", pq, true);
  write("00000000-0000-0000-0000-0000000000c2", sq, false);
  ASSERT_FALSE(HasFatalFailure());
  auto hnsw = t.open("00000000-0000-0000-0000-0000000000c1");
  ASSERT_NE(hnsw, nullptr);
  auto r = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {hnsw}, 1);
  ASSERT_TRUE(r) << r.error();
  auto merged = t.open(r->first);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->index_type(), index::IndexType::IvfHnswPq);
  EXPECT_EQ(merged->num_rows() > 0, true);
  // The bar is lower than the 16 for plain IVF_PQ: searching an HNSW graph is approximate on top
  // of the quantization loss.
  EXPECT_GE(t.finds_new(*merged), 14u);
  // Over scalar quantization: refused, and no directory is left.
  auto sq_index = t.open("00000000-0000-0000-0000-0000000000c2");
  // Taken after both hand-written indices and the successful optimize, so a difference later can
  // only come from the refused call.
  const size_t before = t.dirs();
  auto refused = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {sq_index}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(t.dirs(), before);
}

TEST(LegacyVectorOptimize, BuiltVersion1IndexAndTheCurrentFormatRoad) {
  Table t;
  using index::IvfBuildParams;
  using index::PQBuildParams;
  PQBuildParams pq;
  // Splits the 16 dimensions into 4 sub-vectors of 4 each; the dimension must stay divisible by
  // this number.
  pq.num_sub_vectors = 4;
  index::VectorIndexParams p;
  // Stage order matters: partitioning into 4 lists comes first, then the quantizer that encodes
  // the rows within them.
  p.stages = {index::StageParams(IvfBuildParams(4)), index::StageParams(pq)};
  // The version-1 build: a file of the 0.1 layout that opens and takes new rows.
  p.version = index::IndexFileVersion::Legacy;
  const std::string legacy = "00000000-0000-0000-0000-0000000000d1";
  auto built = build_vector_index(*t.d, "vec", "vec_idx", legacy, p);
  ASSERT_TRUE(built) << built.error();
  auto v1 = t.open(legacy);
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->index_type(), index::IndexType::IvfPq);
  EXPECT_EQ(v1->num_rows(), static_cast<uint64_t>(kRows));
  // Unlike the hand-built files of the other tests, this input comes from the regular build, which
  // shows that its output can be optimized as well.
  auto folded = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {v1}, 1);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_GE(t.finds_new(*t.open(folded->first)), 16u);
  // The current format goes to the IVF index builder with the first delta's model.
  p.version = index::IndexFileVersion::V3;
  const std::string v3 = "00000000-0000-0000-0000-0000000000d2";
  ASSERT_TRUE(build_vector_index(*t.d, "vec", "vec_idx", v3, p));
  auto current = t.open(v3);
  ASSERT_NE(current, nullptr);
  // The same entry point accepts an index in the current format; the caller passes no version.
  auto merged = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {current}, 1);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->second, 1u);
  auto opened = t.open(merged->first);
  ASSERT_NE(opened, nullptr);
  // All 800 old rows and 200 new ones, 1000 together, since the single delta was merged.
  EXPECT_EQ(opened->num_rows(), static_cast<uint64_t>(kRows + kNew));
  // Equal centroids show that the partitions were reused and not trained again on the larger set
  // of rows.
  EXPECT_TRUE(opened->ivf_model().centroids->equals(*current->ivf_model().centroids));
}

}  // namespace
}  // namespace vimra
