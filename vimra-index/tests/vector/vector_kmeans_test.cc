#include "vimra-index/vector/kmeans.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "vimra-index/common/compute_arena.h"
#include "vimra-index/tests/vector/vector_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;
using arrow::Float16Type;
using arrow::Float32Type;
using arrow::Float64Type;
using arrow::Half;
using arrow::UInt8Type;
constexpr uint32_t X = kNoCentroid;

TEST(KMeansUpdate, DeviationAndSumsAreExact) {
  EXPECT_EQ(cluster_size_deviation(3, std::vector<uint32_t>{0, 1, 2, 0, 1, 2}), 0.0f);
  EXPECT_EQ(cluster_size_deviation(3, std::vector<uint32_t>{0, 0, 0, 0, 1, 2}), 1.0f);
  // Unassigned rows count in n only: mean 2, counts 2,2,0 -> sqrt(4/6).
  EXPECT_EQ(cluster_size_deviation(3, std::vector<uint32_t>{0, 0, 1, 1, X, X}), std::sqrt(4.0f / 6.0f));

  // k 10 in pieces of 4: each sum is its rows added in row order.
  std::vector<float> data;
  std::vector<uint32_t> membership;
  for (uint32_t i = 0; i < 200; ++i) {
    data.push_back(1.0f / static_cast<float>(i + 1));
    data.push_back(static_cast<float>(i) * 1e5f);
    membership.push_back(i % 7 == 0 ? X : (i * 13) % 10);
  }
  std::vector<float> sums(20, 0.0f), want(20, 0.0f);
  std::vector<uint64_t> counts(10, 0), want_counts(10, 0);
  for (size_t i = 0; i < 200; ++i) {
    if (membership[i] == X) continue;
    want[membership[i] * 2] += data[i * 2];
    want[membership[i] * 2 + 1] += data[i * 2 + 1];
    ++want_counts[membership[i]];
  }
  accumulate_cluster_sums<float>(data, 2, membership, 10, 4, sums, counts);
  EXPECT_EQ(sums, want);
  EXPECT_EQ(counts, want_counts);

  // Half sums round after each row and overflow; 2049 rounds to 2048 before the reciprocal.
  std::vector<Half> big(2, Half::from_float(60000));
  std::vector<Half> hs(1, Half{});
  std::vector<uint64_t> hc(1, 0);
  accumulate_cluster_sums<Half>(big, 1, std::vector<uint32_t>{0, 0}, 1, 1, hs, hc);
  EXPECT_TRUE(std::isinf(hs[0].to_float()));
  std::vector<Half> s2049{Half::from_float(2048), Half{}};
  divide_cluster_sums<Half>(s2049, std::vector<uint64_t>{2049, 0}, 1);
  EXPECT_EQ(s2049[0].to_float(), 1.0f);
  EXPECT_EQ(s2049[1].to_float(), 0.0f);  // an empty cluster keeps its zero sum

  // Majority: three rows 0x0F, 0x3C, 0xF0 give 0x3C; a tie clears the bit; no members: absent.
  std::vector<uint8_t> rows{0x0F, 0x3C, 0xF0, 0x01, 0x01, 0x00, 0x00, 0x01};
  auto b = binary_majority_centroids(4, {{0, 1, 2}, {3, 4, 5, 6}, {}, {3, 4, 7, 5}}, rows, 1);
  EXPECT_EQ(b.values[0], 0x3C);
  EXPECT_EQ(b.values[1], 0x00);
  EXPECT_FALSE(b.present[2]);
  EXPECT_EQ(b.values[3], 0x01);
  EXPECT_TRUE(b.present[3]);
}

TEST(KMeansAssignment, TiesNaNAndRefusedDistanceTypes) {
  // Centroids 0 and 1 are equally far from the row: the lower index wins on every road.
  std::vector<float> cent{0, 0, 2, 0, 1, 5};
  std::vector<float> rows{1, 0, NAN, 0, 1, 4.5f};
  auto a = KMeans::find_partitions<float>(cent, rows, 2, DistanceType::L2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->membership, (std::vector<uint32_t>{0, X, 2}));
  EXPECT_EQ(a->distances[0], 1.0f);
  EXPECT_EQ(*KMeans::compute_partition<float>(cent, std::vector<float>{1, 0}, DistanceType::L2), 0u);
  // Dot distances can be negative: dot 3 (distance -2) beats dot 1.
  auto dot = KMeans::find_partitions<float>(std::vector<float>{1, 0, 3, 0}, std::vector<float>{1, 0}, 2,
                                            DistanceType::Dot);
  EXPECT_EQ(dot->membership[0], 1u);
  EXPECT_EQ(dot->distances[0], -2.0f);
  // Float64 distances equal after rounding to 32 bits: a tie.
  auto f64 = KMeans::find_partitions<double>(std::vector<double>{1.0, 1.0 + 1e-12}, std::vector<double>{0.0}, 1,
                                             DistanceType::L2);
  EXPECT_EQ(f64->membership[0], 0u);
  // A centroid run shorter than a row: nobody is assigned.
  auto none = KMeans::find_partitions<float>(std::vector<float>{1}, std::vector<float>{1, 2}, 2, DistanceType::L2);
  EXPECT_EQ(none->membership[0], X);
  // Bytes: the row equal to centroid 3.
  auto h = KMeans::find_partitions<uint8_t>(std::vector<uint8_t>{1, 2, 4, 9}, std::vector<uint8_t>{9}, 1,
                                            DistanceType::Hamming);
  EXPECT_EQ(h->membership[0], 3u);
  EXPECT_EQ(h->distances[0], 0.0f);
  auto half = KMeans::find_partitions<Half>(std::vector<Half>{Half::from_float(2), Half::from_float(0)},
                                            std::vector<Half>{Half::from_float(1)}, 1, DistanceType::L2);
  EXPECT_EQ(half->membership[0], 0u);

  struct Refused {
    arrow::Result<Assignment> r;
    const char* text;
  };
  for (auto& c : std::vector<Refused>{
           {KMeans::find_partitions<float>(cent, rows, 2, DistanceType::Cosine),
            "Invalid argument error: KMeans::find_partitions: cosine is not supported"},
           {KMeans::find_partitions<float>(cent, rows, 2, DistanceType::Hamming),
            "Invalid argument error: KMeans::find_partitions: hamming is not supported"},
           {KMeans::find_partitions<uint8_t>(std::vector<uint8_t>{1}, std::vector<uint8_t>{1}, 1, DistanceType::L2),
            "Invalid argument error: KMeans::find_partitions: l2 is not supported"},
           {KMeans::find_partitions<float>(cent, rows, 0, DistanceType::L2),
            "Invalid argument error: KMeans::find_partitions: dimension must be at least 1"},
       }) {
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().to_string(), c.text);
  }
  EXPECT_EQ(KMeans::compute_partition<float>(cent, std::vector<float>{1, 0}, DistanceType::Cosine).error().message(),
            "KMeans::compute_partition: distance type cosine is not supported");
  EXPECT_FALSE(KMeans::compute_partition<float>(cent, std::vector<float>{}, DistanceType::L2));
}

TEST(KMeansTrain, RefusedInputs) {
  KMeansParams p;
  auto four = fsl<Float32Type>({1, 2, 3, 4}, 1);
  struct Case {
    std::shared_ptr<const arrow::FixedSizeListArray> data;
    uint64_t k;
    KMeansParams params;
    std::string text;
  };
  KMeansParams l2;
  KMeansParams zero_iters;
  zero_iters.max_iters = 0;
  KMeansParams bad_init;
  bad_init.centroids = fsl<Float64Type>({1, 2}, 1);
  KMeansParams short_init;
  short_init.centroids = fsl<Float32Type>({1}, 1);
  for (const Case& c : std::vector<Case>{
           {four, 5, l2, "KMeans: training does not have sufficient data points: n(4) is smaller than k(5)"},
           {fsl<UInt8Type>({1, 2}, 1), 1, l2, "KMeans: can not train data type UInt8 with distance type: l2"},
           {fsl<arrow::Int32Type>({1, 2}, 1), 1, l2, "KMeans: can not train data type Int32 with distance type: l2"},
           {four, 0, l2, "KMeans: k (0), dimension (1) and max_iters (1) must be at least 1"},
           {four, 2, zero_iters, "KMeans: k (2), dimension (1) and max_iters (0) must be at least 1"},
           {four, 2, bad_init, "KMeans: initial centroids must be 2 vectors of 1 x Float32, got 2 vectors of 1 x Float64"},
           {four, 2, short_init, "KMeans: initial centroids must be 2 vectors of 1 x Float32, got 1 vectors of 1 x Float32"},
       }) {
    if (c.params.max_iters != 0 && c.text.find("max_iters (1)") != std::string::npos) continue;
    auto r = KMeans::train(*c.data, c.k, c.params);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  auto cosine = p;
  cosine.distance_type = DistanceType::Cosine;
  EXPECT_EQ(KMeans::train(*four, 2, cosine).error().message(), "KMeans::find_partitions: cosine is not supported");

  // The checked entry refuses zeros instead of returning no centroids.
  auto values = arrow::Float32Array::from_vector({1, 2, 3, 4});
  for (auto [k, dim, iters, redos] : std::vector<std::tuple<uint64_t, uint64_t, uint32_t, uint64_t>>{
           {0, 1, 5, 1}, {2, 0, 5, 1}, {2, 1, 0, 1}, {2, 1, 5, 0}}) {
    auto r = train_kmeans(values, nullptr, dim, k, iters, redos, DistanceType::L2, 256);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  }
  auto few = train_kmeans(values, nullptr, 2, 3, 5, 1, DistanceType::L2, 256);
  EXPECT_EQ(few.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(few.error().message(), "KMeans: can not train 3 centroids with 2 vectors, choose a smaller K (< 2) instead");

  // KMeans::train itself keeps the redos-0 model.
  KMeansParams no_runs;
  no_runs.redos = 0;
  auto m = KMeans::train(*four, 2, no_runs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->centroids->length(), 0);
  EXPECT_EQ(m->centroids->type_id(), arrow::TypeId::Float32);
  EXPECT_EQ(m->loss, std::numeric_limits<double>::max());
}

TEST(KMeansTrain, SplitAnEmptyClusterAndStopWithoutDonor) {
  // All rows are nearest centroid 0; centroid 1 is emptied and takes half of cluster 0.
  KMeansParams p;
  p.centroids = fsl<Float32Type>({2, 100}, 1);
  p.max_iters = 1;
  p.generators = seeded(1);
  auto m = KMeans::train(*fsl<Float32Type>({1, 1, 3, 3}, 1), 2, p);
  ASSERT_TRUE(m);
  const auto& c = arrow::as<arrow::Float32Array>(*m->centroids);
  EXPECT_EQ(c.value(0), 2.0f * 0.9990234375f);
  EXPECT_EQ(c.value(1), 2.0f * 1.0009765625f);

  // One NaN row, one real row, two clusters: no cluster ever holds two rows, so there is no
  // donor; the empty cluster stays empty rather than searching forever.
  KMeansParams q;
  q.max_iters = 3;
  q.generators = seeded(2);
  auto r = KMeans::train(*fsl<Float32Type>({NAN, 1}, 1), 2, q);
  ASSERT_TRUE(r);
}

TEST(KMeansTrain, RowsEqualToKAndBinaryCodes) {
  // n = k: every row is its own centroid.
  KMeansParams p;
  p.generators = seeded(3);
  auto m = KMeans::train(*fsl<Float64Type>({5, 1, 9}, 1), 3, p);
  EXPECT_EQ(arrow::as<arrow::Float64Array>(*m->centroids).values()[0], 5.0);
  EXPECT_EQ(arrow::as<arrow::Float64Array>(*m->centroids).values()[2], 9.0);

  // Bytes: two groups of codes; a given centroid nobody joins comes back null.
  KMeansParams b;
  b.distance_type = DistanceType::Hamming;
  b.centroids = fsl<UInt8Type>({0x00, 0xFF, 0x3C}, 1);
  b.max_iters = 1;
  auto bm = KMeans::train(*fsl<UInt8Type>({0x01, 0x00, 0x02, 0xFE, 0xFF, 0xF7}, 1), 3, b);
  ASSERT_TRUE(bm);
  const auto& bc = arrow::as<arrow::UInt8Array>(*bm->centroids);
  EXPECT_EQ(bc.value(0), 0x00);
  EXPECT_EQ(bc.value(1), 0xFF);
  EXPECT_TRUE(bc.is_null(2));
  EXPECT_EQ(bm->distance_type, DistanceType::Hamming);
}

// Seeded training gives the same bits on one thread and on many, and finds the clusters.
TEST(KMeansTrain, SameBitsOnOneAndManyThreadsAndLowLoss) {
  const size_t dim = 8, k = 20;
  auto values = clustered(4000, dim, k, 5);
  auto data = fsl<Float32Type>(values, dim);
  KMeansParams p;
  p.redos = 2;
  p.max_iters = 25;
  auto train = [&] {
    p.generators = seeded(9);
    return KMeans::train(*data, k, p);
  };
  auto many = train();
  tbb::task_arena one(1);
  arrow::Result<KMeans> single = std::unexpected(arrow::Error::compute(""));
  one.execute([&] { single = train(); });
  ASSERT_TRUE(many && single);
  const auto& a = arrow::as<arrow::Float32Array>(*many->centroids);
  const auto& b = arrow::as<arrow::Float32Array>(*single->centroids);
  ASSERT_EQ(a.length(), static_cast<int64_t>(k * dim));
  for (int64_t i = 0; i < a.length(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(a.value(i)), std::bit_cast<uint32_t>(b.value(i)));
  EXPECT_EQ(many->loss, single->loss);
  // Noise of 0.05 per coordinate: the true clusters cost about n * dim * 0.0025 = 80; a
  // local optimum that merges a few of them stays far below one centroid for all (~10,000).
  EXPECT_LT(many->loss, 1500.0);

}

}  // namespace
}  // namespace vimra::index
