// K-means, product quantization and HNSW beside FAISS and hnswlib, same data and threads
// in the same run. Each line prints our time, the peer's and the ratio peer / ours, with
// the quality figure next to it. VECTOR_BENCH_SCALE (default 1) divides the row counts
// for a quick run; VECTOR_BENCH_CASE (kmeans, pq, hnsw_uniform, hnsw_clustered) runs one
// case alone, e.g. under a profiler.
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexPQFastScan.h>
#include <hnswlib.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "vimra-core/cpu_runtime.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/kmeans.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-linalg/kernels.h"

using namespace vimra;
using namespace vimra::index;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed, float spread) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, spread);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = centre(rng);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + noise(rng);
  }
  return out;
}

std::shared_ptr<const arrow::FixedSizeListArray> as_list(const std::vector<float>& v, size_t dim) {
  return *arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(v), static_cast<int32_t>(dim));
}

double exact_loss(const std::vector<float>& cents, const std::vector<float>& rows, size_t dim) {
  auto a = KMeans::find_partitions<float>(cents, rows, dim, DistanceType::L2);
  double loss = 0;
  for (float d : a->distances) loss += d;
  return loss;
}

void kmeans_case(size_t n, size_t dim, size_t k) {
  auto rows = clustered(n, dim, k, 3, 0.3f);
  auto t0 = Clock::now();
  auto ours = train_kmeans(arrow::Float32Array::from_vector(rows), nullptr, dim, k, 20, 1, DistanceType::L2, 256);
  const double ours_s = seconds(t0);
  faiss::ClusteringParameters cp;
  cp.niter = 20;
  cp.max_points_per_centroid = 256;
  faiss::Clustering clus(static_cast<int>(dim), static_cast<int>(k), cp);
  faiss::IndexFlatL2 flat(static_cast<faiss::Index::idx_t>(dim));
  t0 = Clock::now();
  clus.train(static_cast<faiss::Index::idx_t>(n), rows.data(), flat);
  const double peer_s = seconds(t0);
  auto ov = arrow::as<arrow::Float32Array>(**ours).values();
  const double lo = exact_loss(std::vector<float>(ov.begin(), ov.end()), rows, dim);
  const double lp = exact_loss(clus.centroids, rows, dim);
  std::printf("k-means %zu x %zu k %zu, 20 iterations: ours %.2f s  Clustering %.2f s  ratio %.2f  loss ours/faiss %.4f\n",
              n, dim, k, ours_s, peer_s, peer_s / ours_s, lo / lp);
}

double recall10(const std::vector<std::vector<uint32_t>>& got, const std::vector<std::vector<uint32_t>>& truth) {
  size_t hit = 0, all = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    std::set<uint32_t> t(truth[q].begin(), truth[q].end());
    for (uint32_t id : got[q]) hit += t.count(id);
    all += truth[q].size();
  }
  return static_cast<double>(hit) / static_cast<double>(all);
}

std::vector<uint32_t> top10(const std::vector<float>& d) {
  std::vector<uint32_t> order(d.size());
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + 10, order.end(), [&](uint32_t a, uint32_t b) { return d[a] < d[b]; });
  order.resize(10);
  return order;
}

// The ten smallest of a scan kept in a heap while reading it once, as the peers' searches
// keep theirs; ties go to the lower id. Blocks of eight with nothing below the heap's
// largest are passed over with one compare.
std::vector<uint32_t> top10_heap(const std::vector<float>& d) {
  std::vector<std::pair<float, uint32_t>> heap;
  heap.reserve(11);
  auto offer = [&](uint32_t i) {
    if (heap.size() == 10 && !(d[i] < heap.front().first)) return;
    heap.emplace_back(d[i], i);
    std::push_heap(heap.begin(), heap.end());
    if (heap.size() > 10) {
      std::pop_heap(heap.begin(), heap.end());
      heap.pop_back();
    }
  };
  const uint32_t n = static_cast<uint32_t>(d.size());
  uint32_t i = 0;
  for (; i < n && heap.size() < 10; ++i) offer(i);
  for (; i + 8 <= n; i += 8) {
    const __m256 below = _mm256_cmp_ps(_mm256_loadu_ps(d.data() + i), _mm256_set1_ps(heap.front().first), _CMP_LT_OQ);
    if (_mm256_movemask_ps(below) == 0) continue;
    for (uint32_t j = i; j < i + 8; ++j) offer(j);
  }
  for (; i < n; ++i) offer(i);
  std::sort_heap(heap.begin(), heap.end());
  std::vector<uint32_t> out;
  for (auto& [dist, id] : heap) out.push_back(id);
  return out;
}

void pq_case(size_t scale) {
  const size_t dim = 128, n_train = 100000 / scale, n_codes = 1000000 / scale, nq = 100;
  auto rows = clustered(n_train, dim, 256, 5, 0.3f);
  auto queries = clustered(nq, dim, 256, 5, 0.3f);
  tbb::task_arena one(1);
  for (uint32_t nbits : {8u, 4u}) {
    const size_t m = nbits == 8 ? 16 : 32;
    PQBuildParams p;
    p.num_sub_vectors = m;
    p.num_bits = nbits;
    p.max_iters = 20;
    auto pq = p.build(as_list(std::vector<float>(rows.begin(), rows.begin() + std::min<size_t>(n_train, 20000) * dim), dim));
    auto book = arrow::as<arrow::Float32Array>(*pq->codebook->values()).values();
    // Encode 100k, one thread.
    Result<std::shared_ptr<const arrow::FixedSizeListArray>> codes = std::unexpected(VimraError::internal(""));
    auto t0 = Clock::now();
    one.execute([&] { codes = pq->transform(*as_list(rows, dim)); });
    const double enc_ours = seconds(t0);
    faiss::ProductQuantizer fpq(dim, m, nbits);
    fpq.centroids.assign(book.begin(), book.end());
    omp_set_num_threads(1);
    std::vector<uint8_t> fcodes(fpq.code_size * n_train);
    t0 = Clock::now();
    fpq.compute_codes(rows.data(), fcodes.data(), n_train);
    const double enc_peer = seconds(t0);
    // Scan of n_codes random codes: our column-major scan, FAISS's IndexPQ / IndexPQFastScan.
    std::mt19937 rng(9);
    const size_t b = nbits == 8 ? m : m / 2;
    std::vector<uint8_t> row_major(n_codes * b);
    for (auto& c : row_major) c = static_cast<uint8_t>(rng());
    auto col = transpose_pq_codes(row_major, n_codes, b);
    auto code_array = arrow::UInt8Array::from_vector(col);
    std::vector<std::vector<uint32_t>> ours_top, peer_top, exact_top;
    t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) {
      auto table = build_l2_distance_table<float>(book, nbits, m, std::span<const float>(queries).subspan(q * dim, dim));
      PQDistCalculator calc(std::move(table), code_array, m, nbits, DistanceType::L2);
      ours_top.push_back(top10_heap(calc.distance_all(10)));
    }
    const double scan_ours = seconds(t0);
    std::vector<float> dist(nq * 10);
    std::vector<faiss::Index::idx_t> ids(nq * 10);
    double scan_peer;
    if (nbits == 8) {
      faiss::IndexPQ index(dim, m, nbits);
      index.pq.centroids = fpq.centroids;
      index.is_trained = true;
      index.codes = row_major;
      index.ntotal = static_cast<faiss::Index::idx_t>(n_codes);
      t0 = Clock::now();
      index.search(static_cast<faiss::Index::idx_t>(nq), queries.data(), 10, dist.data(), ids.data());
      scan_peer = seconds(t0);
    } else {
      faiss::IndexPQFastScan index(dim, m, nbits);
      index.pq.centroids = fpq.centroids;
      index.is_trained = true;
      index.pq.compute_sdc_table();
      // Codes added as vectors would be re-encoded; the bench gives FastScan its own encoding
      // of decoded random codes so both scan the same vectors.
      std::vector<float> decoded(n_codes * dim);
      fpq.decode(row_major.data(), decoded.data(), n_codes);
      index.add(static_cast<faiss::Index::idx_t>(n_codes), decoded.data());
      t0 = Clock::now();
      index.search(static_cast<faiss::Index::idx_t>(nq), queries.data(), 10, dist.data(), ids.data());
      scan_peer = seconds(t0);
    }
    for (size_t q = 0; q < nq; ++q) {
      std::vector<uint32_t> t;
      for (size_t r = 0; r < 10; ++r) t.push_back(static_cast<uint32_t>(ids[q * 10 + r]));
      peer_top.push_back(t);
      auto table = build_l2_distance_table<float>(book, nbits, m, std::span<const float>(queries).subspan(q * dim, dim));
      std::vector<float> exact(n_codes, 0.0f);
      if (nbits == 8) {
        exact = compute_pq_distances(table, 8, m, col, 0);
      } else {
        compute_exact_4bit_distances(table, n_codes, col, 0, n_codes, exact);
      }
      exact_top.push_back(top10(exact));
    }
    std::printf("PQ 128-d m %zu %u-bit, one thread: encode %zu ours %.3f s  faiss %.3f s  ratio %.2f | scan %zu codes x %zu "
                "queries ours %.3f s  %s %.3f s  ratio %.2f  recall@10 ours %.3f  faiss %.3f\n",
                m, nbits, n_train, enc_ours, enc_peer, enc_peer / enc_ours, n_codes, nq, scan_ours,
                nbits == 8 ? "IndexPQ" : "IndexPQFastScan", scan_peer, scan_peer / scan_ours,
                recall10(ours_top, exact_top), recall10(peer_top, exact_top));
  }
}

void hnsw_case(size_t scale, bool uniform) {
  const size_t dim = 768, n = 100000 / scale, nq = 1000, m = 20, efc = 150;
  auto all = uniform ? clustered(n + nq, dim, 1, 7, 1.0f) : clustered(n + nq, dim, 100, 7, 0.3f);
  std::vector<float> rows(all.begin(), all.begin() + n * dim), queries(all.begin() + n * dim, all.end());
  const size_t threads = get_num_compute_intensive_cpus();
  auto storage = FlatFloatStorage::create(as_list(rows, dim), DistanceType::L2);
  HnswBuildParams p;
  p.m = m;
  p.ef_construction = efc;
  auto t0 = Clock::now();
  auto g = HNSW::index_vectors(*storage, p, threads);
  const double build_ours = seconds(t0);
  hnswlib::L2Space space(dim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, m, efc);
  t0 = Clock::now();
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (size_t t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) peer.addPoint(rows.data() + i * dim, i);
      });
    for (auto& t : ts) t.join();
  }
  const double build_peer = seconds(t0);
  std::vector<std::vector<uint32_t>> truth, ours_top, peer_top;
  for (size_t q = 0; q < nq; ++q) {
    FlatDistCalculator calc(storage->values(), dim, std::span<const float>(queries).subspan(q * dim, dim), DistanceType::L2);
    truth.push_back(top10(calc.distance_all(0)));
  }
  t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    FlatDistCalculator calc(storage->values(), dim, std::span<const float>(queries).subspan(q * dim, dim), DistanceType::L2);
    std::vector<uint32_t> r;
    for (auto& o : g->search(calc, 10, 64)) r.push_back(o.id);
    ours_top.push_back(r);
  }
  const double q_ours = seconds(t0);
  peer.setEf(64);
  t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    auto res = peer.searchKnn(queries.data() + q * dim, 10);
    std::vector<uint32_t> r;
    while (!res.empty()) {
      r.push_back(static_cast<uint32_t>(res.top().second));
      res.pop();
    }
    peer_top.push_back(r);
  }
  const double q_peer = seconds(t0);
  std::printf("HNSW %zu x 768 %s, m 20, ef_construction 150, %zu threads: build ours %.1f s  hnswlib %.1f s  ratio %.2f | "
              "1000 queries ef 64 (one thread): QPS ours %.0f  hnswlib %.0f  ratio %.2f  recall@10 ours %.4f  hnswlib %.4f\n",
              n, uniform ? "uniform" : "clustered", threads, build_ours, build_peer, build_peer / build_ours, nq / q_ours,
              nq / q_peer, q_peer / q_ours, recall10(ours_top, truth), recall10(peer_top, truth));
}

}  // namespace

int main() {
  const char* s = std::getenv("VECTOR_BENCH_SCALE");
  const size_t scale = s ? std::max(1, std::atoi(s)) : 1;
  const size_t threads = get_num_compute_intensive_cpus();
  omp_set_num_threads(static_cast<int>(threads));
  std::printf("threads %zu; BLAS OpenBLAS (openmp); kernels %s; CPU avx2=%d fma=%d avx512f=%d; scale 1/%zu\n", threads,
              linalg::kernels().name, !!__builtin_cpu_supports("avx2"), !!__builtin_cpu_supports("fma"),
              !!__builtin_cpu_supports("avx512f"), scale);
  const char* only = std::getenv("VECTOR_BENCH_CASE");
  auto run = [&](std::string_view name) { return only == nullptr || name == only; };
  if (run("kmeans")) {
    kmeans_case(100000 / scale, 128, 1024);
    kmeans_case(100000 / scale, 8, 256);
  }
  if (run("pq")) pq_case(scale);
  omp_set_num_threads(static_cast<int>(threads));
  if (run("hnsw_uniform")) hnsw_case(scale, true);
  if (run("hnsw_clustered")) hnsw_case(scale, false);
  return 0;
}
