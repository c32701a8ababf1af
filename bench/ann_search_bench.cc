// Indexed nearest-neighbour search of a table beside FAISS and hnswlib, same data, same run: a
// seeded Gaussian mixture (ANN_BENCH_ROWS rows, default 200,000, of ANN_BENCH_DIM values,
// default 128), ANN_BENCH_QUERIES queries (default 1,000), k 10, ground truth from
// IndexFlatL2. Each line prints recall and QPS of ours and of the peer and the ratio peer time
// / ours, one query at a time on one thread and all queries at once on all threads; then
// build time, index size and cold open. ANN_BENCH_CASES picks the cases (a comma list of flat,
// pq, sq, hnsw, open; default flat,pq,sq,hnsw); ANN_BENCH_PQ=0 drops pq. Our queries run once,
// untimed, before they are timed, so that every probed partition is in memory as the peer's
// lists are. ANN_BENCH_OURS=1 times our side alone, one thread, for a profile of our process
// (no peer build or search: FAISS's OpenMP threads would swamp it); ANN_BENCH_ROUNDS repeats
// that loop; ANN_BENCH_OURS=2 repeats it on all threads instead. ANN_BENCH_PQ_RUNS picks the pq lines (see pq_run_wanted).
//   flat: IVF_FLAT nlist ANN_BENCH_NLIST (default 1,024; nprobe 8, 32) beside IndexIVFFlat
//     over our centroids;
//   pq: IVF_PQ m = dim / 8, 8 bits (nprobe 8, 32; refine 1: no re-rank, and 4) beside IndexIVFPQ by residual
//     over our centroids (refine 4: IndexRefineFlat, k_factor 4);
//   sq: IVF_SQ 8 bits (nprobe 8, 32) beside IndexIVFScalarQuantizer QT_8bit_uniform over our
//     centroids, not by residual (as ours);
//   hnsw: IVF_HNSW_FLAT and IVF_HNSW_SQ (ANN_BENCH_HNSW_NLIST partitions, default 64; M 16,
//     ef_construction 100, ef 100; nprobe 1 to 16) beside hnswlib over all vectors (M 16,
//     ef_construction 100, ef 100), with build times and index sizes (hnswlib saveIndex);
//   open: the cold open of IVF_PQ with ANN_BENCH_OPEN_NLIST partitions (default 4,096) over
//     ANN_BENCH_OPEN_ROWS rows (default 200,000) of ANN_BENCH_OPEN_DIM values (default 768),
//     m = dim / 8, beside FAISS read_index of the same kind, and the reads of each index file
//     counted by the store client the dataset reads through.
// A quick run: ANN_BENCH_ROWS=5000 ANN_BENCH_NLIST=16 ANN_BENCH_QUERIES=50
// ANN_BENCH_HNSW_NLIST=4 ANN_BENCH_OPEN_ROWS=5000 ANN_BENCH_OPEN_NLIST=64 (seconds).
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/index_io.h>
#include <hnswlib.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/uuid.h"
#include "vimra-io/object_store.h"
#include "vimra/transaction/transaction.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimra/scan/scanner.h"
#include "vimra/vector_build/vector_build.h"
#include "vimra/write/insert.h"

using namespace vimra;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The CPU seconds of every thread of this process: beside wall time, what a loop cost when
// other work on a shared machine takes cores from it.
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall seconds of the one-thread loop (first) and of all threads (second), and the process
// CPU seconds of the one-thread loop.
struct Times {
  double first = 0, second = 0, cpu = 0;
};

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

size_t threads() { return std::thread::hardware_concurrency(); }

// The machine's 1-minute load average, printed beside each figure: the machine is shared.
std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!read) return "?";
  std::string s(text);
  return s.substr(0, s.find(' '));
}

// FAISS's PQ training runs many small OpenMP regions; on a shared machine all threads make
// each of them wait for the slowest, so its training gets ANN_BENCH_PEER_TRAIN_THREADS
// (default 8). Searches use one thread or all of them, as printed.
void peer_train_threads() {
  omp_set_num_threads(static_cast<int>(std::min(threads(), env_size("ANN_BENCH_PEER_TRAIN_THREADS", 8))));
}

std::vector<float> mixture(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = g(rng) * 3.0f;
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + g(rng);
  }
  return out;
}

// Queries near stored rows, so that every one has close neighbours.
std::vector<float> queries_near(const std::vector<float>& values, size_t dim, size_t nq) {
  const size_t n = values.size() / dim;
  std::vector<float> queries(nq * dim);
  std::mt19937 rng(99);
  std::normal_distribution<float> g(0.0f, 0.3f);
  for (size_t i = 0; i < nq; ++i) {
    const size_t r = rng() % n;
    for (size_t j = 0; j < dim; ++j) queries[i * dim + j] = values[r * dim + j] + g(rng);
  }
  return queries;
}

struct Table {
  std::string uri;
  std::shared_ptr<const Dataset> dataset;
};

Table write_table(const std::string& uri, const std::vector<float>& values, size_t dim) {
  const size_t n = values.size() / dim;
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int32(), false),
      arrow::field("vec", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), static_cast<int32_t>(dim)), false)});
  std::vector<arrow::RecordBatch> batches;
  const size_t per = 65536;
  for (size_t s = 0; s < n; s += per) {
    const size_t m = std::min(per, n - s);
    std::vector<int32_t> ids(m);
    for (size_t i = 0; i < m; ++i) ids[i] = static_cast<int32_t>(s + i);
    std::vector<float> v(values.begin() + static_cast<ptrdiff_t>(s * dim), values.begin() + static_cast<ptrdiff_t>((s + m) * dim));
    auto vec = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::move(v)),
                                                              static_cast<int32_t>(dim));
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids), *vec}).value());
  }
  WriteParams params;
  // One fragment: row i of the table is row id i, as FAISS numbers them.
  params.max_rows_per_file = std::max<uint64_t>(n, 1);
  params.max_rows_per_group = 65536;
  auto d = InsertBuilder(uri).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)), Schema::try_from_arrow(*schema).value());
  if (!d) {
    std::fprintf(stderr, "write failed: %s\n", d.error().to_string().c_str());
    std::exit(1);
  }
  return {uri, std::make_shared<const Dataset>(std::move(*d))};
}

// Builds and commits the index; the build's seconds.
double add_index(Table& t, const std::string& name, const index::VectorIndexParams& params, std::string& uuid) {
  Dataset d = *t.dataset;
  const Uuid id = random_uuid_v4_bytes();
  uuid = uuid_to_string(id);
  const auto t0 = Clock::now();
  auto built = build_vector_index(d, "vec", name, uuid, params);
  const double secs = seconds(t0);
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().to_string().c_str());
    std::exit(1);
  }
  table_format::IndexMetadata m;
  m.uuid = id;
  m.name = name;
  m.fields = {d.manifest->schema.field("vec")->id};
  m.dataset_version = d.version();
  RoaringBitmap bitmap;
  for (const auto& f : *d.manifest->fragments) bitmap.add(static_cast<uint32_t>(f.id));
  m.fragment_bitmap = bitmap;
  m.index_details = table_format::IndexDetails{"/vimra.index.pb.VectorIndexDetails", ""};
  if (!d.apply_commit(Transaction::create(d.version(), op::CreateIndex{{m}, {}}))) std::exit(1);
  t.dataset = std::make_shared<const Dataset>(std::move(d));
  return secs;
}

bool ours_only() { return env_size("ANN_BENCH_OURS", 0) != 0; }

struct Knobs {
  uint64_t nprobe = 1;
  std::optional<uint32_t> refine;
  std::optional<uint64_t> ef;
};

std::vector<int64_t> search_ours(const Dataset& d, const float* q, size_t dim, size_t k, const Knobs& knobs) {
  Scanner s(std::make_shared<const Dataset>(d));
  // Row ids only, as FAISS answers: the table's rows are one fragment whose row i is id i, so
  // no take of another column is timed.
  (void)s.project({});
  s.with_row_id();
  (void)s.nearest("vec", arrow::Float32Array::from_vector(std::vector<float>(q, q + dim)), k);
  s.minimum_nprobes(knobs.nprobe).maximum_nprobes(knobs.nprobe);
  if (knobs.refine) s.refine_factor(*knobs.refine);
  if (knobs.ef) s.ef(*knobs.ef);
  std::vector<int64_t> out;
  auto stream = s.into_stream();
  if (!stream) {
    std::fprintf(stderr, "query failed: %s\n", stream.error().to_string().c_str());
    std::exit(1);
  }
  for (;;) {
    auto item = (*stream)->next();
    if (!item || !*item) break;
    const auto& ids = arrow::as<arrow::UInt64Array>(*(*item)->column_by_name("_rowid"));
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(static_cast<int64_t>(ids.value(i) & 0xFFFFFFFFu));
  }
  return out;
}

double recall(const std::vector<std::vector<int64_t>>& got, const std::vector<int64_t>& truth, size_t k) {
  double hit = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    std::set<int64_t> t(truth.begin() + static_cast<ptrdiff_t>(q * k), truth.begin() + static_cast<ptrdiff_t>((q + 1) * k));
    for (int64_t id : got[q]) hit += t.count(id);
  }
  return hit / static_cast<double>(got.size() * k);
}

// Runs f(q) for every query one after another on this thread, then spread over all threads;
// the two times.
template <typename F>
Times one_then_all(size_t nq, F f) {
  const double c0 = process_cpu();
  auto t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) f(q, true);
  const double one = seconds(t0);
  const double cpu = process_cpu() - c0;
  // The threads are started before the clock and released together, as the peer's OpenMP
  // threads stand ready from its earlier searches: a thread's start is not a query's cost.
  std::atomic<size_t> next{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads(); ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (size_t q; (q = next.fetch_add(1)) < nq;) f(q, false);
    });
  }
  while (ready.load() < pool.size()) std::this_thread::yield();
  t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  return {one, seconds(t0), cpu};
}

Times time_ours(const Dataset& d, const std::vector<float>& queries, size_t dim, size_t k,
                                    const Knobs& knobs, std::vector<std::vector<int64_t>>& results) {
  const size_t nq = queries.size() / dim;
  results.assign(nq, {});
  // Warm: the partitions these queries probe are read into the index cache once first, as
  // FAISS holds its lists in memory.
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads(); ++t) {
      pool.emplace_back([&] {
        for (size_t q; (q = next.fetch_add(1)) < nq;) (void)search_ours(d, &queries[q * dim], dim, k, knobs);
      });
    }
    for (auto& th : pool) th.join();
  }
  if (ours_only()) {
    const double c0 = process_cpu();
    auto t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) results[q] = search_ours(d, &queries[q * dim], dim, k, knobs);
    const double one = seconds(t0);
    const double cpu = process_cpu() - c0;
    const bool all_threads = env_size("ANN_BENCH_OURS", 0) >= 2;
    for (size_t r = 1; !all_threads && r < env_size("ANN_BENCH_ROUNDS", 1); ++r) {
      const double c1 = process_cpu();
      t0 = Clock::now();
      for (size_t q = 0; q < nq; ++q) (void)search_ours(d, &queries[q * dim], dim, k, knobs);
      std::printf("  round %zu: %.0f QPS, CPU %.1f us/query, load %s\n", r + 1, static_cast<double>(nq) / seconds(t0),
                  (process_cpu() - c1) * 1e6 / static_cast<double>(nq), load_average().c_str());
    }
    // ANN_BENCH_OURS=2: the same queries spread over all threads as well, for a profile of
    // the concurrent path alone.
    if (all_threads) {
      std::printf("  all threads: %zu rounds\n", std::max<size_t>(env_size("ANN_BENCH_ROUNDS", 1), 1));
      std::fflush(stdout);
      for (size_t r = 0; r < std::max<size_t>(env_size("ANN_BENCH_ROUNDS", 1), 1); ++r) {
        std::atomic<size_t> next{0};
        const double c1 = process_cpu();
        t0 = Clock::now();
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads(); ++t) {
          pool.emplace_back([&] {
            for (size_t q; (q = next.fetch_add(1)) < nq;) (void)search_ours(d, &queries[q * dim], dim, k, knobs);
          });
        }
        for (auto& th : pool) th.join();
        std::printf("  all threads round %zu: %.0f QPS, CPU %.1f us/query, load %s\n", r + 1,
                    static_cast<double>(nq) / seconds(t0), (process_cpu() - c1) * 1e6 / static_cast<double>(nq),
                    load_average().c_str());
      }
    }
    return {one, one, cpu};
  }
  return one_then_all(nq, [&](size_t q, bool keep) {
    auto r = search_ours(d, &queries[q * dim], dim, k, knobs);
    if (keep) results[q] = std::move(r);
  });
}

// FAISS: one query per call on one thread, then one batch on all threads.
Times time_peer(faiss::Index& index, const std::vector<float>& queries, size_t dim, size_t k,
                                    std::vector<std::vector<int64_t>>& results) {
  const size_t nq = queries.size() / dim;
  results.assign(nq, std::vector<int64_t>(k));
  if (ours_only()) return {1.0, 1.0, 1.0};
  std::vector<float> dist(k * nq);
  std::vector<faiss::Index::idx_t> labels(k * nq);
  omp_set_num_threads(1);
  const double c0 = process_cpu();
  auto t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) index.search(1, &queries[q * dim], k, &dist[q * k], &labels[q * k]);
  const double one = seconds(t0);
  const double cpu = process_cpu() - c0;
  omp_set_num_threads(static_cast<int>(threads()));
  t0 = Clock::now();
  index.search(nq, queries.data(), k, dist.data(), labels.data());
  const double all = seconds(t0);
  for (size_t q = 0; q < nq; ++q) {
    for (size_t i = 0; i < k; ++i) results[q][i] = labels[q * k + i];
  }
  return {one, all, cpu};
}

void line(const std::string& what, size_t nq_, double r_ours, double r_peer, Times ours, Times peer,
          const char* note = "") {
  const double nq = static_cast<double>(nq_);
  std::printf("%-34s recall ours %.4f peer %.4f | 1 thread QPS ours %8.0f peer %8.0f ratio %.2f | CPU us/query ours %.1f peer %.1f ratio %.2f | all threads QPS ours %8.0f peer %8.0f ratio %.2f | load %s%s\n",
              what.c_str(), r_ours, r_peer, nq / ours.first, nq / peer.first, peer.first / ours.first,
              ours.cpu * 1e6 / nq, peer.cpu * 1e6 / nq, peer.cpu / ours.cpu, nq / ours.second, nq / peer.second,
              peer.second / ours.second, load_average().c_str(), note);
  std::fflush(stdout);
}

void size_line(const std::string& what, uint64_t ours, uint64_t peer) {
  std::printf("%-34s ours %lu peer %lu ours/peer %.3f\n", what.c_str(), static_cast<unsigned long>(ours),
              static_cast<unsigned long>(peer), static_cast<double>(ours) / static_cast<double>(peer));
  std::fflush(stdout);
}

void build_line(const std::string& what, double ours, double peer, const char* note = "") {
  std::printf("%-34s ours %.2f s peer %.2f s ratio %.2f%s\n", what.c_str(), ours, peer, peer / ours, note);
  std::fflush(stdout);
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

std::string index_dir(const Table& t, const std::string& uuid) {
  return "/" + t.dataset->base.child("_indices").child(uuid).as_str();
}

// The centroids of the opened index as a FAISS coarse quantizer.
std::unique_ptr<faiss::IndexFlatL2> coarse_of(const Table& t, const std::string& uuid, size_t dim) {
  index::NoOpMetricsCollector none;
  auto opened = t.dataset->open_vector_index("vec", uuid, none);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  const auto& centroids = *(*opened)->ivf_model().centroids;
  auto coarse = std::make_unique<faiss::IndexFlatL2>(dim);
  coarse->add(centroids.length(), arrow::as<arrow::Float32Array>(*centroids.values()).values().data());
  return coarse;
}

struct Data {
  size_t n, dim, nlist, nq, k = 10;
  std::vector<float> values, queries;
  std::vector<int64_t> truth;
  objstore::testing::TempDir tmp;
};

bool has_case(const std::string& name) {
  const char* v = std::getenv("ANN_BENCH_CASES");
  const std::string list = v ? v : "flat,pq,sq,hnsw";
  if (name == "pq" && env_size("ANN_BENCH_PQ", 1) == 0) return false;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (item == name) return true;
  }
  return false;
}

// ---- IVF_FLAT ----
void flat_case(Data& x) {
  const size_t n = x.n, dim = x.dim, nlist = x.nlist;
  Table t = write_table(x.tmp.path() + "/flat.vimra", x.values, dim);
  std::string uuid;
  const double build_ours = add_index(t, "flat_idx", index::VectorIndexParams::ivf_flat(nlist, linalg::DistanceType::L2), uuid);
  double build_peer;
  {
    faiss::IndexFlatL2 own_coarse(dim);
    faiss::IndexIVFFlat own_train(&own_coarse, dim, nlist);
    auto t0 = Clock::now();
    if (!ours_only()) {
      own_train.train(std::min<size_t>(n, 256 * nlist), x.values.data());
      own_train.add(n, x.values.data());
    }
    build_peer = seconds(t0);
  }
  build_line("build IVF_FLAT (create to files)", build_ours, build_peer, " (peer: its own k-means, then add)");
  auto coarse = coarse_of(t, uuid, dim);
  faiss::IndexIVFFlat ivf(coarse.get(), dim, nlist);
  ivf.is_trained = true;
  if (!ours_only()) ivf.add(n, x.values.data());
  for (uint64_t nprobe : {8u, 32u}) {
    std::vector<std::vector<int64_t>> ours_r, peer_r;
    ivf.nprobe = nprobe;
    auto peer = time_peer(ivf, x.queries, dim, x.k, peer_r);
    auto ours = time_ours(*t.dataset, x.queries, dim, x.k, Knobs{nprobe, std::nullopt, std::nullopt}, ours_r);
    line("IVF_FLAT nprobe " + std::to_string(nprobe), x.nq, recall(ours_r, x.truth, x.k), recall(peer_r, x.truth, x.k),
         ours, peer);
  }
  const std::string file = x.tmp.path() + "/flat.faiss";
  faiss::write_index(&ivf, file.c_str());
  size_line("index size IVF_FLAT (bytes)", dir_bytes(index_dir(t, uuid)), std::filesystem::file_size(file));
  std::filesystem::remove_all(x.tmp.path() + "/flat.vimra");
}

// ---- IVF_PQ ----
// ANN_BENCH_PQ_RUNS (a comma list of nprobe:refine, such as "8:1,32:4") keeps those lines only.
bool pq_run_wanted(uint64_t nprobe, uint32_t refine) {
  const char* v = std::getenv("ANN_BENCH_PQ_RUNS");
  if (v == nullptr) return true;
  std::stringstream in(v);
  for (std::string item; std::getline(in, item, ',');) {
    if (item == std::to_string(nprobe) + ":" + std::to_string(refine)) return true;
  }
  return false;
}

void pq_case(Data& x) {
  const size_t n = x.n, dim = x.dim, nlist = x.nlist, m = dim / 8;
  Table t = write_table(x.tmp.path() + "/pq.vimra", x.values, dim);
  index::VectorIndexParams params;
  index::PQBuildParams pq;
  pq.num_sub_vectors = m;
  pq.num_bits = 8;
  params.stages = {index::StageParams{index::IvfBuildParams(nlist)}, index::StageParams{pq}};
  std::string uuid;
  const double build_ours = add_index(t, "pq_idx", params, uuid);
  auto coarse = coarse_of(t, uuid, dim);
  faiss::IndexIVFPQ ivfpq(coarse.get(), dim, nlist, m, 8);
  ivfpq.by_residual = true;
  peer_train_threads();
  auto t0 = Clock::now();
  if (!ours_only()) {
    ivfpq.train(std::min<size_t>(n, 256 * 256), x.values.data());
    ivfpq.add(n, x.values.data());
  }
  build_line("build IVF_PQ (create to files)", build_ours, seconds(t0),
             " (peer reuses our centroids: its k-means is not timed)");
  faiss::IndexRefineFlat refined(&ivfpq, x.values.data());
  refined.k_factor = 4;
  for (uint32_t refine : {1u, 4u}) {
    for (uint64_t nprobe : {8u, 32u}) {
      if (!pq_run_wanted(nprobe, refine)) continue;
      std::vector<std::vector<int64_t>> ours_r, peer_r;
      ivfpq.nprobe = nprobe;
      auto peer = refine == 1 ? time_peer(ivfpq, x.queries, dim, x.k, peer_r) : time_peer(refined, x.queries, dim, x.k, peer_r);
      // Refine 1 is the plain index answer, as IndexIVFPQ gives it: no exact re-rank.
      const std::optional<uint32_t> factor = refine == 1 ? std::nullopt : std::optional<uint32_t>(refine);
      auto ours = time_ours(*t.dataset, x.queries, dim, x.k, Knobs{nprobe, factor, std::nullopt}, ours_r);
      line("IVF_PQ m" + std::to_string(m) + " nprobe " + std::to_string(nprobe) + " refine " + std::to_string(refine), x.nq,
           recall(ours_r, x.truth, x.k), recall(peer_r, x.truth, x.k), ours, peer);
    }
  }
  const std::string file = x.tmp.path() + "/pq.faiss";
  faiss::write_index(&ivfpq, file.c_str());
  size_line("index size IVF_PQ (bytes)", dir_bytes(index_dir(t, uuid)), std::filesystem::file_size(file));
  std::filesystem::remove_all(x.tmp.path() + "/pq.vimra");
}

// ---- IVF_SQ ----
void sq_case(Data& x) {
  const size_t n = x.n, dim = x.dim, nlist = x.nlist;
  Table t = write_table(x.tmp.path() + "/sq.vimra", x.values, dim);
  index::VectorIndexParams params;
  params.stages = {index::StageParams{index::IvfBuildParams(nlist)}, index::StageParams{index::SQBuildParams{}}};
  std::string uuid;
  const double build_ours = add_index(t, "sq_idx", params, uuid);
  auto coarse = coarse_of(t, uuid, dim);
  faiss::IndexIVFScalarQuantizer ivfsq(coarse.get(), dim, nlist, faiss::ScalarQuantizer::QT_8bit_uniform,
                                       faiss::METRIC_L2, false);
  auto t0 = Clock::now();
  ivfsq.train(std::min<size_t>(n, 256 * nlist), x.values.data());
  ivfsq.add(n, x.values.data());
  build_line("build IVF_SQ (create to files)", build_ours, seconds(t0),
             " (peer reuses our centroids: its k-means is not timed)");
  for (uint64_t nprobe : {8u, 32u}) {
    std::vector<std::vector<int64_t>> ours_r, peer_r;
    ivfsq.nprobe = nprobe;
    auto peer = time_peer(ivfsq, x.queries, dim, x.k, peer_r);
    auto ours = time_ours(*t.dataset, x.queries, dim, x.k, Knobs{nprobe, std::nullopt, std::nullopt}, ours_r);
    line("IVF_SQ nprobe " + std::to_string(nprobe), x.nq, recall(ours_r, x.truth, x.k), recall(peer_r, x.truth, x.k), ours,
         peer);
  }
  const std::string file = x.tmp.path() + "/sq.faiss";
  faiss::write_index(&ivfsq, file.c_str());
  size_line("index size IVF_SQ (bytes)", dir_bytes(index_dir(t, uuid)), std::filesystem::file_size(file));
  std::filesystem::remove_all(x.tmp.path() + "/sq.vimra");
}

// ---- IVF_HNSW_FLAT and IVF_HNSW_SQ beside hnswlib over all vectors ----
// ANN_BENCH_HNSW_RUNS (a comma list of kind:nprobe, kind one of flat, sq, sqr for SQ with
// refine 2, such as "flat:2,sqr:2") keeps those lines only; a profile then sees one setting.
bool hnsw_run_wanted(uint64_t nprobe, bool sq, bool refined) {
  const char* v = std::getenv("ANN_BENCH_HNSW_RUNS");
  if (v == nullptr || *v == 0) return true;
  const std::string want = std::string(sq ? (refined ? "sqr" : "sq") : "flat") + ":" + std::to_string(nprobe);
  std::stringstream list(v);
  for (std::string item; std::getline(list, item, ',');) {
    if (item == want) return true;
  }
  return false;
}

void hnsw_case(Data& x) {
  const size_t n = x.n, dim = x.dim, nq = x.nq, k = x.k;
  const size_t nlist = env_size("ANN_BENCH_HNSW_NLIST", 64);
  constexpr size_t kM = 16, kEfConstruction = 100, kEf = 100;
  hnswlib::L2Space space(dim);
  // ANN_BENCH_HNSW_DIR=DIR keeps both sides' graphs in DIR and reuses them in later runs of
  // the same sizes: a parallel build gives another graph each time, and rounds compared
  // across runs then measure one graph. Delete DIR afterwards.
  const char* keep_dir = std::getenv("ANN_BENCH_HNSW_DIR");
  const std::string kept = keep_dir ? std::string(keep_dir) + "/" + std::to_string(n) + "x" + std::to_string(dim) +
                                          "_nlist" + std::to_string(nlist)
                                    : std::string();
  if (keep_dir) std::filesystem::create_directories(kept);
  const std::string graph_file = keep_dir ? kept + "/graph.hnsw" : x.tmp.path() + "/graph.hnsw";
  const bool peer_kept = keep_dir && std::filesystem::exists(graph_file);
  // Our side alone (ANN_BENCH_OURS): no peer graph, whose build and search would fill the
  // profile; its figures then read 1.
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph_of;
  if (peer_kept && !ours_only()) {
    graph_of = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, graph_file, false, n);
  } else {
    graph_of = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, ours_only() ? 1 : n, kM, kEfConstruction, 100);
  }
  hnswlib::HierarchicalNSW<float>& graph = *graph_of;
  auto t0 = Clock::now();
  if (!ours_only() && !peer_kept) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads(); ++t) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) graph.addPoint(&x.values[i * dim], i);
      });
    }
    for (auto& th : pool) th.join();
  }
  const double build_peer = seconds(t0);
  graph.setEf(kEf);
  std::vector<std::vector<int64_t>> peer_r(nq);
  auto peer = ours_only() ? Times{1.0, 1.0, 1.0} : one_then_all(nq, [&](size_t q, bool keep) {
    auto found = graph.searchKnn(&x.queries[q * dim], k);
    if (!keep) return;
    while (!found.empty()) {
      peer_r[q].push_back(static_cast<int64_t>(found.top().second));
      found.pop();
    }
  });
  const double r_peer = recall(peer_r, x.truth, k);
  if (!peer_kept && !(keep_dir && ours_only())) graph.saveIndex(graph_file);
  const uint64_t peer_bytes = std::filesystem::exists(graph_file) ? std::filesystem::file_size(graph_file) : 0;

  index::HnswBuildParams hnsw;
  hnsw.m = kM;
  hnsw.ef_construction = kEfConstruction;
  for (bool sq : {false, true}) {
    const std::string kind = sq ? "IVF_HNSW_SQ" : "IVF_HNSW_FLAT";
    // A kind none of whose lines is wanted is not built either.
    bool wanted = false;
    for (uint64_t nprobe : {1u, 2u, 4u, 8u, 16u}) {
      wanted = wanted || hnsw_run_wanted(nprobe, sq, false) || (sq && hnsw_run_wanted(nprobe, sq, true));
    }
    if (!wanted) continue;
    const std::string table_dir = keep_dir ? kept + (sq ? "/sq.vimra" : "/flat.vimra") : x.tmp.path() + "/hnsw.vimra";
    const std::string uuid_file = table_dir + ".uuid";
    Table t;
    std::string uuid;
    double build_ours = 0;
    if (keep_dir && std::filesystem::exists(uuid_file)) {
      auto d = DatasetBuilder::from_uri(table_dir).load();
      if (!d) {
        std::fprintf(stderr, "kept table failed to open: %s\n", d.error().to_string().c_str());
        std::exit(1);
      }
      t = Table{table_dir, std::make_shared<const Dataset>(std::move(*d))};
      std::ifstream(uuid_file) >> uuid;
    } else {
      std::filesystem::remove_all(table_dir);
      t = write_table(table_dir, x.values, dim);
      index::VectorIndexParams params;
      if (sq) {
        params = index::VectorIndexParams::ivf_hnsw_sq(linalg::DistanceType::L2, index::IvfBuildParams(nlist), hnsw, 256);
      } else {
        params.stages = {index::StageParams{index::IvfBuildParams(nlist)}, index::StageParams{hnsw}};
      }
      build_ours = add_index(t, "hnsw_idx", params, uuid);
      if (keep_dir) std::ofstream(uuid_file) << uuid;
    }
    build_line("build " + kind + " (create to files)", build_ours, build_peer, " (peer: hnswlib addPoint on all threads)");
    double best_ratio = 0;
    std::string best_line = "none";
    // The SQ codes alone stop short of hnswlib's recall (it keeps the vectors): with SQ the
    // exact re-rank of 2 x k is tried as well.
    std::vector<std::optional<uint32_t>> refines{std::nullopt};
    if (sq) refines.push_back(2);
    for (std::optional<uint32_t> refine : refines) {
      for (uint64_t nprobe : {1u, 2u, 4u, 8u, 16u}) {
        if (nprobe > nlist) break;
        if (!hnsw_run_wanted(nprobe, sq, refine.has_value())) continue;
        std::vector<std::vector<int64_t>> ours_r;
        auto ours = time_ours(*t.dataset, x.queries, dim, k, Knobs{nprobe, refine, kEf}, ours_r);
        const double r_ours = recall(ours_r, x.truth, k);
        const bool meets = r_ours >= r_peer - 0.01;
        if (meets && peer.first / ours.first > best_ratio) {
          best_ratio = peer.first / ours.first;
          best_line = "nprobe " + std::to_string(nprobe) + (refine ? " refine " + std::to_string(*refine) : "");
        }
        line(kind + " nlist " + std::to_string(nlist) + " nprobe " + std::to_string(nprobe) +
                 (refine ? " refine " + std::to_string(*refine) : ""),
             nq, r_ours, r_peer, ours, peer, meets ? " (recall bar met)" : " (recall below hnswlib's - 0.01)");
      }
    }
    std::printf("%-34s best 1-thread ratio at the recall bar %.2f (%s)\n", kind.c_str(), best_ratio, best_line.c_str());
    size_line("index size " + kind + " (bytes)", dir_bytes(index_dir(t, uuid)), peer_bytes);
    // What the searched partitions weigh in the session's index cache, beside the raw vectors
    // (hnswlib holds them once, beside its graph).
    std::printf("%-34s %.1f MB for %.1f MB of vectors\n", ("index cache " + kind).c_str(),
                static_cast<double>(t.dataset->session->index_cache.size_bytes()) / 1e6,
                static_cast<double>(n * dim * sizeof(float)) / 1e6);
    std::fflush(stdout);
    if (!keep_dir) std::filesystem::remove_all(table_dir);
  }
}

// ---- cold open ----

// A store client that counts the object reads of each path and forwards every call.
class CountingClient final : public objstore::ObjectStore {
 public:
  explicit CountingClient(std::shared_ptr<objstore::ObjectStore> inner) : inner_(std::move(inner)) {}
  std::string display() const override { return "Counting(" + inner_->display() + ")"; }
  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& l, objstore::Bytes b,
                                                 const objstore::PutOptions& o) override {
    return inner_->put_opts(l, std::move(b), o);
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const objstore::Path& l, const objstore::PutMultipartOptions& o) override {
    return inner_->put_multipart_opts(l, o);
  }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& l, const objstore::GetOptions& o) override {
    {
      std::lock_guard lock(mu_);
      ++gets_[l.as_str()];
    }
    return inner_->get_opts(l, o);
  }
  objstore::Result<objstore::ObjectMeta> head(const objstore::Path& l) override {
    {
      std::lock_guard lock(mu_);
      ++heads_[l.as_str()];
    }
    return inner_->head(l);
  }
  objstore::Result<void> delete_object(const objstore::Path& l) override { return inner_->delete_object(l); }
  objstore::ListStream list(const std::optional<objstore::Path>& p) override { return inner_->list(p); }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<objstore::Path>& p) override {
    return inner_->list_with_delimiter(p);
  }
  objstore::Result<void> copy(const objstore::Path& f, const objstore::Path& t) override { return inner_->copy(f, t); }
  objstore::Result<void> copy_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    return inner_->copy_if_not_exists(f, t);
  }

  void reset() {
    std::lock_guard lock(mu_);
    gets_.clear();
    heads_.clear();
  }
  // Reads and heads of the paths ending in `name`.
  std::pair<int, int> of(const std::string& name) {
    std::lock_guard lock(mu_);
    int g = 0, h = 0;
    for (const auto& [p, c] : gets_) g += p.ends_with(name) ? c : 0;
    for (const auto& [p, c] : heads_) h += p.ends_with(name) ? c : 0;
    return {g, h};
  }

 private:
  std::shared_ptr<objstore::ObjectStore> inner_;
  std::mutex mu_;
  std::map<std::string, int> gets_, heads_;
};

void open_case(Data& x) {
  const size_t n = env_size("ANN_BENCH_OPEN_ROWS", 200000), dim = env_size("ANN_BENCH_OPEN_DIM", 768);
  const size_t nlist = env_size("ANN_BENCH_OPEN_NLIST", 4096), m = dim / 8;
  const std::vector<float> values = mixture(n, dim, 256, 11);
  Table t = write_table(x.tmp.path() + "/open.vimra", values, dim);
  // Given centroids (every (n / nlist)-th row): the open reads the same files whatever k-means
  // would have found, and its training at this size is not what is measured here.
  std::vector<float> chosen;
  for (size_t p = 0; p < nlist; ++p) {
    const size_t r = p * n / nlist;
    chosen.insert(chosen.end(), values.begin() + static_cast<ptrdiff_t>(r * dim),
                  values.begin() + static_cast<ptrdiff_t>((r + 1) * dim));
  }
  index::IvfBuildParams ivf(nlist);
  ivf.centroids = *arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(chosen),
                                                                   static_cast<int32_t>(dim));
  index::PQBuildParams pq;
  pq.num_sub_vectors = m;
  pq.num_bits = 8;
  index::VectorIndexParams params;
  params.stages = {index::StageParams{ivf}, index::StageParams{pq}};
  std::string uuid;
  const double build_ours = add_index(t, "open_idx", params, uuid);

  faiss::IndexFlatL2 coarse(dim);
  coarse.add(nlist, chosen.data());
  faiss::IndexIVFPQ ivfpq(&coarse, dim, nlist, m, 8);
  ivfpq.by_residual = true;
  peer_train_threads();
  auto t0 = Clock::now();
  ivfpq.train(std::min<size_t>(n, 256 * 256), values.data());
  ivfpq.add(n, values.data());
  const double build_peer = seconds(t0);
  build_line("build IVF_PQ " + std::to_string(nlist) + " x " + std::to_string(dim), build_ours, build_peer,
             " (both over the same given centroids)");
  const std::string file = x.tmp.path() + "/open.faiss";
  faiss::write_index(&ivfpq, file.c_str());
  size_line("index size IVF_PQ " + std::to_string(dim) + "-d (bytes)", dir_bytes(index_dir(t, uuid)),
            std::filesystem::file_size(file));

  // A fresh session each round (empty caches) against FAISS reading its file; best of five.
  index::NoOpMetricsCollector none;
  double ours_open = 1e9, peer_open = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto fresh = DatasetBuilder::from_uri(t.uri).load();
    if (!fresh) std::exit(1);
    t0 = Clock::now();
    auto o = fresh->open_vector_index("vec", uuid, none);
    ours_open = std::min(ours_open, seconds(t0));
    if (!o) {
      std::fprintf(stderr, "open failed: %s\n", o.error().to_string().c_str());
      std::exit(1);
    }
    t0 = Clock::now();
    std::unique_ptr<faiss::Index> back(faiss::read_index(file.c_str()));
    peer_open = std::min(peer_open, seconds(t0));
  }
  std::printf("%-34s ours %.4f s peer %.4f s ratio %.2f (%zu partitions, %zu-d, %zu rows)\n", "cold open IVF_PQ", ours_open,
              peer_open, peer_open / ours_open, nlist, dim, n);

  // The same files read through a client that counts: the table opened afresh as a store of
  // a remote kind (every read goes through the client, none through the local file reader).
  auto counting = std::make_shared<CountingClient>(io::ObjectStore::local().value()->inner);
  io::ObjectStoreParams store;
  store.given_store = io::GivenStore{counting, *io::Url::parse("memory://" + t.uri)};
  auto fresh = DatasetBuilder::from_uri(t.uri).with_store_params(store).load();
  if (!fresh) {
    std::fprintf(stderr, "counted load failed: %s\n", fresh.error().to_string().c_str());
    std::exit(1);
  }
  counting->reset();
  auto o = fresh->open_vector_index("vec", uuid, none);
  if (!o) {
    std::fprintf(stderr, "counted open failed: %s\n", o.error().to_string().c_str());
    std::exit(1);
  }
  for (const char* name : {"index.idx", "auxiliary.idx"}) {
    auto [gets, heads] = counting->of(name);
    std::printf("%-34s %s: %d reads, %d size requests (goal at most 3 reads)\n", "cold open reads per file", name, gets,
                heads);
  }
  std::fflush(stdout);
  std::filesystem::remove_all(x.tmp.path() + "/open.vimra");
}

}  // namespace

int main() {
  Data x;
  x.n = env_size("ANN_BENCH_ROWS", 200000);
  x.dim = env_size("ANN_BENCH_DIM", 128);
  x.nlist = env_size("ANN_BENCH_NLIST", 1024);
  x.nq = env_size("ANN_BENCH_QUERIES", 1000);
  std::printf("ann_search_bench: %zu x %zu, nlist %zu, %zu queries, k %zu, %zu threads\n", x.n, x.dim, x.nlist, x.nq, x.k,
              threads());
  if (has_case("flat") || has_case("pq") || has_case("sq") || has_case("hnsw")) {
    x.values = mixture(x.n, x.dim, 256, 7);
    x.queries = queries_near(x.values, x.dim, x.nq);
    faiss::IndexFlatL2 exact(x.dim);
    exact.add(x.n, x.values.data());
    std::vector<float> td(x.nq * x.k);
    std::vector<faiss::Index::idx_t> tl(x.nq * x.k);
    omp_set_num_threads(static_cast<int>(threads()));
    exact.search(x.nq, x.queries.data(), x.k, td.data(), tl.data());
    x.truth.assign(tl.begin(), tl.end());
  }
  if (has_case("flat")) flat_case(x);
  if (has_case("pq")) pq_case(x);
  if (has_case("sq")) sq_case(x);
  if (has_case("hnsw")) hnsw_case(x);
  if (has_case("open")) open_case(x);
  return 0;
}
