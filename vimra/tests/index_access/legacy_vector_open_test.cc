// A dataset opens its version-1 vector indices through the index cache: a version 0.1
// IVF_PQ file written over the table's rows opens and finds them, and the footer's version
// picks the road.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-index/tests/common/counting_metrics.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimra/tests/vector_fixtures.h"

namespace vimra {
namespace {

constexpr int32_t kDim = 16, kRows = 800;
constexpr const char* kUuid = "00000000-0000-0000-0000-0000000000aa";

TEST(LegacyVectorOpen, DatasetOpensVersion1Files) {
  objstore::testing::TempDir data;
  std::vector<float> rows = index::testing::clustered(kRows, kDim, 6, 4);
  auto d = testing_fixtures::vector_table(data.path() + "/t", arrow::float32(), kDim, kRows, [&](int32_t r) {
    return std::optional<std::vector<float>>(std::vector<float>(rows.begin() + r * kDim, rows.begin() + (r + 1) * kDim));
  });
  ASSERT_TRUE(d) << d.error();
  index::testing::LegacyPqFile f;
  for (int32_t i = 0; i < kRows; ++i) f.ids.push_back(static_cast<uint64_t>(i));
  f.at = d->base.child("_indices").child(kUuid).child("index.idx");
  f.store = d->object_store;
  f.build(rows, kDim, 4, 4);
  ASSERT_FALSE(HasFatalFailure());
  const std::string file = data.path() + "/t/_indices/" + kUuid + "/index.idx";
  std::ifstream in(file, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});

  index::testing::CountingMetrics metrics;
  auto idx = d->open_vector_index("vec", kUuid, metrics);
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ((*idx)->index_type(), index::IndexType::IvfPq);
  EXPECT_EQ((*idx)->num_rows(), static_cast<uint64_t>(kRows));
  // The row of a vector is among the nearest to it.
  index::VectorQuery q;
  q.key = arrow::Float32Array::from_vector(std::vector<float>(rows.begin() + 7 * kDim, rows.begin() + 8 * kDim));
  q.k = 10;
  q.maximum_nprobes = 2;
  auto probes = (*idx)->find_partitions(q).value();
  bool found = false;
  for (uint32_t p : probes.ids->values()) {
    auto b = (*idx)->search_in_partition(p, q, nullptr, metrics).value();
    for (uint64_t id : arrow::as<arrow::UInt64Array>(*b.column(1)).values()) found |= id == 7;
  }
  EXPECT_TRUE(found);
  // Opened again: the cache's copy.
  EXPECT_EQ(d->open_vector_index("vec", kUuid, metrics).value().get(), idx->get());

  // The footer's version: 0.0 and 0.1 are this layout, 0.2 a data file (this is none), the
  // rest refused.
  struct Case {
    uint16_t major, minor;
    bool opens;
  };
  for (const Case& c : std::vector<Case>{{0, 0, true}, {0, 1, true}, {0, 2, false}, {0, 4, false}, {1, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    std::string bytes = original;
    bytes[bytes.size() - 8] = static_cast<char>(c.major);
    bytes[bytes.size() - 6] = static_cast<char>(c.minor);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A dataset handle with a fresh cache, so that nothing comes from the first opening.
    Dataset again = *d;
    again.index_cache = VimraCache::with_capacity(1 << 24);
    auto r = again.open_vector_index("vec", kUuid, metrics);
    EXPECT_EQ(r.has_value(), c.opens) << (r ? std::string() : r.error().to_string());
  }
}

}  // namespace
}  // namespace vimra
