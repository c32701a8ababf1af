/*
 * Tests how rows get a partition from a precomputed file instead of from their vectors. A small
 * dataset of row ids and partitions is written to a temporary folder and read back as a map, and
 * that map drives a labelling step placed before the usual IVF transform chain. The step and the
 * chain must share centroids and distance type, since rows absent from the map have to land where
 * the chain alone would put them. The cleaning of the shuffle buffer path is tested separately.
 */
#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-index/scalar/index_fields.h"
#include "vimra/vector_build/precomputed_partitions.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

using testing_fixtures::stream_of;

// Looks through a wrapping error to its source, so a refusal can be compared word for word.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

TEST(ShuffleBufferDir, StripsFinalDataSegments) {
  // Only whole segments named `data` at the end are removed, and repeatedly: `/a/data/data`
  // becomes `a`, while `bigdata` and a leading `data` stay. A path of nothing but `data` becomes
  // empty.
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
  // Both columns are nullable so that the file can hold the nulls that the reader has to refuse.
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("row_id", arrow::uint64(), true),
                                                              arrow::field("partition", arrow::uint32(), true)});
  auto batch = arrow::RecordBatch::try_new(
                   schema, {arrow::UInt64Array::from_optional(row_ids), arrow::UInt32Array::from_optional(parts)})
                   .value();
  const std::string uri = dir + "/parts";
  auto d = InsertBuilder(uri).execute(stream_of({batch}), Schema::try_from_arrow(*schema).value());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(d) << d.error().to_string();
  return uri;
}

TEST(ReadPartitionFile, MapsRowIdsAndRefusesNullsAndOutOfRangeIds) {
  // With no file named in the parameters the read succeeds and yields no map, which callers must
  // tell apart from an error.
  index::IvfBuildParams none(4);
  auto absent = read_partition_file(none, 4);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // `row_ids` and `parts` run in parallel: entry i of one belongs to entry i of the other.
  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> row_ids;
    std::vector<std::optional<uint32_t>> parts;
    const char* refusal;  // empty: accepted
  };
  // In the first case row 1 is given 0 and later 2, so it ends at 2, and row 2 gets 3, the highest
  // id allowed with four partitions. In the last case 4 equals the count and is refused.
  const Case cases[] = {
      {"last occurrence wins", {1, 2, 1}, {0, 3, 2}, ""},
      {"null row id", {1, std::nullopt}, {0, 1}, "malformed partition file: null row_id or partition"},
      {"null partition", {1, 2}, {0, std::nullopt}, "malformed partition file: null row_id or partition"},
      {"partition past the count", {1, 2}, {0, 4}, "malformed partition file: partition 4 of row 2 is not below 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because `partition_file` writes to the same name every time. It
    // has to outlive the read below.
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

// The partitions of a chain's output, in row order.
std::vector<uint32_t> partitions_of(const arrow::RecordBatch& batch) {
  // Found by name, so the helper works wherever the chain leaves the column.
  const auto& parts = arrow::as<arrow::UInt32Array>(*batch.column_by_name(index::kPartitionIdColumn));
  std::vector<uint32_t> out;
  for (int64_t i = 0; i < parts.length(); ++i) out.push_back(parts.value(i));
  return out;
}

TEST(PrecomputedPartitions, GivenIdsKeptAndMissingRowsPlacedAsTheChainPlacesThem) {
  // Centroids far from unit length: for Cosine the raw cosine of (1, 0.9) names centroid 1,
  // the chain (unit vector, then L2) names centroid 0.
  auto centroids = arrow::FixedSizeListArray::try_new_from_values(
                       arrow::Float32Array::from_vector({1, 0, 10, 10, 20, 20}), 2)
                       .value();
  // Under L2, row 101 at (1, 0.9) has squared distance 0.81 to centroid 0 and about 164 to
  // centroid 1. Row 103 at (19, 21) has 2 to centroid 2 and 202 to centroid 1.
  auto vec = arrow::FixedSizeListArray::try_new_from_values(
                 arrow::Float32Array::from_vector({1, 1, 1, 0.9f, 11, 11, 19, 21}), 2)
                 .value();
  const std::vector<uint64_t> row_ids{100, 101, 102, 103};
  // Rows 100 and 102 are given 2 and 0 whatever their vectors; 101 and 103 are missing.
  auto map = std::make_shared<const PartitionMap>(PartitionMap{{100, 2}, {102, 0}});

  struct Case {
    const char* name;
    linalg::DistanceType distance;
    bool multivector;  // each row a list of its one vector
    std::vector<uint32_t> expected;
  };
  // Row 103 shows the difference between the first two cases: under L2 it goes to centroid 2, but
  // scaled to unit length it is about (0.67, 0.74) and lies nearest to (1, 0), centroid 0. Given
  // rows keep 2 and 0 in both.
  const Case cases[] = {
      {"L2", linalg::DistanceType::L2, false, {2, 0, 0, 2}},
      {"Cosine: unit vectors under L2", linalg::DistanceType::Cosine, false, {2, 0, 0, 0}},
      // The chain flattens multivector rows without the given ids and places every vector.
      {"multivector", linalg::DistanceType::L2, true, {0, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::ArrayRef column = vec;
    if (c.multivector) {
      // Offsets that rise by one put a single vector in each row, so flattening still gives four
      // rows and the expected lists keep the same length.
      column = arrow::ListArray::try_new(arrow::field("item", vec->data_type(), true),
                                         arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 2, 3, 4}), vec,
                                         std::nullopt)
                   .value();
    }
    auto schema = std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("vec", column->data_type(), true),
                      arrow::field(std::string(kRowIdColumn), arrow::uint64(), true)});
    auto batch = arrow::RecordBatch::try_new(schema, {column, arrow::UInt64Array::from_vector(row_ids)}).value();
    auto step = PrecomputedPartitions::create(map, centroids, c.distance, "vec");
    ASSERT_TRUE(step) << step.error().to_string();
    // Built from the same centroids and distance as the step above; otherwise the rows missing
    // from the map could be placed differently by the two.
    auto chain =
        index::IvfTransformer::create(centroids, c.distance, "vec", index::FlatQuantizer{2, c.distance}).value();
    auto labelled = (*step)->transform(batch);
    ASSERT_TRUE(labelled) << labelled.error().to_string();
    // As a stream: it reports the schema of the batches it yields, the column appended.
    auto stream = label_partitions(
        index::batch_stream(schema, rt::stream_from_vector<arrow::RecordBatch, VimraError>({batch})), *step);
    const arrow::SchemaRef reported = stream->schema();
    auto first = stream->next();
    ASSERT_TRUE(first && *first) << (first ? "end of stream" : first.error().to_string());
    EXPECT_TRUE((*first)->schema()->equals(*reported)) << reported->debug_string();
    // Labelling through the stream must give exactly what a direct `transform` gives for the same
    // batch.
    EXPECT_TRUE((*first)->equals(*labelled));
    ASSERT_EQ(reported->fields().size(), 3u);
    // Compares pointers, so the schema must hold the one shared field object and not merely an
    // equal field.
    EXPECT_EQ(reported->field(2).get(), index::ivf_partition_id_field().get());
    auto out = chain.transform(*labelled);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(partitions_of(*out), c.expected);
    // Without the map the chain alone agrees on every missing row.
    auto alone = partitions_of(chain.transform(batch).value());
    for (size_t i = 0; i < row_ids.size(); ++i) {
      // Given rows are left out because the map may overrule their vectors: row 100 is given 2,
      // but the chain alone picks 0. Multivector rows are all compared, as the map has no effect
      // on them.
      if (c.multivector || !map->contains(row_ids[i])) {
        EXPECT_EQ(alone[i], c.expected[i]) << "row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vimra
