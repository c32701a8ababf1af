/*
 * Drives the shuffle stage end to end: batches of (vector, row id) go in as a stream, each vector
 * is assigned to the nearer of two fixed centroids, and the reader that comes back is asked how
 * many rows each partition holds. The helpers build batches and a stream that can carry errors,
 * while the fixture holds the model, the flat quantizer, the shuffler and the temporary directory
 * that its run method passes to the stage. One test checks the counts; the other checks null and
 * empty input and failing streams.
 */
#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra/vector_build/ivf_builder.h"

namespace vimra {
namespace {

using linalg::DistanceType;

arrow::SchemaRef rows_schema() {
  return std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 2), true),
                    arrow::field(std::string(kRowIdColumn), arrow::uint64(), true)});
}

// Rows first..first+n-1 at (r, r): up to 5 (a tie, to the lower) centroid 0 at (0, 0), above
// it centroid 1 at (10, 10).
arrow::RecordBatch rows(uint64_t first, uint64_t n) {
  std::vector<float> values;
  std::vector<uint64_t> ids;
  for (uint64_t r = first; r < first + n; ++r) {
    // Both coordinates equal r, so row 5 has squared distance 25 + 25 = 50 to either centroid,
    // which is the tie.
    values.insert(values.end(), {static_cast<float>(r), static_cast<float>(r)});
    ids.push_back(r);
  }
  auto vec = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 2).value();
  return arrow::RecordBatch::try_new(rows_schema(), {vec, arrow::UInt64Array::from_vector(ids)}).value();
}

// Plays the items back one per pull and ends the stream after the last. An item holding an error
// is returned as the stream's error at that position, so a test can choose where the failure
// occurs. Items are moved out, so the stream can be read only once.
index::PartitionStream input(std::vector<Result<arrow::RecordBatch>> items) {
  return index::batch_stream(rows_schema(),
                             rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                                 [items = std::move(items), i = size_t{0}]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                                   if (i == items.size()) return std::nullopt;
                                   return std::optional<arrow::RecordBatch>(VIMRA_TRY(items[i++]));
                                 }));
}

class ShuffleStage : public ::testing::Test {
 protected:
  index::IvfModel ivf = index::IvfModel::create(
      arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector({0, 0, 10, 10}), 2).value(),
      std::nullopt);
  index::Quantizer flat = index::FlatQuantizer{2, DistanceType::L2};
  // Must stay above shuffler, whose initialiser reads dir.path(); members are initialised in
  // declaration order.
  objstore::testing::TempDir dir;
  io::ObjectStoreRef store = io::ObjectStore::local().value();
  index::IvfShuffler shuffler = index::IvfShuffler::create(objstore::Path::from(dir.path()), 2).value();

  Result<std::shared_ptr<index::ShuffleReader>> run(index::PartitionStream in) {
    return shuffle_transformed(std::move(in), ivf, flat, DistanceType::L2, "vec", std::nullopt, shuffler, store,
                               objstore::Path::from(dir.path()));
  }
};

TEST_F(ShuffleStage, RowsReachTheirPartitionsInOrder) {
  std::vector<Result<arrow::RecordBatch>> items;
  for (uint64_t b = 0; b < 12; ++b) items.push_back(rows(b % 2 == 0 ? 0 : 4, 4));
  auto reader = run(input(std::move(items)));
  ASSERT_TRUE(reader) << reader.error().to_string();
  // Six batches of rows 0-3 (all partition 0), six of rows 4-7 (4 and the tie 5 in 0; 6, 7 in 1).
  EXPECT_EQ((*reader)->partition_size(0).value(), 36u);
  // Only rows 6 and 7 land here, 6 x 2 = 12; partition 0 gets 6 x 4 + 6 x 2 = 36, and together
  // they make the 48 input rows.
  EXPECT_EQ((*reader)->partition_size(1).value(), 12u);
}

TEST_F(ShuffleStage, NoInputNoBatchesAndErrors) {
  // A null stream is accepted as no input, and the reader still answers for a partition with size
  // 0.
  auto none = run(nullptr);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ((*none)->partition_size(0).value(), 0u);
  EXPECT_FALSE((*none)->total_loss());

  auto empty = run(input({}));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ((*empty)->partition_size(0).value(), 0u);
  EXPECT_EQ((*empty)->partition_size(1).value(), 0u);
  // Checked after both runs without rows, since they share this directory: neither may leave a
  // file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // An error as the first item is the stage's error, reported in order.
  auto first_fails = run(input({std::unexpected(VimraError::io_from_message("disk gone")), rows(0, 2)}));
  ASSERT_FALSE(first_fails);
  EXPECT_NE(first_fails.error().to_string().find("disk gone"), std::string::npos);
  // A good batch before the error does not rescue the run: the caller gets the error and no reader
  // over partial data.
  auto later_fails = run(input({rows(0, 2), std::unexpected(VimraError::io_from_message("disk gone"))}));
  ASSERT_FALSE(later_fails);
  EXPECT_NE(later_fails.error().to_string().find("disk gone"), std::string::npos);
}

}  // namespace
}  // namespace vimra
