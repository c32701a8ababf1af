// Indexed nearest-neighbour search of a table beside FAISS, same data, same run: a seeded
// Gaussian mixture (ANN_BENCH_ROWS rows, default 200,000, of ANN_BENCH_DIM values, default
// 128), 1,000 queries, k 10, ground truth from IndexFlatL2. Each line prints recall and QPS
// of ours and of the peer and the ratio peer time / ours, one query at a time on one thread
// and all queries at once on all threads; then build time, index size and cold open.
// ANN_BENCH_PQ=0 runs IVF_FLAT only. ANN_BENCH_OURS=1 times our side alone, one thread, for a
// profile of our process (no peer build or search: FAISS's OpenMP threads would swamp it);
// ANN_BENCH_ROUNDS repeats that loop. ANN_BENCH_WARM=1 runs our queries once, untimed, before
// timing them, so that every probed partition is in memory as the peer's lists are.
//   IVF_FLAT nlist 1,024 (nprobe 8, 32) beside IndexIVFFlat over our centroids;
//   IVF_PQ m = dim / 8, 8 bits (nprobe 8, 32; refine 1, 4) beside IndexIVFPQ by residual
//   over our centroids (refine 4: IndexRefineFlat, k_factor 4).
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <faiss/index_io.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/uuid.h"
#include "vimra/commit/transaction.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/index/vector_index_open.h"
#include "vimra/scan/scanner.h"
#include "vimra/vector_build.h"
#include "vimra/write/insert.h"

using namespace vimra;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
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
  auto d = InsertBuilder(uri).execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)),
                                      Schema::try_from_arrow(*schema).value());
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

std::vector<int64_t> search_ours(const Dataset& d, const float* q, size_t dim, size_t k, uint64_t nprobe,
                                 std::optional<uint32_t> refine) {
  Scanner s(std::make_shared<const Dataset>(d));
  // Row ids only, as FAISS answers: the table's rows are one fragment whose row i is id i, so
  // no take of another column is timed.
  (void)s.project({});
  s.with_row_id();
  (void)s.nearest("vec", arrow::Float32Array::from_vector(std::vector<float>(q, q + dim)), k);
  s.minimum_nprobes(nprobe).maximum_nprobes(nprobe);
  if (refine) s.refine_factor(*refine);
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

// Ours: the queries one after another on this thread, then spread over all threads.
bool ours_only() { return env_size("ANN_BENCH_OURS", 0) != 0; }

std::pair<double, double> time_ours(const Dataset& d, const std::vector<float>& queries, size_t dim, size_t k, uint64_t nprobe,
                                    std::optional<uint32_t> refine, std::vector<std::vector<int64_t>>& results) {
  const size_t nq = queries.size() / dim;
  results.assign(nq, {});
  if (env_size("ANN_BENCH_WARM", 0) != 0) {
    for (size_t q = 0; q < nq; ++q) (void)search_ours(d, &queries[q * dim], dim, k, nprobe, refine);
  }
  auto t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) results[q] = search_ours(d, &queries[q * dim], dim, k, nprobe, refine);
  const double one = seconds(t0);
  if (ours_only()) {
    const size_t rounds = env_size("ANN_BENCH_ROUNDS", 1);
    for (size_t r = 1; r < rounds; ++r) {
      t0 = Clock::now();
      for (size_t q = 0; q < nq; ++q) (void)search_ours(d, &queries[q * dim], dim, k, nprobe, refine);
      std::printf("  round %zu: %.0f QPS\n", r + 1, static_cast<double>(nq) / seconds(t0));
    }
    return {one, one};
  }
  const size_t threads = std::thread::hardware_concurrency();
  std::atomic<size_t> next{0};
  t0 = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t q; (q = next.fetch_add(1)) < nq;) (void)search_ours(d, &queries[q * dim], dim, k, nprobe, refine);
    });
  }
  for (auto& th : pool) th.join();
  return {one, seconds(t0)};
}

// The peer: one query per call on one thread, then one batch on all threads.
std::pair<double, double> time_peer(faiss::Index& index, const std::vector<float>& queries, size_t dim, size_t k,
                                    std::vector<std::vector<int64_t>>& results) {
  const size_t nq = queries.size() / dim;
  results.assign(nq, std::vector<int64_t>(k));
  if (ours_only()) return {1.0, 1.0};
  std::vector<float> dist(k * nq);
  std::vector<faiss::Index::idx_t> labels(k * nq);
  omp_set_num_threads(1);
  auto t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) index.search(1, &queries[q * dim], k, &dist[q * k], &labels[q * k]);
  const double one = seconds(t0);
  omp_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
  t0 = Clock::now();
  index.search(nq, queries.data(), k, dist.data(), labels.data());
  const double all = seconds(t0);
  for (size_t q = 0; q < nq; ++q) {
    for (size_t i = 0; i < k; ++i) results[q][i] = labels[q * k + i];
  }
  return {one, all};
}

void line(const char* what, const std::vector<float>& queries, size_t dim, size_t k, double r_ours, double r_peer,
          std::pair<double, double> ours, std::pair<double, double> peer) {
  const double nq = static_cast<double>(queries.size() / dim);
  std::printf("%-34s recall ours %.4f peer %.4f | 1 thread QPS ours %8.0f peer %8.0f ratio %.2f | all threads QPS ours %8.0f peer %8.0f ratio %.2f\n",
              what, r_ours, r_peer, nq / ours.first, nq / peer.first, peer.first / ours.first, nq / ours.second,
              nq / peer.second, peer.second / ours.second);
  std::fflush(stdout);
  (void)k;
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

}  // namespace

int main() {
  const size_t n = env_size("ANN_BENCH_ROWS", 200000);
  const size_t dim = env_size("ANN_BENCH_DIM", 128);
  const size_t nlist = env_size("ANN_BENCH_NLIST", 1024);
  const size_t nq = 1000, k = 10;
  const size_t m = dim / 8;
  std::printf("ann_search_bench: %zu x %zu, nlist %zu, %zu queries, k %zu, %u threads\n", n, dim, nlist, nq, k,
              std::thread::hardware_concurrency());
  const std::vector<float> values = mixture(n, dim, 256, 7);
  // Queries near stored rows, so that every one has close neighbours.
  std::vector<float> queries(nq * dim);
  {
    std::mt19937 rng(99);
    std::normal_distribution<float> g(0.0f, 0.3f);
    for (size_t i = 0; i < nq; ++i) {
      const size_t r = rng() % n;
      for (size_t j = 0; j < dim; ++j) queries[i * dim + j] = values[r * dim + j] + g(rng);
    }
  }
  objstore::testing::TempDir tmp;
  Table t = write_table(tmp.path() + "/bench.vimra", values, dim);

  faiss::IndexFlatL2 exact(dim);
  exact.add(n, values.data());
  std::vector<float> td(nq * k);
  std::vector<faiss::Index::idx_t> tl(nq * k);
  omp_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
  exact.search(nq, queries.data(), k, td.data(), tl.data());
  const std::vector<int64_t> truth(tl.begin(), tl.end());

  // ---- IVF_FLAT ----
  std::string flat_uuid;
  const double build_ours = add_index(t, "flat_idx", index::VectorIndexParams::ivf_flat(nlist, linalg::DistanceType::L2), flat_uuid);
  faiss::IndexFlatL2 own_coarse(dim);
  faiss::IndexIVFFlat own_train(&own_coarse, dim, nlist);
  auto t0 = Clock::now();
  if (!ours_only()) {
    own_train.train(std::min<size_t>(n, 256 * nlist), values.data());
    own_train.add(n, values.data());
  }
  const double build_peer = seconds(t0);
  std::printf("%-34s ours %.2f s peer %.2f s ratio %.2f\n", "build IVF_FLAT (create to files)", build_ours, build_peer,
              build_peer / build_ours);

  index::NoOpMetricsCollector none;
  auto opened = t.dataset->open_vector_index("vec", flat_uuid, none);
  if (!opened) return 1;
  const auto& centroids = *(*opened)->ivf_model().centroids;
  const auto& cv = arrow::as<arrow::Float32Array>(*centroids.values());
  faiss::IndexFlatL2 coarse(dim);
  coarse.add(centroids.length(), cv.values().data());
  faiss::IndexIVFFlat ivf(&coarse, dim, centroids.length());
  ivf.is_trained = true;
  if (!ours_only()) ivf.add(n, values.data());
  for (uint64_t nprobe : {8u, 32u}) {
    std::vector<std::vector<int64_t>> ours_r, peer_r;
    ivf.nprobe = nprobe;
    auto peer = time_peer(ivf, queries, dim, k, peer_r);
    auto ours = time_ours(*t.dataset, queries, dim, k, nprobe, std::nullopt, ours_r);
    char what[64];
    std::snprintf(what, sizeof what, "IVF_FLAT nprobe %lu", static_cast<unsigned long>(nprobe));
    line(what, queries, dim, k, recall(ours_r, truth, k), recall(peer_r, truth, k), ours, peer);
  }
  const std::string faiss_flat = tmp.path() + "/flat.faiss";
  faiss::write_index(&ivf, faiss_flat.c_str());
  const uint64_t ours_bytes = dir_bytes("/" + t.dataset->base.child("_indices").child(flat_uuid).as_str());
  const uint64_t peer_bytes = std::filesystem::file_size(faiss_flat);
  std::printf("%-34s ours %lu peer %lu ours/peer %.3f\n", "index size IVF_FLAT (bytes)", static_cast<unsigned long>(ours_bytes),
              static_cast<unsigned long>(peer_bytes), static_cast<double>(ours_bytes) / static_cast<double>(peer_bytes));

  // ---- IVF_PQ (ANN_BENCH_PQ=0 skips it: the peer's PQ training takes minutes) ----
  if (env_size("ANN_BENCH_PQ", 1) != 0) {
    Table pq_table = write_table(tmp.path() + "/bench_pq.vimra", values, dim);
    index::VectorIndexParams params;
    index::PQBuildParams pq;
    pq.num_sub_vectors = m;
    pq.num_bits = 8;
    params.stages = {index::StageParams{index::IvfBuildParams(nlist)}, index::StageParams{pq}};
    std::string pq_uuid;
    const double build_pq = add_index(pq_table, "pq_idx", params, pq_uuid);
    auto pq_opened = pq_table.dataset->open_vector_index("vec", pq_uuid, none);
    if (!pq_opened) return 1;
    const auto& pc = *(*pq_opened)->ivf_model().centroids;
    faiss::IndexFlatL2 pq_coarse(dim);
    pq_coarse.add(pc.length(), arrow::as<arrow::Float32Array>(*pc.values()).values().data());
    faiss::IndexIVFPQ ivfpq(&pq_coarse, dim, pc.length(), m, 8);
    ivfpq.by_residual = true;
    t0 = Clock::now();
    if (!ours_only()) {
      ivfpq.train(std::min<size_t>(n, 256 * 256), values.data());
      ivfpq.add(n, values.data());
    }
    const double build_pq_peer = seconds(t0);
    std::printf("%-34s ours %.2f s peer %.2f s ratio %.2f (peer reuses our centroids: its k-means is not timed)\n",
                "build IVF_PQ (create to files)", build_pq, build_pq_peer, build_pq_peer / build_pq);
    faiss::IndexRefineFlat refined(&ivfpq, values.data());
    refined.k_factor = 4;
    for (uint32_t refine : {1u, 4u}) {
      for (uint64_t nprobe : {8u, 32u}) {
        std::vector<std::vector<int64_t>> ours_r, peer_r;
        ivfpq.nprobe = nprobe;
        std::pair<double, double> peer;
        if (refine == 1) {
          peer = time_peer(ivfpq, queries, dim, k, peer_r);
        } else {
          peer = time_peer(refined, queries, dim, k, peer_r);
        }
        auto ours = time_ours(*pq_table.dataset, queries, dim, k, nprobe, refine, ours_r);
        char what[64];
        std::snprintf(what, sizeof what, "IVF_PQ m%zu nprobe %lu refine %u", m, static_cast<unsigned long>(nprobe), refine);
        line(what, queries, dim, k, recall(ours_r, truth, k), recall(peer_r, truth, k), ours, peer);
      }
    }
    const std::string faiss_pq = tmp.path() + "/pq.faiss";
    faiss::write_index(&ivfpq, faiss_pq.c_str());
    const std::string pq_dir = "/" + pq_table.dataset->base.child("_indices").child(pq_uuid).as_str();
    const uint64_t ob = dir_bytes(pq_dir), pb = std::filesystem::file_size(faiss_pq);
    std::printf("%-34s ours %lu peer %lu ours/peer %.3f\n", "index size IVF_PQ (bytes)", static_cast<unsigned long>(ob),
                static_cast<unsigned long>(pb), static_cast<double>(ob) / static_cast<double>(pb));
    // Cold open: a fresh session (empty caches) against FAISS reading its file.
    double ours_open = 1e9, peer_open = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto fresh = DatasetBuilder::from_uri(pq_table.uri).load();
      if (!fresh) return 1;
      t0 = Clock::now();
      auto o = fresh->open_vector_index("vec", pq_uuid, none);
      ours_open = std::min(ours_open, seconds(t0));
      if (!o) return 1;
      t0 = Clock::now();
      std::unique_ptr<faiss::Index> back(faiss::read_index(faiss_pq.c_str()));
      peer_open = std::min(peer_open, seconds(t0));
    }
    std::printf("%-34s ours %.4f s peer %.4f s ratio %.2f (%zu partitions, %zu-d)\n", "cold open IVF_PQ", ours_open, peer_open,
                peer_open / ours_open, nlist, dim);
  }
  return 0;
}
