// FAISS as a peer of the version-1 IVF_PQ index: an IndexIVFPQ trained by FAISS (by residual,
// 8 bits) is written out as a version-1 file, its centroids, codebook and inverted lists as
// they are, and searched through the index's partitions beside FAISS's own search.

#include <gtest/gtest.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/invlists/InvertedLists.h>
#include <omp.h>

#include <map>

#include "vimra-index/tests/vector/v1/legacy_test_support.h"

namespace vimra::index {
namespace {

using idx_t = faiss::Index::idx_t;
using testing::fsl;
// With 8 sub-vectors of 32 / 8 = 4 dimensions and 8-bit codes, a row takes 8 bytes. The export
// relies on this, as it counts kM bytes per row.
constexpr size_t kDim = 32, kRows = 6000, kParts = 16, kM = 8;

TEST(LegacyFaissInterop, ExportedIndexIvfPqSearchesAlike) {
  // Rows and queries come from one call so that they share the same clusters. The last 100 vectors
  // become the queries and are not indexed.
  std::vector<float> data = testing::clustered(kRows + 100, kDim, 40, 17, 0.08f);
  std::vector<float> rows(data.begin(), data.begin() + kRows * kDim);
  std::vector<float> queries(data.begin() + kRows * kDim, data.end());
  faiss::IndexFlatL2 coarse(kDim);
  faiss::IndexIVFPQ peer(&coarse, kDim, kParts, kM, 8);
  // Must be set before training: the codebook is then fitted to rows minus their centroid, the
  // form in which the index reads the codes.
  peer.by_residual = true;
  peer.cp.seed = 3;
  peer.cp.niter = 10;
  peer.pq.cp.seed = 4;
  peer.pq.cp.niter = 10;
  omp_set_num_threads(4);
  peer.train(kRows, rows.data());
  peer.add(kRows, rows.data());

  // The file: FAISS's centroids and codebook, then each inverted list's codes and ids.
  testing::LegacyPqFile f;
  std::vector<float> cents(kParts * kDim);
  coarse.reconstruct_n(0, kParts, cents.data());
  IvfModel ivf = IvfModel::create(fsl<arrow::Float32Type>(cents, kDim), std::nullopt);
  // FAISS keeps the codebook one sub-quantizer after another, 8 * 256 * 4 = 8192 floats. Cut into
  // lists of 32 this makes 256 lists, and since the order of the floats is unchanged, the exported
  // codes keep their meaning.
  ProductQuantizer pq{kM, 8, kDim, fsl<arrow::Float32Type>(peer.pq.centroids, kDim), DistanceType::L2};
  auto w = f.store->create(f.path()).value();
  // The lists are written in order, so that list l becomes partition l beside centroid l. Codes
  // and ids are borrowed from FAISS and released once the partition is written.
  for (size_t l = 0; l < kParts; ++l) {
    const size_t n = peer.invlists->list_size(l);
    const uint8_t* codes = peer.invlists->get_codes(l);
    const idx_t* ids = peer.invlists->get_ids(l);
    std::vector<uint64_t> rid(ids, ids + n);
    ASSERT_TRUE(write_pq_partition_v1(*w, ivf, std::span<const uint8_t>(codes, n * kM), rid, kM));
    peer.invlists->release_codes(l, codes);
    peer.invlists->release_ids(l, ids);
  }
  IvfPqIndexMetadata md{"vec_idx", "vec", kDim, 1, DistanceType::L2, ivf, pq, {}};
  auto record = md.to_proto();
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(write_legacy_index_tail(*w, *record));
  ASSERT_TRUE(w->shutdown());
  auto opened = f.open(f.reader());
  ASSERT_TRUE(opened) << opened.error();
  auto idx = *opened;

  NoOpMetricsCollector none;
  for (size_t nprobe : {size_t{1}, size_t{8}, kParts}) {
    SCOPED_TRACE(nprobe);
    peer.nprobe = nprobe;
    size_t overlap = 0, total = 0;
    for (size_t qi = 0; qi < queries.size() / kDim; ++qi) {
      const float* qv = queries.data() + qi * kDim;
      std::vector<float> fd(10);
      std::vector<idx_t> fi(10);
      peer.search(1, qv, 10, fd.data(), fi.data());
      VectorQuery q;
      q.key = arrow::Float32Array::from_vector(std::vector<float>(qv, qv + kDim));
      q.k = 10;
      q.maximum_nprobes = nprobe;
      std::vector<std::pair<float, uint64_t>> mine;
      auto parts = idx->find_partitions(q);
      ASSERT_TRUE(parts) << parts.error();
      for (uint32_t p : parts->ids->values()) {
        auto found = idx->search_in_partition(p, q, nullptr, none);
        ASSERT_TRUE(found) << found.error();
        auto& b = *found;
        auto d = arrow::as<arrow::Float32Array>(*b.column(0)).values();
        auto r = arrow::as<arrow::UInt64Array>(*b.column(1)).values();
        for (size_t i = 0; i < d.size(); ++i) mine.emplace_back(d[i], r[i]);
      }
      // Partitions are searched one at a time, so the best 10 exist only after merging. Pairs sort
      // by distance and then by id.
      std::sort(mine.begin(), mine.end());
      mine.resize(std::min<size_t>(10, mine.size()));
      std::map<uint64_t, float> by_id;
      for (auto [d, r] : mine) by_id[r] = d;
      // FAISS fills the places it has no result for with the id -1, so the first negative id ends
      // the list.
      for (size_t i = 0; i < 10 && fi[i] >= 0; ++i) {
        ++total;
        auto it = by_id.find(static_cast<uint64_t>(fi[i]));
        if (it == by_id.end()) continue;
        ++overlap;
        // The tolerance is relative above 1 and absolute below it: a distance of 5 may differ by
        // 0.005, one of 0.2 by 0.001.
        EXPECT_NEAR(it->second, fd[i], 1e-3f * std::max(1.0f, fd[i]));
      }
    }
    // Rows with equal codes tie, and either side may cut the tie at the tenth place differently.
    // With 100 full result lists, 990 of 1000 ids must agree.
    EXPECT_GE(static_cast<double>(overlap) / static_cast<double>(total), 0.99);
  }
}

}  // namespace
}  // namespace vimra::index
