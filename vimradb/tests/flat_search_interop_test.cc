// The table's nearest-neighbour search beside FAISS's exact L2 index over the same vectors:
// the same ten nearest rows, in the same order, at the same squared distances.

#include <faiss/IndexFlat.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>

#include "vimradb/connection.h"
#include "vimradb/listing.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;

constexpr int32_t kWidth = 48;
// Three adds of 700 give 2100 rows, ids 0 to 2099.
constexpr int64_t kRowsPerAdd = 700;
constexpr int kAdds = 3;

// Builds one batch with consecutive ids from first_id and appends its floats to all in the same
// order. Batches must be made in id order: FAISS numbers vectors by position, so row 700, the
// first of the second batch, has to start at float 700 * 48 = 33600.
arrow::RecordBatch vectors(int64_t first_id, std::mt19937& rng, std::vector<float>& all) {
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<float> values;
  std::vector<int64_t> ids;
  for (int64_t r = 0; r < kRowsPerAdd; ++r) {
    ids.push_back(first_id + r);
    for (int32_t k = 0; k < kWidth; ++k) values.push_back(value(rng));
  }
  all.insert(all.end(), values.begin(), values.end());
  // Cuts the flat run of values into lists of kWidth, so its length must be a multiple of kWidth.
  auto vec = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), kWidth).value();
  auto schema = arrow::schema({arrow::field("vector", vec->data_type(), false), arrow::field("id", arrow::int64(), false)});
  return arrow::RecordBatch::try_new(schema, {vec, arrow::Int64Array::from_vector(ids)}).value();
}

TEST(FlatSearchPeer, TopTenEqualsFaissIndexFlatL2) {
  omp_set_num_threads(1);  // idle OpenMP workers spin on a shared machine
  TempDir dir;
  auto conn = connect({dir.str() + "/db", {}, std::nullopt, nullptr});
  ASSERT_TRUE(conn) << conn.error().to_string();
  std::mt19937 rng(20261218);
  std::vector<float> all;
  // Several adds, so the search spans several fragments.
  auto first = vectors(0, rng, all);
  // The table starts empty with the schema of the first batch, which is then added like the
  // others.
  ASSERT_TRUE(conn->create_empty_table("vectors", first.schema()).execute());
  auto table = conn->open_table("vectors").execute();
  ASSERT_TRUE(table) << table.error().to_string();
  ASSERT_TRUE(table->add(reader_of(first)));
  for (int a = 1; a < kAdds; ++a) ASSERT_TRUE(table->add(reader_of(vectors(a * kRowsPerAdd, rng, all))));

  faiss::IndexFlatL2 peer(kWidth);
  // Both sides now hold the same rows under the same numbers, so ids compare directly.
  peer.add(kAdds * kRowsPerAdd, all.data());

  std::uniform_real_distribution<float> value(-1, 1);
  for (int q = 0; q < 8; ++q) {
    std::vector<float> query(kWidth);
    for (float& v : query) v = value(rng);
    std::vector<float> peer_distances(10);
    std::vector<faiss::Index::idx_t> peer_ids(10);
    peer.search(1, query.data(), 10, peer_distances.data(), peer_ids.data());

    auto stream = table->query().nearest_to(query).limit(10).execute_with_options(QueryExecutionOptions{});
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::vector<int64_t> ids;
    std::vector<float> distances;
    while (true) {
      auto batch = (*stream)->next();
      ASSERT_TRUE(batch) << batch.error().to_string();
      // A successful result without a batch marks the end of the stream.
      if (!*batch) break;
      // Columns are found by name, so their order in the result does not matter.
      auto id = arrow::downcast<arrow::Int64Array>((*batch)->column(*(*batch)->schema()->index_of("id")));
      auto d = arrow::downcast<arrow::Float32Array>((*batch)->column(*(*batch)->schema()->index_of("_distance")));
      for (int64_t r = 0; r < (*batch)->num_rows(); ++r) {
        ids.push_back(id->value(r));
        distances.push_back(d->value(r));
      }
    }
    // Must stop the test on a mismatch, as the loop below indexes ten entries.
    ASSERT_EQ(ids.size(), 10u);
    for (size_t r = 0; r < 10; ++r) {
      // Random floats leave no ties within the summation error at this size.
      EXPECT_EQ(ids[r], peer_ids[r]) << "query " << q << " rank " << r;
      // The tolerance is relative above 1 and absolute below: a squared distance of 20 may differ
      // by 0.002, one of 0.5 by 0.0001.
      EXPECT_NEAR(distances[r], peer_distances[r], 1e-4f * std::max(1.0f, peer_distances[r]));
    }
  }
}

}  // namespace
}  // namespace vimradb
