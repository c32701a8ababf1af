/*
 * Checks the bfloat16 support from single values up to arrays: rounding from float32, recognising
 * marked fields, converting a float32 array to each float kind, and the text and slices of the
 * array type. Expected values are mostly given as exact bits or bytes, so a change in rounding or
 * byte order shows up directly.
 */
#include "vimra-arrow/bfloat16.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace vimra {
namespace {

TEST(BFloat16, RoundsToNearestEvenOnTheBits) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // The upper 16 bits are kept and the lower 16 decide the rounding, with 0x8000 as halfway.
  // 0x3F818000 keeps 0x3F81, which is odd, and goes up to 0x3F82; 0x3F808000 keeps the even
  // 0x3F80. For the signalling NaNs, plain truncation would leave the bits of an infinity.
  std::vector<Case> cases = {
      {0x3F800000, 0x3F80},  // 1.0
      {0x3F808000, 0x3F80},  // 1.00390625: halfway, to even
      {0x3F818000, 0x3F82},  // 1.01171875: halfway, to even (up)
      {0x3F808001, 0x3F81},  // just above halfway
      {std::bit_cast<uint32_t>(3.14159f), 0x4049},
      {0x7F7FFFFF, 0x7F80},  // largest finite -> infinity
      {0x7F800000, 0x7F80},
      {0x80000000, 0x8000},  // -0.0
      {0x7F800001, 0x7FC0},  // signalling NaN, payload in the low bits only
      {0xFF800001, 0xFFC0},
      {0x7FC00000, 0x7FC0},
  };
  for (const auto& c : cases) {
    // Bits are compared because a NaN is unequal to itself and -0.0 equals 0.0.
    EXPECT_EQ(BFloat16::from_f32(std::bit_cast<float>(c.in)).bits, c.out) << std::hex << c.in;
  }
  // 0x4049 has exponent 1 and fraction 73/128, so the value is 2 * 1.5703125 = 3.140625.
  EXPECT_EQ(BFloat16{0x4049}.to_f32(), 3.140625f);
}

// A field counts only with both the extension name, matched by case, and a width of 2 bytes.
TEST(BFloat16, FieldMarkingAndKinds) {
  arrow::Metadata mark = {{"ARROW:extension:name", "vimra.bfloat16"}};
  EXPECT_TRUE(is_brain_float_field(arrow::Field("x", arrow::fixed_size_binary(2), true, mark)));
  EXPECT_FALSE(is_brain_float_field(arrow::Field("x", arrow::fixed_size_binary(4), true, mark)));
  EXPECT_FALSE(is_brain_float_field(arrow::Field("x", arrow::fixed_size_binary(2), true)));
  EXPECT_FALSE(is_brain_float_field(
      arrow::Field("x", arrow::fixed_size_binary(2), true, {{"ARROW:extension:name", "VIMRA.BFLOAT16"}})));

  EXPECT_EQ(*float_kind_from_data_type(*arrow::float16()), FloatKind::Float16);
  EXPECT_EQ(*float_kind_from_data_type(*arrow::float64()), FloatKind::Float64);
  auto bad = float_kind_from_data_type(*arrow::int8());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Int8 is not a floating type");
  // The data type alone carries no mark, so two-byte binary has no float kind here.
  EXPECT_FALSE(float_kind_from_data_type(*arrow::fixed_size_binary(2)).has_value());
  std::vector<std::string_view> names;
  for (auto k : {FloatKind::BFloat16, FloatKind::Float16, FloatKind::Float32, FloatKind::Float64})
    names.push_back(float_kind_name(k));
  EXPECT_EQ(names, (std::vector<std::string_view>{"bfloat16", "float16", "float32", "float64"}));
}

TEST(BFloat16, ConvertFloat32Array) {
  auto in = arrow::Float32Array::from_vector({1.0f, -2.5f});
  // Asking for the kind the array already has returns the input itself.
  EXPECT_EQ(convert_float32_array(in, FloatKind::Float32), in);
  auto bf = convert_float32_array(in, FloatKind::BFloat16);
  ASSERT_EQ(bf->type_id(), arrow::TypeId::FixedSizeBinary);
  auto fsb = arrow::downcast<arrow::FixedSizeBinaryArray>(bf);
  ASSERT_NE(fsb, nullptr);
  // Values are stored low byte first: 1.0 is 0x3F80 and -2.5 is 0xC020.
  EXPECT_EQ(std::string(fsb->value(0)) + std::string(fsb->value(1)), std::string("\x80\x3F\x20\xC0", 4));
  auto half = convert_float32_array(in, FloatKind::Float16);
  EXPECT_EQ(arrow::as<arrow::Float16Array>(*half).value(1).to_float(), -2.5f);
  auto dbl = convert_float32_array(in, FloatKind::Float64);
  EXPECT_EQ(arrow::as<arrow::Float64Array>(*dbl).value(1), -2.5);
  auto empty = arrow::Float32Array::from_vector({});
  EXPECT_EQ(convert_float32_array(empty, FloatKind::BFloat16)->length(), 0);
}

TEST(BFloat16, DebugTextAndSlices) {
  EXPECT_EQ(BFloat16Array::from_values({}).debug_string(), "BFloat16Array\n[\n]");
  auto make = [](int n) {
    std::vector<BFloat16> v;
    for (int i = 0; i < n; ++i) v.push_back(BFloat16::from_f32(static_cast<float>(i)));
    return BFloat16Array::from_values(v);
  };
  // With 15 elements the text shows them all; with 25 it shows 0 to 9 and 15 to 24 and counts the
  // 5 between.
  std::string s15 = make(15).debug_string();
  EXPECT_EQ(s15.find("elements"), std::string::npos);
  EXPECT_NE(s15.find("  14.0,\n]"), std::string::npos);
  std::string s25 = make(25).debug_string();
  EXPECT_NE(s25.find("  9.0,\n  ...5 elements...,\n  15.0,\n"), std::string::npos) << s25;
  // All exponent bits set with a non-zero fraction is a NaN.
  EXPECT_EQ(BFloat16Array::from_values({BFloat16{0x7F81}}).debug_string(), "BFloat16Array\n[\n  NaN,\n]");

  auto a = make(4);
  auto sl = a.slice(1, 2);
  auto fsb = arrow::downcast<arrow::FixedSizeBinaryArray>(sl);
  ASSERT_NE(fsb, nullptr);
  // The slice starts at element 1, so its first value is the source's second.
  EXPECT_EQ(fsb->value(0), a.inner()->value(1));
  EXPECT_EQ(a.value(3).to_f32(), 3.0f);
}

}  // namespace
}  // namespace vimra
