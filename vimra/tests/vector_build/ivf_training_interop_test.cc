// IVF training beside FAISS's k-means on one sample: the same k and iterations, losses within 2%.
#include <gtest/gtest.h>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <random>

#include "vimra/vector_build/ivf_training.h"

namespace vimra {
namespace {

// Each call of the returned source builds a generator from the same 32 bytes, so training is
// repeatable between runs.
GeneratorSource seeded(uint8_t seed) {
  return [seed] {
    std::array<uint8_t, 32> bytes{};
    bytes[0] = seed;
    return Xoshiro256pp::from_seed(bytes);
  };
}

// Sums the squared distance from each vector to its nearest centroid, in double. Both models are
// measured by this one function, so the comparison does not depend on how either trainer reports
// its own loss.
double assignment_loss(const std::vector<float>& x, const float* centroids, size_t k, size_t dim) {
  double total = 0;
  for (size_t i = 0; i < x.size() / dim; ++i) {
    double best = std::numeric_limits<double>::max();
    for (size_t c = 0; c < k; ++c) {
      double d = 0;
      for (size_t j = 0; j < dim; ++j) {
        const double diff = double(x[i * dim + j]) - centroids[c * dim + j];
        d += diff * diff;
      }
      best = std::min(best, d);
    }
    total += best;
  }
  return total;
}

TEST(IvfTrainingPeer, LossWithinTwoPercentOfFaissClustering) {
  const size_t dim = 16, k = 64, n = k * 256;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.25f);
  // There are 100 centres for only 64 centroids, so some centroids must cover several clusters and
  // the loss depends on how well training shares them out.
  std::vector<float> centres(100 * dim);
  for (float& v : centres) v = centre(rng);
  std::vector<float> x(n * dim);
  // Taking i % 100 deals the 16384 vectors round the centres evenly: the first 84 centres get 164
  // vectors each, the others 163.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dim; ++j) x[i * dim + j] = centres[(i % 100) * dim + j] + noise(rng);

  IvfBuildParams params(k);
  params.max_iters = 25;
  auto sample =
      arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(x), static_cast<int32_t>(dim))
          .value();
  auto ours = train_ivf_model_on_sample(*sample, linalg::DistanceType::L2, params,
                                        seeded(4));
  ASSERT_TRUE(ours) << ours.error().to_string();
  ASSERT_EQ(ours->num_partitions(), k);
  const auto& values = static_cast<const arrow::Float32Array&>(*ours->centroids->values());
  const double our_loss = assignment_loss(x, values.values().data(), k, dim);

  // A few threads: OpenMP's spinning workers crawl on a busy machine with one per core.
  omp_set_num_threads(4);
  faiss::ClusteringParameters cp;
  cp.niter = 25;
  cp.seed = 4;
  cp.max_points_per_centroid = 1 << 20;  // the whole sample, as ours
  faiss::Clustering peer(static_cast<int>(dim), static_cast<int>(k), cp);
  faiss::IndexFlatL2 assign(static_cast<int>(dim));
  peer.train(static_cast<faiss::Index::idx_t>(n), x.data(), assign);
  const double peer_loss = assignment_loss(x, peer.centroids.data(), k, dim);
  // The bound is one-sided: a lower loss than the peer's passes whatever the gap.
  EXPECT_LE(our_loss, peer_loss * 1.02) << "ours " << our_loss << " FAISS " << peer_loss;
}

}  // namespace
}  // namespace vimra
