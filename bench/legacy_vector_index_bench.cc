// Version-1 vector indices beside their peers, all in one run on seeded clustered data:
// - search: an IndexIVFPQ (nlist 256, m 16, nbits 8) trained by FAISS is written out as a
//   version-1 file and searched through its partitions at nprobe 1, 8 and 32, recall@10
//   against exact ground truth and queries per second beside FAISS's own search, on one
//   thread and on eight (FAISS: one batch call over OpenMP; ours: eight threads, each its
//   share of the queries); a cold search's range reads per probed partition are counted;
// - remap: the compaction rewrite of that file with 10% of its rows deleted beside a plain
//   copy of the file;
// - hnsw: one IVF_HNSW partition of 100,000 scalar-quantized vectors (M 20, efConstruction
//   150) written as a version-1 pair and searched at ef 50, beside hnswlib over the same
//   vectors; both builds on eight threads, searches on one;
// - shuffle: the version-1 shuffle of 1M rows (u64 id, 16-byte codes) into 1,024 partitions,
//   streams read to their end, beside writing and reading those bytes once; run in a child
//   process, whose peak resident memory its parent reads.
// - optimize: a version-1 IVF_PQ index over N rows folds N/10 new rows in (the delta merged
//   with them into one new file) beside a full version-1 rebuild over all rows, with the
//   same model and with training; recall@10 of the folded index beside the same-model one.
// LEGACY_BENCH_ROWS (default 200000) and LEGACY_BENCH_DIM (default 128) size the search and
// remap set and the optimize base; LEGACY_BENCH_CASE (search, remap, hnsw, shuffle, optimize; a comma list) runs some cases.
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/invlists/InvertedLists.h>
#include <hnswlib.h>
#include <omp.h>
#include <oneapi/tbb/task_arena.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/ratio_timer.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/field.h"
#include "vimra-index/vector/quantizer/sq.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-index/vector/v1/legacy_shuffler.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra-io/object_store.h"
#include "vimra/index_ops/legacy_vector_optimize.h"
#include "vimra/vector_build/legacy_ivf_pq_build.h"
#include "vimra/write/insert.h"

// The parent's environment, which `shuffle` copies for its child process with one variable
// replaced.
extern char** environ;

using namespace vimra;
using namespace vimra::index;
using Clock = std::chrono::steady_clock;
using idx_t = faiss::Index::idx_t;

namespace {

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The fallback applies when the variable is unset. A value that is set goes through strtoull,
// which stops at the first character that is no digit: "200k" gives 200, and text without leading
// digits gives 0.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// Commas are put around both the list and the name so that whole items match: "search,remap"
// becomes ",search,remap,", which holds ",remap," but not ",map,". Spaces are not trimmed, so
// items must follow their commas directly. Unset means every case runs; an empty value matches
// none of the names that `main` asks for.
bool wanted(const char* name) {
  const char* only = std::getenv("LEGACY_BENCH_CASE");
  if (only == nullptr) return true;
  std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

// Passes calls on to the wrapped reader and counts those to `get_range`; `get_all` and `size` are
// passed on uncounted. The counter is atomic, so range reads issued from several threads at once
// are all counted.
class CountingReader final : public io::Reader {
 public:
  explicit CountingReader(io::ReaderRef inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  size_t deep_size_of() const override { return inner_->deep_size_of(); }
  const io::Path& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return inner_->block_size(); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  objstore::Result<uint64_t> size() override { return inner_->size(); }
  objstore::Result<io::Bytes> get_range(uint64_t a, uint64_t b) override {
    ranges++;
    return inner_->get_range(a, b);
  }
  objstore::Result<io::Bytes> get_all() override { return inner_->get_all(); }
  std::atomic<size_t> ranges{0};

 private:
  io::ReaderRef inner_;
};

// Rows around `clusters` centres with noise of 0.1 in every dimension; with `decay`, the
// noise of dimension j is 0.1 x exp(-j / decay) instead, so that near neighbours differ in a
// few dimensions and quantized search can tell them apart.
std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed, float decay = 0.0f) {
  // One generator, seeded by the caller, draws centres and rows, so the same arguments give the
  // same data on every run. The order of draws matters: adding a draw changes all the values after
  // it.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = centre(rng);
  std::vector<float> scale(dim, 1.0f);
  if (decay > 0.0f) {
    // With decay 16, dimension 0 keeps its full noise, dimension 16 has about 0.37 of it and
    // dimension 127 about 0.0004.
    for (size_t j = 0; j < dim; ++j) scale[j] = std::exp(-static_cast<float>(j) / decay);
  }
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    // Each row picks its centre at random, so any stretch of rows is a sample of all clusters. The
    // callers rely on this when they cut their queries from the tail of the array.
    size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + noise(rng) * scale[j];
  }
  return out;
}

std::shared_ptr<const arrow::FixedSizeListArray> fsl(const std::vector<float>& v, size_t dim) {
  // Takes row-major values and makes one list of `dim` floats per row, so the length of `v` has to
  // be a multiple of `dim`.
  return arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(v), static_cast<int32_t>(dim))
      .value();
}

// Probes the partitions one after another on the calling thread, gathers their (distance, row id)
// pairs and keeps the ten nearest overall. Each partition is asked for k = 10, since all ten
// winners may lie in a single one. The function keeps no state of its own, so the eight-thread run
// calls it concurrently on one index.
std::vector<uint64_t> ours_top10(const VectorSearchIndex& idx, const float* q, size_t dim, uint64_t nprobe) {
  VectorQuery vq;
  vq.key = arrow::Float32Array::from_vector(std::vector<float>(q, q + dim));
  vq.k = 10;
  vq.maximum_nprobes = nprobe;
  NoOpMetricsCollector none;
  std::vector<std::pair<float, uint64_t>> all;
  auto probes = idx.find_partitions(vq).value();
  for (uint32_t p : probes.ids->values()) {
    auto b = idx.search_in_partition(p, vq, nullptr, none).value();
    // Column 0 of a partition's result holds the distances and column 1 the row ids; the merge
    // below depends on this order.
    auto d = arrow::as<arrow::Float32Array>(*b.column(0)).values();
    auto r = arrow::as<arrow::UInt64Array>(*b.column(1)).values();
    for (size_t i = 0; i < d.size(); ++i) all.emplace_back(d[i], r[i]);
  }
  // The probed partitions may yield fewer than ten candidates together, and partial_sort must not
  // be given a middle beyond the end. Pairs compare by distance first, so equal distances are
  // settled by the smaller row id.
  const size_t k = std::min<size_t>(10, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

// Counts the returned ids that are among the ten true neighbours, whatever their order. The
// divisor is always ten per query, so a short result counts as misses: 9,500 hits over 1,000
// queries give 0.95. `truth` must hold exactly ten ids per query, one query after another.
double recall(const std::vector<std::vector<uint64_t>>& got, const std::vector<idx_t>& truth) {
  double hits = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    std::set<uint64_t> t;
    for (size_t i = 0; i < 10; ++i) t.insert(static_cast<uint64_t>(truth[q * 10 + i]));
    for (uint64_t id : got[q]) hits += t.count(id);
  }
  return hits / (10.0 * static_cast<double>(got.size()));
}

// Brute-force search over all rows. It raises the OpenMP thread count to eight for its own speed
// and leaves it at one on return, which the single-threaded measurements that follow need.
std::vector<idx_t> exact_top10(const std::vector<float>& data, size_t rows, size_t dim, const float* queries, size_t nq) {
  omp_set_num_threads(8);
  faiss::IndexFlatL2 exact(static_cast<idx_t>(dim));
  exact.add(static_cast<idx_t>(rows), data.data());
  std::vector<float> td(nq * 10);
  std::vector<idx_t> truth(nq * 10);
  exact.search(static_cast<idx_t>(nq), queries, 10, td.data(), truth.data());
  omp_set_num_threads(1);
  return truth;
}

// ---- search and remap ----

void search_and_remap(size_t rows, size_t dim) {
  // FAISS needs the dimension to be a multiple of m, so LEGACY_BENCH_DIM has to be divisible by
  // 16.
  const size_t nq = 1000, nlist = 256, m = 16;
  std::vector<float> data = clustered(rows + nq, dim, 1000, 7);
  // The queries are the last `nq` rows of the same draw: they share the centres of the indexed
  // rows but are never added to an index. The pointer goes into `data`, which must therefore not
  // be resized.
  const float* queries = data.data() + rows * dim;
  const std::vector<idx_t> truth = exact_top10(data, rows, dim, queries, nq);

  faiss::IndexFlatL2 coarse(static_cast<idx_t>(dim));
  faiss::IndexIVFPQ peer(&coarse, static_cast<idx_t>(dim), nlist, m, 8);
  // Codes hold a row's residual from its list's centroid. The file written below takes over these
  // codes with the centroids and codebook, so both searches work on the same quantized data, and a
  // gap in recall comes from the search and not from training.
  peer.by_residual = true;
  peer.cp.seed = 1;
  peer.pq.cp.seed = 2;
  omp_set_num_threads(8);
  // 65,536 rows are 256 for each of the 256 lists. A smaller set is trained on whole.
  peer.train(static_cast<idx_t>(std::min<size_t>(rows, 65536)), data.data());
  // Rows added without ids are numbered from 0 in order, so an id is the row's position in `data`,
  // the same numbering that the exact search returns.
  peer.add(static_cast<idx_t>(rows), data.data());
  omp_set_num_threads(1);

  objstore::testing::TempDir tmp;
  auto store = io::ObjectStore::local_scratch().value();
  const auto path = objstore::Path::from(tmp.path()).child("index.idx");
  std::vector<float> cents(nlist * dim);
  // `peer` uses `coarse` as its quantizer, so after training it holds the `nlist` centroids, with
  // centroid l belonging to list l.
  coarse.reconstruct_n(0, static_cast<idx_t>(nlist), cents.data());
  IvfModel ivf = IvfModel::create(fsl(cents, dim), std::nullopt);
  // The codebook holds m x 256 centroids of dim / m floats each, which is 256 x dim floats
  // whatever m is. At 128 dimensions that is 16 x 256 x 8 = 32,768 floats, wrapped here as 256
  // lists of 128.
  ProductQuantizer pq{m, 8, dim, fsl(peer.pq.centroids, dim), DistanceType::L2};
  {
    auto w = store->create(path).value();
    // Partitions are written in list order, because partition l has to pair with centroid l of
    // `ivf`. The index metadata is made from the same `ivf` after the loop, and the tail follows
    // the last partition.
    for (size_t l = 0; l < nlist; ++l) {
      const size_t n = peer.invlists->list_size(l);
      const uint8_t* codes = peer.invlists->get_codes(l);
      const idx_t* ids = peer.invlists->get_ids(l);
      std::vector<uint64_t> rid(ids, ids + n);
      (void)write_pq_partition_v1(*w, ivf, std::span<const uint8_t>(codes, n * m), rid, m).value();
      // `codes` and `ids` are borrowed from the inverted lists, so they are given back only after
      // the partition has been written from them.
      peer.invlists->release_codes(l, codes);
      peer.invlists->release_ids(l, ids);
    }
    IvfPqIndexMetadata md{"vec_idx", "vec", static_cast<uint32_t>(dim), 1, DistanceType::L2, ivf, pq, {}};
    (void)write_legacy_index_tail(*w, md.to_proto().value()).value();
    (void)w->shutdown().value();
  }
  // Every call makes a new cache. An index opened for one nprobe therefore finds nothing left over
  // from the previous one, which the cold count below depends on.
  auto open = [&](io::ReaderRef r) {
    auto record = read_legacy_index_proto(*r).value();
    return open_legacy_vector_index(record.vector_index(), "u", r, VimraCache::with_capacity(1ull << 32)).value();
  };

  std::printf("legacy IVF_PQ, %zu x %zu, nlist %zu, m %zu, 8 bits, %zu queries\n", rows, dim, nlist, m, nq);
  if (wanted("search")) {
    for (size_t nprobe : {size_t{1}, size_t{8}, size_t{32}}) {
      auto counting = std::make_shared<CountingReader>(store->open(path).value());
      auto idx = open(counting);
      // Cold: the first query's probed partitions, two ranges each.
      const size_t before = counting->ranges.load();
      (void)ours_top10(*idx, queries, dim, nprobe);
      // Taking off `before` leaves out the ranges that opening the index needed. Sixteen further
      // ranges at nprobe 8 would print as 2.00.
      const double ranges_per_probe =
          static_cast<double>(counting->ranges.load() - before) / static_cast<double>(nprobe);
      // Warm every partition, then time.
      for (size_t q = 0; q < nq; ++q) (void)ours_top10(*idx, queries + q * dim, dim, nprobe);
      // FAISS reads this member at search time, so it must be set before either of the timed
      // searches.
      peer.nprobe = nprobe;
      for (int threads : {1, 8}) {
        std::vector<std::vector<uint64_t>> mine(nq);
        auto t0 = Clock::now();
        if (threads == 1) {
          for (size_t q = 0; q < nq; ++q) mine[q] = ours_top10(*idx, queries + q * dim, dim, nprobe);
        } else {
          std::vector<std::thread> workers;
          for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
              // Thread t takes queries t, t + 8, t + 16 and so on: thread 3 answers 3, 11, 19.
              // `mine` has its full size beforehand and each slot has one writer, so no lock is
              // needed.
              for (size_t q = static_cast<size_t>(t); q < nq; q += static_cast<size_t>(threads)) {
                mine[q] = ours_top10(*idx, queries + q * dim, dim, nprobe);
              }
            });
          }
          for (auto& w : workers) w.join();
        }
        // For eight threads the time includes starting and joining them.
        const double ours_s = seconds(t0);
        std::vector<float> fd(nq * 10);
        std::vector<idx_t> fi(nq * 10);
        omp_set_num_threads(threads);
        t0 = Clock::now();
        // On one thread FAISS gets one query per call, as ours does, so that it gains nothing from
        // batching. On eight it gets the whole batch, which OpenMP divides among its threads.
        if (threads == 1) {
          for (size_t q = 0; q < nq; ++q) peer.search(1, queries + q * dim, 10, fd.data() + q * 10, fi.data() + q * 10);
        } else {
          peer.search(static_cast<idx_t>(nq), queries, 10, fd.data(), fi.data());
        }
        const double faiss_s = seconds(t0);
        omp_set_num_threads(1);
        std::vector<std::vector<uint64_t>> theirs(nq);
        for (size_t q = 0; q < nq; ++q) {
          for (size_t i = 0; i < 10; ++i) {
            // FAISS fills missing results with -1 when the probed lists hold fewer than ten rows.
            // Cast to unsigned, that would become a huge row id, so it is dropped and counts as a
            // miss in the recall.
            if (fi[q * 10 + i] >= 0) theirs[q].push_back(static_cast<uint64_t>(fi[q * 10 + i]));
          }
        }
        // The query count cancels out of the ratio, so it is FAISS's seconds over ours: 0.4 s
        // against 0.5 s prints 0.80, and values above 1 mean ours is faster.
        std::printf("nprobe %3zu, %d thread%s: recall@10 ours %.4f faiss %.4f | QPS ours %.0f faiss %.0f (ratio "
                    "ours/faiss %.2f) | cold ranges per probed partition %.2f\n",
                    nprobe, threads, threads == 1 ? " " : "s", recall(mine, truth), recall(theirs, truth), nq / ours_s,
                    nq / faiss_s, faiss_s / ours_s, ranges_per_probe);
      }
    }
  }

  // The compaction rewrite with 10% of the rows deleted beside a plain copy of the file.
  if (wanted("remap")) {
    auto idx = open(store->open(path).value());
    RowIdMap mapping;
    // An entry without a value marks a deleted row, and rows that keep their id have no entry at
    // all. With 200,000 rows the map holds 20,000 entries: 0, 10, 20 and so on.
    for (size_t i = 0; i < rows; i += 10) mapping[i] = std::nullopt;
    const double bytes = static_cast<double>(std::filesystem::file_size(tmp.path() + "/index.idx"));
    // Starts above any real time, so the first round replaces it. Each side keeps its fastest
    // round, which filters out passing disturbances from the machine.
    double remap_s = 1e30, copy_s = 1e30;
    const size_t rounds = env_size("LEGACY_BENCH_REMAP_ROUNDS", 5);
    for (size_t round = 0; round < rounds; ++round) {
      const auto out = objstore::Path::from(tmp.path()).child("remapped.idx");
      // The last round's output is removed before the clock starts, so that its deletion is not
      // timed.
      std::filesystem::remove(tmp.path() + "/remapped.idx");
      auto t0 = Clock::now();
      (void)rewrite_legacy_ivf_pq(*std::dynamic_pointer_cast<const LegacyIvfIndex>(idx), *store, out, mapping, "n",
                                  "vec", 1)
          .value();
      remap_s = std::min(remap_s, seconds(t0));
      // Needed for more than the timing: copy_file without options fails when the target already
      // exists.
      std::filesystem::remove(tmp.path() + "/copy.idx");
      t0 = Clock::now();
      std::filesystem::copy_file(tmp.path() + "/index.idx", tmp.path() + "/copy.idx");
      copy_s = std::min(copy_s, seconds(t0));
    }
    // Both rates divide the size of the source file, although the remapped file holds fewer rows.
    // The ratio is thus the inverse ratio of the times, and 0.50 means the rewrite took twice as
    // long as the copy.
    std::printf("remap 10%% deleted (best of %zu): %.1f MB/s, copy %.1f MB/s (ratio remap/copy %.2f)\n",
                rounds, bytes / remap_s / 1e6, bytes / copy_s / 1e6, copy_s / remap_s);
  }
}

// ---- one HNSW partition ----

void hnsw_partition() {
  const size_t n = 100000, dim = 128, nq = 1000, threads = 8;
  std::vector<float> data = clustered(n + nq, dim, 1000, 11);
  const float* queries = data.data() + n * dim;
  const std::vector<idx_t> truth = exact_top10(data, n, dim, queries, nq);
  // The indexed vectors without the queries at the tail. hnswlib and the scalar quantizer are both
  // fed from this copy.
  std::vector<float> rows(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n * dim));
  auto vectors = fsl(rows, dim);
  ScalarQuantizer sq = ScalarQuantizer::build(*vectors, 8).value();
  std::vector<uint64_t> ids(n);
  // Row ids equal positions, to match the ground truth and the labels given to hnswlib.
  std::iota(ids.begin(), ids.end(), 0);
  auto codes = sq.transform(*vectors).value();
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{row_id_field(), arrow::field("__sq_code", codes->data_type(), true)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(ids), codes}).value();
  // One storage per partition: the single element here becomes partition 0, the one that `search`
  // asks for.
  std::vector<ScalarQuantizationStorage> parts{
      ScalarQuantizationStorage::try_new(sq.num_bits(), DistanceType::L2, sq.bounds(), {batch}).value()};
  objstore::testing::TempDir tmp;
  auto store = io::ObjectStore::local_scratch().value();
  const auto dir = objstore::Path::from(tmp.path()).child("idx");
  // A single all-zero centroid gives an IVF model of one partition. Its value plays no part in the
  // search below, which names the partition directly and never calls `find_partitions`.
  IvfModel ivf = IvfModel::create(fsl(std::vector<float>(dim, 0.0f), dim), std::nullopt);
  HnswBuildParams params;
  params.m = 20;
  params.ef_construction = 150;

  // TBB work started inside the arena is held to eight threads, equal to the eight that fill
  // hnswlib.
  tbb::task_arena arena(static_cast<int>(threads));
  auto t0 = Clock::now();
  arena.execute([&] {
    (void)write_hnsw_pair_from_storages<ScalarQuantizer>(*store, dir, ivf, sq, DistanceType::L2, parts, params).value();
  });
  // Covers the graph build and the writing of both files. The quantization took place before the
  // clock started, and hnswlib's time below is for building in memory.
  const double ours_build = seconds(t0);

  hnswlib::L2Space space(dim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, 20, 150, 100);
  t0 = Clock::now();
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // The shared counter hands each row to exactly one thread, and a slow insertion does not
        // hold up the others. The label `i` is the row id that `recall` compares. Insertion order
        // varies between runs, so hnswlib's graph and recall can vary slightly too.
        for (size_t i = next++; i < n; i = next++) peer.addPoint(rows.data() + i * dim, i);
      });
    }
    for (auto& w : workers) w.join();
  }
  const double peer_build = seconds(t0);

  auto idx = open_ivf_hnsw_index(*store, dir, "u", store->open(dir.child("index.idx")).value(),
                                 VimraCache::with_capacity(1ull << 32))
                 .value();
  NoOpMetricsCollector none;
  auto search = [&](size_t q) {
    VectorQuery vq;
    vq.key = arrow::Float32Array::from_vector(std::vector<float>(queries + q * dim, queries + (q + 1) * dim));
    vq.k = 10;
    vq.ef = 50;
    auto b = idx->search_in_partition(0, vq, nullptr, none).value();
    auto r = arrow::as<arrow::UInt64Array>(*b.column(1)).values();
    // The ids are copied out because `b` and its columns end with this call.
    return std::vector<uint64_t>(r.begin(), r.end());
  };
  (void)search(0);  // loads the partition
  std::vector<std::vector<uint64_t>> mine(nq), theirs(nq);
  t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) mine[q] = search(q);
  const double ours_s = seconds(t0);
  peer.setEf(50);
  t0 = Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    auto res = peer.searchKnn(queries + q * dim, 10);
    // searchKnn returns a heap with the farthest result on top, so the ids come out in reverse
    // order. `recall` ignores order, so they are not turned round.
    while (!res.empty()) {
      theirs[q].push_back(res.top().second);
      res.pop();
    }
  }
  const double peer_s = seconds(t0);
  const double r_ours = recall(mine, truth), r_peer = recall(theirs, truth);
  // The ratios point in different directions: for the build it is ours over theirs in seconds,
  // where less than 1 is faster, while for QPS more than 1 is faster.
  std::printf("HNSW partition, %zu x %zu (8-bit scalar codes; hnswlib: floats), M 20, efConstruction 150, build on "
              "%zu threads: build ours %.2f s hnswlib %.2f s (ratio ours/hnswlib %.2f) | ef 50, 1 thread: QPS ours %.0f "
              "hnswlib %.0f (ratio ours/hnswlib %.2f) | recall@10 ours %.4f hnswlib %.4f (ratio %.3f)\n",
              n, dim, threads, ours_build, peer_build, ours_build / peer_build, nq / ours_s, nq / peer_s,
              peer_s / ours_s, r_ours, r_peer, r_ours / r_peer);
}

// ---- the shuffle ----

constexpr size_t kShuffleRows = 1000000, kShuffleParts = 1024, kShuffleBatch = 8192, kCode = 16;

// Row r: id r, codes of r's bytes, partition by a multiplicative hash of r.
arrow::RecordBatch shuffle_rows(size_t first, size_t n, const arrow::SchemaRef& schema) {
  std::vector<uint64_t> ids(n);
  std::vector<uint8_t> codes(n * kCode);
  std::vector<uint32_t> parts(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = first + i;
    ids[i] = r;
    // The code is the id's eight bytes, lowest first, written twice. Row 258 gives 2, 1 and six
    // zeros, then the same again.
    for (size_t j = 0; j < kCode; ++j) codes[i * kCode + j] = static_cast<uint8_t>(r >> (j % 8 * 8));
    // The product wraps modulo 2^64, and the shift by 54 keeps its top ten bits, a number from 0
    // to 1,023. Row 0 goes to partition 0 and row 1 to 632. The shift is tied to `kShuffleParts`:
    // another number of partitions needs another shift.
    parts[i] = static_cast<uint32_t>((r * 0x9E3779B97F4A7C15ull) >> 54);
  }
  // The columns must come in the order of the schema that `shuffle_child` builds: id, code,
  // partition.
  return arrow::RecordBatch::try_new(
             schema, {arrow::UInt64Array::from_vector(std::move(ids)),
                      arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(std::move(codes)),
                                                                     static_cast<int32_t>(kCode))
                          .value(),
                      arrow::UInt32Array::from_vector(std::move(parts))})
      .value();
}

// In the child: the shuffle, then the plain write and read of the same bytes.
int shuffle_child() {
  auto schema = arrow::schema({arrow::field("_rowid", arrow::uint64(), true),
                               arrow::field("__pq_code", arrow::fixed_size_list(arrow::uint8(), kCode), true),
                               arrow::field("__ivf_part_id", arrow::uint32(), true)});
  // Batches are made when the shuffle pulls them, so the input never stands in memory as a whole
  // and adds little to the measured peak. One million rows come as 122 batches of 8,192 and a last
  // one of 576; an empty optional then ends the stream.
  auto input = batch_stream(
      schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                  [schema, at = size_t{0}]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                    if (at >= kShuffleRows) return std::optional<arrow::RecordBatch>();
                    const size_t n = std::min(kShuffleBatch, kShuffleRows - at);
                    auto b = shuffle_rows(at, n, schema);
                    at += n;
                    return std::optional<arrow::RecordBatch>(std::move(b));
                  }));
  LegacyShuffleOptions options;
  options.num_partitions = kShuffleParts;
  auto t0 = Clock::now();
  // The rows already carry their codes and partition ids, so the transformer is a
  // default-constructed one.
  auto out = shuffle_dataset(std::move(input), std::make_shared<const IvfTransformer>(), nullptr, options);
  if (!out) {
    std::fprintf(stderr, "shuffle: %s\n", out.error().to_string().c_str());
    return 1;
  }
  const double shuffle_only = seconds(t0);
  size_t seen = 0;
  // Reading every stream to its end is part of the measured work. A failed read ends the child
  // with exit code 1, while an empty optional just ends that stream. The rows are counted so that
  // the return value can tell whether all of them came back.
  for (auto& s : out->streams) {
    while (true) {
      auto b = s->next();
      if (!b) {
        std::fprintf(stderr, "shuffle read: %s\n", b.error().to_string().c_str());
        return 1;
      }
      if (!b->has_value()) break;
      seen += static_cast<size_t>((*b)->num_rows());
    }
  }
  // The streams go before the scratch space they came with, and the clock stops after both, so the
  // cleanup is part of the shuffle's time.
  out->streams.clear();
  out->scratch.reset();
  const double shuffle_s = seconds(t0);
  // The reference: the rows' id and code bytes written and read back once.
  objstore::testing::TempDir tmp;
  // 24 bytes per row, 24,000,000 in all. The partition ids are left out of the reference.
  std::vector<char> bytes(kShuffleRows * (8 + kCode));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const std::string file = tmp.path() + "/plain.bin";
  t0 = Clock::now();
  bench_ratio::write_plain(file, bytes);
  // This buffer and `bytes` take about 48 MB together. They live in the child as well, so the peak
  // its parent reads covers them too.
  std::vector<char> back(bytes.size());
  {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    const size_t got = std::fread(back.data(), 1, back.size(), f);
    std::fclose(f);
    if (got != back.size()) return 1;
  }
  const double plain_s = seconds(t0);
  std::printf("shuffle %zu rows (u64 id, %zu-byte codes) into %zu partitions: %.3f s (buffer and sort %.3f s, read "
              "back the rest), %zu rows read back | write+read of the %zu bytes once %.3f s (ratio shuffle/plain "
              "%.1f)\n",
              kShuffleRows, kCode, kShuffleParts, shuffle_s, shuffle_only, seen, bytes.size(), plain_s,
              shuffle_s / plain_s);
  std::fflush(stdout);
  // The exit code is how the parent learns of lost or repeated rows; it prints the code beside the
  // peak memory.
  return seen == kShuffleRows ? 0 : 1;
}

// Starts this same program again with LEGACY_BENCH_CASE set to shuffle-child, which `main` checks
// before anything else. A process of its own is needed because peak memory never goes down:
// measured here, it would include the cases that ran earlier.
void shuffle() {
  char case_env[] = "LEGACY_BENCH_CASE=shuffle-child";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Existing settings of the variable are dropped first, since getenv could otherwise find the
    // old one before the new one. The "=" in the prefix spares variables whose names merely begin
    // the same way.
    if (std::string_view(*e).rfind("LEGACY_BENCH_CASE=", 0) != 0) env.push_back(*e);
  }
  env.push_back(case_env);
  // posix_spawn finds the end of the environment by this null entry.
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) {
    std::printf("shuffle: the child did not start\n");
    return;
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // Linux gives ru_maxrss in KiB, so 524,288 prints as 512.0 MiB. A child ended by a signal has no
  // exit status and shows as -1. The goal is only printed: passing it changes neither the control
  // flow nor the exit code of the program.
  std::printf("shuffle child: exit %d, peak RSS %.1f MiB (goal <= 512 MiB)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
}


// ---- PQ optimize against a rebuild ----

arrow::RecordBatch vector_rows(const std::vector<float>& v, size_t first, size_t n, size_t dim) {
  // Ids are the row positions counted from `first`, so a base batch and a later one with the new
  // rows number on without a gap.
  auto schema = arrow::schema({arrow::field("id", arrow::int32(), false),
                               arrow::field("vec", arrow::fixed_size_list(arrow::float32(), static_cast<int32_t>(dim)), true)});
  std::vector<int32_t> ids(n);
  std::iota(ids.begin(), ids.end(), static_cast<int32_t>(first));
  std::vector<float> values(v.begin() + static_cast<std::ptrdiff_t>(first * dim),
                            v.begin() + static_cast<std::ptrdiff_t>((first + n) * dim));
  return arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids), fsl(values, dim)}).value();
}

void optimize_case(size_t base) {
  // The default of 200,000 base rows gives 20,000 new ones and 220,000 in all. The dimension is
  // fixed here, so LEGACY_BENCH_DIM has no effect on this case.
  const size_t dim = 128, fresh = base / 10, total = base + fresh, nq = 1000, nprobe = 8;
  std::vector<float> data = clustered(total + nq, dim, 100, 17, 16.0f);
  const float* queries = data.data() + total * dim;
  const std::vector<idx_t> truth_rows = exact_top10(data, total, dim, queries, nq);
  // Row r of the base is row address r of fragment 0; new row i is (1 << 32) | i.
  std::vector<idx_t> truth(truth_rows.size());
  for (size_t i = 0; i < truth.size(); ++i) {
    const auto r = static_cast<uint64_t>(truth_rows[i]);
    // With a base of 200,000, row 5 stays 5 and row 200,005 becomes 2^32 + 5 = 4,294,967,301. This
    // holds as long as the insert puts all base rows into one fragment in their order; a base
    // spread over several fragments would need another mapping.
    truth[i] = static_cast<idx_t>(r < base ? r : (uint64_t{1} << 32) | (r - base));
  }
  objstore::testing::TempDir tmp;
  const std::string uri = tmp.path() + "/t";
  const Schema schema = Schema::try_from_arrow(*vector_rows(data, 0, 1, dim).schema()).value();
  Dataset d0 = InsertBuilder(uri)
                   .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>({vector_rows(data, 0, base, dim)}), schema)
                   .value();
  const linalg::DistanceType l2 = DistanceType::L2;
  IvfBuildParams ivf_params(256);
  PQBuildParams pq_params;
  pq_params.num_sub_vectors = 16;
  pq_params.num_bits = 8;
  const std::string first = "00000000-0000-0000-0000-0000000000a1", same = "00000000-0000-0000-0000-0000000000a2",
                    trained = "00000000-0000-0000-0000-0000000000a3";
  (void)build_ivf_pq_index_v1(d0, "vec", "vec_idx", first, l2, ivf_params, pq_params).value();
  // The append comes after the first index is built, so that index covers the base rows alone and
  // the new fragment is left for the fold.
  WriteParams append;
  append.mode = WriteMode::Append;
  Dataset d1 = InsertBuilder(std::make_shared<const Dataset>(d0))
                   .with_params(append)
                   .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>({vector_rows(data, base, fresh, dim)}),
                            schema)
                   .value();
  d1.index_cache = VimraCache::with_capacity(1ull << 32);
  NoOpMetricsCollector none;
  auto old = d1.open_vector_index("vec", first, none).value();
  // A stream can be read once, so each call builds a new one over the same new rows. The default
  // 20,000 rows make batches of 8,192, 8,192 and 3,616.
  auto unindexed = [&] {
    auto s = arrow::schema({arrow::field("vec", arrow::fixed_size_list(arrow::float32(), static_cast<int32_t>(dim)), true),
                            row_id_field()});
    // In batches of 8,192 rows, as a scan of the new fragment gives them.
    std::vector<arrow::RecordBatch> batches;
    for (size_t at = 0; at < fresh; at += 8192) {
      const size_t n = std::min<size_t>(8192, fresh - at);
      std::vector<uint64_t> ids(n);
      // The row address of fragment 1, in the same form as the ground truth above.
      for (size_t i = 0; i < n; ++i) ids[i] = (uint64_t{1} << 32) | (at + i);
      std::vector<float> v(data.begin() + static_cast<std::ptrdiff_t>((base + at) * dim),
                           data.begin() + static_cast<std::ptrdiff_t>((base + at + n) * dim));
      batches.push_back(arrow::RecordBatch::try_new(s, {fsl(v, dim), arrow::UInt64Array::from_vector(ids)}).value());
    }
    return sql::memory_stream(s, std::move(batches));
  };
  // `unindexed()` runs inside the timed stretch, so copying the new rows into batches counts
  // towards the fold.
  auto t0 = Clock::now();
  auto folded = optimize_legacy_ivf_index(d1, unindexed(), "vec", {old}, 1).value();
  const double optimize_s = seconds(t0);
  t0 = Clock::now();
  auto added = optimize_legacy_ivf_index(d1, unindexed(), "vec", {old}, 0).value();
  const double delta_s = seconds(t0);
  // The same model: the old index's centroids and codebook, nothing trained.
  const auto* legacy = dynamic_cast<const LegacyIvfIndex*>(old.get());
  const auto* pq = dynamic_cast<const PQIndex*>(legacy->sub_index().get());
  IvfBuildParams same_ivf(256);
  // Handing over the old centroids, and the codebook below, puts this rebuild on the model that
  // the fold keeps. Their recall can then be compared without differences from training.
  same_ivf.centroids = legacy->ivf_model().centroids;
  PQBuildParams same_pq = pq_params;
  same_pq.codebook = pq->pq().codebook->values();
  t0 = Clock::now();
  (void)build_ivf_pq_index_v1(d1, "vec", "vec_idx", same, l2, same_ivf, same_pq).value();
  const double same_s = seconds(t0);
  t0 = Clock::now();
  (void)build_ivf_pq_index_v1(d1, "vec", "vec_idx", trained, l2, ivf_params, pq_params).value();
  const double trained_s = seconds(t0);
  auto recall_of = [&](const std::string& uuid) {
    auto idx = d1.open_vector_index("vec", uuid, none).value();
    std::vector<std::vector<uint64_t>> got(nq);
    // Eight of the 256 partitions are probed, one in 32, the same for all three indices.
    for (size_t q = 0; q < nq; ++q) got[q] = ours_top10(*idx, queries + q * dim, dim, nprobe);
    return recall(got, truth);
  };
  const double r_folded = recall_of(folded.first), r_same = recall_of(same), r_trained = recall_of(trained);
  (void)added;
  // The ratios are fold time over rebuild time: 2 s against 8 s prints 0.25, and below 1 the fold
  // is quicker.
  std::printf("PQ optimize, %zu rows + %zu new, %zu-d, nlist 256, m 16: fold into one file %.2f s (new rows alone "
              "%.2f s) | rebuild, same model %.2f s (ratio fold/rebuild %.2f), trained %.2f s (ratio %.2f) | "
              "recall@10 at nprobe %zu: folded %.4f, same-model rebuild %.4f (difference %.4f), trained rebuild %.4f\n",
              base, fresh, dim, optimize_s, delta_s, same_s, optimize_s / same_s, trained_s, optimize_s / trained_s,
              nprobe, r_folded, r_same, r_folded - r_same, r_trained);
}

}  // namespace

int main() {
  // Must come first: the child compares the whole value here and leaves through this branch, so it
  // neither runs another case nor starts a child of its own.
  if (const char* c = std::getenv("LEGACY_BENCH_CASE"); c != nullptr && std::string_view(c) == "shuffle-child") {
    return shuffle_child();
  }
  // One OpenMP thread is the resting state between measurements. Code that raises the count sets
  // it back to one when done.
  omp_set_num_threads(1);
  // Both cases use the same trained index and file, so asking for either or both builds them once;
  // the function checks again which parts to run.
  if (wanted("search") || wanted("remap")) search_and_remap(env_size("LEGACY_BENCH_ROWS", 200000), env_size("LEGACY_BENCH_DIM", 128));
  if (wanted("hnsw")) hnsw_partition();
  if (wanted("shuffle")) shuffle();
  if (wanted("optimize")) optimize_case(env_size("LEGACY_BENCH_ROWS", 200000));
  return 0;
}
