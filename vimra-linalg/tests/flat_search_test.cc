/*
 * Pins vector normalisation, the multivector score and the flat search that adds a distance column
 * to a record batch. Normalisation is compared with hand-worked values and, for half precision,
 * with a plain restatement of the steps. The helper multi builds list columns for the multivector
 * and flat search tests, while batch and run wrap the flat search so that a test gets either the
 * new batch or its error.
 */
#include "vimra-linalg/flat_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vimra-linalg/multivector.h"
#include "vimra-linalg/normalize.h"
#include "vimra-linalg/tests/test_support.h"

namespace vimra::linalg {
namespace {

using namespace testing;
using arrow::Float16Type;
using arrow::Float32Type;
using arrow::Float64Type;
using arrow::UInt64Type;
using arrow::UInt8Type;

TEST(Normalize, UnitLengthPerRowAndRefusedTypes) {
  // Row 0 has norm 5, giving 0.6 and 0.8. Row 1 is both zero and null: its values are still
  // divided, so NaN sits in the child, while the null stays in the list's mask and the child has
  // none of its own.
  auto v = fsl<Float32Type>({3, 4, 0, 0}, 2, validity({true, false}));
  auto n = normalize_vectors(*v);
  ASSERT_TRUE(n);
  const auto& vals = arrow::as<arrow::Float32Array>(*(*n)->values());
  EXPECT_EQ(vals.value(0), 0.6f);
  EXPECT_EQ(vals.value(1), 0.8f);
  EXPECT_TRUE(std::isnan(vals.value(2)));  // zero vector: 0/0
  EXPECT_TRUE((*n)->is_null(1));
  EXPECT_EQ(vals.null_count(), 0);

  auto d = normalize_vector(*prim<Float64Type>({0, 2}));
  EXPECT_EQ(arrow::as<arrow::Float64Array>(**d).value(1), 1.0);
  // With no values the step is 0 too, but the loop over runs ends before its first pass.
  EXPECT_EQ((*normalize_vector(*prim<Float32Type>({})))->length(), 0);
  // Half precision rounds the squares, the sum and the norm to half.
  auto h = normalize_vector(*prim<Float16Type>({arrow::Half::from_float(3), arrow::Half::from_float(4)}));
  // The squares 9 and 16, the sum 25 and the norm 5 are exact in half, so just the quotient 3/5
  // rounds.
  EXPECT_EQ(arrow::as<arrow::Float16Array>(**h).value(0).to_float(), arrow::Half::from_float(0.6f).to_float());

  EXPECT_EQ(normalize_vector(*prim<arrow::Int32Type>({1})).error().to_string(),
            "Schema error: Normalize only supports float array, got: Int32");
  EXPECT_EQ(normalize_vectors(*fsl<UInt8Type>({1, 2}, 2)).error().to_string(),
            "Schema error: Normalize only supports float array, got: UInt8");
}

// Half vectors come out bit for bit as the software steps give them, whether the processor's
// conversions run or not: vectors shorter and longer than eight values, with subnormals, both
// zeros, infinities, squares past the half range, and quiet and signalling NaNs of both signs.
TEST(Normalize, HalfVectorsBitForBitAsTheSoftwareSteps) {
  // Works one value at a time, with each rounding to half written out. It returns bit patterns
  // because a float comparison would call two NaNs different and -0 equal to +0.
  auto oracle = [](const std::vector<arrow::Half>& x) {
    float sum = -0.0f;
    for (auto h : x) sum = sum + arrow::Half::from_float(h.to_float() * h.to_float()).to_float();
    const float norm = arrow::Half::from_float(std::sqrt(arrow::Half::from_float(sum).to_float())).to_float();
    std::vector<uint16_t> out;
    for (auto h : x) out.push_back(arrow::Half::from_float(h.to_float() / norm).bits);
    return out;
  };
  const std::vector<uint16_t> specials = {0x0001, 0x03FF, 0x8000, 0x0000, 0x3C00, 0xBC00, 0x7BFF, 0x5A00,
                                          0x2E66, 0x1400, 0x8401, 0x3555};
  // A fixed seed keeps the drawn vectors the same on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<std::vector<arrow::Half>> vectors;
  // Sizes chosen around the block of eight: 1 and 7 use the tail loop alone, 8 and 768 the blocks
  // alone, 9 and 17 blocks plus one tail value.
  for (size_t n : {1, 7, 8, 9, 17, 768}) {
    std::vector<arrow::Half> v(n);
    for (auto& h : v) h = arrow::Half::from_bits(specials[rng() % specials.size()]);
    vectors.push_back(v);
    // The mask clears the sign and the top exponent bit, so values stay below 2. The push above
    // copied v, so it can be refilled.
    for (auto& h : v) h = arrow::Half::from_bits(static_cast<uint16_t>(rng() & 0x3FFF));  // small finite values
    vectors.push_back(v);
  }
  for (uint16_t odd : {0x7C00, 0xFC00, 0x7E01, 0xFE00, 0x7C01, 0xFD55}) {  // inf, -inf, quiet and signalling NaNs
    std::vector<arrow::Half> v(11, arrow::Half::from_float(0.5f));
    // Index 9 lies past the first block of eight, so the odd value enters through the tail but
    // reaches the block through the norm: with an infinity there, 0.5 / inf gives 0 in the other
    // places and inf / inf gives NaN at index 9.
    v[9] = arrow::Half::from_bits(odd);
    vectors.push_back(v);
  }
  vectors.push_back(std::vector<arrow::Half>(16, arrow::Half::from_bits(0)));  // a zero vector: NaN
  for (const auto& v : vectors) {
    auto got = normalize_vector(*prim<Float16Type>(v));
    ASSERT_TRUE(got);
    const auto& values = arrow::as<arrow::Float16Array>(**got);
    std::vector<uint16_t> bits;
    for (int64_t i = 0; i < values.length(); ++i) bits.push_back(values.value(i).bits);
    EXPECT_EQ(bits, oracle(v)) << "a vector of " << v.size();
  }
}

// Offsets count items, not floats, and need one more entry than there are rows: {0, 2, 3, 4} makes
// rows of 2, 1 and 1 items. The result is dereferenced unchecked, so pass valid offsets only.
std::shared_ptr<const arrow::ListArray> multi(std::shared_ptr<const arrow::FixedSizeListArray> items,
                                              std::vector<int32_t> offsets,
                                              std::optional<arrow::NullBuffer> rows = std::nullopt) {
  return *arrow::ListArray::try_new(arrow::field("item", items->data_type(), true),
                                    arrow::Buffer::from_vector(std::move(offsets)), items, std::move(rows));
}

TEST(Multivector, BestMatchPerQueryVector) {
  // Rows: {(1,0),(0,1)}, null, {(1,0)}
  auto items = fsl<Float32Type>({1, 0, 0, 1, 9, 9, 1, 0}, 2);
  auto col = multi(items, {0, 2, 3, 4}, validity({true, false, true}));
  // Two query vectors plus 1 ignored trailing element.
  auto q = prim<Float32Type>({1, 0, 0, 1, 7});
  auto r = multivector_distance(*q, *col, DistanceType::L2);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], -1.0f);  // both found exactly: 1 - (1 + 1)
  EXPECT_TRUE(std::isnan((*r)[1]));
  // The row holds only (1,0). The second query vector (0,1) is at squared distance 2 from it, a
  // similarity of -1; with the exact match's 1 the sum is 0 and the distance 1.
  EXPECT_EQ((*r)[2], 1.0f - (1.0f + (1.0f - 2.0f)));
  // A query shorter than one vector scores every row 1.
  EXPECT_EQ((*multivector_distance(*prim<Float32Type>({1}), *col, DistanceType::Dot))[0], 1.0f);

  auto bytes = multi(fsl<UInt8Type>({0x00, 0xFF, 0x0F}, 1), {0, 2, 3});
  auto h = multivector_distance(*prim<UInt8Type>({0x0F}), *bytes, DistanceType::Hamming);
  // Both items differ from 0x0F in 4 bits, so the best similarity is 1 - 4 = -3, and 1 - (-3) = 4.
  // A best that started at 0 and kept it would give 1.
  EXPECT_EQ((*h)[0], 4.0f);
  EXPECT_EQ((*h)[1], 0.0f);

  auto not_fsl = *arrow::ListArray::try_new(arrow::field("item", arrow::float32(), true),
                                            arrow::Buffer::from_vector(std::vector<int32_t>{0, 1}),
                                            prim<Float32Type>({1}), std::nullopt);
  EXPECT_EQ(multivector_distance(*q, *not_fsl, DistanceType::L2).error().to_string(),
            "Invalid argument error: vectors must be a list of fixed size list");
  EXPECT_EQ(multivector_distance(*prim<arrow::Int32Type>({1}), *col, DistanceType::L2).error().to_string(),
            "Invalid argument error: query must be a float array or binary array");
  // Combinations without a defined result are errors, not stops.
  EXPECT_FALSE(multivector_distance(*prim<Float64Type>({1, 0}), *col, DistanceType::L2));
  // This and the next are refused for pairing metric and query type wrongly; the Float64 query
  // above passes that check and fails on the Float32 items.
  EXPECT_FALSE(multivector_distance(*prim<UInt8Type>({1, 0}), *col, DistanceType::L2));
  EXPECT_FALSE(multivector_distance(*q, *col, DistanceType::Hamming));
}

arrow::RecordBatch batch(std::vector<std::pair<std::string, arrow::ArrayRef>> cols) {
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(arrow::field(name, a->data_type(), true));
    arrays.push_back(a);
  }
  return *arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(fields), arrays);
}

// Waits for the search to finish. The outer layer must hold a value; the inner Result is handed
// back as it is, so tests can look at its error.
Result<arrow::RecordBatch> run(arrow::ArrayRef key, DistanceType t, std::string column, arrow::RecordBatch b) {
  auto joined = flat_compute_distances(std::move(key), t, std::move(column), std::move(b)).get();
  EXPECT_TRUE(joined.has_value());
  return *std::move(joined);
}

// Wherever an old _distance column stands, it is dropped and the new one goes last, so three
// columns come out of three. The stale 9s match none of the expected distances.
TEST(FlatComputeDistances, MaskAndStaleDistanceColumn) {
  auto vectors = fsl<Float32Type>({0, 0, 3, 4, 1, 1, 5, 5}, 2, validity({true, true, false, true}));
  // The null _rowid sits on a row with a good vector and the null vector on a row with a good
  // _rowid, so each source of nulls is tested alone.
  auto rowid = arrow::UInt64Array::from_optional({1, std::nullopt, 3, 4});
  auto stale = prim<Float32Type>({9, 9, 9, 9});
  auto key = prim<Float32Type>({0, 0});
  for (size_t at : {0u, 1u, 2u}) {
    std::vector<std::pair<std::string, arrow::ArrayRef>> cols = {{"vector", vectors}, {"_rowid", rowid}};
    cols.insert(cols.begin() + static_cast<long>(at), {"_distance", stale});
    auto out = run(key, DistanceType::L2, "vector", batch(cols));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->num_columns(), 3u);
    EXPECT_EQ(out->schema()->field(0)->name(), "vector");
    EXPECT_EQ(out->schema()->field(2)->name(), "_distance");
    const auto& d = arrow::as<arrow::Float32Array>(*out->column(2));
    EXPECT_EQ(d.value(0), 0.0f);
    EXPECT_TRUE(d.is_null(1));  // null _rowid
    EXPECT_TRUE(d.is_null(2));  // null vector
    // 5*5 + 5*5 = 50, from the one row after both nulls.
    EXPECT_EQ(d.value(3), 50.0f);
    // The vector column keeps its own mask.
    EXPECT_EQ(out->column(0)->null_count(), 1);
  }
  // Without _rowid only the vector's mask counts.
  auto out = run(key, DistanceType::L2, "vector", batch({{"vector", vectors}}));
  EXPECT_EQ(out->column(1)->null_count(), 1);
}

// A null multivector row comes out as a NaN value with no null in the distance column, unlike a
// plain vector column, whose mask carries over.
TEST(FlatComputeDistances, MultivectorNaNAndErrors) {
  auto col = multi(fsl<Float32Type>({1, 0, 0, 1}, 2), {0, 1, 2}, validity({true, false}));
  auto out = run(prim<Float32Type>({1, 0}), DistanceType::L2, "mv",
                 batch({{"mv", col}, {"_rowid", prim<UInt64Type>({1, 2})}}));
  ASSERT_TRUE(out);
  const auto& d = arrow::as<arrow::Float32Array>(*out->column(2));
  EXPECT_EQ(d.null_count(), 0);
  EXPECT_TRUE(std::isnan(d.value(1)));

  auto missing = run(prim<Float32Type>({1, 0}), DistanceType::L2, "vec", batch({{"mv", col}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::Schema);
  EXPECT_EQ(missing.error().message(), "column vec does not exist in dataset");

  // An error from the distance function arrives as kind Arrow with its text inside the message,
  // hence the search for a part of it.
  auto bad = run(prim<Float32Type>({1, 0}), DistanceType::L2, "v",
                 batch({{"v", fsl<Float16Type>({arrow::Half::from_float(1), arrow::Half::from_float(2)}, 2)}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::Arrow);
  EXPECT_NE(bad.error().to_string().find("Cannot downcast to the same type: float32 != Float16"), std::string::npos);
}

}  // namespace
}  // namespace vimra::linalg
