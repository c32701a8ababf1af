/*
 * Pins how metric names are parsed and what the batch distance functions return: values, row
 * masks, slices, agreement with the pairwise kernels, and errors. The tests build small arrays
 * from literals and share no state, so they can run in any order. Expected distances are worked
 * out by hand or taken from the pairwise kernels, and error texts are compared whole, so a change
 * of wording breaks them.
 */
#include "vimra-linalg/distance_batch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vimra-linalg/distance_type.h"
#include "vimra-linalg/kernels.h"
#include "vimra-linalg/tests/test_support.h"

namespace vimra::linalg {
namespace {

using namespace testing;
using arrow::Float16Type;
using arrow::Float32Type;
using arrow::Float64Type;
using arrow::Int8Type;
using arrow::UInt8Type;

// Text parsing ignores case and takes euclidean as a second name for l2, but does not trim spaces.
// The JSON form is stricter: it refuses both L2 in capitals and euclidean, and turns null into an
// empty optional.
TEST(DistanceType, ParseTextAndJsonForms) {
  struct Case {
    const char* text;
    std::optional<DistanceType> want;
  };
  for (const Case& c : std::vector<Case>{{"l2", DistanceType::L2},
                                         {"EUCLIDEAN", DistanceType::L2},
                                         {"Cosine", DistanceType::Cosine},
                                         {"dOt", DistanceType::Dot},
                                         {"HAMMING", DistanceType::Hamming},
                                         {" l2", std::nullopt},
                                         {"l2 ", std::nullopt},
                                         {"", std::nullopt},
                                         {"Manhattan", std::nullopt}}) {
    auto r = parse_distance_type(c.text);
    if (c.want) {
      EXPECT_EQ(r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), std::string("Invalid argument error: Metric type '") + c.text +
                                           "' is not supported");
    }
  }
  // The printed name of each metric has to parse back to the same metric.
  for (auto t : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot, DistanceType::Hamming}) {
    EXPECT_EQ(parse_distance_type(to_string(t)), t);
  }
  EXPECT_EQ(to_string(DistanceType::L2), "l2");

  auto from_json = [](std::string_view text) {
    auto doc = json::Document::parse(text);
    return distance_type_from_json(doc->root());
  };
  EXPECT_EQ(from_json("\"dot\"").value(), std::optional(DistanceType::Dot));
  EXPECT_EQ(from_json("null").value(), std::optional<DistanceType>());
  // The text is four characters long with its quotes, so column 4 is the closing quote.
  EXPECT_EQ(from_json("\"L2\"").error().to_string(),
            "unknown variant `L2`, expected one of `l2`, `cosine`, `dot`, `hamming` at line 1 column 4");
  EXPECT_FALSE(from_json("\"euclidean\""));
  EXPECT_FALSE(from_json("3"));
}

TEST(DistanceBatch, BatchFunctionsScoreEachRowAndKeepTheMask) {
  // Row 1 is null: its distance is hidden, not skipped.
  auto v = fsl<Float32Type>({0, 0, 3, 4, 1, 0}, 2, validity({true, false, true}));
  auto q = prim<Float32Type>({3, 4});
  auto l2 = batch_function(DistanceType::L2)(*q, *v);
  ASSERT_TRUE(l2);
  ASSERT_EQ((*l2)->length(), 3);
  // L2 is the squared distance, with no root taken: 3*3 + 4*4 = 25 here, and 2*2 + 4*4 = 20 for
  // row 2.
  EXPECT_EQ((*l2)->value(0), 25.0f);
  EXPECT_TRUE((*l2)->is_null(1));
  EXPECT_EQ((*l2)->value(2), 20.0f);
  auto dotd = batch_function(DistanceType::Dot)(*q, *v);
  // Dot distance is one minus the product, so it can be negative: 1 - (3*1 + 4*0) = -2.
  EXPECT_EQ((*dotd)->value(2), -2.0f);
  EXPECT_TRUE((*dotd)->is_null(1));
  auto cos = batch_function(DistanceType::Cosine)(*q, *v);
  // Row 0 is a zero vector without a direction; its cosine is NaN as a value, not a null, since
  // the mask marks row 1 alone.
  EXPECT_TRUE(std::isnan((*cos)->value(0)));
  EXPECT_NEAR((*cos)->value(2), 1.0f - 3.0f / 5.0f, 1e-6);

  auto bytes = fsl<UInt8Type>({0x0F, 0x00, 0xF0, 0xFF}, 2);
  auto h = hamming_distance_batch(*prim<UInt8Type>({0x0F, 0x00}), *bytes);
  EXPECT_EQ((*h)->value(0), 0.0f);
  // Counts differing bits: 0x0F against 0xF0 gives 8 and 0x00 against 0xFF gives 8 more.
  EXPECT_EQ((*h)->value(1), 16.0f);

  // Sliced lists score their visible rows only.
  auto sliced = arrow::make_array(v->data())->slice(1, 2);
  // The slice starts at the null row, so mask and values must both shift by one. If the values did
  // not, index 1 would read (3,4) and give 0 instead of 20.
  auto s = l2_distance_batch(*q, arrow::as<arrow::FixedSizeListArray>(*sliced));
  ASSERT_EQ((*s)->length(), 2);
  EXPECT_TRUE((*s)->is_null(0));
  EXPECT_EQ((*s)->value(1), 20.0f);

  // No rows is a valid input and gives an empty result, unlike a list size of 0, which is an
  // error.
  auto empty = l2_distance_batch(*q, *fsl<Float32Type>({}, 2));
  EXPECT_EQ((*empty)->length(), 0);
}

// The batch paths give the pairwise kernels' bits; Int8 compares as floats; the cosine
// members for sizes 8 and 16 agree with the general kernel within rounding.
TEST(DistanceBatch, TypedPathsMatchThePairwiseKernels) {
  for (int32_t d : {8, 16, 24, 768}) {
    std::vector<float> q(d), vals(3 * d);
    // Whole numbers from -5 to 5 here and -6 to 6 below fit Int8 and float exactly. Even at 768
    // values the squared differences sum to at most 768 * 121 = 92928, which a float holds
    // exactly, so the Int8 and Float32 results can be compared for equality.
    for (int32_t i = 0; i < d; ++i) q[i] = static_cast<float>((i * 7) % 11) - 5.0f;
    for (int32_t i = 0; i < 3 * d; ++i) vals[i] = static_cast<float>((i * 5) % 13) - 6.0f;
    auto v = fsl<Float32Type>(vals, d);
    auto qa = prim<Float32Type>(q);
    auto l2 = *l2_distance_batch(*qa, *v);
    auto cos = *cosine_distance_batch(*qa, *v);
    for (int row = 0; row < 3; ++row) {
      std::span<const float> r(vals.data() + row * d, d);
      EXPECT_EQ(l2->value(row), linalg::l2(std::span<const float>(q), r));
      // Cosine takes roots and a quotient, which round, so a tolerance replaces equality.
      EXPECT_NEAR(cos->value(row), cosine_distance(std::span<const float>(q), r), 1e-6);
    }
    std::vector<int8_t> qi(q.begin(), q.end()), vi(vals.begin(), vals.end());
    auto li = *l2_distance_batch(*prim<Int8Type>(qi), *fsl<Int8Type>(vi, d));
    auto di = *dot_distance_batch(*prim<Int8Type>(qi), *fsl<Int8Type>(vi, d));
    auto df = *dot_distance_batch(*qa, *v);
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(li->value(row), l2->value(row));
      EXPECT_EQ(di->value(row), df->value(row));
    }
  }
  auto h = *l2_distance_batch(*prim<Float16Type>({arrow::Half::from_float(1), arrow::Half::from_float(2)}),
                              *fsl<Float16Type>({arrow::Half::from_float(0), arrow::Half::from_float(0)}, 2));
  // Half input, float result: 1 + 4 = 5.
  EXPECT_EQ(h->value(0), 5.0f);
  auto dd = *dot_distance_batch(*prim<Float64Type>({1, 2}), *fsl<Float64Type>({3, 4}, 2));
  EXPECT_EQ(dd->value(0), -10.0f);
}

TEST(DistanceBatch, ErrorTexts) {
  auto f32 = prim<Float32Type>({1, 2});
  auto u8 = prim<UInt8Type>({1, 2});
  auto halves = fsl<Float16Type>({arrow::Half::from_float(1), arrow::Half::from_float(2)}, 2);
  auto floats = fsl<Float32Type>({1, 2}, 2);
  struct Case {
    // The pointers borrow from the four arrays above, which outlive the table.
    BatchFunction f;
    const arrow::Array* q;
    const arrow::FixedSizeListArray* v;
    const char* text;
  };
  // The wording differs between functions for the same mismatch, down to the error prefix, the
  // case of the type name and the colon, so each text is pinned separately. The last two rows give
  // one text for two query types: Hamming names the column's type when the query is bytes.
  for (const Case& c : std::vector<Case>{
           {l2_distance_batch, f32.get(), halves.get(), "Compute error: Cannot downcast to the same type: float32 != Float16"},
           {dot_distance_batch, f32.get(), halves.get(), "Invalid argument error: Invalid type: expect Float32 got Float16"},
           {cosine_distance_batch, f32.get(), halves.get(), "Invalid argument error: Unsupported data type Float16"},
           {l2_distance_batch, u8.get(), floats.get(), "Compute error: Unsupported data type: UInt8"},
           {dot_distance_batch, u8.get(), floats.get(), "Invalid argument error: Unsupported data type: UInt8"},
           {cosine_distance_batch, u8.get(), floats.get(), "Invalid argument error: Unsupported data type UInt8"},
           {hamming_distance_batch, f32.get(), floats.get(), "Invalid argument error: Unsupported data type: Float32"},
           {hamming_distance_batch, u8.get(), floats.get(), "Invalid argument error: Unsupported data type: Float32"},
       }) {
    auto r = c.f(*c.q, *c.v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// Inputs that used to read past the query or divide by zero are refused.
TEST(DistanceBatch, ShortQueryZeroSizeAndEmptyHammingQueryAreErrors) {
  auto v = fsl<Float32Type>({1, 2, 3, 4}, 4);
  // One query value against a list size of 4 is too short; against a list size of 0 the query is
  // long enough, so that refusal is about the size itself. Just the error kind is pinned here, not
  // the text.
  for (BatchFunction f : {l2_distance_batch, dot_distance_batch, cosine_distance_batch}) {
    auto r = f(*prim<Float32Type>({1}), *v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), arrow::ErrorKind::InvalidArgument);
    auto zero = f(*prim<Float32Type>({1}), *fsl<Float32Type>({}, 0));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), arrow::ErrorKind::InvalidArgument);
  }
  auto h = hamming_distance_batch(*prim<UInt8Type>({}), *fsl<UInt8Type>({1, 2}, 2));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), arrow::ErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace vimra::linalg
