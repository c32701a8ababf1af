#pragma once
// Version-1 IVF_PQ files made from plain vectors for the legacy index tests: the model and
// quantizer trained here, the partitions written by the version-1 writer, and a reader that
// counts its range requests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/kmeans.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra-io/object_store.h"

namespace vimra::index::testing {

// Counts range requests and can hold each one back, so that concurrent loads overlap.
class CountingReader final : public io::Reader {
 public:
  explicit CountingReader(io::ReaderRef inner, std::chrono::milliseconds delay = {}) : inner_(std::move(inner)), delay_(delay) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  size_t deep_size_of() const override { return inner_->deep_size_of(); }
  const io::Path& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return inner_->block_size(); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  objstore::Result<uint64_t> size() override { return inner_->size(); }
  objstore::Result<io::Bytes> get_range(uint64_t start, uint64_t end) override {
    ranges++;
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    // Held until the test's condition holds (or ten seconds pass), so that an overlap the
    // test needs does not depend on how soon the machine starts its threads.
    if (auto gate = release_when.load()) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(*gate)() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return inner_->get_range(start, end);
  }
  objstore::Result<io::Bytes> get_all() override { return inner_->get_all(); }
  std::atomic<size_t> ranges{0};
  std::atomic<std::shared_ptr<const std::function<bool()>>> release_when;

 private:
  io::ReaderRef inner_;
  std::chrono::milliseconds delay_;
};

// The partition of each vector: its nearest centroid under L2.
inline std::vector<uint32_t> assign(const std::vector<float>& v, const std::vector<float>& centroids, size_t dim) {
  const size_t n = v.size() / dim, p = centroids.size() / dim;
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    float best = std::numeric_limits<float>::max();
    for (size_t c = 0; c < p; ++c) {
      float d = 0;
      for (size_t j = 0; j < dim; ++j) {
        float x = v[i * dim + j] - centroids[c * dim + j];
        d += x * x;
      }
      if (d < best) best = d, out[i] = static_cast<uint32_t>(c);
    }
  }
  return out;
}

// A version-1 IVF_PQ file over `vectors` (row i has id ids[i]), written under `dir`.
struct LegacyPqFile {
  objstore::testing::TempDir tmp;
  io::ObjectStoreRef store = io::ObjectStore::local_scratch().value();
  size_t dim = 0;
  std::vector<float> vectors;
  std::vector<uint64_t> ids;
  std::vector<float> centroids;
  ProductQuantizer pq;
  IvfModel ivf;
  DistanceType metric = DistanceType::L2;

  std::optional<objstore::Path> at;  // index.idx elsewhere than in `tmp`

  objstore::Path path() const { return at ? *at : objstore::Path::from(tmp.path()).child("index.idx"); }

  // Trains `parts` centroids (k-means, seeded) and an m-sub-vector 8-bit quantizer over the
  // residuals, then writes every partition in order.
  void build(std::vector<float> v, size_t d, size_t parts, size_t m, DistanceType dt = DistanceType::L2) {
    vectors = std::move(v);
    dim = d;
    metric = dt;
    const size_t n = vectors.size() / dim;
    if (ids.empty()) {
      for (size_t i = 0; i < n; ++i) ids.push_back((uint64_t{i % 3} << 32) | i);
    }
    centroids.assign(vectors.begin(), vectors.begin() + parts * dim);
    for (size_t it = 0; it < 8; ++it) {
      auto a = assign(vectors, centroids, dim);
      std::vector<float> sum(parts * dim, 0.0f);
      std::vector<size_t> cnt(parts, 0);
      for (size_t i = 0; i < n; ++i) {
        cnt[a[i]]++;
        for (size_t j = 0; j < dim; ++j) sum[a[i] * dim + j] += vectors[i * dim + j];
      }
      for (size_t c = 0; c < parts; ++c) {
        if (cnt[c] == 0) continue;
        for (size_t j = 0; j < dim; ++j) centroids[c * dim + j] = sum[c * dim + j] / static_cast<float>(cnt[c]);
      }
    }
    write(parts, m);
  }

  void write(size_t parts, size_t m) {
    const size_t n = vectors.size() / dim;
    auto a = assign(vectors, centroids, dim);
    const bool residual = metric == DistanceType::L2 || metric == DistanceType::Cosine;
    std::vector<float> res(vectors);
    if (residual) {
      for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < dim; ++j) res[i * dim + j] -= centroids[a[i] * dim + j];
      }
    }
    auto all = fsl<arrow::Float32Type>(res, static_cast<int32_t>(dim));
    if (pq.codebook == nullptr) {
      PQBuildParams params;
      params.num_sub_vectors = m;
      params.num_bits = 8;
      params.max_iters = 10;
      params.generators = seeded(5);
      auto trained = ProductQuantizer::build(params, all, metric == DistanceType::Cosine ? DistanceType::L2 : metric);
      ASSERT_TRUE(trained) << trained.error();
      pq = *std::move(trained);
    }
    auto transformed = pq.transform(*all);
    ASSERT_TRUE(transformed) << transformed.error();
    auto codes = *std::move(transformed);
    const auto bytes = arrow::as<arrow::UInt8Array>(*codes->values()).values();
    auto w = store->create(path()).value();
    ivf = IvfModel::create(fsl<arrow::Float32Type>(centroids, static_cast<int32_t>(dim)), std::nullopt);
    for (size_t p = 0; p < parts; ++p) {
      std::vector<uint8_t> c;
      std::vector<uint64_t> r;
      for (size_t i = 0; i < n; ++i) {
        if (a[i] != p) continue;
        c.insert(c.end(), bytes.begin() + i * m, bytes.begin() + (i + 1) * m);
        r.push_back(ids[i]);
      }
      ASSERT_TRUE(write_pq_partition_v1(*w, ivf, c, r, m));
    }
    IvfPqIndexMetadata md{"vec_idx", "vec", static_cast<uint32_t>(dim), 3, metric, ivf, pq, {}};
    auto record = md.to_proto();
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(write_legacy_index_tail(*w, *record));
    ASSERT_TRUE(w->shutdown());
  }

  io::ReaderRef reader() const { return store->open(path()).value(); }

  Result<VectorSearchIndexRef> open(io::ReaderRef r, VimraCache cache = VimraCache::with_capacity(64 << 20)) const {
    VIMRA_ASSIGN_OR_RETURN(IndexProto record, read_legacy_index_proto(*r));
    return open_legacy_vector_index(record.vector_index(), "00000000-0000-0000-0000-000000000001", r, cache);
  }
};

}  // namespace vimra::index::testing
