/*
 * Exercises the vector-column conversions, the string iterator, the deep clone and the memory
 * counter. The conversions are checked for the float type chosen per integer type, for rounding,
 * and for slices, where row validity and child values must move together. Cloning and counting are
 * checked by allocation and capacity, since equal contents alone would not tell a copy from a
 * shared buffer.
 */
#include "vimra-arrow/vector_ops.h"

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"

namespace vimra {
namespace {

// values is the flat run of all vectors: {0, 255, 7, 9} with size 2 makes the rows (0, 255) and
// (7, 9). rows is the validity per vector, and md goes on the item field.
template <typename T>
std::shared_ptr<const arrow::FixedSizeListArray> vectors(std::vector<typename T::Native> values, int32_t size,
                                                         std::optional<arrow::NullBuffer> rows = std::nullopt,
                                                         arrow::Metadata md = {}) {
  auto child = arrow::PrimitiveArray<T>::from_vector(std::move(values));
  auto item = arrow::field("item", child->data_type(), true, std::move(md));
  return *arrow::FixedSizeListArray::try_new(item, size, child, std::move(rows));
}

TEST(ConvertToFloatingPoint, ByChildType) {
  auto a = vectors<arrow::UInt8Type>({0, 255, 7, 9}, 2, std::nullopt, {{"k", "v"}});
  auto r = FixedSizeListArrayExt::convert_to_floating_point(a);
  ASSERT_TRUE(r.has_value());
  const auto& l = arrow::as<arrow::FixedSizeListArray>(**r);
  EXPECT_EQ(l.value_length(), 2);
  EXPECT_EQ(l.value_field()->name(), "item");
  EXPECT_TRUE(l.value_field()->is_nullable());
  // The item field keeps its name and nullability, but the k/v metadata given above does not pass
  // to the result.
  EXPECT_TRUE(l.value_field()->metadata().empty());
  EXPECT_EQ(arrow::as<arrow::Float64Array>(*l.values()).value(1), 255.0);

  auto i8 = FixedSizeListArrayExt::convert_to_floating_point(vectors<arrow::Int8Type>({-128, 1}, 2));
  EXPECT_EQ(arrow::as<arrow::Float32Array>(*arrow::as<arrow::FixedSizeListArray>(**i8).values()).value(0), -128.0f);
  // 16777217 is 2^24 + 1, the first integer a 32-bit float cannot hold; it rounds to 16777216. The
  // loss is expected, as Int32 goes to Float32.
  auto i32 = FixedSizeListArrayExt::convert_to_floating_point(vectors<arrow::Int32Type>({16777217}, 1));
  EXPECT_EQ(arrow::as<arrow::Float32Array>(*arrow::as<arrow::FixedSizeListArray>(**i32).values()).value(0), 16777216.0f);

  auto halves = vectors<arrow::Float16Type>(std::vector<arrow::Half>(8), 4);
  arrow::ArrayRef h = halves;
  // Pointer equality: a list that is already floating comes back as the same array, not as a copy.
  EXPECT_EQ(*FixedSizeListArrayExt::convert_to_floating_point(h), h);

  // Even with no rows the result type must change to Float64 and the list size 3 must survive.
  auto empty = FixedSizeListArrayExt::convert_to_floating_point(vectors<arrow::Int64Type>({}, 3));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->length(), 0);
  EXPECT_EQ((*empty)->data_type()->fixed_size(), 3);
  EXPECT_EQ((*empty)->data_type()->field()->data_type()->id(), arrow::TypeId::Float64);

  // A slice converts only its own rows and keeps its row validity.
  arrow::NullBufferBuilder nb;
  nb.append_non_null();
  nb.append_null();
  nb.append_non_null();
  auto with_nulls = vectors<arrow::Int16Type>({1, 2, 3, 4, 5, 6}, 2, nb.finish());
  // The rows are (1, 2), null and (5, 6); the slice keeps the last two. Its row 0 must be the null
  // one and its row 1 must start with 5, so a conversion that ignored the offset would fail on
  // both.
  auto sliced = FixedSizeListArrayExt::convert_to_floating_point(with_nulls->slice(1, 2));
  ASSERT_TRUE(sliced.has_value());
  const auto& s = arrow::as<arrow::FixedSizeListArray>(**sliced);
  EXPECT_TRUE(s.is_null(0));
  EXPECT_FALSE(s.is_null(1));
  EXPECT_EQ(arrow::as<arrow::Float32Array>(*s.value(1)).value(0), 5.0f);

  auto plain = FixedSizeListArrayExt::convert_to_floating_point(arrow::Float32Array::from_vector({1.0f}));
  EXPECT_EQ(plain.error().message(), "Expect either FixedSizeList got Float32");
  auto fsb_child = arrow::FixedSizeBinaryArray::from_optional(2, {std::string_view("ab"), std::string_view("cd")});
  auto bf = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::fixed_size_binary(2)), 2, *fsb_child,
                                                std::nullopt);
  EXPECT_EQ(FixedSizeListArrayExt::convert_to_floating_point(bf).error().message(),
            "Expect either floating type or integer got FixedSizeBinary(2)");
}

TEST(CastArray, FixedSizeListsCastTheirChildren) {
  arrow::NullBufferBuilder nb;
  nb.append_non_null();
  nb.append_null();
  // 16 values in lists of 8 make two rows, the second null.
  auto src = vectors<arrow::Float16Type>(std::vector<arrow::Half>(16, arrow::Half::from_float(1.5f)), 8, nb.finish());
  auto to = arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 8);
  auto r = cast_array(src, to);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->data_type()->equals(*to));
  EXPECT_TRUE((*r)->is_null(1));
  EXPECT_EQ(arrow::as<arrow::Float32Array>(*arrow::as<arrow::FixedSizeListArray>(**r).values()).value(3), 1.5f);

  // The list sizes differ, 8 against 4, so the call goes to the general cast; the test asks only
  // that both agree on success or failure.
  auto other_size = cast_array(src, arrow::fixed_size_list(arrow::float32(), 4));
  auto kernel = arrow::compute::cast(*src, arrow::fixed_size_list(arrow::float32(), 4));
  EXPECT_EQ(other_size.has_value(), kernel.has_value());
}

TEST(StringIter, RowsOfBothOffsetWidths) {
  // A null and an empty string sit side by side because the iterator must keep them apart.
  auto small = arrow::StringArray::from_optional({"a", std::nullopt, ""});
  auto large = arrow::LargeStringArray::from_optional({"a", std::nullopt, ""});
  for (const arrow::Array* a : {static_cast<const arrow::Array*>(small.get()), static_cast<const arrow::Array*>(large.get())}) {
    auto it = as_string_iter(*a);
    ASSERT_TRUE(it.has_value());
    EXPECT_EQ(it->len(), 3);
    EXPECT_EQ(it->next(), std::optional<std::optional<std::string_view>>("a"));
    // in_place builds a present outer value around an empty inner one, meaning a null row. A bare
    // nullopt would mean the end of the rows.
    EXPECT_EQ(it->next(), std::optional<std::optional<std::string_view>>(std::in_place, std::nullopt));
    EXPECT_EQ(it->next(), std::optional<std::optional<std::string_view>>(""));
    EXPECT_FALSE(it->next().has_value());
  }
  EXPECT_EQ(as_string_iter(*arrow::Int32Array::from_vector({1})).error().message(),
            "Expecting Utf8 or LargeUtf8, found Int32");
}

TEST(DeepClone, SharesNothingAndKeepsOffset) {
  auto a = arrow::StringArray::from_optional({"x", "yy", std::nullopt, "zzz", "w", "v"});
  // The slice shows zzz and w at offset 3. The clone must keep that offset, since it copies the
  // buffers from their start and not just the visible part.
  auto sliced = a->slice(3, 2);
  arrow::ArrayData c = deep_clone_array_data(sliced->data());
  EXPECT_EQ(c.offset, 3);
  auto clone = arrow::make_array(c);
  EXPECT_TRUE(clone->equals(*sliced));
  for (size_t i = 0; i < c.buffers.size(); ++i) {
    // Equal values would also hold for a shared buffer; only different allocations prove a copy.
    EXPECT_NE(c.buffers[i].allocation(), sliced->data().buffers[i].allocation());
  }
  EXPECT_FALSE(deep_clone_validity(std::nullopt).has_value());
  auto v = deep_clone_validity(a->nulls());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, *a->nulls());
  EXPECT_NE(v->buffer().allocation(), a->nulls()->buffer().allocation());
}

TEST(ArrayMemoryCounter, CountsSharedBuffersOnce) {
  auto a = arrow::Int32Array::from_vector({1, 2, 3, 4});
  auto b = a->slice(0, 2);  // same first byte, same allocation
  ArrayMemoryCounter c;
  c.count_array_data(a->data());
  uint64_t once = c.total();
  // The expected number is the buffer's capacity, which may exceed the 16 bytes that four int32
  // values need.
  EXPECT_EQ(once, static_cast<uint64_t>(a->data().buffers[0].capacity()));
  c.count_array_data(b->data());
  c.count_array_data(a->data());
  EXPECT_EQ(c.total(), once);
  // A separate allocation must still add to the total, or a counter that stopped after its first
  // buffer would pass.
  c.count_array_data(arrow::Int32Array::from_vector({5})->data());
  EXPECT_GT(c.total(), once);
}

}  // namespace
}  // namespace vimra
