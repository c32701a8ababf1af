/*
 * Checks the function that casts lists of float32 or float16 to lists of float16, through the two
 * calls a planner and an executor make: return_type for the output type and invoke_with_args for
 * the values. The list kind, item name, nullability, offsets and null rows must come through
 * unchanged, while the elements become half floats. Wrong argument types are refused in both
 * calls, with different messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-sqlplan/cast_list_f16.h"

namespace vimra::sqlplan {
namespace {

// Stands in for the executor: one argument, the row count and a fresh function object for each
// call. The array cases pass their array's length as rows.
sql::Result<sql::ColumnarValue> invoke(const sql::ColumnarValue& arg, size_t rows) {
  sql::ScalarFunctionArgs args;
  args.args = {arg};
  args.number_rows = rows;
  return CastListF16Udf().invoke_with_args(args);
}

// Gives "ok" on success, so a case that is wrongly accepted fails with a readable difference and
// does not read an error that is absent.
std::string error_of(const sql::Result<arrow::DataTypeRef>& r) { return r ? "ok" : r.error().message(); }

TEST(CastListF16, ReturnTypeKeepsItemNameAndNullabilityDropsMetadata) {
  CastListF16Udf f;
  // Non-nullable and with metadata, so that the checks below can tell a copied field from a newly
  // made default one: the first must survive, the second must go.
  auto item = arrow::field("item", arrow::float32(), false, {{"k", "v"}});
  auto t = f.return_type({arrow::list(item)});
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  ASSERT_EQ((*t)->id(), arrow::TypeId::List);
  const auto& out_item = *(*t)->field();
  EXPECT_EQ(out_item.name(), "item");
  EXPECT_FALSE(out_item.is_nullable());
  EXPECT_EQ(out_item.data_type()->id(), arrow::TypeId::Float16);
  EXPECT_TRUE(out_item.metadata().empty());

  // The elements are half floats already, so the type comes back equal to the input, with its size
  // of 768 and the item name "v".
  auto fsl = f.return_type({arrow::fixed_size_list(arrow::field("v", arrow::float16(), true), 768)});
  ASSERT_TRUE(fsl.has_value());
  EXPECT_TRUE(**fsl == *arrow::fixed_size_list(arrow::field("v", arrow::float16(), true), 768));
}

TEST(CastListF16, ReturnTypeRefusals) {
  CastListF16Udf f;
  const std::string elements = "cast_list_f16 only supports list of float32 or float16";
  const std::string kinds = "cast_list_f16 only supports FixedSizeList/List arguments";
  EXPECT_EQ(error_of(f.return_type({arrow::list(arrow::float64())})), elements);
  EXPECT_EQ(error_of(f.return_type({arrow::fixed_size_list(arrow::int8(), 4)})), elements);
  EXPECT_EQ(error_of(f.return_type({arrow::utf8()})), kinds);
  // Float32 elements do not help here: the list kind is refused by itself, so large lists and list
  // views get the message about kinds, not the one about elements.
  EXPECT_EQ(error_of(f.return_type({arrow::large_list(arrow::float32())})), kinds);
  EXPECT_EQ(error_of(f.return_type({arrow::list_view(arrow::field("item", arrow::float32()))})), kinds);
  auto r = f.return_type({arrow::utf8()});
  EXPECT_EQ(r.error().kind(), sql::SqlErrorKind::Execution);
}

TEST(CastListF16, VectorColumnBecomesHalfFloats) {
  constexpr int32_t kDim = 768;
  std::vector<std::optional<float>> values(3 * kDim);
  // The pattern runs from 0 to 1.5 in steps of 0.25, which a half float holds exactly, so later
  // comparisons need no tolerance.
  for (int i = 0; i < 3 * kDim; ++i) values[i] = static_cast<float>(i % 7) * 0.25f;
  values[0] = 0.1f;
  values[1] = 1.0e6f;   // beyond the half range
  values[2] = -1.0e6f;
  // A null element inside a valid row, as opposed to the null row set up below; the two kinds of
  // null are kept in different bitmaps and both must survive.
  values[3] = std::nullopt;
  auto child = arrow::Float32Array::from_optional(values);
  arrow::NullBufferBuilder nulls;
  nulls.append(true);
  nulls.append(false);  // the middle row is null
  nulls.append(true);
  auto item = arrow::field("item", arrow::float32(), true);
  auto array = arrow::FixedSizeListArray::try_new(item, kDim, child, nulls.finish());
  ASSERT_TRUE(array.has_value());

  auto out = invoke(sql::ColumnarValue{arrow::ArrayRef(*array)}, 3);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_FALSE(out->is_scalar());
  const auto& arr = std::get<arrow::ArrayRef>(out->value);
  ASSERT_TRUE(*arr->data_type() == *arrow::fixed_size_list(arrow::field("item", arrow::float16(), true), kDim));
  ASSERT_EQ(arr->length(), 3);
  EXPECT_FALSE(arr->is_null(0));
  EXPECT_TRUE(arr->is_null(1));
  EXPECT_FALSE(arr->is_null(2));

  const auto& halves = arrow::as<arrow::Float16Array>(*arrow::as<arrow::FixedSizeListArray>(*arr).values());
  // 0.1 has no exact half form, so the expected value is rounded to half first and then widened,
  // as the cast result is.
  EXPECT_EQ(halves.value(0).to_float(), arrow::Half::from_float(0.1f).to_float());
  // The largest finite half is 65504, so 1.0e6 becomes infinity and keeps its sign; it does not
  // turn into a null or an error.
  EXPECT_TRUE(std::isinf(halves.value(1).to_float()) && halves.value(1).to_float() > 0);
  EXPECT_TRUE(std::isinf(halves.value(2).to_float()) && halves.value(2).to_float() < 0);
  EXPECT_TRUE(halves.is_null(3));
  // Element 6 of the last row sits at 2 * 768 + 6 = 1542, and 1542 % 7 = 2, so 0.5 is expected.
  // This shows that the values behind the null middle row still take up their 768 places.
  EXPECT_EQ(halves.value(2 * kDim + 6).to_float(), static_cast<float>((2 * kDim + 6) % 7) * 0.25f);
}

TEST(CastListF16, VariableListsKeepOffsetsAndHalfInput) {
  auto child = arrow::Float16Array::from_vector({arrow::Half::from_float(1.5f), arrow::Half::from_float(-2.0f),
                                                  arrow::Half::from_float(0.25f)});
  auto item = arrow::field("item", arrow::float16(), false);
  // Row i spans offsets[i] to offsets[i + 1]: 0 to 2, 2 to 2 and 2 to 3, which gives lengths 2, 0
  // and 1. The empty middle row is valid, not null.
  auto offsets = arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 3});
  auto list = arrow::ListArray::try_new(item, offsets, child, std::nullopt);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();

  auto out = invoke(sql::ColumnarValue{arrow::ArrayRef(*list)}, 3);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto& l = arrow::as<arrow::ListArray>(*std::get<arrow::ArrayRef>(out->value));
  ASSERT_EQ(l.length(), 3);
  EXPECT_EQ(l.value_length(0), 2);
  EXPECT_EQ(l.value_length(1), 0);
  EXPECT_EQ(l.value_length(2), 1);
  EXPECT_FALSE(l.value_field()->is_nullable());
  const auto& halves = arrow::as<arrow::Float16Array>(*l.values());
  EXPECT_EQ(halves.value(0).to_float(), 1.5f);
  EXPECT_EQ(halves.value(1).to_float(), -2.0f);
  EXPECT_EQ(halves.value(2).to_float(), 0.25f);
}

TEST(CastListF16, EvaluateRefusesScalarsAndNonLists) {
  const std::string text = "cast_list_f16 only supports array arguments";
  // A list of float32 has accepted elements, so the refusal here is due to the value being a
  // scalar.
  auto scalar = invoke(sql::ColumnarValue{sql::ScalarValue::list(arrow::Float32Array::from_vector({1.0f}))}, 1);
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().message(), text);
  EXPECT_EQ(scalar.error().kind(), sql::SqlErrorKind::Execution);

  // An array this time, but not of lists; at evaluation it gets the same message as a scalar,
  // unlike the texts return_type gives.
  auto ints = invoke(sql::ColumnarValue{arrow::ArrayRef(arrow::Int32Array::from_vector({1, 2}))}, 2);
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(ints.error().message(), text);
}

TEST(CastListF16, InstancesAreInterchangeable) {
  auto a = cast_list_f16_udf();
  auto b = cast_list_f16_udf();
  // Two separate objects must still count as the same function, so equality and hash may not
  // depend on the address; equal objects with different hashes would break hashed lookups.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->name(), "_cast_list_f16");
  EXPECT_TRUE(a->equals(*b));
  EXPECT_EQ(a->hash_value(), b->hash_value());
  EXPECT_EQ(a->signature().volatility, sql::Volatility::Immutable);
  // The signature asks for one argument of any type, which leaves the refusal of wrong types to
  // return_type and the evaluation.
  EXPECT_EQ(a->signature().type_signature.kind, sql::TypeSignature::Kind::Any);
  EXPECT_EQ(a->signature().type_signature.count, 1u);
}

}  // namespace
}  // namespace vimra::sqlplan
