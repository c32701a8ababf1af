/*
 * Checks how a record batch is built, converted to and from a struct array, projected, edited and
 * sliced. Both tests start from the schema made by two_cols, and failures are read from returned
 * results, in the first test down to the exact message. Edits return new batches, so the same
 * source batch serves one check after another.
 */
#include <gtest/gtest.h>

#include "platform/arrow/record_batch.h"

namespace arrow {
namespace {

// Column a forbids nulls and b allows them, and the schema metadata lets the projection test see
// that it is carried over.
SchemaRef two_cols() { return schema({field("a", int32(), false), field("b", utf8())}, {{"k", "v"}}); }

TEST(RecordBatchTest, TryNewChecksColumns) {
  auto a = Int32Array::from_vector({1, 2, 3});
  auto b = StringArray::from_optional({"x", std::nullopt, "z"});
  ASSERT_TRUE(RecordBatch::try_new(two_cols(), {a, b}));
  struct Case {
    const char* what;
    std::vector<ArrayRef> cols;
    const char* message;
  };
  // Each case breaks one rule and keeps the others, so the message shows which check fired. The
  // length case, for instance, has the right types but 3 rows against 1.
  const Case cases[] = {
      {"too few columns", {a}, "number of columns(1) must match number of fields(2) in schema"},
      {"lengths differ", {a, StringArray::from_vector({"x"})}, "all columns in a record batch must have the same length"},
      {"type differs", {a, LargeStringArray::from_vector({"x", "y", "z"})},
       "column types must match schema types, expected Utf8 but found LargeUtf8 at column index 1"},
      {"nulls in a non-nullable column", {Int32Array::from_optional({1, std::nullopt, 3}), b},
       "Column 'a' is declared as non-nullable but contains null values"},
  };
  for (const auto& c : cases) {
    auto r = RecordBatch::try_new(two_cols(), c.cols);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // Without columns there is nothing to take a row count from, so it must be given through the
  // options, as with the 7 below.
  auto none = RecordBatch::try_new(schema({}), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "must either specify a row count or at least one column");
  RecordBatchOptions o;
  o.row_count = 7;
  auto counted = RecordBatch::try_new_with_options(schema({}), {}, o);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->num_rows(), 7);
}

TEST(RecordBatchTest, StructRoundTripProjectAndEdits) {
  auto a = Int32Array::from_vector({1, 2, 3});
  auto b = StringArray::from_optional({"x", std::nullopt, "z"});
  auto batch = *RecordBatch::try_new(two_cols(), {a, b});

  auto s = batch.to_struct_array();
  EXPECT_EQ(s->length(), 3);
  auto back = RecordBatch::from_struct_array(*s);
  ASSERT_TRUE(back);
  // A struct array carries fields but no schema metadata, so the fields alone are compared.
  EXPECT_TRUE(back->schema()->fields_equal(*batch.schema()));

  auto with_nulls = StructArray::try_new({field("a", int32())}, {a},
                                         NullBuffer(BooleanBuffer::from_bools(std::array<bool, 3>{true, false, true})));
  // Row 1 of the struct is itself null. A batch has no validity for whole rows, so the conversion
  // must fail and not drop that null.
  EXPECT_FALSE(RecordBatch::from_struct_array(**with_nulls));

  auto p = batch.project({1});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->schema()->field(0)->name(), "b");
  EXPECT_EQ(p->schema()->metadata(), batch.schema()->metadata());
  EXPECT_FALSE(batch.project({2}));
  EXPECT_EQ(batch.column_by_name("b"), b);
  EXPECT_EQ(batch.column_by_name("c"), nullptr);

  auto added = batch.add_column(0, field("c", float64()), Float64Array::from_vector({1, 2, 3}));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->schema()->field(0)->name(), "c");
  EXPECT_FALSE(batch.add_column(0, field("c", float64()), Float64Array::from_vector({1})));
  auto removed = batch.remove_column(0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->num_columns(), 1u);
  auto only = removed->remove_column(0);  // no columns left: the row count is kept
  ASSERT_TRUE(only);
  EXPECT_EQ(only->num_rows(), 3);
  // Replacing a column keeps the schema, so an Int64 array cannot stand in for the Int32 field
  // even though the length fits.
  EXPECT_FALSE(batch.replace_column(0, Int64Array::from_vector({1, 2, 3})));
  auto replaced = batch.replace_column(0, Int32Array::from_vector({7, 8, 9}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(as<Int32Array>(*replaced->column(0)).value(2), 9);

  auto sl = batch.slice(1, 2);
  EXPECT_EQ(sl.num_rows(), 2);
  // Row 0 of the slice is row 1 of the batch, where b is null.
  EXPECT_TRUE(sl.column(1)->is_null(0));
  EXPECT_TRUE(batch.equals(batch));
  EXPECT_FALSE(batch.equals(sl));
}

}  // namespace
}  // namespace arrow
