/*
 * Pins how two sides holding different columns of the same rows are merged, for whole batches and
 * for struct arrays nested in structs or lists. Small builders make the inputs, and the checks
 * look at column order, validity and whether storage is shared rather than copied. Two rules
 * recur: the left side wins a clash, except that structs present on both sides are joined child by
 * child. Merging validity takes two steps that belong together, first combining the parents and
 * then masking the children. Sides that cannot be lined up must give an error.
 */
#include "vimra-arrow/struct_merge.h"

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "vimra-arrow/record_batch_ext.h"

namespace vimra {
namespace {

using arrow::field;

// When the builder hands back no buffer, an all-valid one of the same length takes its place, so
// the caller always passes an actual bitmap; the merge also has to cope with bitmaps that hold no
// null.
std::optional<arrow::NullBuffer> validity(std::vector<bool> bits) {
  arrow::NullBufferBuilder b;
  for (bool v : bits) b.append(v);
  auto r = b.finish();
  if (!r) return arrow::NullBuffer::new_valid(static_cast<int64_t>(bits.size()));
  return r;
}

// Reports the array's own validity only. For a struct, nulls inside its children do not show here
// and must be checked on each child.
std::vector<bool> bits(const arrow::Array& a) {
  std::vector<bool> out;
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.is_valid(i));
  return out;
}

// Shared, not copied: the same data buffers (struct columns are fresh views over them).
bool shares_storage(const arrow::ArrayRef& a, const arrow::ArrayRef& b) {
  const auto* x = &a->data();
  const auto* y = &b->data();
  // A struct has no buffer of its own, so the walk goes down the first child on both sides until
  // it meets one. Only that first leaf is compared by address; the other children are covered by
  // equals alone.
  while (x->buffers.empty() && !x->children.empty() && !y->children.empty()) {
    x = &x->children[0];
    y = &y->children[0];
  }
  // The last buffer holds the characters of a string column, not its offsets. Equal addresses do
  // not prove equal length or validity, so equals is needed as well.
  return !x->buffers.empty() && !y->buffers.empty() && x->buffers.back().data() == y->buffers.back().data() &&
         a->equals(*b);
}

std::vector<std::string> names(const arrow::Fields& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f->name());
  return out;
}

// nulls is the validity of the struct rows themselves, separate from that of the columns in cols.
std::shared_ptr<const arrow::StructArray> strukt(arrow::Fields fs, std::vector<arrow::ArrayRef> cols,
                                                 std::optional<arrow::NullBuffer> nulls = std::nullopt) {
  auto r = arrow::StructArray::try_new(std::move(fs), std::move(cols), std::move(nulls));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return *r;
}

TEST(MergeBatches, LeftColumnsFirstThenRightOnlyOnes) {
  // x and y are reused across columns, so the storage behind a merged column tells which side it
  // came from: the left b is x, the right b is y.
  auto x = arrow::Int32Array::from_vector({1, 2, 3});
  auto y = arrow::StringArray::from_vector({"a", "b", "c"});
  auto left = *arrow::RecordBatch::try_new(
      arrow::schema({field("a", arrow::int32()), field("b", arrow::int32()),
                     field("s", arrow::struct_({field("x", arrow::int32())}))},
                    {{"side", "left"}}),
      {x, x, strukt({field("x", arrow::int32())}, {x})});
  // b clashes with a different type, s is a struct on both sides, and c exists only here. The
  // order differs from the left's on purpose: the result must follow the left's order and then
  // append c.
  auto right = *arrow::RecordBatch::try_new(
      arrow::schema({field("s", arrow::struct_({field("y", arrow::utf8())})), field("b", arrow::utf8()),
                     field("c", arrow::utf8())},
                    {{"side", "right"}}),
      {strukt({field("y", arrow::utf8())}, {y}), y, y});
  auto m = RecordBatchExt::merge(left, right);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(names(m->schema()->fields()), (std::vector<std::string>{"a", "b", "s", "c"}));
  EXPECT_TRUE(shares_storage(m->column(1), x));  // the left b, unchanged
  // s is the one clash that is joined instead of won by the left: the left's x comes first, then
  // the right's y.
  EXPECT_EQ(names(m->schema()->field(2)->data_type()->fields()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m->schema()->metadata().at("side"), "left");

  // A target decides order and content: c moves to the front, zz is left out as neither side has
  // it, and s is cut to y, which has to come from the right although the left has an s too.
  auto target = arrow::Schema({field("c", arrow::utf8()), field("s", arrow::struct_({field("y", arrow::utf8())})),
                               field("zz", arrow::int32())});
  auto w = RecordBatchExt::merge_with_schema(left, right, target);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(names(w->schema()->fields()), (std::vector<std::string>{"c", "s"}));
  EXPECT_EQ(names(w->schema()->field(1)->data_type()->fields()), std::vector<std::string>{"y"});

  // Four rows against the left's three. Rows are paired by position, so unequal counts cannot be
  // merged.
  auto four = *arrow::RecordBatch::try_new(arrow::schema({field("q", arrow::int32())}),
                                           {arrow::Int32Array::from_vector({1, 2, 3, 4})});
  auto bad = RecordBatchExt::merge(left, four);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Attempt to merge two RecordBatch with different sizes: 3 != 4");
}

// Batches with no struct on both sides merge column by column: each target column whole from
// the side that has it (the left where both do), in the target's order, with the left's
// metadata; a target column neither side has is left out. The same columns as the merge of
// their struct arrays gives, which a target struct both sides hold still takes.
TEST(MergeBatches, FlatColumnsComeWholeFromTheirSide) {
  auto x = arrow::Int32Array::from_vector({1, 2, 3});
  auto y = arrow::StringArray::from_vector({"a", "b", "c"});
  auto z = arrow::Int32Array::from_vector({7, 8, 9});
  auto inner = strukt({field("x", arrow::int32())}, {x});
  // s is on the left only, and the shared name a is a plain column, so no struct needs joining.
  auto left = *arrow::RecordBatch::try_new(
      arrow::schema({field("a", arrow::int32()), field("s", inner->data_type())}, {{"side", "left"}}), {x, inner});
  auto right = *arrow::RecordBatch::try_new(
      arrow::schema({field("a", arrow::int32()), field("n", arrow::utf8(), true)}), {z, y});
  const arrow::Schema target({field("n", arrow::utf8(), true), field("gone", arrow::int32()),
                              field("s", inner->data_type()), field("a", arrow::int32())});
  auto merged = RecordBatchExt::merge_with_schema(left, right, target);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(names(merged->schema()->fields()), (std::vector<std::string>{"n", "s", "a"}));
  EXPECT_EQ(merged->schema()->metadata(), left.schema()->metadata());
  EXPECT_TRUE(shares_storage(merged->column(0), y));
  EXPECT_TRUE(shares_storage(merged->column(2), x));
  EXPECT_EQ(merged->num_rows(), 3);
  // The same target goes through the struct-array merge as a reference: names and values of both
  // results must agree column by column.
  auto general = merge_struct_columns_with_fields(*left.to_struct_array(), *right.to_struct_array(), target.fields());
  ASSERT_TRUE(general);
  EXPECT_EQ(names(merged->schema()->fields()), names((*general)->fields()));
  for (size_t i = 0; i < merged->num_columns(); ++i) EXPECT_TRUE(merged->column(i)->equals(*(*general)->column(i)));
  // Nothing of the target on either side is refused, as the struct merge refuses it.
  EXPECT_FALSE(RecordBatchExt::merge_with_schema(left, right, arrow::Schema({field("gone", arrow::int32())})));
}

TEST(MergeStructs, LeftWinsWhereKindsDiffer) {
  auto x = arrow::Int32Array::from_vector({1, 2});
  // The left s is a struct and the right s an int32. There is nothing to join, so the left column
  // is taken, both with and without a target.
  auto left = strukt({field("s", arrow::struct_({field("x", arrow::int32())}))}, {strukt({field("x", arrow::int32())}, {x})});
  auto right = strukt({field("s", arrow::int32())}, {x});
  auto m = merge_struct_columns(*left, *right).value();
  ASSERT_EQ(m->num_columns(), 1u);
  EXPECT_EQ(m->fields()[0]->data_type()->id(), arrow::TypeId::Struct);

  auto tm = merge_struct_columns_with_fields(*left, *right, {field("s", arrow::struct_({field("x", arrow::int32())}))}).value();
  EXPECT_TRUE(shares_storage(tm->column(0), left->column(0)));
}

TEST(MergeStructs, NestedValidity) {
  // left s {lx} null at row 2; right s {ry} valid everywhere, with a bitmap.
  auto lx = arrow::Int32Array::from_vector({1, 2, 3});
  auto ry = arrow::Int32Array::from_vector({4, 5, 6});
  // Row 2 is null in the parent while lx itself holds a valid 3 there. Once the right side makes
  // the merged parent valid at row 2, nothing but the child's own bitmap can hide that 3.
  auto ls = strukt({field("lx", arrow::int32())}, {lx}, validity({true, true, false}));
  auto rs = strukt({field("ry", arrow::int32())}, {ry}, arrow::NullBuffer::new_valid(3));
  auto left = strukt({field("s", ls->data_type())}, {ls});
  auto right = strukt({field("s", rs->data_type())}, {rs});
  auto m = merge_struct_columns(*left, *right).value();
  const auto& s = arrow::as<arrow::StructArray>(*m->column(0));
  // A merged row is valid if either side has it, so row 2 is valid through the right side.
  EXPECT_EQ(bits(s), (std::vector<bool>{true, true, true}));
  // The left parent's null has moved down into lx; without that step row 2 would show a 3 that the
  // left side declared null.
  EXPECT_EQ(bits(*s.column(0)), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(bits(*s.column(1)), (std::vector<bool>{true, true, true}));
}

TEST(MergeStructs, ValidityHelpers) {
  // A missing bitmap means all valid, which outweighs an all-null other side, so the result needs
  // no bitmap either.
  EXPECT_FALSE(combine_struct_validity(arrow::NullBuffer::new_null(3), std::nullopt).has_value());
  // The validities are combined with OR: row 0 comes from the first, row 2 from the second, and
  // row 1, null in both, is the only null left.
  auto c = combine_struct_validity(validity({true, false, false}), validity({false, false, true}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->null_count(), 1);
  EXPECT_TRUE(c->is_valid(0));
  EXPECT_TRUE(c->is_null(1));
  EXPECT_TRUE(c->is_valid(2));

  auto child = arrow::Int32Array::from_optional({1, std::nullopt, 3});
  // Masking works the other way, as an AND: row 1 is null in the child and row 2 in the parent, so
  // only row 0 remains.
  auto masked = mask_child_validity(child, validity({true, true, false})).value();
  EXPECT_EQ(bits(*masked), (std::vector<bool>{true, false, false}));
  // This compares pointers: without a parent bitmap the very same array is handed back.
  EXPECT_EQ(mask_child_validity(child, std::nullopt).value(), child);

  auto longer = arrow::Int32Array::from_optional({9, 1, std::nullopt, 3});
  // The slice shows 1, null, 3. The mask is counted from the start of the slice, not of the
  // underlying array, so its false hides the 1 and the child's null stays at position 1.
  auto sl = longer->slice(1, 3);
  EXPECT_EQ(bits(*mask_child_validity(sl, validity({false, true, true})).value()), (std::vector<bool>{false, false, true}));
}

// n lists need n + 1 offsets: {0, 1, 3} makes two lists, the first with item 0, the second with
// items 1 and 2.
std::shared_ptr<const arrow::ListArray> list_of(const std::shared_ptr<const arrow::StructArray>& items,
                                                std::vector<int32_t> offsets,
                                                std::optional<arrow::NullBuffer> nulls = std::nullopt) {
  auto r = arrow::ListArray::try_new(field("item", items->data_type()),
                                     arrow::Buffer::from_vector(std::move(offsets)), items, std::move(nulls));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return *r;
}

TEST(MergeStructs, ListsOfStructs) {
  auto xs = strukt({field("x", arrow::int32())}, {arrow::Int32Array::from_vector({1, 2, 3})});
  auto ys = strukt({field("y", arrow::int32())}, {arrow::Int32Array::from_vector({4, 5, 6})});
  auto lx = list_of(xs, {0, 1, 3});
  auto ly = list_of(ys, {0, 1, 3});

  auto same = merge_struct_columns(*strukt({field("l", lx->data_type())}, {lx}), *strukt({field("l", lx->data_type())}, {lx})).value();
  ASSERT_EQ(same->num_columns(), 1u);
  EXPECT_TRUE(shares_storage(same->column(0), lx));

  // Equal offsets let the item structs be joined directly: item i of the left pairs with item i of
  // the right, and the list lengths stay as they were.
  auto both = merge_struct_columns(*strukt({field("l", lx->data_type())}, {lx}), *strukt({field("l", ly->data_type())}, {ly})).value();
  const auto& l = arrow::as<arrow::ListArray>(*both->column(0));
  EXPECT_EQ(names(l.value_field()->data_type()->fields()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(l.value_length(1), 2);

  // Left entirely null: right's offsets and validity; x all null.
  auto empty_x = strukt({field("x", arrow::int32())}, {arrow::Int32Array::from_vector({})});
  // Two lists, both null and both of length 0, so this side has no items to pair with the three on
  // the right.
  auto null_left = list_of(empty_x, {0, 0, 0}, arrow::NullBuffer::new_null(2));
  // The second list is null but still spans items 1 and 2. The merge takes the offsets as they
  // are, so its length remains 2 below.
  auto ly_nulls = list_of(ys, {0, 1, 3}, validity({true, false}));
  auto m = merge_struct_columns(*strukt({field("l", null_left->data_type())}, {null_left}),
                                *strukt({field("l", ly_nulls->data_type())}, {ly_nulls})).value();
  const auto& ml = arrow::as<arrow::ListArray>(*m->column(0));
  EXPECT_EQ(bits(ml), (std::vector<bool>{true, false}));
  EXPECT_EQ(ml.value_length(1), 2);
  EXPECT_TRUE(ml.value_field()->is_nullable());
  EXPECT_EQ(ml.value_field()->name(), "item");
  const auto& items = arrow::as<arrow::StructArray>(*ml.values());
  // x had no items, so it is filled with nulls to the right's three items, the length that the
  // struct inside the list needs.
  EXPECT_EQ(items.column(0)->null_count(), 3);
  EXPECT_TRUE(shares_storage(items.column(1), ys->column(0)));

  // A non-nullable child of the side without values is filled with nulls, so it admits them.
  auto strict_x = strukt({field("x", arrow::int32(), false)}, {arrow::Int32Array::from_vector({})});
  auto null_strict = list_of(strict_x, {0, 0, 0}, arrow::NullBuffer::new_null(2));
  auto m2 = merge_struct_columns(*strukt({field("l", null_strict->data_type())}, {null_strict}),
                                 *strukt({field("l", ly->data_type())}, {ly})).value();
  const auto& items2 = arrow::as<arrow::StructArray>(*arrow::as<arrow::ListArray>(*m2->column(0)).values());
  EXPECT_TRUE(items2.fields()[0]->is_nullable());
  EXPECT_EQ(items2.column(0)->null_count(), 3);
}

// The two sides are read from two data files of one fragment: lists whose lengths differ
// between them are an error of the merge, never a stop.
TEST(MergeBatches, ListsOfStructsOfDifferentLengthsAreAnError) {
  auto xs = strukt({field("x", arrow::int32())}, {arrow::Int32Array::from_vector({1, 2, 3})});
  auto ys = strukt({field("y", arrow::int32())}, {arrow::Int32Array::from_vector({4, 5, 6})});
  auto lx = list_of(xs, {0, 1, 3});
  // {0, 1, 3} gives lengths 1 and 2, {0, 2, 3} gives 2 and 1. Row counts and item counts agree, so
  // only the offsets reveal that the items do not belong together.
  auto ly = list_of(ys, {0, 2, 3});
  auto left = *arrow::RecordBatch::try_new(arrow::schema({field("l", lx->data_type())}), {lx});
  auto right = *arrow::RecordBatch::try_new(arrow::schema({field("l", ly->data_type())}), {ly});
  auto merged = RecordBatchExt::merge(left, right);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), arrow::ErrorKind::InvalidArgument);
  EXPECT_EQ(merged.error().message(), "Attempt to merge list struct arrays which do not have same offsets");
}

}  // namespace
}  // namespace vimra
