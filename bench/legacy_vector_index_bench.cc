// Version-1 IVF_PQ indices beside FAISS: an IndexIVFPQ (nlist 256, m 16, nbits 8) trained by
// FAISS on seeded clustered data is written out as a version-1 file and searched through
// its partitions at nprobe 1, 8 and 32, recall@10 against exact ground truth and queries per
// second beside FAISS's own search on one thread; a cold search's range reads per probed
// partition are counted; the compaction rewrite of the file with 10% of its rows deleted is
// timed beside a plain copy of the file. LEGACY_BENCH_ROWS (default 200000) sets the rows;
// LEGACY_BENCH_CASE (search, remap) runs one case alone, e.g. under a profiler.
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/invlists/InvertedLists.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-io/object_store.h"

using namespace vimra;
using namespace vimra::index;
using Clock = std::chrono::steady_clock;
using idx_t = faiss::Index::idx_t;

namespace {

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class CountingReader final : public io::Reader {
 public:
  explicit CountingReader(io::ReaderRef inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return inner_->debug(); }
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

std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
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
    auto d = arrow::as<arrow::Float32Array>(*b.column(0)).values();
    auto r = arrow::as<arrow::UInt64Array>(*b.column(1)).values();
    for (size_t i = 0; i < d.size(); ++i) all.emplace_back(d[i], r[i]);
  }
  const size_t k = std::min<size_t>(10, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

double recall(const std::vector<std::vector<uint64_t>>& got, const std::vector<idx_t>& truth) {
  double hits = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    std::set<uint64_t> t;
    for (size_t i = 0; i < 10; ++i) t.insert(static_cast<uint64_t>(truth[q * 10 + i]));
    for (uint64_t id : got[q]) hits += t.count(id);
  }
  return hits / (10.0 * static_cast<double>(got.size()));
}

}  // namespace

int main() {
  const size_t rows = std::getenv("LEGACY_BENCH_ROWS") ? std::strtoull(std::getenv("LEGACY_BENCH_ROWS"), nullptr, 10) : 200000;
  const size_t dim = 128, nq = 1000, nlist = 256, m = 16;
  std::vector<float> data = clustered(rows + nq, dim, 1000, 7);
  const float* queries = data.data() + rows * dim;
  omp_set_num_threads(1);

  faiss::IndexFlatL2 exact(dim);
  exact.add(static_cast<idx_t>(rows), data.data());
  std::vector<float> td(nq * 10);
  std::vector<idx_t> truth(nq * 10);
  exact.search(static_cast<idx_t>(nq), queries, 10, td.data(), truth.data());

  faiss::IndexFlatL2 coarse(dim);
  faiss::IndexIVFPQ peer(&coarse, dim, nlist, m, 8);
  peer.by_residual = true;
  peer.cp.seed = 1;
  peer.pq.cp.seed = 2;
  omp_set_num_threads(8);
  peer.train(static_cast<idx_t>(std::min<size_t>(rows, 65536)), data.data());
  peer.add(static_cast<idx_t>(rows), data.data());
  omp_set_num_threads(1);

  objstore::testing::TempDir tmp;
  auto store = io::ObjectStore::local_scratch().value();
  const auto path = objstore::Path::from(tmp.path()).child("index.idx");
  std::vector<float> cents(nlist * dim);
  coarse.reconstruct_n(0, static_cast<idx_t>(nlist), cents.data());
  IvfModel ivf = IvfModel::create(
      arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(cents), dim).value(), std::nullopt);
  ProductQuantizer pq{m, 8, dim,
                      arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(peer.pq.centroids), dim)
                          .value(),
                      DistanceType::L2};
  {
    auto w = store->create(path).value();
    for (size_t l = 0; l < nlist; ++l) {
      const size_t n = peer.invlists->list_size(l);
      const uint8_t* codes = peer.invlists->get_codes(l);
      const idx_t* ids = peer.invlists->get_ids(l);
      std::vector<uint64_t> rid(ids, ids + n);
      (void)write_pq_partition_v1(*w, ivf, std::span<const uint8_t>(codes, n * m), rid, m).value();
      peer.invlists->release_codes(l, codes);
      peer.invlists->release_ids(l, ids);
    }
    IvfPqIndexMetadata md{"vec_idx", "vec", static_cast<uint32_t>(dim), 1, DistanceType::L2, ivf, pq, {}};
    (void)write_legacy_index_tail(*w, md.to_proto().value()).value();
    (void)w->shutdown().value();
  }
  auto open = [&](io::ReaderRef r) {
    auto record = read_legacy_index_proto(*r).value();
    return open_legacy_vector_index(record.vector_index(), "u", r, VimraCache::with_capacity(1ull << 32)).value();
  };

  std::printf("legacy IVF_PQ, %zu x %zu, nlist %zu, m %zu, 8 bits, %zu queries, 1 thread\n", rows, dim, nlist, m, nq);
  const char* only = std::getenv("LEGACY_BENCH_CASE");  // "search" or "remap" runs that case alone
  for (size_t nprobe : {size_t{1}, size_t{8}, size_t{32}}) {
    if (only != nullptr && std::string_view(only) == "remap") break;
    auto counting = std::make_shared<CountingReader>(store->open(path).value());
    auto idx = open(counting);
    // Cold: the first query's probed partitions, two ranges each.
    const size_t before = counting->ranges.load();
    (void)ours_top10(*idx, queries, dim, nprobe);
    const double ranges_per_probe = static_cast<double>(counting->ranges.load() - before) / static_cast<double>(nprobe);
    // Warm every partition, then time.
    for (size_t q = 0; q < nq; ++q) (void)ours_top10(*idx, queries + q * dim, dim, nprobe);
    std::vector<std::vector<uint64_t>> mine(nq);
    auto t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) mine[q] = ours_top10(*idx, queries + q * dim, dim, nprobe);
    const double ours_s = seconds(t0);
    peer.nprobe = nprobe;
    std::vector<float> fd(nq * 10);
    std::vector<idx_t> fi(nq * 10);
    t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) peer.search(1, queries + q * dim, 10, fd.data() + q * 10, fi.data() + q * 10);
    const double faiss_s = seconds(t0);
    std::vector<std::vector<uint64_t>> theirs(nq);
    for (size_t q = 0; q < nq; ++q) {
      for (size_t i = 0; i < 10; ++i) {
        if (fi[q * 10 + i] >= 0) theirs[q].push_back(static_cast<uint64_t>(fi[q * 10 + i]));
      }
    }
    std::printf("nprobe %3zu: recall@10 ours %.4f faiss %.4f | QPS ours %.0f faiss %.0f (ratio ours/faiss %.2f) | cold ranges "
                "per probed partition %.2f\n",
                nprobe, recall(mine, truth), recall(theirs, truth), nq / ours_s, nq / faiss_s, faiss_s / ours_s,
                ranges_per_probe);
  }

  // The compaction rewrite with 10% of the rows deleted beside a plain copy of the file.
  if (only == nullptr || std::string_view(only) == "remap") {
    auto idx = open(store->open(path).value());
    RowIdMap mapping;
    for (size_t i = 0; i < rows; i += 10) mapping[i] = std::nullopt;
    const auto out = objstore::Path::from(tmp.path()).child("remapped.idx");
    auto t0 = Clock::now();
    (void)rewrite_legacy_ivf_pq(*std::dynamic_pointer_cast<const LegacyIvfIndex>(idx), *store, out, mapping, "n", "vec", 1)
        .value();
    const double remap_s = seconds(t0);
    t0 = Clock::now();
    std::filesystem::copy_file(tmp.path() + "/index.idx", tmp.path() + "/copy.idx");
    const double copy_s = seconds(t0);
    const double bytes = static_cast<double>(std::filesystem::file_size(tmp.path() + "/index.idx"));
    std::printf("remap 10%% deleted: %.1f MB/s, copy %.1f MB/s (ratio remap/copy %.2f)\n", bytes / remap_s / 1e6,
                bytes / copy_s / 1e6, copy_s / remap_s);
  }
  return 0;
}
