#include "vimra-sqlplan/write_input.h"

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/pool.h"
#include "vimra-sqlplan/tests/run_fixtures.h"

namespace vimra::sqlplan {
namespace {

using testing::int_batch;

class VectorReader final : public RecordBatchReader {
 public:
  VectorReader(arrow::SchemaRef schema, std::vector<arrow::Result<arrow::RecordBatch>> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    return {items_.size() - i_, items_.size() - i_};
  }
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (i_ == items_.size()) return std::nullopt;
    return items_[i_++];
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<arrow::Result<arrow::RecordBatch>> items_;
  size_t i_ = 0;
};

arrow::SchemaRef documents_schema() {
  return arrow::schema({
      arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 768)),
      arrow::field("file_path", arrow::utf8()),
      arrow::field("text", arrow::utf8()),
      arrow::field("modified_time", arrow::uint64()),
  });
}

TEST(WriteInput, EmptyInputGivesSchemaAndNoBatches) {
  auto r = input_to_write_stream(WriteInput::empty(documents_schema()));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto& [stream, schema] = *r;
  ASSERT_EQ(schema.fields.size(), 4u);
  EXPECT_EQ(schema.fields[1].name, "file_path");
  EXPECT_TRUE(stream->schema()->equals(*documents_schema()));
  EXPECT_EQ(stream->size_hint(), (rt::SizeHint{0, 0}));
  EXPECT_FALSE(stream->next()->has_value());
  EXPECT_FALSE(stream->next()->has_value());
}

TEST(WriteInput, FirstBatchComesOutOnceFirst) {
  std::vector<arrow::Result<arrow::RecordBatch>> items = {int_batch({1, 2}), int_batch({3})};
  // Read ahead by the calling thread itself, and by a task when the caller is a pool's worker.
  for (bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker);
    auto make = [&] { return reader_to_write_stream(std::make_unique<VectorReader>(testing::int_schema(), items)); };
    auto r = on_worker ? rt::spawn(make).get().value() : make();
    ASSERT_TRUE(r.has_value()) << r.error();
    auto& stream = r->first;
    // The batch read ahead counts in the size hint while it is held.
    using Hint = rt::SizeHint;
    EXPECT_EQ(stream->size_hint(), (Hint{2, 2}));
    EXPECT_EQ(testing::values_of(**stream->next()), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(stream->size_hint(), (Hint{1, 1}));
    EXPECT_EQ(testing::values_of(**stream->next()), (std::vector<int32_t>{3}));
    EXPECT_FALSE(stream->next()->has_value());
  }

  // The same through a stream input.
  auto s = input_to_write_stream(WriteInput::stream(testing::item_stream(testing::int_schema(), {int_batch({7})})));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(testing::values_of(**s->first->next()), (std::vector<int32_t>{7}));
  EXPECT_FALSE(s->first->next()->has_value());
}

TEST(WriteInput, FailuresOfTheFirstItem) {
  // A reader whose first item is an error.
  std::vector<arrow::Result<arrow::RecordBatch>> failing = {std::unexpected(arrow::Error::io("gone"))};
  auto r = input_to_write_stream(WriteInput::reader(std::make_unique<VectorReader>(testing::int_schema(), failing)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Arrow);
  EXPECT_NE(r.error().to_string().find("gone"), std::string::npos);

  // A first batch lacking columns the reader's schema names: the first in schema order.
  auto declared = arrow::schema({arrow::field("v", arrow::int32()), arrow::field("b", arrow::utf8()),
                                 arrow::field("c", arrow::utf8())});
  auto m = reader_to_write_stream(std::make_unique<VectorReader>(
      declared, std::vector<arrow::Result<arrow::RecordBatch>>{int_batch({1})}));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), VimraError::Kind::Schema);
  EXPECT_EQ(m.error().message(), "column 'b' does not exist in the record batch");
}

TEST(WriteInput, DictionaryValuesComeFromTheFirstBatch) {
  auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto schema = arrow::schema({arrow::field("tag", dict_type)});
  auto values = arrow::StringArray::from_vector({"red", "green"});
  auto tags = *arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector({1, 0, 1}), values);
  auto batch = *arrow::RecordBatch::try_new(schema, {tags});
  auto r = reader_to_write_stream(
      std::make_unique<VectorReader>(schema, std::vector<arrow::Result<arrow::RecordBatch>>{batch}));
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& field = r->second.fields.at(0);
  ASSERT_TRUE(field.dictionary.has_value());
  ASSERT_NE(field.dictionary->values, nullptr);
  EXPECT_TRUE(field.dictionary->values->equals(*values));
  EXPECT_EQ((*r->first->next())->num_rows(), 3);

  // A batch whose column does not have the declared dictionary type is refused, not misread.
  auto plain = *arrow::RecordBatch::try_new(arrow::schema({arrow::field("tag", arrow::utf8())}), {values});
  auto bad = reader_to_write_stream(
      std::make_unique<VectorReader>(schema, std::vector<arrow::Result<arrow::RecordBatch>>{plain}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::Schema);
}

// A reader whose batch does not have the declared type of a column without a dictionary:
// there is nothing to load, and the mismatch is left to the write rather than taking the
// process down while the column is walked for dictionaries.
TEST(WriteInput, MismatchedColumnWithoutDictionaryIsNotWalked) {
  auto declared = arrow::schema(
      {arrow::field("meta", arrow::struct_({arrow::field("author", arrow::utf8())})), arrow::field("n", arrow::int32())});
  auto actual = *arrow::RecordBatch::try_new(
      arrow::schema({arrow::field("meta", arrow::int32()), arrow::field("n", arrow::int32())}),
      {arrow::Int32Array::from_vector({1}), arrow::Int32Array::from_vector({2})});
  auto r = reader_to_write_stream(
      std::make_unique<VectorReader>(declared, std::vector<arrow::Result<arrow::RecordBatch>>{actual}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->second.fields.at(0).uses_dictionary());
  EXPECT_TRUE((*r->first->next())->equals(actual));
}

}  // namespace
}  // namespace vimra::sqlplan
