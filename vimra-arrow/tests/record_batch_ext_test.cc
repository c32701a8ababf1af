/*
 * Checks the batch, type-width and buffer helpers on small hand-made data, comparing against
 * literal numbers. The batch tests mostly start from one shared three-row batch and look at three
 * things after each edit: the values, the column order, and whether the schema metadata came
 * through. Error cases are pinned by message or kind where callers can tell them apart, otherwise
 * just by the absence of a value. The buffer test works on raw addresses, since sharing or copying
 * shows only in the data pointer.
 */
#include "vimra-arrow/record_batch_ext.h"

#include <gtest/gtest.h>

namespace vimra {
namespace {

using arrow::field;

// Three rows of a (10, 11, 12) and b (x, y, z). The default metadata is not empty, so that a
// helper which loses it fails the comparisons below.
arrow::RecordBatch batch3(arrow::Metadata md = {{"m", "1"}}) {
  auto s = arrow::schema({field("a", arrow::int32()), field("b", arrow::utf8())}, md);
  return *arrow::RecordBatch::try_new(
      s, {arrow::Int32Array::from_vector({10, 11, 12}), arrow::StringArray::from_vector({"x", "y", "z"})});
}

// Reads the raw values without looking at validity, so a null slot would show up as whatever
// number lies under it; use it on columns without nulls.
std::vector<int32_t> ints(const arrow::ArrayRef& a) {
  auto v = arrow::as<arrow::Int32Array>(*a).values();
  return {v.begin(), v.end()};
}

TEST(DataTypeExt, ByteWidth) {
  struct Case {
    arrow::DataTypeRef t;
    std::optional<uint64_t> w;
  };
  // Widths multiply through nested lists: 768 floats of 4 bytes give 3072, and 3 lists of 4 floats
  // give 3 * 4 * 4 = 48. A variable-width child leaves the whole list without a width. Decimal256
  // is 32 bytes whatever its precision.
  std::vector<Case> cases = {
      {arrow::boolean(), std::nullopt},
      {arrow::fixed_size_binary(16), 16},
      {arrow::fixed_size_list(arrow::float32(), 768), 3072},
      {arrow::fixed_size_list(arrow::utf8(), 2), std::nullopt},
      {arrow::fixed_size_list(arrow::fixed_size_list(arrow::float32(), 4), 3), 48},
      {arrow::timestamp(arrow::TimeUnit::Second, "UTC"), 8},
      {arrow::interval(arrow::IntervalUnit::MonthDayNano), 16},
      {arrow::decimal256(10, 2), 32},
      {arrow::utf8(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DataTypeExt::byte_width_opt(*c.t), c.w) << c.t->to_string();
}

TEST(RecordBatchExt, ColumnEdits) {
  auto b = batch3();
  // "A" beside an existing "a" is accepted: names are compared with their case.
  auto added = RecordBatchExt::try_with_column(b, field("A", arrow::int32()), arrow::Int32Array::from_vector({1, 2, 3}));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->schema()->field(2)->name(), "A");
  EXPECT_EQ(added->schema()->metadata(), b.schema()->metadata());
  auto first = RecordBatchExt::try_with_column_first(b, field("c", arrow::int32()), arrow::Int32Array::from_vector({1, 2, 3}));
  EXPECT_EQ(first->schema()->field(0)->name(), "c");
  // rfind with position 0 matches only at the start of the message, so the schema text that
  // follows is left unpinned.
  EXPECT_EQ(RecordBatchExt::try_with_column(b, field("a", arrow::int32()), arrow::Int32Array::from_vector({1, 2, 3}))
                .error()
                .message()
                .rfind("Can not append column a on schema: ", 0),
            0u);
  // Two values against three rows.
  EXPECT_FALSE(
      RecordBatchExt::try_with_column(b, field("c", arrow::int32()), arrow::Int32Array::from_vector({1, 2})).has_value());

  auto dropped = RecordBatchExt::drop_column(b, "a");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->num_columns(), 1u);
  // Dropping a name that is not there is no error; the batch comes back equal.
  EXPECT_TRUE(RecordBatchExt::drop_column(b, "zz")->equals(b));
  // Only b is left in dropped, and removing the last column is an error rather than a batch
  // without columns.
  EXPECT_FALSE(RecordBatchExt::drop_column(*dropped, "b").has_value());

  // With a duplicated name only the first match is replaced: column 0 becomes 9 and column 1 keeps
  // its 2.
  auto twice = *arrow::RecordBatch::try_new(arrow::schema({field("a", arrow::int32()), field("a", arrow::int32())}),
                                            {arrow::Int32Array::from_vector({1}), arrow::Int32Array::from_vector({2})});
  auto replaced = RecordBatchExt::replace_column_by_name(twice, "a", arrow::Int32Array::from_vector({9}));
  EXPECT_EQ(ints(replaced->column(0)), std::vector<int32_t>{9});
  EXPECT_EQ(ints(replaced->column(1)), std::vector<int32_t>{2});
  EXPECT_EQ(RecordBatchExt::replace_column_by_name(twice, "q", arrow::Int32Array::from_vector({9})).error().message(),
            "Field q does not exist");

  EXPECT_TRUE(RecordBatchExt::with_schema_metadata(b, {})->schema()->metadata().empty());
}

TEST(RecordBatchExt, TakeAndInterleave) {
  auto b = batch3();
  // Indices may repeat and need no order: rows 2, 0, 2 give 12, 10, 12.
  auto t = RecordBatchExt::take_by_indices(b, *arrow::UInt32Array::from_vector({2, 0, 2}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(ints(t->column(0)), (std::vector<int32_t>{12, 10, 12}));
  EXPECT_EQ(t->schema()->metadata(), b.schema()->metadata());
  auto none = RecordBatchExt::take_by_indices(b, *arrow::UInt32Array::from_vector({}));
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_TRUE(none->schema()->equals(*b.schema()));

  auto b2 = *arrow::RecordBatch::try_new(
      b.schema(), {arrow::Int32Array::from_vector({20, 21, 22}), arrow::StringArray::from_vector({"p", "q", "r"})});
  // Each pair is (batch, row): {1, 0} picks 20 from b2 and {0, 2} picks 12 from b.
  auto il = interleave_batch_rows({b, b2}, {{1, 0}, {0, 2}, {1, 0}});
  ASSERT_TRUE(il.has_value());
  EXPECT_EQ(ints(il->column(0)), (std::vector<int32_t>{20, 12, 20}));
  // With no batch there is no schema for the result, hence an error; one batch and no pairs is
  // fine and gives zero rows.
  auto zero = interleave_batch_rows({}, {});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), arrow::ErrorKind::InvalidArgument);
  EXPECT_EQ(zero.error().message(), "Cannot interleave zero RecordBatches");
  EXPECT_EQ(interleave_batch_rows({b}, {})->num_rows(), 0);
  // Batches without columns give no row count to build from: Arrow refuses the result.
  arrow::RecordBatchOptions three;
  three.row_count = 3;
  auto bare = *arrow::RecordBatch::try_new_with_options(arrow::schema({}), {}, three);
  EXPECT_FALSE(interleave_batch_rows({bare}, {{0, 1}}).has_value());
}

TEST(RecordBatchExt, ProjectBySchema) {
  auto inner = arrow::struct_({field("x", arrow::int32()), field("y", arrow::int32())});
  auto s = *arrow::StructArray::try_new(inner->fields(),
                                        {arrow::Int32Array::from_vector({1, 2}), arrow::Int32Array::from_vector({3, 4})},
                                        std::nullopt);
  auto b = *arrow::RecordBatch::try_new(arrow::schema({field("a", arrow::int32()), field("s", inner)}, {{"m", "1"}}),
                                        {arrow::Int32Array::from_vector({5, 6}), s});
  // Projecting onto no columns must still keep the row count of 2, which no column is left to
  // supply.
  auto empty = RecordBatchExt::project_by_schema(b, arrow::Schema({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->num_columns(), 0u);
  EXPECT_EQ(empty->num_rows(), 2);

  // The target reorders the columns and also narrows the struct: s keeps only y, with values 3 and
  // 4. The metadata stays that of the batch, not the target's.
  arrow::Schema target({field("s", arrow::struct_({field("y", arrow::int32())})), field("a", arrow::int32())},
                       {{"t", "2"}});
  auto p = RecordBatchExt::project_by_schema(b, target);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->schema()->field(0)->name(), "s");
  EXPECT_EQ(p->schema()->field(0)->data_type()->fields().size(), 1u);
  EXPECT_EQ(ints(arrow::as<arrow::StructArray>(*p->column(0)).column(0)), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(p->schema()->metadata(), b.schema()->metadata());

  auto missing = RecordBatchExt::project_by_schema(b, arrow::Schema({field("zz", arrow::int32())}));
  EXPECT_EQ(missing.error().message(), "field zz\" does not exist in the RecordBatch");
}

TEST(BufferExt, SharesAlignedBytesAndCopiesMisalignedOnes) {
  std::vector<uint8_t> raw(64);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  auto whole = objstore::Bytes::from_vector(std::move(raw));
  // Find an 8-aligned start inside the block.
  size_t start = (8 - reinterpret_cast<uintptr_t>(whole.data()) % 8) % 8;
  // An address that is 3 mod 8 gives start = 5; one already aligned gives (8 - 0) % 8 = 0, which
  // is what the outer modulo is for. start is at most 7, so both slices stay well inside the 64
  // bytes.
  auto aligned = whole.slice(start, start + 16);
  // Two bytes past an 8-aligned address, so it is misaligned for 4 and for 8.
  auto odd = whole.slice(start + 2, start + 18);

  EXPECT_EQ(BufferExt::from_shared_bytes(aligned, 8).data(), aligned.data());
  auto copied = BufferExt::from_shared_bytes(odd, 4);
  EXPECT_NE(copied.data(), odd.data());
  EXPECT_EQ(std::memcmp(copied.data(), odd.data(), 16), 0);
  // An address that is 2 mod 8 cannot be a multiple of 12 either, yet here the pointer is kept:
  // unlike 4, 12 is not a power of two.
  EXPECT_EQ(BufferExt::from_shared_bytes(odd, 12).data(), odd.data());

  auto padded = BufferExt::copy_shared_bytes_padded(objstore::Bytes::copy_of("abcde"), 8);
  EXPECT_EQ(padded.size(), 8);
  // The explicit length 8 keeps the three zero bytes of padding in both strings; without it each
  // would end at the first zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(padded.data()), 8), std::string("abcde\0\0\0", 8));
}

}  // namespace
}  // namespace vimra
