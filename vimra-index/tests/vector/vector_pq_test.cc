/*
 * Checks product quantization from training to search. A codebook is trained or given, vectors are
 * coded against it, and the codes go into a storage whose distance calculators are compared with
 * sums or tables worked out separately. Codes are written row by row but scanned column by column,
 * so much of the checking concerns which layout a buffer is in and who keeps it alive. Small
 * codebooks with predictable centroids let expected codes and distances be worked out by hand,
 * while seeded random data covers the scans. Failures are checked by error kind or text, and
 * out-of-range transposes by process death.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>

#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {
namespace {

using namespace testing;
using arrow::Float32Type;
using arrow::Float64Type;
using arrow::UInt8Type;

// Covers the metadata's JSON text in both directions. The codebook itself never appears in the
// text: only its position, its shape and the inline tensor bytes do.
TEST(PQMetadata, JsonFormsAndReaderTexts) {
  ProductQuantizer pq;
  pq.num_bits = 8;
  pq.num_sub_vectors = 16;
  pq.dimension = 128;
  pq.codebook = fsl<Float32Type>(std::vector<float>(256 * 128), 128);
  auto md = pq.metadata();
  EXPECT_EQ(md.to_json(),
            R"({"codebook_position":0,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":false})");
  EXPECT_EQ(md.codebook, pq.codebook);  // shared, not copied
  md.codebook_tensor = {8, 1, 255};
  EXPECT_NE(md.to_json().find(R"("codebook_tensor":[8,1,255])"), std::string::npos);
  // The metadata passed in supplies the codebook position and the transposed flag, while the
  // quantizer supplies the rest. Position 7 comes back as buffer index 7, but the default position
  // 0 means there is no buffer at all.
  auto with = pq.metadata(QuantizationMetadata{7, nullptr, true});
  EXPECT_EQ(with.codebook_position, 7u);
  EXPECT_TRUE(with.transposed);
  EXPECT_EQ(with.buffer_index(), std::optional<uint32_t>(7));
  EXPECT_EQ(md.buffer_index(), std::nullopt);

  auto back = ProductQuantizationMetadata::from_json(md.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->codebook_tensor, (std::vector<uint8_t>{8, 1, 255}));
  EXPECT_EQ(back->num_sub_vectors, 16u);
  // The reader takes object keys in any order and ignores unknown ones such as "future". It also
  // takes a plain array holding the six values in the order in which the writer emits the fields.
  EXPECT_TRUE(ProductQuantizationMetadata::from_json(
      R"({"transposed":true,"future":1,"codebook_position":2,"nbits":4,"num_sub_vectors":2,"dimension":8,"codebook_tensor":[]})"));
  EXPECT_TRUE(ProductQuantizationMetadata::from_json("[0,8,2,8,[],false]"));
  // Each text breaks one rule: the transposed key is missing, 256 does not fit in a byte,
  // characters follow the closing brace, and the array has a seventh value. Unknown keys are
  // tolerated, but missing or surplus values are not.
  for (std::string bad : {R"({"codebook_position":0,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[]})",
                          R"({"codebook_position":0,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[256],"transposed":false})",
                          R"({"codebook_position":0,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[],"transposed":false} x)",
                          "[0,8,2,8,[],false,1]"}) {
    auto r = ProductQuantizationMetadata::from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    EXPECT_EQ(r.error().message(), "Failed to parse PQ metadata: " + bad);
  }
}

// A codebook whose centroid j of every sub-vector is (j, j): a sub-vector (v, v) codes to v.
std::shared_ptr<const arrow::FixedSizeListArray> diagonal_book(size_t m, uint32_t nbits) {
  // The values run sub-vector by sub-vector, then centroid by centroid, two floats each. For m = 2
  // and 8 bits that makes 2 * 256 * 2 = 1024 floats.
  const size_t k = size_t{1} << nbits;
  std::vector<float> book;
  for (size_t s = 0; s < m; ++s)
    for (size_t j = 0; j < k; ++j) book.insert(book.end(), {static_cast<float>(j), static_cast<float>(j)});
  // The list width is the whole vector dimension, which gives k lists, but a list is not one
  // centroid of every sub-vector. With m = 2 the first list is (0, 0, 1, 1), which is centroids 0
  // and 1 of sub-vector 0.
  return fsl<Float32Type>(book, static_cast<int32_t>(2 * m));
}

// Separates what the build refuses from what only coding refuses. Several parameter sets train or
// are accepted, and then fail in transform.
TEST(ProductQuantizer, BuildAndTransformErrors) {
  PQBuildParams p;
  p.num_bits = 8;
  p.num_sub_vectors = 2;
  p.generators = seeded(1);
  auto rows = [](size_t n, int32_t dim) { return fsl<Float32Type>(clustered(n, static_cast<size_t>(dim), 4, 3), dim); };
  struct Case {
    Result<ProductQuantizer> r;
    VimraError::Kind kind;
    std::string text;
  };
  PQBuildParams three = p;
  three.num_sub_vectors = 3;
  std::vector<Case> cases;
  // Training needs 2^num_bits rows, here 256, so 255 is one short. The 256-row build further down
  // pins the other side of this limit.
  cases.push_back({p.build(rows(255, 4)), VimraError::Kind::Index,
                   "Not enough rows to train PQ. Requires 256 rows but only 255 available"});
  // 300 rows are enough for 8 bits, so the only thing wrong here is that 3 does not divide 10.
  cases.push_back({three.build(rows(300, 10)), VimraError::Kind::InvalidInput,
                   "num_sub_vectors must divide vector dimension 10, but got 3"});
  cases.push_back({p.build(arrow::Float32Array::from_vector({1})), VimraError::Kind::Index,
                   "PQ builder: input is not a FixedSizeList: Float32"});
  cases.push_back({ProductQuantizer::build(p, rows(300, 4), DistanceType::Cosine), VimraError::Kind::Index,
                   "PQ code does not support cosine"});
  // 1024 integers in lists of 4 make 256 rows, again enough to train, which leaves the value type
  // as the reason for the refusal.
  cases.push_back({p.build(fsl<arrow::Int32Type>(std::vector<int32_t>(1024), 4)), VimraError::Kind::Index,
                   "PQ builder: unsupported data type: Int32"});
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.text;
    EXPECT_EQ(c.r.error().kind(), c.kind);
    // Searches for the text instead of comparing the whole string, because to_string may put more
    // around the message.
    EXPECT_NE(c.r.error().to_string().find(c.text), std::string::npos) << c.r.error().to_string();
  }
  EXPECT_TRUE(p.build(rows(256, 4)));  // exactly k rows are enough

  // Odd m at 4 bits trains but cannot code; 6 bits trains 64 centroids but cannot code.
  PQBuildParams odd = p;
  odd.num_bits = 4;
  odd.num_sub_vectors = 3;
  // 64 rows exceed the 16 that 4 bits need, and 3 divides 6, so training succeeds. Coding packs
  // two 4-bit codes into a byte, and an odd number of sub-vectors would leave half a byte over.
  auto q = odd.build(rows(64, 6));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->transform(*rows(2, 6)).error().message(),
            "PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got 3");
  PQBuildParams six = p;
  six.num_bits = 6;
  // 2^6 = 64, so these rows are exactly enough. The codebook length counts centroids per
  // sub-vector, not floats.
  auto s = six.build(rows(64, 4));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->codebook->length(), 64);
  EXPECT_EQ(s->transform(*rows(2, 4)).error().message(), "ProductQuantization: num_bits 6 not supported");
  // 0 bits train one centroid per sub-vector; 17 bits ask for more rows than there are.
  PQBuildParams none = p;
  none.num_bits = 0;
  auto one = none.build(rows(4, 4));
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->codebook->length(), 1);
  EXPECT_EQ(one->transform(*rows(2, 4)).error().message(), "ProductQuantization: num_bits 0 not supported");
  PQBuildParams wide = p;
  wide.num_bits = 17;
  EXPECT_EQ(wide.build(rows(300, 4)).error().message(),
            "Not enough rows to train PQ. Requires 131072 rows but only 300 available");
  // This quantizer has 6 bits, which transform refused above, yet the error is about the input
  // type. The type of the input is therefore checked before the bit width.
  EXPECT_EQ(s->transform(*arrow::Float32Array::from_vector({1})).error().message(),
            "Expect to be a FixedSizeList<float> vector array, got: Float32 array");

  // A given codebook is taken unchecked by the build; coding then refuses it.
  PQBuildParams given = p;
  // Three values cannot form a codebook for dimension 4 at 8 bits. The build also accepts 2 rows
  // here, far below 256, since nothing is trained when a codebook is given.
  given.codebook = arrow::Float32Array::from_vector({1, 2, 3});
  auto unchecked = given.build(rows(2, 4));
  ASSERT_TRUE(unchecked);
  // Parameters that name no distance type give a quantizer that uses L2.
  EXPECT_EQ(unchecked->distance_type, DistanceType::L2);
  auto refused = unchecked->transform(*rows(2, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Index);
}

// Uses a codebook with known centroids, so that each code can be read off the input and the packed
// bytes checked by hand.
TEST(ProductQuantizer, CodesPackingTiesAndRetrain) {
  PQBuildParams p;
  p.num_bits = 4;
  p.num_sub_vectors = 4;
  // The parameter takes the flat values, not the list array, so the widths come from the other
  // settings: dimension 8 in 4 sub-vectors gives 2 floats each, with 16 centroids.
  p.codebook = diagonal_book(4, 4)->values();
  auto pq = p.build(fsl<Float32Type>(std::vector<float>(8), 8));
  ASSERT_TRUE(pq);
  // Sub-vector codes 3, 10, 7, 1; the last sub-vector sits exactly between 1 and 2.
  auto codes = pq->transform(*fsl<Float32Type>({3, 3, 10, 10, 7, 7, 1.5f, 1.5f}, 8));
  ASSERT_TRUE(codes);
  const auto& bytes = arrow::as<arrow::UInt8Array>(*(*codes)->values());
  // The earlier sub-vector takes the low four bits: 3 | 10 << 4 = 0xA3, then 7 | 1 << 4 = 0x17.
  // The tie at 1.5 therefore goes to the lower centroid, 1.
  EXPECT_EQ(bytes.value(0), 0xA3);
  EXPECT_EQ(bytes.value(1), 0x17);
  // A sub-vector that no centroid scores below infinity (NaN) has no code: an error naming it.
  auto nan = pq->transform(*fsl<Float32Type>({3, 3, 10, 10, 7, 7, 1, 1, 3, 3, 10, 10, NAN, 7, 1, 1}, 8));
  // The NaN is value 12 of the input. With 8 values per row that is row 1, offset 4, and with 2
  // values per sub-vector it is sub-vector 2. One such value fails the whole call, even though row
  // 0 could be coded.
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(nan.error().message(), "PQ: sub-vector 2 of row 1 has no nearest centroid");

  // A failed retrain leaves the quantizer as it was.
  auto before = pq->codebook;
  auto st = pq->retrain(fsl<Float32Type>(std::vector<float>(8 * 3), 8));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Not enough rows to train PQ. Requires 16 rows but only 3 available");
  // Compares pointers, so the quantizer must still hold the very same codebook, not an equal one.
  EXPECT_EQ(pq->codebook, before);
}

// Runs the whole path: train, encode, store, decode, then compare with the input. A mistake in the
// layout of the codes or the codebook would show up as a large reconstruction error.
TEST(ProductQuantizer, TrainingReconstructsClusteredVectors) {
  const size_t dim = 16;
  auto values = clustered(3000, dim, 32, 11, 0.02f);
  PQBuildParams p;
  p.num_bits = 8;
  p.num_sub_vectors = 4;
  p.max_iters = 20;
  p.generators = seeded(4);
  auto pq = p.build(fsl<Float32Type>(values, dim));
  ASSERT_TRUE(pq);
  auto codes = pq->transform(*fsl<Float32Type>(values, dim));
  ASSERT_TRUE(codes);
  // All row ids are 1, which is fine because the rows are looked up by position below. The batch
  // holds row-major codes, as transform gives them, and the metadata says so through its
  // transposed flag.
  auto batch = *arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true),
                                                          ProductQuantizer::field(4, 8)}),
      {arrow::UInt64Array::from_vector(std::vector<uint64_t>(3000, 1)), *codes});
  auto storage = ProductQuantizationStorage::try_from_batch(batch, pq->metadata(), DistanceType::L2);
  ASSERT_TRUE(storage) << storage.error();
  // Sums the squared error over all rows. Noise of 0.02 has variance 0.0004, so 16 values give
  // about 0.0064 per row, and the limit is twice that, 0.0128.
  double err = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    auto decoded = storage->get_centroids(storage->get_pq_code(i));
    err += linalg::l2(arrow::as<arrow::Float32Array>(*decoded).values(),
                      std::span<const float>(values).subspan(i * dim, dim));
  }
  // Noise variance 0.0004 per value: the reconstruction stays at that order.
  EXPECT_LT(err / 3000, dim * 0.0004 * 2);
}

// Compares the column-wise scan, the single-row lookup and a plain sum over the same random table.
// An odd row count of 37 keeps the scan from dividing evenly into blocks of an even size.
TEST(PQDistances, EightBitScanEqualsPerVectorSums) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-2, 2);
  const size_t m = 3, n = 37;
  std::vector<float> table(m * 256);
  for (auto& t : table) t = u(rng);
  std::vector<uint8_t> row_major(n * m);
  for (auto& c : row_major) c = static_cast<uint8_t>(rng());
  // Afterwards the code of row v for sub-vector s sits at s * n + v. The row-major original is
  // kept to work out the expected sums.
  auto codes = transpose_pq_codes(row_major, n, m);
  auto d = compute_pq_distances(table, 8, m, codes, 10);
  PQDistCalculator calc(table, arrow::UInt8Array::from_vector(codes), m, 8, DistanceType::L2);
  PQDistCalculator dot(table, arrow::UInt8Array::from_vector(codes), m, 8, DistanceType::Dot);
  auto all_dot = dot.distance_all(10);
  for (size_t v = 0; v < n; ++v) {
    float want = 0.0f;
    // Adds in sub-vector order starting from zero. The comparison below is exact, and float
    // addition in another order could round differently.
    for (size_t s = 0; s < m; ++s) want += table[s * 256 + row_major[v * m + s]];
    EXPECT_EQ(d[v], want);
    EXPECT_EQ(calc.distance(static_cast<uint32_t>(v)), want);
    // The dot calculator is compared only with its own full scan, not with the raw table sum, so
    // the test fixes that both routes agree and not what value they give.
    EXPECT_EQ(dot.distance(static_cast<uint32_t>(v)), all_dot[v]);
  }
  EXPECT_TRUE(compute_pq_distances(table, 8, m, {}, 10).empty());
  EXPECT_TRUE(compute_pq_distances(table, 4, 2, {}, 10).empty());
}

// 4 bits: exact ranges, both byte-table members equal, and approximations centred on the
// exact sums (every sub-vector's entry is shifted by min, so m of them come back).
TEST(PQCodes, TransposeKeepsTheInputsLength) {
  struct Case {
    std::vector<uint8_t> codes;
    size_t rows, columns;
    std::vector<uint8_t> want;
  };
  // The byte at row r and column c moves from r * columns + c to c * rows + r. In the 2 by 3 case
  // the value 3, at row 1 and column 0, moves from index 3 to index 1. The third case undoes the
  // second by swapping the two counts.
  const std::vector<Case> cases = {
      {{}, 5, 0, {}},
      {{0, 1, 2, 3, 4, 5}, 2, 3, {0, 3, 1, 4, 2, 5}},
      {{0, 3, 1, 4, 2, 5}, 3, 2, {0, 1, 2, 3, 4, 5}},
      // A trailing part chunk is not read; the byte it would fill stays 0.
      {{1, 2, 3, 4, 5, 6, 7}, 2, 3, {1, 4, 2, 5, 3, 6, 0}},
      {{9, 8}, 1, 3, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transpose_pq_codes(c.codes, c.rows, c.columns), c.want) << c.rows << "x" << c.columns;
  }
  // A position past the end is a caller's broken promise, never a write out of bounds.
  const std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  // With 4 rows, the byte at row 1 and column 1 belongs at 1 * 4 + 1 = 5, one past the last index
  // of a five-byte output.
  EXPECT_DEATH(transpose_pq_codes(five, 4, 2), "index out of bounds");
  // The second byte of the first chunk would belong at index SIZE_MAX, so a huge row count has to
  // be caught as well.
  EXPECT_DEATH(transpose_pq_codes(five, SIZE_MAX, 2), "index out of bounds");
  // Zero columns are accepted only with empty input, as in the first case above. With bytes
  // present there is no chunk size to split them by.
  EXPECT_DEATH(transpose_pq_codes(five, 1, 0), "chunk size must be non-zero");
}

// At 4 bits the scan mixes exact sums with approximate ones. The first k_hint rows and the last 8
// are exact, and the rows between are summed from a table reduced to bytes and then scaled back.
TEST(PQDistances, FourBitRangesMembersAndOffset) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(100, 200);  // a large min makes a lost offset obvious
  // Eight 4-bit codes take four bytes per row, so b is m / 2 and each sub-vector has 16 table
  // entries.
  const size_t m = 8, b = 4, n = 5000;
  std::vector<float> table(m * 16);
  for (auto& t : table) t = u(rng);
  std::vector<uint8_t> codes(n * b);
  for (auto& c : codes) c = static_cast<uint8_t>(rng());
  std::vector<float> exact(n, 0.0f);
  compute_exact_4bit_distances(table, n, codes, 0, n, exact);
  auto d = compute_pq_distances(table, 4, m, codes, 1000);
  for (size_t v = 0; v < 1000; ++v) EXPECT_EQ(d[v], exact[v]);
  for (size_t v = 4992; v < n; ++v) EXPECT_EQ(d[v], exact[v]);
  double mean_error = 0;
  // Splits the range from 100, the lowest value a table entry can have, up to the largest of the
  // first 1000 sums into 255 steps. Sums cannot exceed 8 * 200 = 1600, so a step is at most 1500 /
  // 255, about 5.9.
  const float step = (*std::max_element(exact.begin(), exact.begin() + 1000) - 100.0f) / 255.0f;
  for (size_t v = 1000; v < 4992; ++v) {
    // Each of the m table entries may be off by rounding, so a row is allowed up to m steps of
    // error. The mean below is held to a single step, because rounding errors partly cancel
    // whereas a wrong offset would not.
    EXPECT_NEAR(d[v], exact[v], static_cast<float>(m) * step) << v;
    mean_error += d[v] - exact[v];
  }
  EXPECT_LT(std::abs(mean_error / 3992), step);  // a lost offset would be (m - 1) * min = 700

  // Entries stay below 80, but eight of them can reach 8 * 79 = 632, more than a byte holds. The
  // two versions must therefore also agree on sums that overflow.
  std::vector<uint8_t> lut(m * 16);
  for (auto& x : lut) x = static_cast<uint8_t>(rng() % 80);
  std::vector<uint8_t> plain(n), simd(n);
  sum_4bit_blocks_plain(lut, b, n, codes, plain);
  sum_4bit_blocks_simd(lut, b, n, codes, simd);
  EXPECT_EQ(plain, simd);
  // All exact with n no larger than max(k_hint, 200).
  auto small = compute_pq_distances(table, 4, m, std::span(codes).first(150 * b), 0);
  // Worked out afresh instead of reusing the earlier sums: codes are stored by column, so reading
  // the same bytes as 150 rows assigns them to different vectors.
  std::vector<float> small_exact(150, 0.0f);
  compute_exact_4bit_distances(table, 150, std::span(codes).first(150 * b), 0, 150, small_exact);
  EXPECT_EQ(small, small_exact);
}

// Builds a batch as the storage reads it, with the row ids before the codes. b is the number of
// code bytes per row, so codes must hold ids.size() * b bytes.
arrow::RecordBatch code_batch(std::vector<uint64_t> ids, std::vector<uint8_t> codes, int32_t b,
                              bool extra_column = false) {
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> cols;
  if (extra_column) {
    fields.push_back(arrow::field("__ivf_part_id", arrow::uint32(), true));
    // An additional leading column, there so that a test can check that the storage drops it.
    cols.push_back(arrow::UInt32Array::from_vector(std::vector<uint32_t>(ids.size(), 0)));
  }
  fields.push_back(arrow::field("_rowid", arrow::uint64(), true));
  cols.push_back(arrow::UInt64Array::from_vector(std::move(ids)));
  // Passing 8 bits makes the list width equal to b whatever the real code width is. Eight
  // sub-vectors at 4 bits are passed as b = 4.
  fields.push_back(ProductQuantizer::field(static_cast<uint64_t>(b), 8));
  cols.push_back(fsl<UInt8Type>(std::move(codes), b));
  return *arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(fields), cols);
}

// Follows three rows through loading, decoding, measuring and remapping, then loads the same kind
// of data in other column orders, at 4 bits, empty, and as slices.
TEST(PQStorage, LayoutDecodeRemapAndCosine) {
  // Row-major N=3, m=2, 8 bits.
  auto book = diagonal_book(2, 8);  // dimension 4, sub-vector width 2
  auto s = ProductQuantizationStorage::create(book, code_batch({10, 11, 12}, {1, 2, 3, 4, 5, 6}, 2, true), 8, 2, 4,
                                              DistanceType::Cosine, false);
  ASSERT_TRUE(s) << s.error();
  // Cosine is accepted at load but kept as L2, so distances from this storage are squared L2
  // values.
  EXPECT_EQ(s->distance_type(), DistanceType::L2);
  ASSERT_EQ(s->to_batches()[0].num_columns(), 2u);
  EXPECT_EQ(s->to_batches()[0].schema()->field(0)->name(), "_rowid");
  const auto& flat = arrow::as<arrow::UInt8Array>(
      *arrow::as<arrow::FixedSizeListArray>(*s->to_batches()[0].column(1)).values());
  // Rows (1, 2), (3, 4), (5, 6) are kept by column. Row 1 is then read from positions 1 and 1 + 3
  // = 4, which gives back (3, 4).
  EXPECT_EQ(std::vector<uint8_t>(flat.values().begin(), flat.values().end()), (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(s->get_pq_code(1), (std::vector<uint8_t>{3, 4}));
  auto v = s->get_centroids(s->get_pq_code(1));
  EXPECT_EQ(arrow::as<arrow::Float32Array>(*v).values()[2], 4.0f);
  EXPECT_EQ(s->distance_between(1, 1), 0.0f);
  // Four differences of 2, each squared, add up to 16: the distance is not put through a square
  // root.
  EXPECT_EQ(s->distance_between(0, 1), 16.0f);  // (1,1,2,2) vs (3,3,4,4)
  auto calc = s->dist_calculator(*arrow::Float32Array::from_vector({3, 3, 4, 4}));
  ASSERT_TRUE(calc);
  EXPECT_EQ(calc->distance(1), 0.0f);
  EXPECT_EQ(s->dist_calculator_from_id(2).distance(2), 0.0f);

  // An id mapped to nullopt is removed, one mapped to a value is renamed, and one missing from the
  // map stays as it is. Row 12 moves up to position 1 once row 10 is gone, and its codes must move
  // with it.
  auto moved = s->remap({{10, std::nullopt}, {12, 99}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::vector<uint64_t>(moved->row_ids().begin(), moved->row_ids().end()), (std::vector<uint64_t>{11, 99}));
  EXPECT_EQ(moved->get_pq_code(1), (std::vector<uint8_t>{5, 6}));
  auto none = s->remap({{10, std::nullopt}, {11, std::nullopt}, {12, std::nullopt}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_empty());
  // Removing every row still leaves a batch with the full schema, so an emptied storage has the
  // same columns as before.
  EXPECT_EQ(none->to_batches()[0].schema(), s->to_batches()[0].schema());

  // A stored batch of the two columns in the other order is read by their names, in either
  // code layout.
  for (bool transposed : {false, true}) {
    // Both buffers describe the same three rows, one by column and one by row, so the checks below
    // expect the same result from each.
    auto codes = fsl<UInt8Type>(transposed ? std::vector<uint8_t>{1, 3, 5, 2, 4, 6} : std::vector<uint8_t>{1, 2, 3, 4, 5, 6},
                                2);
    auto reversed = arrow::RecordBatch::try_new(
        std::make_shared<const arrow::Schema>(
            arrow::Fields{ProductQuantizer::field(2, 8), arrow::field("_rowid", arrow::uint64(), true)}),
        {codes, arrow::UInt64Array::from_vector({10, 11, 12})});
    ASSERT_TRUE(reversed);
    auto r = ProductQuantizationStorage::create(book, *reversed, 8, 2, 4, DistanceType::L2, transposed);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->to_batches()[0].schema()->field(0)->name(), "_rowid");
    EXPECT_EQ(std::vector<uint64_t>(r->row_ids().begin(), r->row_ids().end()), (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_EQ(r->get_pq_code(1), (std::vector<uint8_t>{3, 4}));
  }

  // 4 bits, m 8: the byte 0x2A at code byte 1 rebuilds centroids 42 and 50.
  std::vector<float> book4(16 * 8);
  // Each value equals its index and sub-vectors are one float wide, so centroid c of sub-vector s
  // is 16 * s + c. The low half of 0x2A gives 32 + 10 = 42 for sub-vector 2, and the high half
  // gives 48 + 2 = 50 for sub-vector 3.
  for (size_t i = 0; i < book4.size(); ++i) book4[i] = static_cast<float>(i);
  auto s4 = ProductQuantizationStorage::create(fsl<Float32Type>(book4, 8),
                                               code_batch({1}, {0x00, 0x2A, 0x00, 0x00}, 4), 4, 8, 8,
                                               DistanceType::L2, false);
  ASSERT_TRUE(s4) << s4.error();
  auto decoded4 = s4->get_centroids(s4->get_pq_code(0));
  auto d4 = arrow::as<arrow::Float32Array>(*decoded4).values();
  EXPECT_EQ(d4[2], 42.0f);
  EXPECT_EQ(d4[3], 50.0f);
  auto empty = ProductQuantizationStorage::create(book, code_batch({}, {}, 2), 8, 2, 4, DistanceType::L2, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len(), 0u);

  // Stored columns that are slices of longer arrays (rows 1 to 3 of 5): the storage reads
  // the slices' own row ids and codes, also through a copy that outlives the original.
  {
    auto ids = arrow::UInt64Array::from_vector({9, 10, 11, 12, 13})->slice(1, 3);
    // The slice holds 1, 3, 5, 2, 4, 6, already stored by column, so its lists of two do not match
    // vectors. The 9, 13 and 7 values outside the slices would appear in the results if the
    // offsets were ignored.
    auto codes = fsl<UInt8Type>({7, 7, 1, 3, 5, 2, 4, 6, 7, 7}, 2)->slice(1, 3);
    auto sliced_batch = arrow::RecordBatch::try_new(
        std::make_shared<const arrow::Schema>(
            arrow::Fields{arrow::field("_rowid", arrow::uint64(), true), ProductQuantizer::field(2, 8)}),
        {ids, codes});
    ASSERT_TRUE(sliced_batch);
    auto sliced = ProductQuantizationStorage::create(book, *sliced_batch, 8, 2, 4, DistanceType::L2, true);
    ASSERT_TRUE(sliced) << sliced.error();
    std::optional<ProductQuantizationStorage> copy(*sliced);
    // Overwriting the result with an error destroys the original storage, so everything after this
    // has to work from the copy alone.
    sliced = std::unexpected(VimraError::internal("dropped"));
    EXPECT_EQ(copy->len(), 3u);
    EXPECT_EQ(std::vector<uint64_t>(copy->row_ids().begin(), copy->row_ids().end()), (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_EQ(copy->row_id(2), 12u);
    EXPECT_EQ(copy->get_pq_code(2), (std::vector<uint8_t>{5, 6}));
    const auto query = arrow::Float32Array::from_vector({3, 3, 4, 4});
    auto owned = copy->dist_calculator(*query);
    auto borrowed = copy->borrowed_dist_calculator(*query);
    ASSERT_TRUE(owned && borrowed);
    // Rows decode to (1, 1, 2, 2), (3, 3, 4, 4) and (5, 5, 6, 6). The query equals the middle one,
    // and the others differ from it by 2 in each of four values.
    EXPECT_EQ(owned->distance_all(0), (std::vector<float>{16, 0, 16}));
    std::vector<float> all;
    borrowed->distance_all_into(0, all);
    EXPECT_EQ(all, (std::vector<float>{16, 0, 16}));
    EXPECT_EQ(borrowed->distance(2), 16.0f);
  }
}

// The storage's table comes from the codebook turned dimension-major at load: every entry
// has the bits the stored layout's builder gives, at 8 and 4 bits, with sub-vectors of 8,
// 3 and 20 values (tail only, lanes and tail), and whether the turned layout comes from the
// record or is made by the storage. Tables of calculators alive side by side on one thread
// stay apart, and a table handed back for reuse is fully rewritten.
TEST(PQStorage, TurnedCodebookTablesMatchTheStoredLayout) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 2.0f);
  struct Case { uint32_t nbits; size_t m, dim; };
  for (Case c : {Case{8, 4, 32}, Case{8, 2, 6}, Case{4, 2, 40}, Case{8, 1, 20}}) {
    SCOPED_TRACE(fmt::format("nbits {} m {} dim {}", c.nbits, c.m, c.dim));
    // b is the code bytes per row: half of m at 4 bits, m at 8. The 4-bit case with m = 2 thus has
    // one byte per row.
    const size_t k = size_t{1} << c.nbits, n = 9, b = c.nbits == 4 ? c.m / 2 : c.m;
    std::vector<float> book(k * c.dim);
    for (auto& x : book) x = g(rng);
    auto fsl_book = fsl<Float32Type>(book, static_cast<int32_t>(c.dim));
    std::vector<uint8_t> codes(n * b);
    for (auto& x : codes) x = static_cast<uint8_t>(rng());
    std::vector<uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    ProductQuantizationMetadata md;
    md.codebook = fsl_book;
    md.nbits = c.nbits;
    md.num_sub_vectors = c.m;
    md.dimension = c.dim;
    md.codebook_by_dimension = turn_codebook(*fsl_book->values(), c.nbits, c.m, c.dim);
    ASSERT_NE(md.codebook_by_dimension, nullptr);
    // This storage receives the turned codebook through its metadata, while the next one has to
    // make its own from the same values.
    auto shared = ProductQuantizationStorage::try_from_batch(code_batch(ids, codes, static_cast<int32_t>(b)), md,
                                                             DistanceType::L2);
    auto own = ProductQuantizationStorage::create(fsl_book, code_batch(ids, codes, static_cast<int32_t>(b)), c.nbits,
                                                  c.m, c.dim, DistanceType::L2, false);
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(shared->metadata().codebook_by_dimension, md.codebook_by_dimension);  // shared, not turned again
    // Calculators from one round are gone before the next begins, so later rounds can receive used
    // tables, while a and b2 hold two tables at the same time for different queries.
    for (int round = 0; round < 3; ++round) {
      std::vector<float> q1(c.dim), q2(c.dim);
      for (auto& x : q1) x = g(rng);
      for (auto& x : q2) x = g(rng);
      auto want1 = build_l2_distance_table<float>(book, c.nbits, c.m, q1);
      auto want2 = build_l2_distance_table<float>(book, c.nbits, c.m, q2);
      auto a = shared->dist_calculator(*arrow::Float32Array::from_vector(q1));
      auto b2 = own->dist_calculator(*arrow::Float32Array::from_vector(q2));
      ASSERT_TRUE(a && b2);
      ASSERT_EQ(a->table().size(), want1.size());
      for (size_t i = 0; i < want1.size(); ++i) {
        // Compares bit patterns because plain float equality would let 0.0 pass for -0.0.
        ASSERT_EQ(std::bit_cast<uint32_t>(a->table()[i]), std::bit_cast<uint32_t>(want1[i])) << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(b2->table()[i]), std::bit_cast<uint32_t>(want2[i])) << i;
      }
      // The calculator that borrows the storage's codes (a flat partition search's) measures
      // every row as the one that holds them, of either layout and code width, whether the
      // query comes as an array or as its values (a residual made in place).
      for (const auto* storage : {&*shared, &*own}) {
        // Three calculators for one query: one that holds the codes, and two that borrow them and
        // so must not be used after the storage is gone.
        auto held = storage->dist_calculator(*arrow::Float32Array::from_vector(q1));
        auto lent = storage->borrowed_dist_calculator(*arrow::Float32Array::from_vector(q1));
        auto of_values = storage->borrowed_dist_calculator(std::span<const float>(q1));
        ASSERT_TRUE(held && lent && of_values);
        const std::vector<float> all_held = held->distance_all(n), all_lent = lent->distance_all(n);
        const std::vector<float> all_of_values = of_values->distance_all(n);
        ASSERT_EQ(all_lent.size(), n);
        ASSERT_EQ(all_of_values.size(), n);
        for (size_t r = 0; r < n; ++r) {
          ASSERT_EQ(std::bit_cast<uint32_t>(all_lent[r]), std::bit_cast<uint32_t>(all_held[r])) << r;
          ASSERT_EQ(std::bit_cast<uint32_t>(all_of_values[r]), std::bit_cast<uint32_t>(all_held[r])) << r;
          ASSERT_EQ(std::bit_cast<uint32_t>(lent->distance(static_cast<uint32_t>(r))),
                    std::bit_cast<uint32_t>(held->distance(static_cast<uint32_t>(r)))) << r;
        }
        // A query of the wrong length is refused in either form with the same text.
        const std::vector<float> short_q(c.dim - 1, 0.5f);
        auto short_array = storage->borrowed_dist_calculator(*arrow::Float32Array::from_vector(short_q));
        auto short_values = storage->borrowed_dist_calculator(std::span<const float>(short_q));
        ASSERT_FALSE(short_array);
        ASSERT_FALSE(short_values);
        EXPECT_EQ(short_values.error().to_string(), short_array.error().to_string());
      }
    }
  }
  // A double codebook keeps the stored layout (nothing turned).
  EXPECT_EQ(turn_codebook(*arrow::Float64Array::from_vector(std::vector<double>(256 * 4)), 8, 2, 4), nullptr);
  // 255 * 4 values are fewer than the 256 * 4 that 8 bits and dimension 4 require, so the size
  // mismatch also gives null instead of a turned codebook.
  EXPECT_EQ(turn_codebook(*arrow::Float32Array::from_vector(std::vector<float>(255 * 4)), 8, 2, 4), nullptr);
}

// Shapes that used to divide by zero or read past the codebook are refused up front.
TEST(PQStorage, RefusedShapes) {
  auto book = diagonal_book(2, 8);
  // With a single row, both code layouts are the same bytes, so the transposed flag passed below
  // does not affect the outcome.
  auto ok = code_batch({1}, {1, 2}, 2);
  struct Case {
    Result<ProductQuantizationStorage> r;
    std::string contains;
  };
  std::vector<Case> cases;
  cases.push_back({ProductQuantizationStorage::create(book, ok, 8, 0, 4, DistanceType::L2, true), "num_sub_vectors 0"});
  cases.push_back({ProductQuantizationStorage::create(book, ok, 8, 3, 4, DistanceType::L2, true), "num_sub_vectors 3"});
  // 3 divides 6, so only the odd count at 4 bits is left to object to. The codebook has 64 values
  // where 16 * 6 = 96 would be needed, yet the error is about evenness, so that check comes first.
  cases.push_back({ProductQuantizationStorage::create(diagonal_book(2, 4), code_batch({1}, {1}, 1), 4, 3, 6,
                                                      DistanceType::L2, true),
                   "even"});
  // 256 centroids times dimension 4 gives the 1024 values expected.
  cases.push_back({ProductQuantizationStorage::create(fsl<Float32Type>({1, 2, 3, 4}, 4), ok, 8, 2, 4,
                                                      DistanceType::L2, true),
                   "the codebook holds 4 values, expected 1024"});
  cases.push_back({ProductQuantizationStorage::create(book, code_batch({1}, {1, 2, 3}, 3), 8, 2, 4, DistanceType::L2,
                                                      true),
                   "__pq_code must hold 1 lists of 2 bytes"});
  cases.push_back({ProductQuantizationStorage::create(book, ok, 8, 2, 4, DistanceType::Hamming, true),
                   "DistanceType is not supported: Hamming"});
  cases.push_back({ProductQuantizationStorage::create(book, ok, 6, 2, 4, DistanceType::L2, true),
                   "Unsupported number of bits: 6"});
  // Two columns are taken as they are: without `_rowid` the row ids are not found.
  auto renamed = arrow::RecordBatch::try_new(
                     arrow::schema({arrow::field("id", arrow::uint64(), true), ProductQuantizer::field(2, 8)}),
                     ok.columns())
                     .value();
  cases.push_back({ProductQuantizationStorage::create(book, renamed, 8, 2, 4, DistanceType::L2, true),
                   "Row ID column not found from PQ storage"});
  // No codebook in memory and none inline: the empty tensor is no codebook.
  cases.push_back({ProductQuantizationStorage::try_from_batch(ok, ProductQuantizationMetadata{}, DistanceType::L2),
                   "only accept 2-D tensor shape, got: []"});
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.contains;
    // Each refusal here has the Index kind, including those for bad parameters.
    EXPECT_EQ(c.r.error().kind(), VimraError::Kind::Index);
    EXPECT_NE(c.r.error().message().find(c.contains), std::string::npos) << c.r.error().message();
  }
  // The two columns in the other order are put in order.
  auto swapped = arrow::RecordBatch::try_new(arrow::schema({ok.schema()->field(1), ok.schema()->field(0)}),
                                             {ok.column(1), ok.column(0)})
                     .value();
  auto in_order = ProductQuantizationStorage::create(book, swapped, 8, 2, 4, DistanceType::L2, true);
  ASSERT_TRUE(in_order) << in_order.error().to_string();
  EXPECT_EQ(in_order->row_id(0), 1u);
  EXPECT_EQ(in_order->get_pq_code(0), (std::vector<uint8_t>{1, 2}));
  auto s = ProductQuantizationStorage::create(book, ok, 8, 2, 4, DistanceType::L2, true);
  // A calculator holds the codes itself: it outlives its storage.
  auto lasting = [&] {
    // The storage is destroyed when the lambda returns, and only the calculator leaves it.
    auto local = ProductQuantizationStorage::create(book, ok, 8, 2, 4, DistanceType::L2, true).value();
    return local.dist_calculator(*arrow::Float32Array::from_vector({0, 1, 0, 0})).value();
  }();
  // Codes (1, 2) decode to (1, 1, 2, 2), so for this query both sides should be 1 + 0 + 4 + 4 = 9.
  EXPECT_EQ(lasting.distance(0), s->dist_calculator(*arrow::Float32Array::from_vector({0, 1, 0, 0}))->distance(0));
  // The query has the right length but the wrong value type: doubles are refused for a float
  // codebook, not converted.
  auto q = s->dist_calculator(*arrow::Float64Array::from_vector({1, 2, 3, 4}));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "Unsupported data type: Float64");
}

}  // namespace
}  // namespace vimra::index
