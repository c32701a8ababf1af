#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra/vector_build/precomputed_partitions.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

using testing_fixtures::stream_of;

std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

TEST(ShuffleBufferDir, StripsFinalDataSegments) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/data", "x"},           {"/x/metadata", "x/metadata"}, {"/a/bigdata", "a/bigdata"},
      {"/a/data/data", "a"}, {"/data/x", "data/x"},         {"data", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shuffle_buffer_dir(objstore::Path::from(in)).as_str(), out);
  }
}

// A partition file with the given rows; a null where the optional is empty.
std::string partition_file(const std::string& dir, const std::vector<std::optional<uint64_t>>& row_ids,
                           const std::vector<std::optional<uint32_t>>& parts) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("row_id", arrow::uint64(), true),
                                                              arrow::field("partition", arrow::uint32(), true)});
  auto batch = arrow::RecordBatch::try_new(
                   schema, {arrow::UInt64Array::from_optional(row_ids), arrow::UInt32Array::from_optional(parts)})
                   .value();
  const std::string uri = dir + "/parts";
  auto d = InsertBuilder(uri).execute(stream_of({batch}), Schema::try_from_arrow(*schema).value());
  EXPECT_TRUE(d) << d.error().to_string();
  return uri;
}

TEST(ReadPartitionFile, MapsRowIdsAndRefusesNullsAndOutOfRangeIds) {
  index::IvfBuildParams none(4);
  auto absent = read_partition_file(none, 4);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> row_ids;
    std::vector<std::optional<uint32_t>> parts;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"last occurrence wins", {1, 2, 1}, {0, 3, 2}, ""},
      {"null row id", {1, std::nullopt}, {0, 1}, "malformed partition file: null row_id or partition"},
      {"null partition", {1, 2}, {0, std::nullopt}, "malformed partition file: null row_id or partition"},
      {"partition past the count", {1, 2}, {0, 4}, "malformed partition file: partition 4 of row 2 is not below 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    objstore::testing::TempDir dir;
    index::IvfBuildParams p(4);
    p.precomputed_partitions_file = partition_file(dir.path(), c.row_ids, c.parts);
    auto map = read_partition_file(p, 4);
    if (*c.refusal) {
      ASSERT_FALSE(map);
      EXPECT_EQ(map.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_EQ(text_of(map.error()), c.refusal);
    } else {
      ASSERT_TRUE(map && *map) << (map ? "" : map.error().to_string());
      EXPECT_EQ(**map, (PartitionMap{{1, 2}, {2, 3}}));
    }
  }
}

TEST(PrecomputedPartitions, RowsMissingFromTheMapTakeTheirNearestCentroid) {
  auto centroids = arrow::FixedSizeListArray::try_new_from_values(
                       arrow::Float32Array::from_vector({0, 0, 10, 10, 20, 20}), 2)
                       .value();
  auto nearest = index::PartitionTransformer::create(centroids, linalg::DistanceType::L2, "vec").value();
  auto map = std::make_shared<const PartitionMap>(PartitionMap{{100, 2}, {102, 0}});
  PrecomputedPartitions step(map, nearest);
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 2), true),
                    arrow::field(std::string(kRowIdColumn), arrow::uint64(), true)});
  auto vec = arrow::FixedSizeListArray::try_new_from_values(
                 arrow::Float32Array::from_vector({1, 1, 9, 9, 11, 11, 19, 21}), 2)
                 .value();
  auto batch =
      arrow::RecordBatch::try_new(schema, {vec, arrow::UInt64Array::from_vector({100, 101, 102, 103})}).value();
  auto out = step.transform(batch);
  ASSERT_TRUE(out) << out.error().to_string();
  auto parts = std::static_pointer_cast<const arrow::UInt32Array>(out->column_by_name(index::kPartitionIdColumn));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->length(), 4);
  EXPECT_EQ(parts->null_count(), 0);
  // Given: 2 and 0, whatever the vectors; missing: the nearest centroids 1 and 2.
  EXPECT_EQ(parts->value(0), 2u);
  EXPECT_EQ(parts->value(1), 1u);
  EXPECT_EQ(parts->value(2), 0u);
  EXPECT_EQ(parts->value(3), 2u);
}

}  // namespace
}  // namespace vimra
