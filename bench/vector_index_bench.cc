// K-means, product quantization and HNSW beside FAISS and hnswlib, same data and threads
// in the same run, and the IVF index's partition work beside FAISS's IVF indices, hnswlib,
// pread and plain file copies and writes. Each line prints our time, the peer's and the
// ratio peer / ours (for the limits, ours / the reference), with the quality figure next to
// it. VECTOR_BENCH_SCALE (default 1) divides the row counts for a quick run;
// VECTOR_BENCH_CASE (kmeans, pq, hnsw_uniform, hnsw_clustered, ivf_flat, ivf_pq8, ivf_pq4,
// ivf_sq, ivf_hnsw, ivf_load, ivf_shuffle, ivf_remap, build_train, build_shuffle,
// build_hnsw_flat, build_hnsw_sq, build_sample) runs one case alone, e.g. under a
// profiler.
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexIVFPQFastScan.h>
#include <faiss/IndexPQFastScan.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/invlists/InvertedLists.h>
#include <fcntl.h>
#include <hnswlib.h>
#include <unistd.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"
#include "vimra-file/reader.h"
#include "vimra-file/writer.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/ivf/ivf_files.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra-index/vector/ivf/shuffler.h"
#include "vimra-index/vector/kmeans.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-linalg/kernels.h"
#include "vimra/vector_build/ivf_builder.h"
#include "vimra/vector_build/ivf_training.h"
#include "vimra/write/insert.h"

using namespace vimra;
using namespace vimra::index;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a series of independent cases, each timing a piece of vector index work against a library
// or plain file I/O doing comparable work, and printing a line with both times, their ratio and,
// where it applies, a quality figure. main() reads the scale and the case name from the
// environment and calls the chosen cases in a fixed order. A case generates its data from fixed
// seeds, prepares both sides, times them with alternate() or with pairs of clock readings, and
// works out true neighbours or losses outside the timed sections. The OpenMP thread count is state
// shared by the cases: single-threaded ones set it to 1 and it stays there until it is set again.
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Times ours and the peer in turn, VECTOR_BENCH_ROUNDS times each (default 3), and keeps
// each one's fastest round: on a shared machine a burst of other work then weighs on both
// sides alike instead of on whichever ran during it.
std::pair<double, double> alternate(const std::function<void()>& ours, const std::function<void()>& peer) {
  const char* r = std::getenv("VECTOR_BENCH_ROUNDS");
  // Text that is not a number reads as 0 and is raised to 1, so at least one round runs and both
  // minima are measured times.
  const int rounds = r ? std::max(1, std::atoi(r)) : 3;
  double best_ours = 1e300, best_peer = 1e300;
  // Both callbacks run once per round, so each must start afresh: one that appends results has to
  // clear them first, or the lists of several rounds pile up.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    ours();
    best_ours = std::min(best_ours, seconds(t0));
    t0 = Clock::now();
    peer();
    best_peer = std::min(best_peer, seconds(t0));
  }
  return {best_ours, best_peer};
}

// Returns n rows, row after row, each a randomly chosen centre plus normal noise. The output
// depends on the arguments alone, and centres are drawn first, so a smaller n with otherwise equal
// arguments returns the leading rows of the larger result. Several cases therefore draw n + nq
// rows in one call and split them, which gives queries that share the centres without repeating
// the rows.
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

// Turns n * dim consecutive floats into n lists of dim values; list i covers positions i * dim up
// to, but not including, (i + 1) * dim.
std::shared_ptr<const arrow::FixedSizeListArray> as_list(const std::vector<float>& v, size_t dim) {
  return *arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(v), static_cast<int32_t>(dim));
}

// Assigns every row to its nearest centroid and sums the distances. Both trainers' centroids go
// through this one function, so their losses are comparable whatever each trainer reports about
// itself.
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
  // Together with niter this mirrors the 20 iterations and the 256 passed to train_kmeans. At k
  // 1024 the cap is 262,144 points, above the 100,000 rows, so FAISS uses them all; at k 256 it is
  // 65,536, so FAISS trains on a subsample.
  cp.max_points_per_centroid = 256;
  faiss::Clustering clus(static_cast<int>(dim), static_cast<int>(k), cp);
  faiss::IndexFlatL2 flat(static_cast<faiss::Index::idx_t>(dim));
  t0 = Clock::now();
  clus.train(static_cast<faiss::Index::idx_t>(n), rows.data(), flat);
  const double peer_s = seconds(t0);
  auto ov = arrow::as<arrow::Float32Array>(**ours).values();
  const double lo = exact_loss(std::vector<float>(ov.begin(), ov.end()), rows, dim);
  const double lp = exact_loss(clus.centroids, rows, dim);
  // The time ratio is peer over ours, so 2.00 means ours took half as long. The loss ratio is ours
  // over FAISS, so a value below 1 means our centroids fit the rows more closely.
  std::printf("k-means %zu x %zu k %zu, 20 iterations: ours %.2f s  Clustering %.2f s  ratio %.2f  loss ours/faiss %.4f\n",
              n, dim, k, ours_s, peer_s, peer_s / ours_s, lo / lp);
}

// Pools the hits of all queries: 100 queries with ten true ids each give a denominator of 1000,
// and 950 hits give 0.95. Order within a list does not count, but an id repeated in got would
// count twice. truth needs a list for every entry of got, and at least one id overall to avoid 0 /
// 0. Some cases pass the peer's lists as truth, and the figure is then agreement rather than
// recall.
double recall10(const std::vector<std::vector<uint32_t>>& got, const std::vector<std::vector<uint32_t>>& truth) {
  size_t hit = 0, all = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    std::set<uint32_t> t(truth[q].begin(), truth[q].end());
    for (uint32_t id : got[q]) hit += t.count(id);
    all += truth[q].size();
  }
  return static_cast<double>(hit) / static_cast<double>(all);
}

// Needs at least ten distances, because the sorted range ends at begin() + 10. The order of equal
// distances is unspecified.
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
  // Room for eleven, since offer() pushes the new entry before it removes the largest.
  heap.reserve(11);
  auto offer = [&](uint32_t i) {
    // The front is the largest pair, by distance and then by id. Ids are offered in rising order,
    // so refusing an equal distance keeps the lower id.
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
  // Fills the heap first, because the block loop reads heap.front(). With fewer than ten distances
  // this loop consumes them all, the later loops do nothing, and the result is shorter than ten.
  for (; i < n && heap.size() < 10; ++i) offer(i);
  for (; i + 8 <= n; i += 8) {
    // The threshold is read once per block and can only fall while the block is handled. The test
    // may therefore let through a block that adds little, but it cannot skip an entry that belongs
    // in the heap; offer() checks each one again.
    const __m256 below = _mm256_cmp_ps(_mm256_loadu_ps(d.data() + i), _mm256_set1_ps(heap.front().first), _CMP_LT_OQ);
    if (_mm256_movemask_ps(below) == 0) continue;
    for (uint32_t j = i; j < i + 8; ++j) offer(j);
  }
  // The last zero to seven distances, too few for a full block.
  for (; i < n; ++i) offer(i);
  // Leaves the pairs in ascending order, so the ids come out nearest first.
  std::sort_heap(heap.begin(), heap.end());
  std::vector<uint32_t> out;
  for (auto& [dist, id] : heap) out.push_back(id);
  return out;
}

void pq_case(size_t scale) {
  const size_t dim = 128, n_train = 100000 / scale, n_codes = 1000000 / scale, nq = 100;
  auto rows = clustered(n_train, dim, 256, 5, 0.3f);
  auto queries = clustered(nq, dim, 256, 5, 0.3f);
  // Holds our encoder to one thread, as omp_set_num_threads(1) does for FAISS further down.
  tbb::task_arena one(1);
  for (uint32_t nbits : {8u, 4u}) {
    // Both settings use 128 bits a row: 16 codes of 8 bits or 32 codes of 4 bits, so the two scans
    // read 16 bytes per row either way.
    const size_t m = nbits == 8 ? 16 : 32;
    PQBuildParams p;
    p.num_sub_vectors = m;
    p.num_bits = nbits;
    p.max_iters = 20;
    // The codebook is trained on at most the first 20,000 rows; training is not timed.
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
    // Bytes per row: one per sub-vector at 8 bits, half of m at 4 bits because two codes share a
    // byte.
    const size_t b = nbits == 8 ? m : m / 2;
    std::vector<uint8_t> row_major(n_codes * b);
    // Any byte is a valid code: one of 256 centroids at 8 bits, or two of 16 at 4 bits. Random
    // bytes therefore work without encoding a million vectors.
    for (auto& c : row_major) c = static_cast<uint8_t>(rng());
    // Our scan reads the codes column by column while FAISS takes them row by row, so the same
    // codes are kept in both layouts. The conversion stays outside the timing.
    auto col = transpose_pq_codes(row_major, n_codes, b);
    auto code_array = arrow::UInt8Array::from_vector(col);
    std::vector<std::vector<uint32_t>> ours_top, peer_top, exact_top;
    t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) {
      // The table depends on the query, so building it belongs in the timed loop; FAISS's search
      // builds its own tables inside the timed call as well.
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
      // The index is filled through its fields instead of train() and add(), which would make new
      // centroids and new codes. ntotal has to match the number of rows in codes, since the search
      // relies on it.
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
      // Starts the untimed comparison. FAISS returns one flat array with ten ids per query, cut
      // into lists here so that recall10 can read them.
      std::vector<uint32_t> t;
      for (size_t r = 0; r < 10; ++r) t.push_back(static_cast<uint32_t>(ids[q * 10 + r]));
      peer_top.push_back(t);
      auto table = build_l2_distance_table<float>(book, nbits, m, std::span<const float>(queries).subspan(q * dim, dim));
      std::vector<float> exact(n_codes, 0.0f);
      if (nbits == 8) {
        // The reference ranks the same codes by their table distances, so recall here shows what a
        // search loses against a full ranking of the codes, not what quantization loses against
        // the original vectors.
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
  // The uniform variant is a single centre with a wide spread, so the data has no cluster
  // structure; the other has 100 centres with little noise around each.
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
    // Threads claim rows through this counter. fetch_add returns the value before the increment,
    // so row 0 is included and no row is handed out twice.
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (size_t t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        // The row number is also the label, so the ids hnswlib returns can be compared directly
        // with ours.
        for (size_t i; (i = next.fetch_add(1)) < n;) peer.addPoint(rows.data() + i * dim, i);
      });
    for (auto& t : ts) t.join();
  }
  const double build_peer = seconds(t0);
  std::vector<std::vector<uint32_t>> truth, ours_top, peer_top;
  for (size_t q = 0; q < nq; ++q) {
    FlatDistCalculator calc(storage->values(), dim, std::span<const float>(queries).subspan(q * dim, dim), DistanceType::L2);
    // An exhaustive scan of the original vectors gives the true neighbours, outside both timings.
    truth.push_back(top10(calc.distance_all(0)));
  }
  t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    FlatDistCalculator calc(storage->values(), dim, std::span<const float>(queries).subspan(q * dim, dim), DistanceType::L2);
    std::vector<uint32_t> r;
    // Asks for 10 results with a search list of 64, the value given to the peer by setEf below.
    for (auto& o : g->search(calc, 10, 64)) r.push_back(o.id);
    ours_top.push_back(r);
  }
  const double q_ours = seconds(t0);
  peer.setEf(64);
  t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    auto res = peer.searchKnn(queries.data() + q * dim, 10);
    std::vector<uint32_t> r;
    // hnswlib returns a queue with the farthest result on top, so ids come out in reverse order;
    // recall10 ignores order.
    while (!res.empty()) {
      r.push_back(static_cast<uint32_t>(res.top().second));
      res.pop();
    }
    peer_top.push_back(r);
  }
  const double q_peer = seconds(t0);
  // q_ours and q_peer are seconds for all queries. Peer over ours is therefore also our rate over
  // the peer's: 0.5 s against 1.0 s for 1000 queries is 2000 against 1000 QPS, ratio 2.00.
  std::printf("HNSW %zu x 768 %s, m 20, ef_construction 150, %zu threads: build ours %.1f s  hnswlib %.1f s  ratio %.2f | "
              "1000 queries ef 64 (one thread): QPS ours %.0f  hnswlib %.0f  ratio %.2f  recall@10 ours %.4f  hnswlib %.4f\n",
              n, uniform ? "uniform" : "clustered", threads, build_ours, build_peer, build_peer / build_ours, nq / q_ours,
              nq / q_peer, q_peer / q_ours, recall10(ours_top, truth), recall10(peer_top, truth));
}


// ---- the IVF partition work ----

using idx_t = faiss::Index::idx_t;

// Pairs each row id with one value of the column, ids first, so ids must be as long as the column.
// The value field takes its type from the array, which lets one helper serve floats and the
// different code types.
arrow::RecordBatch id_batch(std::vector<uint64_t> ids, const std::string& name, arrow::ArrayRef column) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{row_id_field(), arrow::field(name, column->data_type(), true)});
  return *arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(ids)), std::move(column)});
}

// A non-zero first continues the numbering, so ids stay unique across batches and partitions.
std::vector<uint64_t> iota_ids(size_t n, uint64_t first = 0) {
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// Search results carry the row id in their second column, unlike the batches from id_batch, where
// it is the first. Narrowing to 32 bits loses nothing here, as the cases number their rows from 0
// up to at most a million.
std::vector<uint32_t> ids_of(const arrow::RecordBatch& b) {
  std::vector<uint32_t> out;
  for (uint64_t v : arrow::as<arrow::UInt64Array>(*b.column(1)).values()) out.push_back(static_cast<uint32_t>(v));
  return out;
}

// The ten nearest of each query by the flat partition search, one query at a time.
template <typename S>
void flat_searches(const S& storage, const std::vector<float>& queries, size_t dim, size_t nq,
                   std::vector<std::vector<uint32_t>>& out) {
  // The search requires counters to write to; their values are not used.
  SearchWorkCounters c;
  // alternate() calls this once per round. Without the clear, recall10 would walk past the end of
  // the truth lists.
  out.clear();
  for (size_t q = 0; q < nq; ++q) {
    auto key = arrow::Float32Array::from_vector({queries.begin() + q * dim, queries.begin() + (q + 1) * dim});
    out.push_back(ids_of(*FlatIndex::search(*key, 10, std::nullopt, std::nullopt, storage, nullptr, c)));
  }
}

std::vector<uint32_t> faiss_ids(const std::vector<idx_t>& ids, size_t q) {
  std::vector<uint32_t> out;
  // FAISS marks a missing result with -1, which becomes 4,294,967,295 here and matches no row id.
  for (size_t r = 0; r < 10; ++r) out.push_back(static_cast<uint32_t>(ids[q * 10 + r]));
  return out;
}

// One partition of 100k x 768 floats scanned for the ten nearest, one thread, one query at
// a time, beside IndexFlatL2.
void ivf_flat_case(size_t scale) {
  const size_t dim = 768, n = 100000 / scale, nq = 100;
  auto all = clustered(n + nq, dim, 100, 17, 0.3f);
  std::vector<float> rows(all.begin(), all.begin() + n * dim), queries(all.begin() + n * dim, all.end());
  auto storage = *FlatFloatStorage::create(as_list(rows, dim), DistanceType::L2);
  std::vector<std::vector<uint32_t>> ours, peer;
  omp_set_num_threads(1);
  faiss::IndexFlatL2 flat(dim);
  flat.add(n, rows.data());
  std::vector<float> dist(nq * 10);
  std::vector<idx_t> ids(nq * 10);
  const auto [t_ours, t_peer] = alternate(
      [&] { flat_searches(storage, queries, dim, nq, ours); },
      [&] {
        for (size_t q = 0; q < nq; ++q) {
          // One query per call, as on our side; handing over all of them at once could let FAISS
          // switch to its batched matrix path.
          flat.search(1, queries.data() + q * dim, 10, dist.data() + q * 10, ids.data() + q * 10);
        }
      });
  // Each round overwrites the same id buffer, so it is read once, after the timing.
  for (size_t q = 0; q < nq; ++q) peer.push_back(faiss_ids(ids, q));
  std::printf("IVF flat partition %zu x 768, k 10, one thread, %zu queries: ours %.3f s  IndexFlatL2 %.3f s  ratio %.2f  "
              "agreement@10 %.3f\n",
              n, nq, t_ours, t_peer, t_peer / t_ours, recall10(ours, peer));
}

// One product-quantized partition of 1M codes beside FAISS's IVF list of the same codes and
// codebook: 8 bits (m 16, IndexIVFPQ::search_preassigned) or 4 bits (m 32, IndexIVFPQFastScan).
void ivf_pq_case(size_t scale, uint32_t nbits) {
  const size_t dim = 128, n = 1000000 / scale, nq = 100, m = nbits == 8 ? 16 : 32;
  auto train = clustered(20000, dim, 256, 23, 0.3f);
  auto queries = clustered(nq, dim, 256, 24, 0.3f);
  PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = nbits;
  p.max_iters = 10;
  auto pq = *p.build(as_list(train, dim));
  auto book = arrow::as<arrow::Float32Array>(*pq.codebook->values()).values();
  std::mt19937 rng(29);
  const size_t b = nbits == 8 ? m : m / 2;
  std::vector<uint8_t> row_major(n * b);
  for (auto& c : row_major) c = static_cast<uint8_t>(rng());
  // The same row-major bytes go to our storage here and to the peer's inverted list below, so both
  // scan identical codes.
  auto codes = *arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(row_major), static_cast<int32_t>(b));
  auto storage = *ProductQuantizationStorage::create(pq.codebook, id_batch(iota_ids(n), "__pq_code", codes), nbits, m, dim,
                                                     DistanceType::L2, false);
  std::vector<std::vector<uint32_t>> ours, peer;
  auto search_ours = [&] { flat_searches(storage, queries, dim, nq, ours); };
  omp_set_num_threads(1);
  faiss::IndexFlatL2 coarse(dim);
  std::vector<float> origin(dim, 0.0f);
  // A single centroid at the origin makes the residual of every vector the vector itself, so the
  // peer's list means the same as our partition, which has no centroid.
  coarse.add(1, origin.data());
  faiss::IndexIVFPQ ivfpq(&coarse, dim, 1, m, nbits);
  ivfpq.pq.centroids.assign(book.begin(), book.end());
  ivfpq.is_trained = true;
  std::vector<idx_t> list_ids(n);
  std::iota(list_ids.begin(), list_ids.end(), 0);
  // Writes the codes straight into list 0, bypassing assignment and encoding. add_entries does not
  // touch the index's own row count, so ntotal is set by hand afterwards.
  ivfpq.invlists->add_entries(0, n, list_ids.data(), row_major.data());
  ivfpq.ntotal = static_cast<idx_t>(n);
  std::vector<float> dist(nq * 10);
  std::vector<idx_t> ids(nq * 10);
  double t_ours, t_peer;
  const char* peer_name;
  if (nbits == 8) {
    peer_name = "IndexIVFPQ::search_preassigned";
    std::tie(t_ours, t_peer) = alternate(search_ours, [&] {
      for (size_t q = 0; q < nq; ++q) {
        const idx_t list = 0;
        float cd = 0;
        // The caller has to supply the distance to the chosen list. With the centroid at the
        // origin it is the sum of the query's squares: (3, 4) would give 25.
        for (size_t j = 0; j < dim; ++j) cd += queries[q * dim + j] * queries[q * dim + j];
        ivfpq.search_preassigned(1, queries.data() + q * dim, 10, &list, &cd, dist.data() + q * 10,
                                 ids.data() + q * 10, false);
      }
    });
  } else {
    peer_name = "IndexIVFPQFastScan";
    // Built from the filled index and takes over its codebook and codes, so it has to come after
    // add_entries.
    faiss::IndexIVFPQFastScan fast(ivfpq);
    fast.nprobe = 1;
    std::tie(t_ours, t_peer) = alternate(search_ours, [&] {
      for (size_t q = 0; q < nq; ++q) {
        fast.search(1, queries.data() + q * dim, 10, dist.data() + q * 10, ids.data() + q * 10);
      }
    });
  }
  for (size_t q = 0; q < nq; ++q) peer.push_back(faiss_ids(ids, q));
  std::printf("IVF PQ partition %zu codes m %zu %u-bit, one thread, %zu queries: ours %.3f s  %s %.3f s  ratio %.2f  "
              "agreement@10 %.3f\n",
              n, m, nbits, nq, t_ours, peer_name, t_peer, t_peer / t_ours, recall10(ours, peer));
}

// One scalar-quantized partition of 1M x 128 beside IndexIVFScalarQuantizer (8-bit uniform).
void ivf_sq_case(size_t scale) {
  const size_t dim = 128, n = 1000000 / scale, nq = 100;
  // Rows and queries come from different seeds and so from different centres.
  auto rows = clustered(n, dim, 256, 31, 0.3f);
  auto queries = clustered(nq, dim, 256, 32, 0.3f);
  auto sq = *ScalarQuantizer::build(*as_list(rows, dim), 8);
  auto codes = *sq.transform(*as_list(rows, dim));
  auto storage = *ScalarQuantizationStorage::try_new(8, DistanceType::L2, sq.bounds(), {id_batch(iota_ids(n), "__sq_code", codes)});
  std::vector<std::vector<uint32_t>> ours, peer, truth;
  omp_set_num_threads(1);
  faiss::IndexFlatL2 coarse(dim);
  std::vector<float> origin(dim, 0.0f);
  coarse.add(1, origin.data());
  // The last argument turns residuals off, so the peer encodes the rows themselves, as our
  // quantizer does.
  faiss::IndexIVFScalarQuantizer ivfsq(&coarse, dim, 1, faiss::ScalarQuantizer::QT_8bit_uniform, faiss::METRIC_L2, false);
  // Has to be set before train(), which uses it to derive the value range from the smallest and
  // largest input.
  ivfsq.sq.rangestat = faiss::ScalarQuantizer::RS_minmax;
  // The coarse index already holds its one centroid, as many as there are lists, so this call only
  // learns the scalar range.
  ivfsq.train(n, rows.data());
  ivfsq.add(n, rows.data());
  std::vector<float> dist(nq * 10);
  std::vector<idx_t> ids(nq * 10);
  const auto [t_ours, t_peer] = alternate(
      [&] { flat_searches(storage, queries, dim, nq, ours); },
      [&] {
        for (size_t q = 0; q < nq; ++q) {
          const idx_t list = 0;
          const float cd = 0;
          ivfsq.search_preassigned(1, queries.data() + q * dim, 10, &list, &cd, dist.data() + q * 10,
                                   ids.data() + q * 10, false);
        }
      });
  for (size_t q = 0; q < nq; ++q) {
    peer.push_back(faiss_ids(ids, q));
    FlatDistCalculator calc(rows, dim, std::span<const float>(queries).subspan(q * dim, dim), DistanceType::L2);
    // Truth comes from the original floats, so this recall includes the loss from quantization,
    // unlike the agreement figure of the PQ partition case.
    truth.push_back(top10(calc.distance_all(0)));
  }
  std::printf("IVF SQ partition %zu x 128 8-bit, one thread, %zu queries: ours %.3f s  IndexIVFScalarQuantizer %.3f s  "
              "ratio %.2f  recall@10 ours %.3f  faiss %.3f\n",
              n, nq, t_ours, t_peer, t_peer / t_ours, recall10(ours, truth), recall10(peer, truth));
}

// One HNSW partition of 100k x 128 searched as the partition search does, beside hnswlib.
void ivf_hnsw_case(size_t scale) {
  const size_t dim = 128, n = 100000 / scale, nq = 1000, m = 16, efc = 100, ef = 100;
  auto all = clustered(n + nq, dim, 200, 37, 1.0f);
  std::vector<float> rows(all.begin(), all.begin() + n * dim), queries(all.begin() + n * dim, all.end());
  const size_t threads = get_num_compute_intensive_cpus();
  auto storage = *FlatFloatStorage::create(as_list(rows, dim), DistanceType::L2);
  HnswBuildParams p;
  p.m = m;
  p.ef_construction = efc;
  // Stored and loaded back, as a partition's graph reaches its search.
  auto g = *HNSW::load(*HNSW::index_vectors(storage, p, threads)->to_batch());
  hnswlib::L2Space space(dim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, m, efc);
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (size_t t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        // Same scheme as in hnsw_case: the counter hands out rows and the row number serves as the
        // label.
        for (size_t i; (i = next.fetch_add(1)) < n;) peer.addPoint(rows.data() + i * dim, i);
      });
    for (auto& t : ts) t.join();
  }
  std::vector<std::vector<uint32_t>> truth, ours, theirs;
  std::vector<arrow::ArrayRef> keys;
  for (size_t q = 0; q < nq; ++q) {
    FlatDistCalculator calc(storage.values(), dim, std::span<const float>(queries).subspan(q * dim, dim), DistanceType::L2);
    truth.push_back(top10(calc.distance_all(0)));
    // The query arrays are made ahead of time, so the timed loop contains the searches and the
    // collecting of ids.
    keys.push_back(arrow::Float32Array::from_vector({queries.begin() + q * dim, queries.begin() + (q + 1) * dim}));
  }
  peer.setEf(ef);
  const auto [t_ours, t_peer] = alternate(
      [&] {
        ours.clear();
        for (size_t q = 0; q < nq; ++q) {
          // Uses the same ef of 100 that setEf gave the peer; k is 10 on both sides.
          ours.push_back(ids_of(*g.search(*keys[q], 10, HnswSearchParams{ef, std::nullopt, std::nullopt}, storage, nullptr)));
        }
      },
      [&] {
        theirs.clear();
        for (size_t q = 0; q < nq; ++q) {
          auto res = peer.searchKnn(queries.data() + q * dim, 10);
          std::vector<uint32_t> r;
          for (; !res.empty(); res.pop()) r.push_back(static_cast<uint32_t>(res.top().second));
          theirs.push_back(r);
        }
      });
  std::printf("IVF HNSW partition %zu x 128, m 16, ef_construction 100, ef 100, one thread, %zu queries: QPS ours %.0f  "
              "hnswlib %.0f  ratio %.2f  recall@10 ours %.4f  hnswlib %.4f\n",
              n, nq, nq / t_ours, nq / t_peer, t_peer / t_ours, recall10(ours, truth), recall10(theirs, truth));
}

// Evicts a file's pages from the page cache (clean pages need no privilege).
void drop_cache(const std::string& path) {
  // The sync comes before the eviction because POSIX_FADV_DONTNEED leaves dirty pages in the
  // cache. A file that cannot be opened is passed over silently.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A cold load of partitions of 768-d floats, beside pread of the same number of bytes.
void ivf_load_case(size_t scale) {
  // At scale 1 this is 4 * 50,000 * 768 floats, about 614 MB of vectors.
  const size_t dim = 768, per = 50000 / scale, parts = 4;
  objstore::testing::TempDir tmp;
  auto store = *io::ObjectStore::local();
  const std::string uuid = "12345678-1234-4234-8234-123456789abc";
  auto indices = objstore::Path::from(tmp.path());
  std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> items;
  for (size_t p = 0; p < parts; ++p) {
    auto v = clustered(per, dim, 10, static_cast<uint32_t>(41 + p), 0.3f);
    items.push_back(BuiltPartition<FlatIndex, FlatQuantizer>{
        *FlatFloatStorage::try_from_batch(id_batch(iota_ids(per, p * per), "flat", as_list(v, dim)), FlatMetadata{dim},
                                          DistanceType::L2),
        FlatIndex{}, 0.0});
  }
  // Partitions are loaded by number, not searched for, so the centroids need the right count and
  // dimension but no meaningful values.
  auto cents = as_list(std::vector<float>(parts * dim, 0.0f), dim);
  auto merged = merge_partitions<FlatIndex, FlatQuantizer>(
      *store, indices.child(uuid), IvfModel::create(cents, std::nullopt), FlatQuantizer{dim, DistanceType::L2},
      DistanceType::L2, nullptr, rt::stream_from_vector<PartitionBuildResult<FlatIndex, FlatQuantizer>, VimraError>(std::move(items)));
  if (!merged) {
    std::printf("IVF load: merge failed: %s\n", merged.error().to_string().c_str());
    return;
  }
  const std::string aux = tmp.path() + "/" + uuid + "/auxiliary.idx";
  // Both caches are switched off, so each load_partition has to go to the file.
  auto index = *IVFIndex<FlatIndex, FlatQuantizer>::try_new(store, indices, uuid, nullptr, VimraCache::no_cache(),
                                                            VimraCache::no_cache());
  NoOpMetricsCollector none;
  // Writing and opening the index can leave its pages in memory; both files are evicted so that
  // the loads start from the disk.
  drop_cache(aux);
  drop_cache(tmp.path() + "/" + uuid + "/index.idx");
  auto t0 = Clock::now();
  for (size_t p = 0; p < parts; ++p) (void)*index->load_partition(p, false, none);
  const double t_ours = seconds(t0);
  const uint64_t bytes = static_cast<uint64_t>(std::filesystem::file_size(aux));
  // The loads above brought the file back into the page cache, so it is evicted again before the
  // reference reads it.
  drop_cache(aux);
  int fd = ::open(aux.c_str(), O_RDONLY);
  // The file is read in as many equal pieces as there are partitions; integer division leaves out
  // at most three bytes at the end.
  std::vector<char> buf(bytes / parts);
  t0 = Clock::now();
  for (size_t p = 0; p < parts; ++p) {
    size_t done = 0;
    // pread may return fewer bytes than requested, so the loop carries on from done; an error or
    // the end of the file stops it.
    while (done < buf.size()) {
      ssize_t r = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(p * buf.size() + done));
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
  }
  const double t_pread = seconds(t0);
  ::close(fd);
  // The share is pread time over our time: 0.5 s against 1.0 s prints 0.50, and 1.00 would match
  // the plain read.
  std::printf("IVF cold partition load, %zu partitions of %zu x 768 (%.0f MB): ours %.3f s (%.0f MB/s)  pread %.3f s "
              "(%.0f MB/s)  read-rate share %.2f\n",
              parts, per, bytes / 1e6, t_ours, bytes / 1e6 / t_ours, t_pread, bytes / 1e6 / t_pread, t_pread / t_ours);
}

// VmHWM is the largest resident size the process has reached since it started, in kB, so it also
// covers memory used before the measured work. The result is 0 if the file or the line is not
// there.
size_t peak_rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  size_t kib = 0;
  while (f != nullptr && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = static_cast<size_t>(std::atol(line + 6));
  }
  if (f) std::fclose(f);
  return kib;
}

// 1M rows of a row id and 16 bytes into 1,024 partition files, beside writing them as one
// data file; the peak memory is this process's (the case runs alone in a child process).
void ivf_shuffle_case(size_t scale) {
  // At scale 1 this makes 123 batches, the last with 576 rows, and spreads about 977 rows over
  // each partition.
  const size_t n = 1000000 / scale, parts = 1024, batch = 8192;
  std::mt19937 rng(43);
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      row_id_field(), arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true), 16), true),
      arrow::field("__ivf_part_id", arrow::uint32(), true)});
  std::vector<arrow::RecordBatch> batches;
  for (size_t start = 0; start < n; start += batch) {
    const size_t len = std::min(batch, n - start);
    std::vector<uint8_t> bytes(len * 16);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::vector<uint32_t> ids(len);
    // The partition is drawn at random per row, so neighbouring rows scatter and each batch
    // touches many partitions.
    for (auto& id : ids) id = static_cast<uint32_t>(rng() % parts);
    batches.push_back(*arrow::RecordBatch::try_new(
        schema, {arrow::UInt64Array::from_vector(iota_ids(len, start)),
                 *arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(std::move(bytes)), 16),
                 arrow::UInt32Array::from_vector(std::move(ids))}));
  }
  // The best of three turns each, taken in turn: the files' creations meet the disk's other
  // traffic, which a single run on a shared machine cannot tell from the shuffle's own cost.
  auto scratch = *io::ObjectStore::local_scratch();
  // The reference file's schema leaves out the partition id, so its columns are the row id and the
  // 16 bytes.
  auto plain = schema->without_column("__ivf_part_id");
  double t_ours = 1e30, t_one = 1e30;
  size_t rss_kib = 0;
  for (int turn = 0; turn < 3; ++turn) {
    // Each turn gets its own directory, so both sides create new files instead of overwriting
    // those of the turn before.
    objstore::testing::TempDir tmp;
    auto t0 = Clock::now();
    auto reader = IvfShuffler::create(objstore::Path::from(tmp.path() + "/shuffle"), parts)
                      ->shuffle(batch_stream(schema, rt::stream_from_vector<arrow::RecordBatch, VimraError>(batches)));
    t_ours = std::min(t_ours, seconds(t0));
    // The first shuffle's peak: later turns reuse what the allocator kept.
    if (turn == 0) rss_kib = peak_rss_kib();
    if (!reader) {
      std::printf("IVF shuffle failed: %s\n", reader.error().to_string().c_str());
      return;
    }
    t0 = Clock::now();
    auto w = *datafile::V2FileWriter::try_new(*scratch->create(objstore::Path::from(tmp.path() + "/one.vimra")),
                                              *Schema::try_from_arrow(*plain), {});
    for (const auto& b : batches) (void)w->write_batch(b);
    (void)w->finish();
    t_one = std::min(t_one, seconds(t0));
  }
  std::printf("IVF shuffle %zu rows (u64 + 16 B) into %zu partitions: ours %.3f s  one data file %.3f s  ours / one %.2f  "
              "peak RSS %.0f MiB\n",
              n, parts, t_ours, t_one, t_ours / t_one, rss_kib / 1024.0);
}

// A remap of an IVF_SQ index of 1M x 128 rows (256 partitions) dropping a tenth of them,
// beside copying its two files.
void ivf_remap_case(size_t scale) {
  const size_t dim = 128, n = 1000000 / scale, parts = 256;
  auto rows = clustered(n, dim, 256, 47, 0.3f);
  auto sq = *ScalarQuantizer::build(*as_list(rows, dim), 8);
  auto codes = *sq.transform(*as_list(rows, dim));
  objstore::testing::TempDir tmp;
  auto store = *io::ObjectStore::local_scratch();
  const std::string uuid = "12345678-1234-4234-8234-123456789abd", moved = "12345678-1234-4234-8234-123456789abe";
  auto indices = objstore::Path::from(tmp.path());
  std::vector<PartitionBuildResult<FlatIndex, ScalarQuantizer>> items;
  // Rounded down: 1,000,000 / 256 is 3906, so the partitions hold 999,936 rows and the last 64
  // stay out of the index.
  const size_t per = n / parts;
  for (size_t p = 0; p < parts; ++p) {
    // slice() returns the general array type, and id_batch and the storage need the list array
    // again; the cast is valid because a slice keeps its type.
    auto slice = std::static_pointer_cast<const arrow::FixedSizeListArray>(codes->slice(p * per, per));
    items.push_back(BuiltPartition<FlatIndex, ScalarQuantizer>{
        *ScalarQuantizationStorage::try_new(8, DistanceType::L2, sq.bounds(), {id_batch(iota_ids(per, p * per), "__sq_code", slice)}),
        FlatIndex{}, 0.0});
  }
  auto cents = as_list(std::vector<float>(parts * dim, 0.0f), dim);
  (void)merge_partitions<FlatIndex, ScalarQuantizer>(
      *store, indices.child(uuid), IvfModel::create(cents, 1.0), sq, DistanceType::L2, nullptr,
      rt::stream_from_vector<PartitionBuildResult<FlatIndex, ScalarQuantizer>, VimraError>(std::move(items)));
  auto index = *IVFIndex<FlatIndex, ScalarQuantizer>::try_new(store, indices, uuid, nullptr, VimraCache::no_cache(),
                                                             VimraCache::no_cache());
  RowIdMap map;
  // An id mapped to nullopt is dropped, here 0, 10, 20 and so on. The other ids have no entry.
  for (uint64_t i = 0; i < n; i += 10) map[i] = std::nullopt;
  auto t0 = Clock::now();
  // The result goes to a different directory, so the original files are still there for the copy
  // below.
  auto r = index->remap_to(store, map, "v", indices.child(moved));
  const double t_ours = seconds(t0);
  if (!r) std::printf("IVF remap failed: %s\n", r.error().to_string().c_str());
  const std::string from = tmp.path() + "/" + uuid + "/", to = tmp.path() + "/copy/";
  std::filesystem::create_directories(to);
  t0 = Clock::now();
  for (const char* f : {"index.idx", "auxiliary.idx"}) std::filesystem::copy_file(from + f, to + f);
  const double t_copy = seconds(t0);
  std::printf("IVF_SQ remap %zu x 128 rows, %zu partitions, 10%% dropped: ours %.3f s  copying both files %.3f s  "
              "ours / copy %.2f\n",
              n, parts, t_ours, t_copy, t_ours / t_copy);
}

// ---- the builders ----

// IVF training of k = 1,024 / scale centroids on 256 rows per centroid, 50 iterations,
// beside faiss::Clustering on the same sample.
void build_train_case(size_t scale) {
  // k does not fall below 64: scale 4 gives 256, while scale 32 would give 32 and is raised. With
  // n = 256 * k the rows just meet the peer's limit of 256 per centroid, so FAISS does not
  // subsample.
  const size_t dim = 128, k = std::max<size_t>(64, 1024 / scale), n = 256 * k;
  auto rows = clustered(n, dim, k, 51, 0.3f);
  auto sample = as_list(rows, dim);
  IvfBuildParams params(k);
  params.max_iters = 50;
  std::vector<float> ours_c, peer_c;
  auto [t_ours, t_peer] = alternate(
      [&] {
        // The generator is seeded afresh by each call, so the centroids and the printed loss vary
        // a little between runs.
        auto m = train_ivf_model_on_sample(*sample, DistanceType::L2, params, [] { return Xoshiro256pp::from_os_random(); });
        auto v = arrow::as<arrow::Float32Array>(*(*m).centroids->values()).values();
        // Replaced in every round, so the loss describes the last round's centroids while the time
        // is that of the fastest round.
        ours_c.assign(v.begin(), v.end());
      },
      [&] {
        faiss::ClusteringParameters cp;
        cp.niter = 50;
        cp.max_points_per_centroid = 256;
        faiss::Clustering clus(static_cast<int>(dim), static_cast<int>(k), cp);
        faiss::IndexFlatL2 flat(static_cast<faiss::Index::idx_t>(dim));
        clus.train(static_cast<faiss::Index::idx_t>(n), rows.data(), flat);
        peer_c = clus.centroids;
      });
  std::printf("IVF training %zu x %zu, k %zu, 50 iterations: ours %.2f s  Clustering %.2f s  ratio %.2f  "
              "loss ours/faiss %.4f\n",
              n, dim, k, t_ours, t_peer, t_peer / t_ours, exact_loss(ours_c, rows, dim) / exact_loss(peer_c, rows, dim));
}

std::vector<arrow::RecordBatch> vector_batches(const std::vector<float>& rows, size_t dim, size_t batch) {
  const size_t n = rows.size() / dim;
  std::vector<arrow::RecordBatch> out;
  for (size_t start = 0; start < n; start += batch) {
    const size_t len = std::min(batch, n - start);
    std::vector<float> part(rows.begin() + start * dim, rows.begin() + (start + len) * dim);
    // The id of a row is its position in rows. build_hnsw_case depends on this when it finds a
    // vector again from its id.
    out.push_back(id_batch(iota_ids(len, start), "vec", as_list(part, dim)));
  }
  return out;
}

PartitionStream memory_stream(const std::vector<arrow::RecordBatch>& batches) {
  // Takes the schema from the first batch, so the list must not be empty. The batches stay with
  // the caller, which can open a new stream over them each round.
  return batch_stream(batches.front().schema(), rt::stream_from_vector<arrow::RecordBatch, VimraError>(batches));
}

IvfModel quick_model(const std::vector<float>& rows, size_t dim, size_t k) {
  // A rough model from the leading rows, at most 64 per centroid: k 256 uses up to 16,384 rows. It
  // gives the build stages a partitioning to work with and is not itself measured.
  const size_t take = std::min(rows.size() / dim, k * 64);
  std::vector<float> head(rows.begin(), rows.begin() + take * dim);
  IvfBuildParams p(k);
  p.max_iters = 5;
  return *train_ivf_model_on_sample(*as_list(head, dim), DistanceType::L2, p);
}

// The shuffle stage of IVF_PQ (m 16): chain (assignment, residuals, codes) and shuffle of
// 1M x 128 into 256 partitions, beside IndexIVFPQ::add (assignment and encoding) of the same
// vectors with the same centroids and codebook.
void build_shuffle_case(size_t scale) {
  const size_t dim = 128, n = 1000000 / scale, k = 256;
  auto rows = clustered(n, dim, k, 53, 0.3f);
  IvfModel model = quick_model(rows, dim, k);
  PQBuildParams pp;
  pp.num_sub_vectors = 16;
  pp.num_bits = 8;
  pp.max_iters = 4;
  std::vector<float> head(rows.begin(), rows.begin() + std::min(n, size_t{20000}) * dim);
  auto pq = *pp.build(as_list(head, dim));
  // Batches, model and codebook are prepared once, so the rounds time the stage itself.
  auto batches = vector_batches(rows, dim, 8192);
  auto store = *io::ObjectStore::local_scratch();
  const auto& cents = arrow::as<arrow::Float32Array>(*model.centroids->values()).values();
  const auto& book = arrow::as<arrow::Float32Array>(*pq.codebook->values()).values();
  auto [t_ours, t_peer] = alternate(
      [&] {
        objstore::testing::TempDir tmp;
        auto dir = objstore::Path::from(tmp.path());
        auto shuffler = *IvfShuffler::create(dir, k);
        // Our side ends with partition files on disk, whereas IndexIVFPQ::add keeps its lists in
        // memory, so our time also includes file output.
        auto r = shuffle_transformed(memory_stream(batches), model, Quantizer(pq), DistanceType::L2, "vec", std::nullopt,
                                     shuffler, store, dir);
        if (!r) std::printf("shuffle failed: %s\n", r.error().to_string().c_str());
      },
      [&] {
        // Both peer indexes are rebuilt in each round; adding to a kept one would double its rows
        // every time.
        faiss::IndexFlatL2 coarse(static_cast<faiss::Index::idx_t>(dim));
        coarse.add(static_cast<faiss::Index::idx_t>(k), cents.data());
        faiss::IndexIVFPQ ivfpq(&coarse, dim, k, 16, 8);
        const size_t dsub = dim / 16;
        for (size_t j = 0; j < 16; ++j)
          for (size_t c = 0; c < 256; ++c)
            for (size_t t = 0; t < dsub; ++t)
              ivfpq.pq.centroids[(j * 256 + c) * dsub + t] = book[c * dim + j * dsub + t];
        // The centroids were put in by hand, so the index has to be told that it is trained before
        // add() will accept vectors.
        ivfpq.is_trained = true;
        ivfpq.add(static_cast<faiss::Index::idx_t>(n), rows.data());
      });
  std::printf("IVF_PQ shuffle stage %zu x %zu, %zu partitions, m 16: ours %.2f s  IndexIVFPQ::add %.2f s  ratio %.2f\n", n,
              dim, k, t_ours, t_peer, t_peer / t_ours);
}

// The partition stage of IVF_HNSW_FLAT or IVF_HNSW_SQ over 200k x 768 in 64 partitions
// (M 16, ef_construction 100), beside hnswlib building the same partitions from the float
// vectors with the same threads, a partition per thread at a time.
template <typename Q>
void build_hnsw_case(size_t scale, const char* name) {
  // 200,000 rows over 64 partitions average 3125 rows each; actual sizes follow the model's
  // assignment.
  const size_t dim = 768, n = 200000 / scale, k = 64, threads = get_num_compute_intensive_cpus();
  auto rows = clustered(n, dim, k, 57, 0.3f);
  IvfModel model = quick_model(rows, dim, k);
  Q quantizer = [&] {
    // The scalar quantizer must learn its bounds from the rows, while the flat one needs the
    // dimension and metric alone; if constexpr compiles just the branch that yields a Q.
    if constexpr (std::is_same_v<Q, ScalarQuantizer>) {
      return *ScalarQuantizer::build(*as_list(rows, dim), 8);
    } else {
      return FlatQuantizer{dim, DistanceType::L2};
    }
  }();
  objstore::testing::TempDir tmp;
  auto dir = objstore::Path::from(tmp.path());
  auto store = *io::ObjectStore::local_scratch();
  auto shuffler = *IvfShuffler::create(dir, k);
  auto reader = *shuffle_transformed(memory_stream(vector_batches(rows, dim, 8192)), model, Quantizer(quantizer),
                                     DistanceType::L2, "vec", std::nullopt, shuffler, store, dir);
  // The rows of each partition, for the peer.
  std::vector<std::vector<uint64_t>> members(k);
  for (size_t p = 0; p < k; ++p) {
    // An empty partition is not read, and its member list stays empty, which the peer's loop
    // checks for.
    if (*reader->partition_size(p) == 0) continue;
    auto stream = std::move(**reader->read_partition(p));
    while (auto b = *stream->next()) {
      // Reading the shuffled ids back gives hnswlib exactly the partitions our builder gets.
      const auto& ids = arrow::as<arrow::UInt64Array>(*b->column_by_name("_rowid")).values();
      members[p].insert(members[p].end(), ids.begin(), ids.end());
    }
  }
  HnswBuildParams hp;
  hp.m = 16;
  hp.ef_construction = 100;
  // Shared and const, so each round's stream can work from the same inputs.
  auto inputs = std::make_shared<const PartitionBuildInputs<HNSW, Q>>(PartitionBuildInputs<HNSW, Q>{
      hp, "vec", quantizer, reader, std::make_shared<const std::vector<VectorSearchIndexRef>>(), nullptr,
      DistanceType::L2});
  auto [t_ours, t_peer] = alternate(
      [&] {
        auto stream = partition_build_stream<HNSW, Q>(inputs, k, threads);
        // The stream has to be read to its end for every partition to be built. Each finished
        // partition is dropped at once, since only the building time is wanted.
        while (true) {
          auto item = stream->next();
          if (!item) {
            std::printf("partition build failed: %s\n", item.error().to_string().c_str());
            break;
          }
          if (!*item) break;
        }
      },
      [&] {
        // Whole partitions to each thread, its best schedule for partitions this small.
        hnswlib::L2Space space(dim);
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads; ++t)
          pool.emplace_back([&] {
            // A thread takes the next partition number when it is done with the last, so uneven
            // partition sizes balance out.
            for (size_t p; (p = next++) < k;) {
              if (members[p].empty()) continue;
              // The capacity is exactly the member count, which is enough because each member is
              // added once. The numbers after it are M, ef_construction and the random seed.
              hnswlib::HierarchicalNSW<float> g(&space, members[p].size(), 16, 100, 100);
              for (uint64_t id : members[p]) g.addPoint(rows.data() + id * dim, id);
            }
          });
        for (auto& t : pool) t.join();
      });
  std::printf("%s partition stage %zu x %zu, %zu partitions, M 16, ef_construction 100: ours %.2f s  hnswlib %.2f s  "
              "ratio %.2f\n",
              name, n, dim, k, t_ours, t_peer, t_peer / t_ours);
}

// A training sample of 65,536 rows from 1M nullable rows of 128 floats (random chunks),
// beside pread of as many 4 KiB chunks of the data file at random offsets, one at a time.
void build_sample_case(size_t scale) {
  const size_t dim = 128, n = 1000000 / scale, want = 65536;
  objstore::testing::TempDir tmp;
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("vec", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), dim), true)});
  std::mt19937 rng(59);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<arrow::RecordBatch> batches;
  for (size_t start = 0; start < n; start += 65536) {
    const size_t len = std::min<size_t>(65536, n - start);
    std::vector<float> v(len * dim);
    for (float& x : v) x = noise(rng);
    // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a span
    // of bool.
    std::unique_ptr<bool[]> valid(new bool[len]);
    // Every tenth row is null, counted over the whole table through start + i, so the pattern runs
    // on across batches.
    for (size_t i = 0; i < len; ++i) valid[i] = (start + i) % 10 != 0;
    auto list = *arrow::FixedSizeListArray::try_new(
        arrow::field("item", arrow::float32(), true), static_cast<int32_t>(dim), arrow::Float32Array::from_vector(v),
        arrow::NullBuffer(arrow::BooleanBuffer::from_bools(std::span<const bool>(valid.get(), len))));
    batches.push_back(*arrow::RecordBatch::try_new(schema, {list}));
  }
  auto ds = InsertBuilder(tmp.path() + "/t")
                .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)),
                         *Schema::try_from_arrow(*schema));
  if (!ds) {
    std::printf("sample table failed: %s\n", ds.error().to_string().c_str());
    return;
  }
  std::string file;
  uintmax_t largest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path() + "/t/data")) {
    // The data file's name is chosen by the writer, so the largest file in the folder is taken for
    // the reference reads.
    if (e.is_regular_file() && e.file_size() > largest) {
      largest = e.file_size();
      file = e.path();
    }
  }
  // 65,536 rows * 128 floats * 4 bytes is 33,554,432 bytes, which the reference reads in 8192
  // chunks.
  const size_t bytes = want * dim * sizeof(float), chunk = 4096;
  auto [t_ours, t_peer] = alternate(
      [&] {
        auto sample = sample_training_vectors(*ds, "vec", want);
        if (!sample) std::printf("sample failed: %s\n", sample.error().to_string().c_str());
      },
      [&] {
        int fd = ::open(file.c_str(), O_RDONLY);
        std::vector<char> buf(chunk);
        std::mt19937_64 r(61);
        for (size_t done = 0; done < bytes; done += chunk) {
          // Keeps the whole chunk inside the file, provided the file is larger than 4096 bytes.
          // The generator's fixed seed repeats the same offsets in every round.
          const off_t at = static_cast<off_t>(r() % (largest - chunk));
          if (::pread(fd, buf.data(), chunk, at) <= 0) break;
        }
        ::close(fd);
      });
  std::printf("training sample %zu of %zu nullable rows x %zu: ours %.3f s (%.0f MB/s)  pread %.3f s (%.0f MB/s)  "
              "read rate ours / pread %.2f\n",
              want, n, dim, t_ours, bytes / t_ours / 1e6, t_peer, bytes / t_peer / 1e6, t_peer / t_ours);
}
}  // namespace

int main() {
  const char* s = std::getenv("VECTOR_BENCH_SCALE");
  // Text that is not a number, zero and negative values all become 1. The scale divides row counts
  // as integers, so 3 turns 100,000 rows into 33,333.
  const size_t scale = s ? std::max(1, std::atoi(s)) : 1;
  const size_t threads = get_num_compute_intensive_cpus();
  omp_set_num_threads(static_cast<int>(threads));
  std::printf("threads %zu; BLAS OpenBLAS (openmp); kernels %s; CPU avx2=%d fma=%d avx512f=%d; scale 1/%zu\n", threads,
              linalg::kernels().name, !!__builtin_cpu_supports("avx2"), !!__builtin_cpu_supports("fma"),
              !!__builtin_cpu_supports("avx512f"), scale);
  const char* only = std::getenv("VECTOR_BENCH_CASE");
  // Without the variable every case runs; otherwise the name must match exactly, and an unknown
  // name runs nothing after the header line.
  auto run = [&](std::string_view name) { return only == nullptr || name == only; };
  if (run("kmeans")) {
    kmeans_case(100000 / scale, 128, 1024);
    kmeans_case(100000 / scale, 8, 256);
  }
  if (run("pq")) pq_case(scale);
  // pq_case leaves OpenMP at one thread, so the full count is restored here.
  omp_set_num_threads(static_cast<int>(threads));
  if (run("hnsw_uniform")) hnsw_case(scale, true);
  if (run("hnsw_clustered")) hnsw_case(scale, false);
  // The partition searches run on the calling thread, as one CPU task of a search does.
  tbb::task_arena one(1);
  if (run("ivf_flat")) one.execute([&] { ivf_flat_case(scale); });
  if (run("ivf_pq8")) one.execute([&] { ivf_pq_case(scale, 8); });
  if (run("ivf_pq4")) one.execute([&] { ivf_pq_case(scale, 4); });
  if (run("ivf_sq")) one.execute([&] { ivf_sq_case(scale); });
  // Called outside the one-thread arena, as this case first builds its graph with all compute
  // threads.
  if (run("ivf_hnsw")) ivf_hnsw_case(scale);
  if (run("ivf_load")) ivf_load_case(scale);
  // This name is compared directly instead of through run(), so a full run does not match it and
  // the child does not start another child.
  if (only != nullptr && std::string_view(only) == "ivf_shuffle_alone") {
    ivf_shuffle_case(scale);
  } else if (run("ivf_shuffle")) {
    // Alone in a child process, so that its peak memory is the shuffle's.
    std::fflush(stdout);
    // The path names this process by number because /proc/self would mean the shell that system()
    // starts. The scale is passed on so that the child works on the same row count.
    const std::string cmd = "VECTOR_BENCH_CASE=ivf_shuffle_alone VECTOR_BENCH_SCALE=" + std::to_string(scale) + " /proc/" +
                            std::to_string(::getpid()) + "/exe";
    if (std::system(cmd.c_str()) != 0) std::printf("IVF shuffle child failed\n");
  }
  if (run("ivf_remap")) ivf_remap_case(scale);
  if (run("build_train")) build_train_case(scale);
  if (run("build_shuffle")) build_shuffle_case(scale);
  if (run("build_hnsw_flat")) build_hnsw_case<FlatQuantizer>(scale, "IVF_HNSW_FLAT");
  if (run("build_hnsw_sq")) build_hnsw_case<ScalarQuantizer>(scale, "IVF_HNSW_SQ");
  if (run("build_sample")) build_sample_case(scale);
  return 0;
}
