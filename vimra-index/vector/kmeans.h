#pragma once
// K-means: training, nearest-centroid assignment and the centroid update kernels.
//
// Float vectors (Float16, Float32, Float64) cluster by L2 or dot distance into means; byte
// vectors (UInt8 binary codes) by Hamming distance into bitwise majorities. Every result is
// independent of the number of threads: each row writes only its own slot and each cluster
// is summed by one task over its rows in row order.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "vimra-core/backoff.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::index {

using linalg::DistanceType;

// A row without a nearest centroid (every distance NaN or infinite, or no centroid).
inline constexpr uint32_t kNoCentroid = std::numeric_limits<uint32_t>::max();

// Per row, in row order: the nearest centroid (kNoCentroid: none) and its distance
// (meaningful only where a centroid is given).
struct Assignment {
  std::vector<uint32_t> membership;
  std::vector<float> distances;
  bool assigned(size_t row) const { return membership[row] != kNoCentroid; }
};

// Where fresh random generators come from. Unset: each is seeded from the OS random source.
// Tests hand in seeded ones.
using GeneratorSource = std::function<Xoshiro256pp()>;

struct KMeansParams {
  double tolerance = 1e-4;
  uint64_t redos = 1;
  // Initial centroids for every run: k lists of the data's dimension and element type.
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  uint32_t max_iters = 50;
  DistanceType distance_type = DistanceType::L2;
  GeneratorSource generators;
  // The centroid-graph gate; unset: the process setting.
  std::optional<SpeedupSetting> speedup;
};

struct KMeans {
  // k * dimension flat values of the data's element type (UInt8 centroids may hold nulls
  // for clusters that kept no rows); an empty Float32 array when no run was kept.
  arrow::ArrayRef centroids;
  uint64_t dimension = 0;
  double loss = std::numeric_limits<double>::max();
  DistanceType distance_type = DistanceType::L2;

  // Invalid-argument errors: too few rows, an element type the distance type cannot train,
  // k, dimension or max_iters of 0, initial centroids of another shape or type, null rows,
  // and float data with a distance type the assignment does not support.
  static arrow::Result<KMeans> train(const arrow::FixedSizeListArray& data, uint64_t k, const KMeansParams& params);

  // Every row of `data` (dim values each) against the centroids (dim values each). Float
  // data takes L2 or Dot; bytes take Hamming only. Ties keep the lower centroid; NaN never
  // wins. Errors: "KMeans::find_partitions: <type> is not supported", dimension 0. With a
  // centroid graph (Float32 only) each row takes the graph's nearest centroid instead, and
  // the distance type is the graph's.
  template <typename T>
  static arrow::Result<Assignment> find_partitions(std::span<const T> centroids, std::span<const T> data, size_t dim,
                                                   DistanceType distance_type,
                                                   const CentroidGraph* graph = nullptr);

  // The nearest centroid of one vector (its length is the dimension); L2 or Dot only.
  template <typename T>
  static arrow::Result<std::optional<uint32_t>> compute_partition(std::span<const T> centroids,
                                                                  std::span<const T> vector,
                                                                  DistanceType distance_type);
};

// The checked entry: trims the rows to k * sample_rate, fixes the tolerance, and returns the
// centroid values. k, dimension, max_iters and redos of 0 are InvalidInput; fewer rows than
// k is an Index error.
Result<arrow::ArrayRef> train_kmeans(const arrow::ArrayRef& values,
                                     std::shared_ptr<const arrow::FixedSizeListArray> centroids, uint64_t dimension,
                                     uint64_t k, uint32_t max_iters, uint64_t redos, DistanceType distance_type,
                                     uint64_t sample_rate, GeneratorSource generators = {});
// The same, giving the whole model (centroids and the loss of the kept run).
Result<KMeans> train_kmeans_model(const arrow::ArrayRef& values,
                                  std::shared_ptr<const arrow::FixedSizeListArray> centroids, uint64_t dimension,
                                  uint64_t k, uint32_t max_iters, uint64_t redos, DistanceType distance_type,
                                  uint64_t sample_rate, GeneratorSource generators = {});

// ---- centroid update kernels ----

// sqrt(sum over clusters of (count - n/k)^2 / n) in 32-bit floats; n counts every row.
float cluster_size_deviation(uint64_t k, std::span<const uint32_t> membership);

// Sums and counts (zeroed by the caller) of the rows of each cluster; tasks own c clusters
// each and add their rows in row order. Half sums round after every addition.
template <typename T>
void accumulate_cluster_sums(std::span<const T> data, size_t dim, std::span<const uint32_t> membership, size_t k,
                             size_t clusters_per_task, std::span<T> sums, std::span<uint64_t> counts);

// Each non-empty cluster's sums times 1 / count (one reciprocal per cluster).
template <typename T>
void divide_cluster_sums(std::span<T> sums, std::span<const uint64_t> counts, size_t dim);

struct BinaryCentroids {
  std::vector<uint8_t> values;  // k * dim bytes; 0 where absent
  std::vector<bool> present;    // one flag per cluster
};
// Strict bitwise majority of each cluster's member rows; a cluster without members is absent.
BinaryCentroids binary_majority_centroids(size_t k, const std::vector<std::vector<uint32_t>>& members,
                                          std::span<const uint8_t> data, size_t dim);

}  // namespace vimra::index
