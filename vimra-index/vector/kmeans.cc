/*
 * Trains k-means centroids over float or byte vectors and assigns vectors to their nearest
 * centroid. train_kmeans_model checks the sizes, cuts the values to a sample and hands them to
 * KMeans::train, which picks the float or the byte trainer by element type. A trainer makes
 * `redos` runs, alternating assignment and centroid update until the loss settles or max_iters is
 * reached, and keeps the run with the most even cluster sizes. Rows without a usable distance
 * carry kNoCentroid, which the loss, the sums and the cluster counts pass over. Parallel steps are
 * divided by row or by cluster, so that no two tasks write the same slot.
 */
#include "vimra-index/vector/kmeans.h"

#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-index/common/compute_arena.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {

using arrow::Half;

namespace {

arrow::Error invalid(std::string m) { return arrow::Error::invalid_argument(std::move(m)); }

// ---- element arithmetic in the element type ----
template <typename T>
T add(T a, T b) {
  return a + b;
}
// Half precision goes through float and is rounded back after every addition, so a running sum
// stays a half value at each step.
template <>
Half add(Half a, Half b) {
  return Half::from_float(a.to_float() + b.to_float());
}
template <typename T>
T mul(T a, T b) {
  return a * b;
}
template <>
Half mul(Half a, Half b) {
  return Half::from_float(a.to_float() * b.to_float());
}
template <typename T>
T reciprocal(uint64_t count) {
  return T(1) / static_cast<T>(count);
}
// The count is rounded to half precision before the division and the quotient once more after it,
// as arithmetic held entirely in the element type would do.
template <>
Half reciprocal(uint64_t count) {
  return Half::from_float(1.0f / Half::from_float(static_cast<float>(count)).to_float());
}
template <typename T>
T scale(T v, float factor) {
  return v * static_cast<T>(factor);
}
// The factor stays in single precision here and only the product is rounded, whereas the general
// form first converts the factor to T.
template <>
Half scale(Half v, float factor) {
  return Half::from_float(v.to_float() * factor);
}

// Everything but L2 is scored as a dot distance, so callers must refuse other distance types
// first, as find_partitions and compute_partition do.
template <typename T>
float pair_distance(DistanceType dt, std::span<const T> x, std::span<const T> y) {
  if (dt == DistanceType::L2) return linalg::l2(x, y);
  return linalg::dot_distance(x, y);
}

// Brute force over the centroids in order: a strictly smaller distance wins.
template <typename T>
std::pair<uint32_t, float> nearest(std::span<const T> centroids, std::span<const T> v, DistanceType dt) {
  const size_t d = v.size();
  const size_t k = d == 0 ? 0 : centroids.size() / d;
  // A NaN or infinite distance is never below the starting infinity. When no centroid scores
  // lower, the result is kNoCentroid with an infinite distance; among equal distances the lowest
  // index stays.
  uint32_t best = kNoCentroid;
  float best_d = std::numeric_limits<float>::infinity();
  if constexpr (std::is_same_v<T, float>) {
    // Single precision scores a run of centroids per kernel call (the same kernels, the same
    // bits), then scans them in order.
    thread_local std::vector<float> scores;
    // The buffer lives as long as its thread and is only resized, which spares an allocation for
    // each row assigned.
    scores.resize(k);
    const linalg::KernelTable& kt = linalg::kernels();
    if (dt == DistanceType::L2) {
      kt.l2_batch_f32(v.data(), centroids.data(), d, k, scores.data());
    } else {
      kt.dot_batch_f32(v.data(), d, centroids.data(), d, k, scores.data());
    }
    for (size_t j = 0; j < k; ++j) {
      if (scores[j] < best_d) {
        best_d = scores[j];
        best = static_cast<uint32_t>(j);
      }
    }
    return {best, best_d};
  }
  for (size_t j = 0; j < k; ++j) {
    float dist = pair_distance<T>(dt, v, centroids.subspan(j * d, d));
    if (dist < best_d) {
      best_d = dist;
      best = static_cast<uint32_t>(j);
    }
  }
  return {best, best_d};
}

arrow::Error not_supported(DistanceType dt) {
  return invalid(fmt::format("KMeans::find_partitions: {} is not supported", linalg::to_string(dt)));
}

// A uniform float in [0, 1) from the top 24 bits of one output.
float uniform_float(Xoshiro256pp& g) { return static_cast<float>(g.next_u64() >> 40) * 0x1p-24f; }
// A uniform integer in [0, bound].
uint64_t uniform_upto(Xoshiro256pp& g, uint64_t bound) {
  // The high half of a 128-bit product maps the output onto the range without a modulo: with bound
  // 9, an output of 2^63 gives 2^63 * 10 / 2^64 = 5. The bound must stay below the 64-bit maximum,
  // or bound + 1 wraps to 0.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(g.next_u64()) * (bound + 1)) >> 64);
}

// With a source, each call takes one generator from it: a trainer asks once for sampling, and the
// float trainer once more per iteration for splitting. A source that repeats its sequence
// therefore repeats the training; without one, the seed comes from the system.
Xoshiro256pp fresh(const GeneratorSource& source) { return source ? source() : Xoshiro256pp::from_os_random(); }

// Reservoir sampling of k rows out of n: slots start as rows 0..k-1.
std::vector<uint64_t> sample_rows(uint64_t n, uint64_t k, Xoshiro256pp g) {
  // Needs k <= n, which KMeans::train has checked. The rows returned are distinct, because each
  // row index enters a slot at most once.
  std::vector<uint64_t> slots(k);
  for (uint64_t i = 0; i < k; ++i) slots[i] = i;
  for (uint64_t i = k; i < n; ++i) {
    // Row i replaces a slot with probability k / (i + 1): for k = 2 and i = 2, j is 0, 1 or 2 and
    // two of the three outcomes replace one.
    uint64_t j = uniform_upto(g, i);
    if (j < k) slots[j] = i;
  }
  return slots;
}

// An emptied cluster takes half of a populous donor's rows and a copy of its centroid pushed
// apart from it. Without any cluster of two rows there is no donor: the cluster stays empty.
template <typename T>
void split_empty_clusters(std::span<T> cent, std::span<uint64_t> counts, uint64_t n, size_t dim, Xoshiro256pp g) {
  const size_t k = counts.size();
  // Relies on n >= k, since the unsigned difference would wrap otherwise. When n equals k the
  // spread is 0, and the division below gives infinity for a cluster of two or more rows and NaN
  // for one row, so the choice still works.
  const float spread = static_cast<float>(n - k);
  for (size_t e = 0; e < k; ++e) {
    if (counts[e] != 0) continue;
    bool any_donor = false;
    // Looked up again for every empty cluster, because earlier splits shrink the donors. Without
    // this test the search below could go round forever.
    for (uint64_t c : counts) any_donor = any_donor || c >= 2;
    if (!any_donor) continue;
    size_t d = 0;
    for (;;) {
      // The chance to donate grows with size: with n = 100 and k = 4, a cluster of 61 rows has p =
      // 60 / 96 = 0.625. One row gives 0 and no rows a negative p, neither of which exceeds r, so
      // an empty cluster never picks itself.
      float p = (static_cast<float>(counts[d]) - 1.0f) / spread;
      float r = uniform_float(g);
      if (p > r) break;
      d = d + 1 == k ? 0 : d + 1;
    }
    // A donor has at least two rows, so both sides end with at least one: 5 rows become 2 for the
    // empty cluster and 3 for the donor.
    uint64_t h = counts[d] / 2;
    counts[e] = h;
    counts[d] -= h;
    constexpr float kUp = 1.0f + 1.0f / 1024, kDown = 1.0f - 1.0f / 1024;
    for (size_t j = 0; j < dim; ++j) {
      // The copy must be written before the donor is scaled, as both start from the same value. An
      // even element of 1024 becomes 1025 in the copy and 1023 in the donor; odd elements move the
      // other way.
      T& donor = cent[d * dim + j];
      if (j % 2 == 0) {
        cent[e * dim + j] = scale(donor, kUp);
        donor = scale(donor, kDown);
      } else {
        cent[e * dim + j] = scale(donor, kDown);
        donor = scale(donor, kUp);
      }
    }
  }
}

// Unassigned rows are left out, since their stored distance can be infinite or the largest float
// and would swamp the sum.
double total_loss(const Assignment& a) {
  double loss = 0;
  for (size_t i = 0; i < a.membership.size(); ++i) {
    if (a.assigned(i)) loss += static_cast<double>(a.distances[i]);
  }
  return loss;
}

// Compares the relative change: with tolerance 1e-4, a loss going from 100.005 to 100 changes by
// 0.00005 and ends the run. At loss 0 the quotient is infinite or NaN, the test is false and the
// run goes on to max_iters.
bool run_ends(double tolerance, double previous, double loss) { return tolerance > std::abs(previous - loss) / loss; }

template <typename M>
arrow::ArrayRef to_array(std::vector<typename M::Native> v) {
  return arrow::PrimitiveArray<M>::from_vector(std::move(v));
}

// `given` holds k * dim starting values, or is empty to start from sampled rows. The caller has
// checked sizes, element type and nulls; the values are read here without looking at validity.
template <typename M>
arrow::Result<KMeans> train_floats(const arrow::FixedSizeListArray& data, uint64_t k, const KMeansParams& params,
                                   std::span<const typename M::Native> given) {
  using T = typename M::Native;
  const size_t dim = static_cast<size_t>(data.value_length());
  const uint64_t n = static_cast<uint64_t>(data.length());
  // Starts at the first list's offset, so that a sliced array trains on its own rows and not on
  // those before the slice.
  auto rows = arrow::as<arrow::PrimitiveArray<M>>(*data.values()).values().subspan(
      static_cast<size_t>(data.value_offset(0)), n * dim);
  KMeans model{arrow::Float32Array::from_vector({}), dim, std::numeric_limits<double>::max(), params.distance_type};
  float best_dev = std::numeric_limits<float>::max();
  const Xoshiro256pp sampler = fresh(params.generators);
  const size_t threads = get_num_compute_intensive_cpus();
  // Every task of accumulate_cluster_sums scans the whole membership, so few clusters are left to
  // a single task. With k = 100 and 8 threads, per_task is 12 and the sums are made in 9 tasks;
  // with k = 10 there is one task of 10 clusters.
  const size_t tasks = (k < 16 || k < threads) ? 1 : threads;
  const size_t per_task = std::max<size_t>(1, k / tasks);
  const SpeedupSetting speedup = params.speedup.value_or(IndexSettings::from_process().hnsw_speedup());
  for (uint64_t run = 0; run < params.redos; ++run) {
    std::vector<T> cent;
    if (!given.empty()) {
      cent.assign(given.begin(), given.end());
    } else {
      for (uint64_t row : sample_rows(n, k, sampler)) {
        cent.insert(cent.end(), rows.begin() + row * dim, rows.begin() + (row + 1) * dim);
      }
    }
    double previous = std::numeric_limits<double>::max();
    double loss = 0;
    Assignment last;
    for (uint32_t it = 0; it < params.max_iters; ++it) {
      std::optional<CentroidGraph> graph;
      if constexpr (std::is_same_v<T, float>) {
        // Built anew in each iteration because the centroids have moved; a graph of the old ones
        // would give wrong neighbours. Only single precision has a graph, the other float types
        // always use brute force.
        graph = VIMRA_TRY(build_centroid_graph(arrow::Float32Array::from_vector(cent), static_cast<uint32_t>(dim),
                                          params.distance_type, speedup));
      }
      auto a = VIMRA_TRY(KMeans::find_partitions<T>(cent, rows, dim, params.distance_type, graph ? &*graph : nullptr));
      // This loss measures the centroids as they were before the update below, so the loss kept in
      // the model belongs to the assignment that produced its final centroids.
      loss = total_loss(a);
      std::vector<T> sums(k * dim, T{});
      std::vector<uint64_t> counts(k, 0);
      // The order matters: division needs the counts from the summing, and splitting comes last
      // because it copies finished means and changes the counts.
      accumulate_cluster_sums<T>(rows, dim, a.membership, k, per_task, sums, counts);
      divide_cluster_sums<T>(sums, counts, dim);
      split_empty_clusters<T>(sums, counts, n, dim, fresh(params.generators));
      cent = std::move(sums);
      last = std::move(a);
      // Tested after the centroids are replaced, so the last update is kept even when the run ends
      // here.
      if (run_ends(params.tolerance, previous, loss)) break;
      previous = loss;
    }
    // Runs compete on even cluster sizes, not on loss. The sizes come from the last assignment,
    // before any split, and on a tie the earlier run stays.
    float dev = cluster_size_deviation(k, last.membership);
    if (dev < best_dev) {
      best_dev = dev;
      model.centroids = to_array<M>(cent);
      model.loss = loss;
    }
  }
  return model;
}

// The byte counterpart for Hamming distance: centroids are bitwise majorities instead of means,
// and emptied clusters are not split.
arrow::Result<KMeans> train_bytes(const arrow::FixedSizeListArray& data, uint64_t k, const KMeansParams& params,
                                  std::span<const uint8_t> given) {
  const size_t dim = static_cast<size_t>(data.value_length());
  const uint64_t n = static_cast<uint64_t>(data.length());
  auto rows = arrow::as<arrow::UInt8Array>(*data.values()).values().subspan(static_cast<size_t>(data.value_offset(0)),
                                                                             n * dim);
  KMeans model{arrow::Float32Array::from_vector({}), dim, std::numeric_limits<double>::max(), DistanceType::Hamming};
  float best_dev = std::numeric_limits<float>::max();
  const Xoshiro256pp sampler = fresh(params.generators);
  for (uint64_t run = 0; run < params.redos; ++run) {
    BinaryCentroids cent;
    if (!given.empty()) {
      cent.values.assign(given.begin(), given.end());
    } else {
      for (uint64_t row : sample_rows(n, k, sampler)) {
        cent.values.insert(cent.values.end(), rows.begin() + row * dim, rows.begin() + (row + 1) * dim);
      }
    }
    cent.present.assign(k, true);
    double previous = std::numeric_limits<double>::max();
    double loss = 0;
    Assignment last;
    for (uint32_t it = 0; it < params.max_iters; ++it) {
      auto a = VIMRA_TRY(KMeans::find_partitions<uint8_t>(cent.values, rows, dim, DistanceType::Hamming));
      loss = total_loss(a);
      // Row numbers are grouped by cluster because the majority is counted over all members of one
      // cluster at a time.
      std::vector<std::vector<uint32_t>> members(k);
      for (size_t i = 0; i < a.membership.size(); ++i) {
        if (a.assigned(i)) members[a.membership[i]].push_back(static_cast<uint32_t>(i));
      }
      cent = binary_majority_centroids(k, members, rows, dim);
      last = std::move(a);
      if (run_ends(params.tolerance, previous, loss)) break;
      previous = loss;
    }
    float dev = cluster_size_deviation(k, last.membership);
    if (dev < best_dev) {
      best_dev = dev;
      // Validity is kept per byte, so a cluster without members in the last update becomes dim
      // null bytes. A reader of the model must check for nulls before using such a centroid.
      arrow::NullBufferBuilder nulls;
      for (size_t c = 0; c < k; ++c) {
        for (size_t j = 0; j < dim; ++j) nulls.append(cent.present[c]);
      }
      model.centroids = VIMRA_TRY(arrow::UInt8Array::try_new(arrow::Buffer::from_vector(std::move(cent.values)), nulls.finish()));
      model.loss = loss;
    }
  }
  return model;
}

// The cast requires that the child array really has type M, and the offset needs a non-empty list;
// KMeans::train checks both before calling this.
template <typename M>
std::span<const typename M::Native> visible_values(const arrow::FixedSizeListArray& a) {
  return arrow::as<arrow::PrimitiveArray<M>>(*a.values()).values().subspan(static_cast<size_t>(a.value_offset(0)),
                                                                          static_cast<size_t>(a.length()) *
                                                                              static_cast<size_t>(a.value_length()));
}

}  // namespace

// ---- assignment ----

template <typename T>
arrow::Result<Assignment> KMeans::find_partitions(std::span<const T> centroids, std::span<const T> data, size_t dim,
                                                  DistanceType dt, const CentroidGraph* graph) {
  // A zero dimension would divide by zero in the row count below.
  if (dim == 0) return std::unexpected(invalid("KMeans::find_partitions: dimension must be at least 1"));
  constexpr bool bytes = std::is_same_v<T, uint8_t>;
  // The graph holds single-precision centroids only. Dropping it before the distance check makes
  // the other types obey the brute-force rules; with a graph kept, `dt` is not read again.
  if constexpr (!std::is_same_v<T, float>) graph = nullptr;
  // Byte data with another distance is refused here rather than stopping the process: the
  // distance comes from the caller's index parameters.
  if (graph == nullptr &&
      (bytes ? dt != DistanceType::Hamming : (dt != DistanceType::L2 && dt != DistanceType::Dot))) {
    return std::unexpected(not_supported(dt));
  }
  const size_t n = (data.size() + dim - 1) / dim;
  Assignment a;
  // These defaults are what a row keeps when the graph search finds nothing: no centroid and
  // distance 0. Brute force writes an infinite distance in that case, so test the membership and
  // not the distance.
  a.membership.assign(n, kNoCentroid);
  a.distances.assign(n, 0.0f);
  // Each row writes only its own slot in the two vectors, so the tasks need no lock and the way
  // rows are divided does not change the result.
  parallel_for(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::span<const T> row = data.subspan(i * dim, std::min(dim, data.size() - i * dim));
      if constexpr (bytes) {
        // Best starts at the largest finite float, as the byte road always has.
        const size_t k = centroids.size() / dim;
        float best = std::numeric_limits<float>::max();
        for (size_t j = 0; j < k; ++j) {
          float d = linalg::hamming(row, centroids.subspan(j * dim, dim));
          if (d < best) {
            best = d;
            a.membership[i] = static_cast<uint32_t>(j);
          }
        }
        a.distances[i] = best;
      } else {
        if constexpr (std::is_same_v<T, float>) {
          if (graph != nullptr) {
            // A query without a usable distance (NaN) gets no centroid, as brute force.
            if (auto found = search_nearest_centroid(*graph, row)) {
              a.membership[i] = found->first;
              a.distances[i] = found->second;
            }
            continue;
          }
        }
        auto [c, d] = nearest<T>(centroids, row, dt);
        a.membership[i] = c;
        a.distances[i] = d;
      }
    }
  }, 64);
  return a;
}

// Assigns a single vector by brute force. An empty optional means that no centroid scored below
// infinity, for instance because the vector holds a NaN.
template <typename T>
arrow::Result<std::optional<uint32_t>> KMeans::compute_partition(std::span<const T> centroids,
                                                                 std::span<const T> vector, DistanceType dt) {
  if (dt != DistanceType::L2 && dt != DistanceType::Dot) {
    return std::unexpected(
        invalid(fmt::format("KMeans::compute_partition: distance type {} is not supported", linalg::to_string(dt))));
  }
  // Refused separately, as nearest would otherwise report an empty vector just like one without a
  // usable distance.
  if (vector.empty()) return std::unexpected(invalid("KMeans::compute_partition: the vector is empty"));
  auto [c, d] = nearest<T>(centroids, vector, dt);
  (void)d;
  if (c == kNoCentroid) return std::optional<uint32_t>();
  return std::optional<uint32_t>(c);
}

// The template bodies are in this source file, so every element type used elsewhere must be
// instantiated here or linking fails. compute_partition has no byte form because it accepts only
// L2 and Dot.
template arrow::Result<Assignment> KMeans::find_partitions<Half>(std::span<const Half>, std::span<const Half>, size_t,
                                                                 DistanceType, const CentroidGraph*);
template arrow::Result<Assignment> KMeans::find_partitions<float>(std::span<const float>, std::span<const float>,
                                                                  size_t, DistanceType, const CentroidGraph*);
template arrow::Result<Assignment> KMeans::find_partitions<double>(std::span<const double>, std::span<const double>,
                                                                   size_t, DistanceType, const CentroidGraph*);
template arrow::Result<Assignment> KMeans::find_partitions<uint8_t>(std::span<const uint8_t>,
                                                                    std::span<const uint8_t>, size_t, DistanceType,
                                                                    const CentroidGraph*);
template arrow::Result<std::optional<uint32_t>> KMeans::compute_partition<Half>(std::span<const Half>,
                                                                                std::span<const Half>, DistanceType);
template arrow::Result<std::optional<uint32_t>> KMeans::compute_partition<float>(std::span<const float>,
                                                                                 std::span<const float>, DistanceType);
template arrow::Result<std::optional<uint32_t>> KMeans::compute_partition<double>(std::span<const double>,
                                                                                  std::span<const double>,
                                                                                  DistanceType);

// ---- training ----

arrow::Result<KMeans> KMeans::train(const arrow::FixedSizeListArray& data, uint64_t k, const KMeansParams& params) {
  const uint64_t n = static_cast<uint64_t>(data.length());
  if (n < k) {
    return std::unexpected(
        invalid(fmt::format("KMeans: training does not have sufficient data points: n({}) is smaller than k({})", n, k)));
  }
  const auto& elem = *data.value_field()->data_type();
  const bool is_float = elem.is_floating();
  // Bytes can be trained only with Hamming, whose centroids are bit patterns; means of bytes are
  // not formed here.
  const bool is_bytes = elem.id() == arrow::TypeId::UInt8 && params.distance_type == DistanceType::Hamming;
  if (!is_float && !is_bytes) {
    return std::unexpected(invalid(fmt::format("KMeans: can not train data type {} with distance type: {}",
                                               elem.to_string(), linalg::to_string(params.distance_type))));
  }
  // The trainers cast the child array by the declared element type, so a child of another type has
  // to be turned away first.
  if (data.values()->type_id() != elem.id()) {
    return std::unexpected(
        invalid(fmt::format("KMeans: data must be {}, got: {}", elem.to_string(), data.values()->data_type()->to_string())));
  }
  const uint64_t dim = static_cast<uint64_t>(data.value_length());
  // max_iters of 0 would leave no assignment to judge a run by, and k or dim of 0 would lead to
  // divisions by zero further on.
  if (k == 0 || dim == 0 || params.max_iters == 0) {
    return std::unexpected(invalid(fmt::format("KMeans: k ({}), dimension ({}) and max_iters ({}) must be at least 1", k,
                                               dim, params.max_iters)));
  }
  // kNoCentroid is reserved as the mark of an unassigned row. With k at most that value, the
  // largest index, k - 1, stays below it.
  if (k > kNoCentroid) return std::unexpected(invalid(fmt::format("KMeans: k ({}) is too large", k)));
  if (data.null_count() > 0) return std::unexpected(invalid("KMeans: training data holds null vectors"));
  if (params.centroids != nullptr) {
    const auto& c = *params.centroids;
    if (c.values()->type_id() != elem.id() || static_cast<uint64_t>(c.value_length()) != dim ||
        static_cast<uint64_t>(c.length()) != k) {
      return std::unexpected(invalid(fmt::format(
          "KMeans: initial centroids must be {} vectors of {} x {}, got {} vectors of {} x {}", k, dim,
          elem.to_string(), c.length(), c.value_length(), c.values()->data_type()->to_string())));
    }
  }
  // Called only after the type and shape checks above, on which the cast in visible_values
  // depends. The empty span it returns without initial centroids tells the trainers to sample
  // rows.
  auto given = [&]<typename M>() {
    return params.centroids ? visible_values<M>(*params.centroids) : std::span<const typename M::Native>();
  };
  switch (elem.id()) {
    case arrow::TypeId::Float16: return train_floats<arrow::Float16Type>(data, k, params, given.operator()<arrow::Float16Type>());
    case arrow::TypeId::Float32: return train_floats<arrow::Float32Type>(data, k, params, given.operator()<arrow::Float32Type>());
    case arrow::TypeId::Float64: return train_floats<arrow::Float64Type>(data, k, params, given.operator()<arrow::Float64Type>());
    // Only UInt8 with Hamming can arrive here, as the checks above let through nothing else
    // besides the floating types.
    default: return train_bytes(data, k, params, given.operator()<arrow::UInt8Type>());
  }
}

Result<KMeans> train_kmeans_model(const arrow::ArrayRef& values,
                                  std::shared_ptr<const arrow::FixedSizeListArray> centroids, uint64_t dimension,
                                  uint64_t k, uint32_t max_iters, uint64_t redos, DistanceType distance_type,
                                  uint64_t sample_rate, GeneratorSource generators) {
  // Zeros are refused before any run: with no run the model has no centroids, and an empty
  // codebook appended by the product quantizer would be read past by every encode.
  if (k == 0 || dimension == 0 || max_iters == 0 || redos == 0) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("KMeans: k ({}), dimension ({}), max_iters ({}) and redos ({}) must be at least 1", k, dimension,
                    max_iters, redos)));
  }
  // Fixed-size lists store their width as a signed 32-bit integer, so a larger dimension would be
  // cut by the cast below.
  if (dimension > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(VimraError::invalid_input(fmt::format("KMeans: dimension {} is too large", dimension)));
  }
  const uint64_t rows = static_cast<uint64_t>(values->length()) / dimension;
  if (rows < k) {
    return std::unexpected(VimraError::index(fmt::format(
        "KMeans: can not train {} centroids with {} vectors, choose a smaller K (< {}) instead", k, rows, rows)));
  }
  arrow::ArrayRef used = values;
  // The division test comes first so that k * sample_rate cannot wrap; a product too large for 64
  // bits exceeds the row count anyway and all rows are used. With k = 256 and a rate of 256, the
  // first 65536 vectors are taken. They come from the front, so values ordered by content give a
  // biased sample unless shuffled beforehand.
  if (sample_rate != 0 && k <= std::numeric_limits<uint64_t>::max() / sample_rate && k * sample_rate < rows) {
    used = values->slice(0, static_cast<int64_t>(k * sample_rate * dimension));
  } else if (sample_rate == 0) {
    // A rate of 0 leaves no vectors, fewer than any k allowed here, so training ends in an error.
    used = values->slice(0, 0);
  }
  auto data = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(used, static_cast<int32_t>(dimension)));
  KMeansParams params;
  params.tolerance = 1e-4;
  params.redos = redos;
  params.centroids = std::move(centroids);
  params.max_iters = max_iters;
  params.distance_type = distance_type;
  params.generators = std::move(generators);
  return VIMRA_TRY(KMeans::train(*data, k, params));
}

// Gives only the centroids and drops the loss; callers that need it use train_kmeans_model. For
// Hamming the array holds bytes and can contain nulls for empty clusters.
Result<arrow::ArrayRef> train_kmeans(const arrow::ArrayRef& values,
                                     std::shared_ptr<const arrow::FixedSizeListArray> centroids, uint64_t dimension,
                                     uint64_t k, uint32_t max_iters, uint64_t redos, DistanceType distance_type,
                                     uint64_t sample_rate, GeneratorSource generators) {
  VIMRA_ASSIGN_OR_RETURN(KMeans model, train_kmeans_model(values, std::move(centroids), dimension, k, max_iters, redos,
                                                          distance_type, sample_rate, std::move(generators)));
  return model.centroids;
}

// ---- update kernels ----

float cluster_size_deviation(uint64_t k, std::span<const uint32_t> membership) {
  // Four rows in two clusters of 3 and 1 have mean 2 and squared differences 1 + 1, which gives
  // sqrt(2 / 4) = 0.71; equal sizes give 0. The sum is divided by the number of rows, not of
  // clusters, which does not alter the ranking of runs over the same data.
  std::vector<uint64_t> counts(k, 0);
  for (uint32_t c : membership) {
    if (c == kNoCentroid) continue;
    VIMRA_CHECK(c < k, fmt::format("cluster {} of {}", c, k));
    ++counts[c];
  }
  const float n = static_cast<float>(membership.size());
  const float mean = n / static_cast<float>(k);
  // Summed in cluster order: the same value on any number of threads.
  float sum = 0;
  for (uint64_t c : counts) {
    float d = static_cast<float>(c) - mean;
    sum = sum + d * d;
  }
  return std::sqrt(sum / n);
}

// Adds to whatever `sums` and `counts` hold, so the caller passes zeros for a fresh total. Each
// task owns a range of clusters and reads all rows, adding its own in row order; floating-point
// results are thus the same for any number of tasks.
template <typename T>
void accumulate_cluster_sums(std::span<const T> data, size_t dim, std::span<const uint32_t> membership, size_t k,
                             size_t clusters_per_task, std::span<T> sums, std::span<uint64_t> counts) {
  VIMRA_CHECK(sums.size() == k * dim && counts.size() == k, "cluster sums and counts of another size");
  const size_t c = std::max<size_t>(1, clusters_per_task);
  // Rounded up so that the last, shorter range is covered: k = 10 with 4 clusters per task gives
  // [0, 4), [4, 8) and [8, 10).
  const size_t tasks = (k + c - 1) / c;
  const size_t rows = std::min(membership.size(), dim == 0 ? 0 : data.size() / dim);
  parallel_for(tasks, [&](size_t tb, size_t te) {
    for (size_t t = tb; t < te; ++t) {
      const size_t lo = t * c, hi = std::min(k, (t + 1) * c);
      for (size_t i = 0; i < rows; ++i) {
        const uint32_t m = membership[i];
        if (m == kNoCentroid) continue;
        // Checked before the range filter, since no task owns a cluster of k or more and such a
        // row would otherwise vanish unnoticed.
        VIMRA_CHECK(m < k, fmt::format("cluster {} of {}", m, k));
        if (m < lo || m >= hi) continue;
        ++counts[m];
        T* s = sums.data() + m * dim;
        const T* x = data.data() + i * dim;
        for (size_t j = 0; j < dim; ++j) s[j] = add(s[j], x[j]);
      }
    }
  });
}

// Turns sums into means in place and leaves the counts alone. It multiplies by a rounded
// reciprocal, so the last bits can differ from a direct division.
template <typename T>
void divide_cluster_sums(std::span<T> sums, std::span<const uint64_t> counts, size_t dim) {
  VIMRA_CHECK(sums.size() == counts.size() * dim, "cluster sums and counts of another size");
  parallel_for(counts.size(), [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      // An empty cluster keeps its zeros; multiplying them by the reciprocal of 0 would give NaN.
      if (counts[c] == 0) continue;
      const T r = reciprocal<T>(counts[c]);
      for (size_t j = 0; j < dim; ++j) sums[c * dim + j] = mul(sums[c * dim + j], r);
    }
  });
}

template void accumulate_cluster_sums<Half>(std::span<const Half>, size_t, std::span<const uint32_t>, size_t, size_t,
                                            std::span<Half>, std::span<uint64_t>);
template void accumulate_cluster_sums<float>(std::span<const float>, size_t, std::span<const uint32_t>, size_t, size_t,
                                             std::span<float>, std::span<uint64_t>);
template void accumulate_cluster_sums<double>(std::span<const double>, size_t, std::span<const uint32_t>, size_t,
                                              size_t, std::span<double>, std::span<uint64_t>);
template void divide_cluster_sums<Half>(std::span<Half>, std::span<const uint64_t>, size_t);
template void divide_cluster_sums<float>(std::span<float>, std::span<const uint64_t>, size_t);
template void divide_cluster_sums<double>(std::span<double>, std::span<const uint64_t>, size_t);

// A cluster with no members, or beyond the end of `members`, keeps zero bytes and is marked as not
// present.
BinaryCentroids binary_majority_centroids(size_t k, const std::vector<std::vector<uint32_t>>& members,
                                          std::span<const uint8_t> data, size_t dim) {
  BinaryCentroids out;
  out.values.assign(k * dim, 0);
  out.present.assign(k, false);
  // One char per cluster gives each task memory of its own. Elements of a std::vector<bool> share
  // storage, and concurrent writes to neighbours would race, so the flags are copied only after
  // the parallel part.
  std::vector<char> present(k, 0);
  parallel_for(k, [&](size_t b, size_t e) {
    std::vector<uint32_t> counter(dim * 8);
    for (size_t c = b; c < e; ++c) {
      if (c >= members.size() || members[c].empty()) continue;
      // The counters are shared by all clusters of one block of work and must be cleared for each,
      // or bits of the previous cluster would be counted again.
      std::fill(counter.begin(), counter.end(), 0);
      for (uint32_t row : members[c]) {
        VIMRA_CHECK((static_cast<size_t>(row) + 1) * dim <= data.size(), fmt::format("member row {} outside the data", row));
        const uint8_t* x = data.data() + static_cast<size_t>(row) * dim;
        for (size_t p = 0; p < dim * 8; ++p) counter[p] += (x[p / 8] >> (p % 8)) & 1u;
      }
      const uint64_t m = members[c].size();
      for (size_t p = 0; p < dim * 8; ++p) {
        // A bit is set only by a strict majority: 2 of 3 members set it, 2 of 4 do not. Bit p % 8
        // counts from the lowest bit, both here and in the counting above, and the count is
        // widened so that doubling cannot overflow.
        if (2 * static_cast<uint64_t>(counter[p]) > m) out.values[c * dim + p / 8] |= static_cast<uint8_t>(1u << (p % 8));
      }
      present[c] = 1;
    }
  });
  for (size_t c = 0; c < k; ++c) out.present[c] = present[c] != 0;
  return out;
}

}  // namespace vimra::index
