#include "vimra-sqlplan/partition_by_column.h"

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-sqlplan/tests/run_fixtures.h"

namespace vimra::sqlplan {
namespace {

using testing::Item;
using testing::SourceExec;
using testing::SourceSpec;

// Batches of (k, x): k the partition column (null where nullopt), x the row number.
arrow::SchemaRef kx_schema() {
  return arrow::schema({arrow::field("k", arrow::int32()), arrow::field("x", arrow::int32())});
}
std::vector<Item> kx_batches(const std::vector<std::vector<std::optional<int32_t>>>& keys) {
  std::vector<Item> out;
  int32_t row = 0;
  for (const auto& ks : keys) {
    std::vector<int32_t> xs;
    for (size_t i = 0; i < ks.size(); ++i) xs.push_back(row++);
    out.push_back(*arrow::RecordBatch::try_new(
        kx_schema(), {arrow::Int32Array::from_optional(ks), arrow::Int32Array::from_vector(xs)}));
  }
  return out;
}

// Each partition as "key:[rows of batch 1][rows of batch 2]..." with the x values.
std::vector<std::string> partitions_of(const std::vector<std::vector<Item>>& input) {
  SourceSpec spec;
  spec.schema = kx_schema();
  spec.partitions = input;
  auto stream = partition_by_column(SourceExec::make(spec), nullptr, {"k"});
  EXPECT_TRUE(stream.has_value());
  if (!stream.has_value()) return {};
  EXPECT_EQ((*stream)->output_schema()->num_fields(), 1u);
  std::vector<std::string> out;
  for (;;) {
    auto p = (*stream)->next();
    EXPECT_TRUE(p.has_value());
    if (!p.has_value() || !p->has_value()) break;
    EXPECT_EQ((*p)->key.size(), 1u);
    std::string text = (*p)->key.at(0).to_string() + ":";
    for (const auto& b : (*p)->batches) {
      EXPECT_EQ(b.num_columns(), 1u);  // never the partition column
      EXPECT_EQ(b.schema()->field(0)->name(), "x");
      text += "[";
      for (int32_t v : testing::values_of(b)) text += std::to_string(v);
      text += "]";
    }
    out.push_back(text);
  }
  return out;
}

TEST(PartitionByColumn, RunsOfEqualValues) {
  using V = std::vector<std::string>;
  EXPECT_EQ(partitions_of({kx_batches({{1, 1, 2}, {2, 3}})}), (V{"1:[01]", "2:[2][3]", "3:[4]"}));
  EXPECT_EQ(partitions_of({kx_batches({{1, 2, 1}})}), (V{"1:[0]", "2:[1]", "1:[2]"}));
  EXPECT_EQ(partitions_of({kx_batches({{1, std::nullopt, std::nullopt}, {std::nullopt, 2}})}),
            (V{"1:[0]", "NULL:[12][3]", "2:[4]"}));
  EXPECT_EQ(partitions_of({kx_batches({{5}, {}, {5, 6}})}), (V{"5:[0][1]", "6:[2]"}));  // empty batch passed over
  EXPECT_EQ(partitions_of({kx_batches({})}), V{});
  // Several plan partitions are read as one stream.
  EXPECT_EQ(partitions_of({kx_batches({{1, 1}}), {}, kx_batches({{1, 2}})}), (V{"1:[01][0]", "2:[1]"}));
}

TEST(PartitionByColumn, Refusals) {
  SourceSpec spec;
  spec.schema = kx_schema();
  auto plan = SourceExec::make(spec);
  struct Case {
    std::vector<std::string> columns;
    sql::SqlErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {{}, sql::SqlErrorKind::Execution, "No partition columns specified"},
      {{"k", "x"}, sql::SqlErrorKind::NotImplemented, "Only one partition column supported"},
      {{"K"}, sql::SqlErrorKind::Execution, "Partition column 'K' not found"},
  };
  for (const auto& c : cases) {
    auto r = partition_by_column(plan, nullptr, c.columns);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(plan->executions.load(), 0);  // nothing ran

  // An input error, and a batch that lacks the column, are errors that end the stream.
  auto other = *arrow::RecordBatch::try_new(testing::int_schema("x"), {arrow::Int32Array::from_vector({1})});
  struct StreamCase {
    std::vector<Item> input;
    std::string message;
  };
  std::vector<StreamCase> stream_cases = {
      {{std::unexpected(sql::SqlError::execution("input")), other}, "input"},
      {{other, std::unexpected(sql::SqlError::execution("input"))}, "Partition column not found"},
  };
  for (auto& c : stream_cases) {
    SCOPED_TRACE(c.message);
    auto stream = std::make_unique<ColumnRunStream>(testing::item_stream(kx_schema(), c.input), "k");
    auto first = stream->next();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), c.message);
    EXPECT_FALSE(stream->next()->has_value());
  }
}

// Drains a stream into "key:[x values of batch 1][...]" texts; an error item as "error: ...".
std::vector<std::string> drain_partitions(ColumnRunStream& stream) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    auto p = stream.next();
    if (!p.has_value()) {
      out.push_back("error: " + p.error().message());
      continue;
    }
    if (!p->has_value()) break;
    std::string text = (*p)->key.at(0).to_string() + ":";
    for (const auto& b : (*p)->batches) {
      EXPECT_TRUE(b.schema()->equals(*stream.output_schema()));
      text += "[";
      for (int32_t v : testing::values_of(b)) text += std::to_string(v);
      text += "]";
    }
    out.push_back(text);
  }
  return out;
}

// Dictionary keys compare by value, not by index: each batch has its own dictionary, in
// another order, and a run still goes on across the boundary. Null keys form runs too.
TEST(PartitionByColumn, DictionaryKeysCompareByValue) {
  auto type = arrow::dictionary(arrow::int8(), arrow::utf8());
  auto schema = arrow::schema({arrow::field("k", type), arrow::field("x", arrow::int32())});
  auto batch = [&](std::vector<std::string_view> dict, std::vector<std::optional<int8_t>> keys,
                   std::vector<int32_t> xs) -> Item {
    auto k = *arrow::DictionaryArray::try_new(arrow::Int8Array::from_optional(keys),
                                               arrow::StringArray::from_vector(dict));
    return *arrow::RecordBatch::try_new(schema, {k, arrow::Int32Array::from_vector(xs)});
  };
  // a a b | b a null null | null
  auto stream = ColumnRunStream(
      testing::item_stream(schema, {batch({"a", "b"}, {0, 0, 1}, {0, 1, 2}),
                                    batch({"b", "a"}, {0, 1, std::nullopt, std::nullopt}, {3, 4, 5, 6}),
                                    batch({"a"}, {std::nullopt}, {7})}),
      "k");
  using V = std::vector<std::string>;
  EXPECT_EQ(drain_partitions(stream), (V{"a:[01]", "b:[2][3]", "a:[4]", "NULL:[56][7]"}));
}

// Columns are taken by name, so a batch whose columns stand in another order than the
// stream's schema still gives the right rows; one that does not fit is an error item.
TEST(PartitionByColumn, BatchesThatDoNotFollowTheSchema) {
  auto xk = arrow::schema({arrow::field("x", arrow::int32()), arrow::field("k", arrow::int32())});
  auto reordered = *arrow::RecordBatch::try_new(
      xk, {arrow::Int32Array::from_vector({7, 8}), arrow::Int32Array::from_vector({1, 2})});
  auto ky = arrow::schema({arrow::field("k", arrow::int32()), arrow::field("y", arrow::int32())});
  auto renamed = *arrow::RecordBatch::try_new(
      ky, {arrow::Int32Array::from_vector({3}), arrow::Int32Array::from_vector({9})});
  auto only_k = *arrow::RecordBatch::try_new(testing::int_schema("k"), {arrow::Int32Array::from_vector({4})});
  ColumnRunStream stream(testing::item_stream(kx_schema(), {reordered, renamed, only_k}), "k");
  auto got = drain_partitions(stream);
  // The error ends the stream: the partition under way (2:[8]) may have gone on in the
  // batches never read, so it is not handed out as if complete.
  EXPECT_EQ(got, (std::vector<std::string>{"1:[7]", "error: Batch column 'y' does not match the stream's schema"}));
  ColumnRunStream short_one(testing::item_stream(kx_schema(), {only_k}), "k");
  auto short_got = drain_partitions(short_one);
  ASSERT_EQ(short_got.size(), 1u);
  EXPECT_NE(short_got[0].find("number of columns(0) must match number of fields(1)"), std::string::npos) << short_got[0];
}

}  // namespace
}  // namespace vimra::sqlplan
