/*
 * Checks the streams TrainingRequest produces for index training: one value column plus _rowid,
 * either sorted by value or in storage order, cut into chunks of a requested size. The tests drain
 * a stream through read_chunks and compare values, ids and chunk counts. The shared fixture has a
 * deleted row and a null in each fragment, so gaps and null ordering are exercised too. Requests
 * without training, with an unknown column or with a chunk size of zero are covered as well.
 */
#include "vimra/index_ops/training_data.h"

#include <gtest/gtest.h>

#include "vimra-core/sql_error.h"
#include "vimra/write/delete.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Prefers the text of the wrapped error, so a test can compare the exact message without the outer
// error's wording.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// One batch of the stream; values[i] and row_ids[i] belong to the same row.
struct Chunk {
  std::vector<std::optional<int32_t>> values;
  std::vector<uint64_t> row_ids;
};

// Takes the scan's Result directly and passes its error on, so callers check once. An empty
// optional from next() marks the end of the stream.
Result<std::vector<Chunk>> read_chunks(Result<sql::SendableRecordBatchStream> stream) {
  auto source = VIMRA_TRY(std::move(stream));
  std::vector<Chunk> out;
  while (true) {
    VIMRA_ASSIGN_OR_RETURN(auto next, source->next());
    if (!next) return out;
    Chunk c;
    // The casts are unchecked: the stream must hold an Int32 column first and the UInt64 row ids
    // second.
    const auto& v = static_cast<const arrow::Int32Array&>(*next->column(0));
    const auto& ids = static_cast<const arrow::UInt64Array&>(*next->column(1));
    for (int64_t i = 0; i < next->num_rows(); ++i) {
      c.values.push_back(v.is_null(i) ? std::nullopt : std::optional<int32_t>(v.value(i)));
      c.row_ids.push_back(ids.value(i));
    }
    out.push_back(std::move(c));
  }
}

// Two fragments of a nullable integer column: [3, null, 1, 8, 5] and [4, null, 0, 7, 2];
// the 8 (the first fragment's fourth row) is deleted.
class TrainingData : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("v", arrow::int32(), true)});
    auto batch = [&](std::vector<std::optional<int32_t>> v) {
      return arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_optional(v)}).value();
    };
    t.schema = Schema::try_from_arrow(*schema).value();
    Dataset d = t.create({{batch({3, std::nullopt, 1, 8, 5})}, {batch({4, std::nullopt, 0, 7, 2})}});
    RoaringBitmap64 gone;
    // A row address is the fragment id in the high 32 bits and the row's offset in the low ones;
    // offset 3 is the fourth row.
    gone.add(d.manifest->fragments->at(0).id << 32 | 3);
    ASSERT_TRUE(delete_row_addresses(d, gone, "v = 8"));
    // Published only after the delete, so the tests read the version without the 8.
    dataset = std::make_shared<const Dataset>(std::move(d));
  }
  RowsTable t = RowsTable::memory();
  std::shared_ptr<const Dataset> dataset;
};

TEST_F(TrainingData, OrderedAndUnorderedChunks) {
  const uint64_t f0 = dataset->manifest->fragments->at(0).id << 32;
  const uint64_t f1 = dataset->manifest->fragments->at(1).id << 32;
  auto ordered = read_chunks(TrainingRequest("v", dataset).scan_ordered_chunks(4));
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  ASSERT_EQ(ordered->size(), 3u);  // 9 live rows: 4, 4, 1
  std::vector<std::optional<int32_t>> values;
  std::vector<uint64_t> ids;
  for (const Chunk& c : *ordered) {
    values.insert(values.end(), c.values.begin(), c.values.end());
    ids.insert(ids.end(), c.row_ids.begin(), c.row_ids.end());
  }
  EXPECT_EQ((*ordered)[0].values.size(), 4u);
  EXPECT_EQ((*ordered)[2].values.size(), 1u);
  // Nulls first; each value keeps its own row's id.
  EXPECT_EQ(values, (std::vector<std::optional<int32_t>>{std::nullopt, std::nullopt, 0, 1, 2, 3, 4, 5, 7}));
  // The first two ids are skipped because the two nulls tie and their order is not fixed here. The
  // value 5 keeps offset 4 although the 8 before it is gone: deleting does not renumber rows.
  EXPECT_EQ(std::vector<uint64_t>(ids.begin() + 2, ids.end()),
            (std::vector<uint64_t>{f1 | 2, f0 | 2, f1 | 4, f0 | 0, f1 | 0, f0 | 4, f1 | 3}));

  auto unordered = read_chunks(TrainingRequest("v", dataset).scan_unordered_chunks(2));
  ASSERT_TRUE(unordered) << unordered.error().to_string();
  // Chunks are filled with live rows. If the deleted 8 cut its chunk short, the first fragment
  // would give 2, 1, 1 and the total would be six.
  ASSERT_EQ(unordered->size(), 5u);  // 2, 2, 2, 2, 1
  values.clear();
  for (const Chunk& c : *unordered) values.insert(values.end(), c.values.begin(), c.values.end());
  EXPECT_EQ(values, (std::vector<std::optional<int32_t>>{3, std::nullopt, 1, 5, 4, std::nullopt, 0, 7, 2}));
}

TEST_F(TrainingData, NoTrainingMissingColumnAndChunkSizeZero) {
  for (bool ordered : {true, false}) {
    // With training off, the stream must still carry the full two-column schema and then end at
    // the first read, without an error.
    TrainingRequest off("v", dataset, false);
    auto empty = ordered ? std::move(off).scan_ordered_chunks(4) : std::move(off).scan_unordered_chunks(4);
    ASSERT_TRUE(empty) << empty.error().to_string();
    const auto& schema = *(*empty)->schema();
    ASSERT_EQ(schema.num_fields(), 2u);
    EXPECT_EQ(schema.fields()[0]->name(), "v");
    EXPECT_TRUE(schema.fields()[0]->is_nullable());
    EXPECT_EQ(schema.fields()[1]->name(), "_rowid");
    EXPECT_FALSE(schema.fields()[1]->is_nullable());
    auto first = (*empty)->next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value());

    // The column is looked up even when nothing is to be trained, so a wrong name is never hidden
    // by an empty stream.
    for (bool train : {true, false}) {
      TrainingRequest missing("nope", dataset, train);
      auto r = ordered ? std::move(missing).scan_ordered_chunks(4) : std::move(missing).scan_unordered_chunks(4);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_EQ(text_of(r.error()), "No column with name nope");
    }
  }
  // Zero is refused when the scan is requested, before any stream exists.
  auto zero = TrainingRequest("v", dataset).scan_unordered_chunks(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), VimraError::Kind::InvalidInput);
}

// A nested field is named by its dotted path, in the lookup and in the stream.
TEST(TrainingDataNested, ADottedPathReadsTheNestedField) {
  arrow::Fields children{arrow::field("a", arrow::int32(), true)};
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("s", arrow::struct_(children), true)});
  auto s = arrow::StructArray::try_new(children, {arrow::Int32Array::from_vector({5, 3, 9})}, std::nullopt).value();
  RowsTable t = RowsTable::memory();
  t.schema = Schema::try_from_arrow(*schema).value();
  auto dataset = std::make_shared<const Dataset>(t.create({{arrow::RecordBatch::try_new(schema, {s}).value()}}));

  auto empty = TrainingRequest("s.a", dataset, false).scan_unordered_chunks(2);
  ASSERT_TRUE(empty) << empty.error().to_string();
  // The column is named by the whole path, not by the leaf "a".
  EXPECT_EQ((*empty)->schema()->fields()[0]->name(), "s.a");

  // The stream yields the Int32 child itself, not the struct, as read_chunks requires.
  auto chunks = read_chunks(TrainingRequest("s.a", dataset).scan_ordered_chunks(2));
  ASSERT_TRUE(chunks) << chunks.error().to_string();
  std::vector<std::optional<int32_t>> values;
  for (const Chunk& c : *chunks) values.insert(values.end(), c.values.begin(), c.values.end());
  EXPECT_EQ(values, (std::vector<std::optional<int32_t>>{3, 5, 9}));
}

}  // namespace
}  // namespace vimra
