// The IVF index beside FAISS and hnswlib on the same data: an index built through our chain,
// shuffle and merge probes the partitions FAISS probes with our centroids, finds in a
// partition what FAISS's preassigned search finds there, and scores PQ residual codes as
// FAISS does. (The HNSW partition beside hnswlib is in vector_interop_test.cc: hnswlib's
// header can be in one file of a program only.)

#include <gtest/gtest.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <omp.h>

#include <map>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/vector/ivf/residual.h"
#include "vimra-index/vector/ivf/shuffler.h"

namespace vimra::index {
namespace {

using namespace testing;
using idx_t = faiss::Index::idx_t;

// Indexes built here from generated rows are compared with FAISS peers that get the same centroids
// and, for PQ, the same codebook, so a difference can't come from training. The fixture makes
// rows, queries and centroids; build_index then leaves the merged files in an IndexDir, which each
// test opens. Row ids are positions in the row array on both sides, and partition p is FAISS list
// p; the comparisons rest on both. Distances are held to a tolerance, while ids may differ where
// rows or centroids tie.
constexpr size_t kDim = 32, kRows = 20000, kParts = 64;

// Rows through the chain and the shuffle into one built partition each, then merged.
template <typename S, typename Q>
void build_index(const IndexDir& dir, const std::vector<float>& rows, const std::shared_ptr<const arrow::FixedSizeListArray>& cents,
                 const Q& q, const std::function<typename QuantizerTraits<Q>::Storage(const arrow::RecordBatch&)>& storage) {
  auto chain = IvfTransformer::create(cents, DistanceType::L2, "v", Quantizer(q)).value();
  std::vector<arrow::RecordBatch> batches;
  // Five batches come out of this: four of 4096 rows and a last one of 20000 - 16384 = 3616.
  for (size_t start = 0; start < kRows; start += 4096) {
    const size_t n = std::min<size_t>(4096, kRows - start);
    std::vector<uint64_t> ids(n);
    // Ids run on across batches, so row i keeps id i, the number FAISS gives it when the peers add
    // the rows in one call.
    std::iota(ids.begin(), ids.end(), start);
    auto b = two_columns("v", ids, fsl<Float32Type>({rows.begin() + start * kDim, rows.begin() + (start + n) * kDim}, kDim));
    batches.push_back(chain.transform(b).value());
  }
  // Declared before the shuffle reader so that the directory outlives it: the reader is used per
  // partition below and again by the merge.
  objstore::testing::TempDir tmp;
  auto shuffled = IvfShuffler::create(objstore::Path::from(tmp.path()), kParts)
                      .value()
                      .shuffle(batch_stream(batches[0].schema(),
                                            rt::stream_from_vector<arrow::RecordBatch, VimraError>(batches)))
                      .value();
  std::vector<PartitionBuildResult<S, Q>> items;
  // The position in items ties a partition to its centroid, so each p gets an item, in order, even
  // when no row fell into it.
  for (size_t p = 0; p < kParts; ++p) {
    auto stream = shuffled->read_partition(p).value();
    auto parts = rt::collect(**stream).value();
    // With no batches there is no parts[0] to take a schema from; a batch of zero rows with the
    // stream's schema lets the storage callback run as usual.
    auto one = parts.empty() ? arrow::RecordBatch::new_empty((*stream)->schema())
                             : arrow::compute::concat_batches(parts[0].schema(), parts).value();
    items.push_back(BuiltPartition<S, Q>{storage(one), FlatIndex{}, 0.0});
  }
  // The second pair of parentheses keeps the comma of the template arguments from splitting the
  // macro's argument.
  ASSERT_TRUE((merge_partitions<S, Q>(*dir.store, dir.dir(), IvfModel::create(cents, std::nullopt), q, DistanceType::L2,
                                      shuffled.get(), stream_of(std::move(items)))));
}

// Holds one set of centroids in two forms: plain floats for FAISS's coarse quantizer and an Arrow
// list array for our chain and model.
class IvfFaissPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAISS runs its loops through OpenMP; one thread keeps the peer's work in a fixed order.
    omp_set_num_threads(1);
    rows = clustered(kRows, kDim, 80, 31, 0.2f);
    queries = clustered(20, kDim, 80, 32, 0.2f);
    auto c = train_kmeans(arrow::Float32Array::from_vector(rows), nullptr, kDim, kParts, 10, 1, DistanceType::L2, 64,
                          seeded(4))
                 .value();
    auto v = arrow::as<arrow::Float32Array>(*c).values();
    cent_values.assign(v.begin(), v.end());
    cents = fsl<Float32Type>(cent_values, kDim);
  }
  arrow::ArrayRef query(size_t q) const {
    return arrow::Float32Array::from_vector({queries.begin() + q * kDim, queries.begin() + (q + 1) * kDim});
  }
  std::vector<float> rows, queries, cent_values;
  std::shared_ptr<const arrow::FixedSizeListArray> cents;
};

TEST_F(IvfFaissPeer, IvfFlatProbesAndPartitionTopTen) {
  IndexDir dir;
  build_index<FlatIndex, FlatQuantizer>(dir, rows, cents, FlatQuantizer{kDim, DistanceType::L2}, [](const arrow::RecordBatch& b) {
    return FlatFloatStorage::try_from_batch(b, FlatMetadata{kDim}, DistanceType::L2).value();
  });
  auto index = dir.open<FlatIndex, FlatQuantizer>().value();
  EXPECT_EQ(index->num_rows(), kRows);

  // The peer keeps a pointer to this quantizer, so it must live as long as the peer. Its vectors
  // are added in centroid order, which makes list numbers equal partition numbers.
  faiss::IndexFlatL2 quantizer(kDim);
  quantizer.add(kParts, cent_values.data());
  faiss::IndexIVFFlat peer(&quantizer, kDim, kParts);
  // Marked as trained because the centroids are given; add() refuses an untrained index, and
  // training could put other centroids in their place.
  peer.is_trained = true;
  peer.add(kRows, rows.data());
  NoOpMetricsCollector none;
  size_t probe_mismatch = 0;
  for (size_t q = 0; q < queries.size() / kDim; ++q) {
    VectorQuery vq;
    vq.key = query(q);
    vq.k = 10;
    vq.maximum_nprobes = 8;
    auto ours = index->find_partitions(vq).value();
    std::vector<float> cd(8);
    std::vector<idx_t> probes(8);
    quantizer.search(1, queries.data() + q * kDim, 8, cd.data(), probes.data());
    for (size_t i = 0; i < 8; ++i) {
      // Two nearly equidistant centroids may swap ranks. Such a swap is counted, and the distances
      // at that rank must still agree; over 20 queries of 8 probes, at most 2 of 160 ranks may
      // differ.
      if (static_cast<idx_t>(ours.ids->value(i)) != probes[i]) {
        ++probe_mismatch;
        EXPECT_NEAR(ours.distances->value(i), cd[i], 1e-4f * std::max(1.0f, cd[i]));
      }
    }
    // One partition searched alone: FAISS's preassigned search and ours agree.
    const idx_t p = probes[0];
    std::vector<float> dist(10);
    std::vector<idx_t> ids(10);
    // The peer's nprobe is left at its default of 1, so one list is read from &p, and cd[0] is the
    // distance that belongs to it. Unfilled ranks come back with id -1, which ends the loop below.
    peer.search_preassigned(1, queries.data() + q * kDim, 10, &p, cd.data(), dist.data(), ids.data(), false);
    auto found = index->search_in_partition(static_cast<size_t>(p), vq, nullptr, none).value();
    auto mine = row_ids_of(found);
    auto mine_d = distances_of(found);
    for (size_t i = 0; i < mine.size() && ids[i] >= 0; ++i) {
      // A different row at a rank is a tie; either way the distance at that rank agrees.
      EXPECT_NEAR(mine_d[i], dist[i], 1e-4f * std::max(1.0f, dist[i]));
    }
  }
  EXPECT_LE(probe_mismatch, 2u);
}

TEST_F(IvfFaissPeer, IvfPqResidualDistances) {
  // Our product quantizer, trained on residuals, given to FAISS as its codebook.
  auto residuals = compute_residual(*cents, fsl<Float32Type>(rows, kDim), DistanceType::L2, nullptr).value();
  PQBuildParams params;
  // Each 32-dimensional residual is cut into 8 parts of 4 values, and 8 bits give 256 codewords
  // per part. The peer must be made with the same two numbers.
  params.num_sub_vectors = 8;
  params.num_bits = 8;
  params.max_iters = 10;
  params.generators = seeded(6);
  auto pq = ProductQuantizer::build(params, residuals, DistanceType::L2).value();
  IndexDir dir;
  build_index<FlatIndex, ProductQuantizer>(dir, rows, cents, pq, [&](const arrow::RecordBatch& b) {
    return ProductQuantizationStorage::try_from_batch(b, pq.metadata(), DistanceType::L2).value();
  });
  auto index = dir.open<FlatIndex, ProductQuantizer>().value();

  faiss::IndexFlatL2 quantizer(kDim);
  quantizer.add(kParts, cent_values.data());
  faiss::IndexIVFPQ peer(&quantizer, kDim, kParts, 8, 8);
  auto book = arrow::as<arrow::Float32Array>(*pq.codebook->values()).values();
  // FAISS lays its codebook out by sub-vector, then codeword, then dimension: 8 * 256 * 4 = 8192
  // floats. This must happen before add(), which encodes the rows with it.
  peer.pq.centroids.assign(book.begin(), book.end());
  // The peer encodes a row minus its centroid, matching a codebook trained on residuals.
  peer.by_residual = true;
  peer.use_precomputed_table = 0;
  peer.is_trained = true;
  peer.add(kRows, rows.data());
  NoOpMetricsCollector none;
  size_t compared = 0;
  for (size_t q = 0; q < queries.size() / kDim; ++q) {
    std::vector<float> cd(1);
    std::vector<idx_t> probe(1);
    quantizer.search(1, queries.data() + q * kDim, 1, cd.data(), probe.data());
    std::vector<float> dist(50);
    std::vector<idx_t> ids(50);
    peer.search_preassigned(1, queries.data() + q * kDim, 50, probe.data(), cd.data(), dist.data(), ids.data(), false);
    VectorQuery vq;
    vq.key = query(q);
    vq.k = 50;
    auto found = index->search_in_partition(static_cast<size_t>(probe[0]), vq, nullptr, none).value();
    // Rows with the same code have the same distance and can be ranked in either order, so results
    // are matched by row id instead of by rank.
    std::map<uint64_t, float> mine;
    auto r = row_ids_of(found);
    auto d = distances_of(found);
    for (size_t i = 0; i < r.size(); ++i) mine[r[i]] = d[i];
    for (size_t i = 0; i < 50 && ids[i] >= 0; ++i) {
      auto it = mine.find(static_cast<uint64_t>(ids[i]));
      // Ties at the cut after 50 results can leave a row in one answer alone; it has nothing to be
      // compared with.
      if (it == mine.end()) continue;
      ++compared;
      EXPECT_NEAR(it->second, dist[i], 1e-5f * std::max(1.0f, dist[i])) << "row " << ids[i];
    }
  }
  // Guards against a pass with next to nothing compared: of at most 20 * 50 = 1000 pairs, more
  // than 200 must have matched by id.
  EXPECT_GT(compared, 200u);
}

}  // namespace
}  // namespace vimra::index
