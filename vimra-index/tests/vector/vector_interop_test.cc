// Our k-means, product quantizer, scalar quantizer bounds and HNSW graph beside FAISS and
// hnswlib on the same data.

#include <gtest/gtest.h>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>
#include <faiss/impl/ProductQuantizer.h>
#include <faiss/impl/ScalarQuantizer.h>
#include <hnswlib.h>
#include <omp.h>

#include <set>
#include <thread>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/kmeans.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/quantizer/sq.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {
namespace {

using namespace testing;
using arrow::Float32Type;

// Sum of every row's distance to its nearest centroid: one exact measure for both.
double exact_loss(const std::vector<float>& cents, const std::vector<float>& rows, size_t dim) {
  auto a = KMeans::find_partitions<float>(cents, rows, dim, DistanceType::L2);
  double loss = 0;
  for (float d : a->distances) loss += d;
  return loss;
}

// FAISS runs on one OpenMP thread here: idle OpenMP workers spin and starve the compute
// arena on a shared machine; the results do not depend on it.
class FaissPeer : public ::testing::Test {
 protected:
  void SetUp() override { omp_set_num_threads(1); }
};

TEST_F(FaissPeer, KMeansLossWithinTwoPercent) {
  const size_t dim = 16, k = 64, n = 20000;
  auto rows = clustered(n, dim, 80, 21, 0.1f);
  faiss::ClusteringParameters cp;
  cp.niter = 20;
  cp.seed = 1234;
  faiss::Clustering clus(static_cast<int>(dim), static_cast<int>(k), cp);
  faiss::IndexFlatL2 flat(static_cast<faiss::Index::idx_t>(dim));
  clus.train(static_cast<faiss::Index::idx_t>(n), rows.data(), flat);
  auto ours = train_kmeans(arrow::Float32Array::from_vector(rows), nullptr, dim, k, 20, 1, DistanceType::L2, 256,
                           seeded(1234));
  ASSERT_TRUE(ours) << ours.error();
  auto ov = arrow::as<arrow::Float32Array>(**ours).values();
  const double our_loss = exact_loss(std::vector<float>(ov.begin(), ov.end()), rows, dim);
  const double faiss_loss = exact_loss(clus.centroids, rows, dim);
  std::cout << "k-means loss ours " << our_loss << " faiss " << faiss_loss << "\n";
  EXPECT_LE(our_loss, faiss_loss * 1.02);
}

TEST_F(FaissPeer, ProductQuantizerCodesTablesAndSearch) {
  const size_t dim = 32, m = 8, n = 5000, nq = 20;
  auto rows = clustered(n, dim, 50, 5, 0.1f);
  auto queries = clustered(nq, dim, 50, 6, 0.1f);
  PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = 8;
  p.max_iters = 20;
  p.generators = seeded(3);
  auto pq = p.build(fsl<Float32Type>(rows, dim));
  ASSERT_TRUE(pq);
  auto book = arrow::as<arrow::Float32Array>(*pq->codebook->values()).values();

  faiss::ProductQuantizer fpq(dim, m, 8);
  fpq.centroids.assign(book.begin(), book.end());  // the same layout: sub-vector blocks of 256 centroids
  std::vector<uint8_t> fcodes(n * m);
  fpq.compute_codes(rows.data(), fcodes.data(), static_cast<size_t>(n));
  auto codes = pq->transform(*fsl<Float32Type>(rows, dim));
  const auto& ours = arrow::as<arrow::UInt8Array>(*(*codes)->values());
  size_t differ = 0;
  for (size_t i = 0; i < n * m; ++i) {
    if (ours.value(static_cast<int64_t>(i)) == fcodes[i]) continue;
    // A different code must be a near-tie: both centroids at the same distance.
    ++differ;
    const size_t row = i / m, s = i % m, w = dim / m;
    std::span<const float> sub(rows.data() + row * dim + s * w, w);
    float a = linalg::l2(sub, book.subspan((s * 256 + ours.value(static_cast<int64_t>(i))) * w, w));
    float b = linalg::l2(sub, book.subspan((s * 256 + fcodes[i]) * w, w));
    EXPECT_NEAR(a, b, 1e-5f * std::max(1.0f, b));
  }
  EXPECT_LT(differ, n * m / 1000 + 1);

  std::vector<float> ftable(m * 256);
  fpq.compute_distance_table(queries.data(), ftable.data());
  auto table = build_l2_distance_table<float>(book, 8, m, std::span<const float>(queries).first(dim));
  for (size_t i = 0; i < table.size(); ++i) EXPECT_NEAR(table[i], ftable[i], 1e-5f * std::max(1.0f, ftable[i]));

  // ADC top-10 as IndexPQ's, ties aside.
  faiss::IndexPQ index(dim, m, 8);
  index.pq.centroids = fpq.centroids;
  index.is_trained = true;
  index.add(static_cast<faiss::Index::idx_t>(n), rows.data());
  std::vector<float> dist(nq * 10);
  std::vector<faiss::Index::idx_t> ids(nq * 10);
  index.search(static_cast<faiss::Index::idx_t>(nq), queries.data(), 10, dist.data(), ids.data());
  std::vector<uint64_t> row_ids(n);
  std::iota(row_ids.begin(), row_ids.end(), 0);
  auto batch = *arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true),
                                                          ProductQuantizer::field(m, 8)}),
      {arrow::UInt64Array::from_vector(row_ids), *codes});
  auto storage = ProductQuantizationStorage::try_from_batch(batch, pq->metadata(), DistanceType::L2);
  ASSERT_TRUE(storage);
  for (size_t q = 0; q < nq; ++q) {
    auto calc = storage->dist_calculator(
        *arrow::Float32Array::from_vector(std::vector<float>(queries.begin() + q * dim, queries.begin() + (q + 1) * dim)));
    auto all = calc->distance_all(10);
    const float tenth = dist[q * 10 + 9];
    for (size_t r = 0; r < 10; ++r) {
      // Every FAISS hit is within our own top-10 distance bound, up to rounding.
      EXPECT_NEAR(all[static_cast<size_t>(ids[q * 10 + r])], dist[q * 10 + r], 1e-3f * std::max(1.0f, dist[q * 10 + r]));
    }
    size_t below = 0;
    for (float d : all) below += d < tenth * (1 - 1e-5f);
    EXPECT_LE(below, 10u);
  }

  // Our training's reconstruction error within 5% of FAISS's own training.
  faiss::ProductQuantizer trained(dim, m, 8);
  trained.cp.niter = 20;
  trained.train(n, rows.data());
  std::vector<uint8_t> tc(n * m);
  trained.compute_codes(rows.data(), tc.data(), n);
  std::vector<float> rec(n * dim);
  trained.decode(tc.data(), rec.data(), n);
  fpq.decode(fcodes.data(), rec.data(), n);  // ours, decoded by FAISS from our codebook
  double ours_err = 0, faiss_err = 0;
  std::vector<float> frec(n * dim);
  trained.decode(tc.data(), frec.data(), n);
  for (size_t i = 0; i < n; ++i) {
    ours_err += linalg::l2(std::span<const float>(rec).subspan(i * dim, dim), std::span<const float>(rows).subspan(i * dim, dim));
    faiss_err += linalg::l2(std::span<const float>(frec).subspan(i * dim, dim), std::span<const float>(rows).subspan(i * dim, dim));
  }
  std::cout << "PQ reconstruction ours " << ours_err / n << " faiss " << faiss_err / n << "\n";
  EXPECT_LE(ours_err, faiss_err * 1.05);
}

TEST_F(FaissPeer, ScalarQuantizerBoundsEqualUniform8Bit) {
  auto rows = clustered(1000, 8, 10, 2, 0.3f);
  faiss::ScalarQuantizer fsq(8, faiss::ScalarQuantizer::QT_8bit_uniform);
  fsq.rangestat = faiss::ScalarQuantizer::RS_minmax;
  fsq.train(1000, rows.data());
  auto ours = ScalarQuantizer::build(*fsl<Float32Type>(rows, 8), 8);
  ASSERT_TRUE(ours);
  EXPECT_EQ(static_cast<float>(ours->bounds().start), fsq.trained[0]);
  EXPECT_FLOAT_EQ(static_cast<float>(ours->bounds().end), fsq.trained[0] + fsq.trained[1]);
}

TEST(HnswlibPeer, RecallWithinOnePoint) {
#if defined(__SANITIZE_ADDRESS__)
  // hnswlib 0.6.2 (Debian's) reads one link past a full upper-layer link list: while it
  // inserts, its search prefetches the neighbour after the last one (`*(datal + j + 1)` in
  // searchBaseLayer), and a node's block of upper-layer lists ends one byte after its top
  // list. Every M, dimension and element count that fills such a list does it (the
  // arguments here are the library's documented use), so the peer stays out of the
  // AddressSanitizer run; our graph's own tests still run there.
  GTEST_SKIP() << "hnswlib reads past its own link lists under AddressSanitizer";
#endif
  const size_t dim = 64, n = 10000, nq = 1000;
  // Near-uniform data (the noise dwarfs the cluster centres), where recall at ef 64 is
  // well below 1; queries are the last nq rows, not indexed.
  auto all_rows = clustered(n + nq, dim, 50, 13, 2.0f);
  std::vector<float> rows(all_rows.begin(), all_rows.begin() + n * dim);
  std::vector<float> queries(all_rows.begin() + n * dim, all_rows.end());
  const size_t m = 16, efc = 100;
  auto storage = FlatFloatStorage::create(fsl<Float32Type>(rows, dim), DistanceType::L2);
  HnswBuildParams p;
  p.m = m;
  p.ef_construction = efc;
  auto g = HNSW::index_vectors(*storage, p, 4);
  ASSERT_TRUE(g);
  hnswlib::L2Space space(dim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, m, efc);
  for (size_t i = 0; i < n; ++i) peer.addPoint(rows.data() + i * dim, i);
  peer.setEf(64);
  size_t ours_hits = 0, peer_hits = 0;
  for (size_t q = 0; q < nq; ++q) {
    std::span<const float> query(queries.data() + q * dim, dim);
    FlatDistCalculator calc(storage->values(), dim, query, DistanceType::L2);
    auto all = calc.distance_all(0);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(), [&](uint32_t a, uint32_t b) { return all[a] < all[b]; });
    std::set<uint32_t> truth(order.begin(), order.begin() + 10);
    for (auto& r : g->search(calc, 10, 64)) ours_hits += truth.count(r.id);
    auto res = peer.searchKnn(query.data(), 10);
    while (!res.empty()) {
      peer_hits += truth.count(static_cast<uint32_t>(res.top().second));
      res.pop();
    }
  }
  const double ours = static_cast<double>(ours_hits) / (nq * 10), theirs = static_cast<double>(peer_hits) / (nq * 10);
  std::cout << "recall@10 ours " << ours << " hnswlib " << theirs << "\n";
  EXPECT_GE(ours, theirs - 0.01);
}

std::vector<uint64_t> row_ids_in(const arrow::RecordBatch& b) {
  auto v = arrow::as<arrow::UInt64Array>(*b.column(1)).values();
  return {v.begin(), v.end()};
}

// One IVF partition's graph of 100,000 x 128 searched as the partition search does, beside
// hnswlib with the same M and ef_construction.
TEST(IvfHnswlibPeer, PartitionRecallWithinOnePoint) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "hnswlib reads past its own link lists under AddressSanitizer (see RecallWithinOnePoint)";
#endif
  const size_t dim = 128, n = 100000, nq = 200, m = 16, efc = 100, ef = 100;
  auto all = clustered(n + nq, dim, 200, 41, 1.0f);
  auto storage = *FlatFloatStorage::create(fsl<Float32Type>(std::vector<float>(all.begin(), all.begin() + n * dim), dim),
                                          DistanceType::L2);
  HnswBuildParams p;
  p.m = m;
  p.ef_construction = efc;
  auto g = HNSW::index_vectors(storage, p, 16).value();
  hnswlib::L2Space space(dim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, m, efc, 100);
  std::vector<std::thread> workers;
  const size_t threads = 8;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads) peer.addPoint(all.data() + i * dim, i);
    });
  }
  for (auto& w : workers) w.join();
  peer.setEf(ef);
  size_t ours_hits = 0, peer_hits = 0;
  for (size_t q = 0; q < nq; ++q) {
    std::vector<float> qv(all.begin() + (n + q) * dim, all.begin() + (n + q + 1) * dim);
    auto key = arrow::Float32Array::from_vector(qv);
    auto dists = storage.dist_calculator(*key).value().distance_all(0);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(), [&](uint32_t a, uint32_t b) { return dists[a] < dists[b]; });
    std::set<uint64_t> truth(order.begin(), order.begin() + 10);
    auto found = g.search(*key, 10, HnswSearchParams{ef, std::nullopt, std::nullopt}, storage, nullptr).value();
    for (uint64_t id : row_ids_in(found)) ours_hits += truth.count(id);
    auto res = peer.searchKnn(qv.data(), 10);
    while (!res.empty()) {
      peer_hits += truth.count(res.top().second);
      res.pop();
    }
  }
  const double ours = static_cast<double>(ours_hits) / (nq * 10), theirs = static_cast<double>(peer_hits) / (nq * 10);
  std::cout << "partition recall@10 ours " << ours << " hnswlib " << theirs << "\n";
  EXPECT_GE(ours, theirs - 0.01);
}



// A version-1 IVF_HNSW partition of scalar-quantized rows, written as a pair, opened and
// searched at ef 50, beside hnswlib's graph over the same vectors (M 20, efConstruction 150).
TEST(LegacyHnswInterop, PartitionRecallBesideHnswlib) {
  constexpr size_t kDim = 32, kRows = 4000, kQueries = 100;
  std::vector<float> data = testing::clustered(kRows + kQueries, kDim, 30, 12, 0.1f);
  std::vector<float> rows(data.begin(), data.begin() + kRows * kDim);
  const float* queries = data.data() + kRows * kDim;
  auto sq = testing::QuantKit<ScalarQuantizer>::train(rows, kDim, DistanceType::L2);
  std::vector<uint64_t> ids(kRows);
  std::iota(ids.begin(), ids.end(), 0);
  std::vector<ScalarQuantizationStorage> parts{testing::QuantKit<ScalarQuantizer>::store(sq, ids, rows)};
  objstore::testing::TempDir tmp;
  auto store = io::ObjectStore::local_scratch().value();
  const auto dir = objstore::Path::from(tmp.path()).child("idx");
  std::vector<float> centroid(kDim, 0.0f);
  IvfModel ivf = IvfModel::create(testing::fsl<arrow::Float32Type>(centroid, kDim), std::nullopt);
  HnswBuildParams params;
  params.m = 20;
  params.ef_construction = 150;
  ASSERT_TRUE(write_hnsw_pair_from_storages<ScalarQuantizer>(*store, dir, ivf, sq, DistanceType::L2, parts, params));
  auto idx = open_ivf_hnsw_index(*store, dir, "u", store->open(dir.child("index.idx")).value(),
                                 VimraCache::with_capacity(1 << 26));
  ASSERT_TRUE(idx) << idx.error();

  hnswlib::L2Space space(kDim);
  hnswlib::HierarchicalNSW<float> peer(&space, kRows, 20, 150, 100);
  for (size_t i = 0; i < kRows; ++i) peer.addPoint(rows.data() + i * kDim, i);
  peer.setEf(50);
  NoOpMetricsCollector none;
  size_t ours = 0, theirs = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    const float* v = queries + q * kDim;
    std::vector<std::pair<float, uint64_t>> exact;
    for (size_t i = 0; i < kRows; ++i) {
      float s = 0;
      for (size_t j = 0; j < kDim; ++j) s += (rows[i * kDim + j] - v[j]) * (rows[i * kDim + j] - v[j]);
      exact.emplace_back(s, i);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<uint64_t> truth;
    for (size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
    VectorQuery vq;
    vq.key = arrow::Float32Array::from_vector(std::vector<float>(v, v + kDim));
    vq.k = 10;
    vq.ef = 50;
    auto b = (*idx)->search_in_partition(0, vq, nullptr, none);
    ASSERT_TRUE(b) << b.error();
    for (uint64_t id : arrow::as<arrow::UInt64Array>(*b->column(1)).values()) ours += truth.count(id);
    auto res = peer.searchKnn(v, 10);
    while (!res.empty()) {
      theirs += truth.count(static_cast<uint64_t>(res.top().second));
      res.pop();
    }
  }
  // Our partition searches 8-bit scalar codes, hnswlib the floats themselves.
  EXPECT_GE(static_cast<double>(ours), 0.95 * static_cast<double>(theirs))
      << "recall@10 ours " << ours / 1000.0 << " hnswlib " << theirs / 1000.0;
  std::cout << "recall@10 ours " << ours / 1000.0 << " hnswlib " << theirs / 1000.0 << "\n";
}

}  // namespace
}  // namespace vimra::index
