/*
 * Exercises the scalar-quantized and flat vector storages, the quantizer that produces the codes,
 * and the transformer chain run over record batches. Small batches built by hand go into a
 * storage, a calculator is made from a query or a stored row, and its distances are checked
 * against worked values or, bit for bit, against a second path to the same number. Calculators
 * address rows by position, while the row ids in the batch are a separate column that only
 * remapping changes. Refusals are checked by message or error kind, since callers get them as
 * results and not as exceptions.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/storage/flat_storage.h"
#include "vimra-index/vector/quantizer/sq.h"
#include "vimra-index/vector/ivf/transformer.h"

namespace vimra::index {
namespace {

using namespace testing;
using arrow::Float32Type;
using arrow::Float64Type;
using arrow::UInt8Type;

// Both columns are declared nullable and take their types from the arrays, so a test can put a
// wrong type or name into an otherwise valid batch. The result is dereferenced unchecked, so both
// arrays must have the same length.
arrow::RecordBatch two_columns(std::string first, arrow::ArrayRef a, std::string second, arrow::ArrayRef b) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field(first, a->data_type(), true), arrow::field(second, b->data_type(), true)});
  return *arrow::RecordBatch::try_new(schema, {a, b});
}

TEST(ScalarQuantizer, BoundsCodesAndErrors) {
  // NaN is left out of the bounds: 0, NaN, 10 and 4 give 0 to 10.
  auto q = ScalarQuantizer::build(*fsl<Float32Type>({0, NAN, 10, 4}, 2), 4);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bounds(), (SQBounds{0, 10}));
  // A code is the value's place in the bounds scaled to 255 and rounded: 5 gives 127.5, so 128.
  // Values outside are clamped, -1 to 0 and 12 to 255, and NaN becomes 0. The list width comes
  // from the input, here 6, though the bounds were learned from lists of 2.
  auto codes = q->transform(*fsl<Float32Type>({5, 0, 10, -1, 12, NAN}, 6));
  ASSERT_TRUE(codes);
  EXPECT_EQ((*codes)->value_length(), 6);
  const auto& bytes = arrow::as<arrow::UInt8Array>(*(*codes)->values());
  EXPECT_EQ(std::vector<uint8_t>(bytes.values().begin(), bytes.values().end()),
            (std::vector<uint8_t>{128, 0, 255, 0, 255, 0}));
  EXPECT_EQ(ScalarQuantizer::field(6)->data_type()->fixed_size(), 6);

  // Retraining only widens the bounds: 20 to 30 joined with 0 to 10 gives 0 to 30, and 1 to 2 then
  // changes nothing. Float64 input is accepted as well as Float32.
  ASSERT_TRUE(q->retrain(*fsl<Float64Type>({20, 30}, 2)));
  EXPECT_EQ(q->bounds(), (SQBounds{0, 30}));
  ASSERT_TRUE(q->retrain(*fsl<Float64Type>({1, 2}, 2)));
  EXPECT_EQ(q->bounds(), (SQBounds{0, 30}));

  // Equal bounds leave a range of zero width to divide by. Every value then takes code 0, even 9,
  // which lies above the bound of 3.
  auto same = ScalarQuantizer::build(*fsl<Float32Type>({3, 3}, 2), 8);
  auto zero = same->transform(*fsl<Float32Type>({1, 9}, 2));
  EXPECT_EQ(arrow::as<arrow::UInt8Array>(*(*zero)->values()).value(1), 0);

  auto ints = fsl<arrow::Int32Type>({1, 2}, 2);
  EXPECT_EQ(ScalarQuantizer::build(*ints, 8).error().message(), "SQ builder: unsupported data type: Int32");
  // Building and retraining refuse Int32 with different texts, and a refused retrain must leave
  // the earlier bounds as they were.
  auto r = q->retrain(*ints);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(r.error().to_string().find("unsupported data type Int32 for scalar quantizer"), std::string::npos);
  EXPECT_EQ(q->bounds(), (SQBounds{0, 30}));
  EXPECT_EQ(q->transform(*arrow::Float32Array::from_vector({1})).error().message(),
            "Expect to be a FixedSizeList<float> vector array, got: Float32 array");
}

TEST(ScalarQuantizationMetadata, JsonForms) {
  // The two writers differ in key order alone: one keeps dim, num_bits, bounds, the other sorts
  // the keys at both levels.
  ScalarQuantizationMetadata md{768, 8, {-0.25, 0.5}};
  EXPECT_EQ(md.to_json(), R"({"dim":768,"num_bits":8,"bounds":{"start":-0.25,"end":0.5}})");
  EXPECT_EQ(md.to_json_sorted(), R"({"bounds":{"end":0.5,"start":-0.25},"dim":768,"num_bits":8})");
  // Whole numbers in the bounds keep their decimal part, -1.0 and not -1, so the text is stable to
  // compare.
  EXPECT_EQ((ScalarQuantizationMetadata{4, 8, {-1, 1}}).to_json(), R"({"dim":4,"num_bits":8,"bounds":{"start":-1.0,"end":1.0}})");
  auto back = ScalarQuantizationMetadata::from_json(md.to_json_sorted());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bounds, md.bounds);
  // Reading is looser than writing: keys may come in any order and unknown ones are ignored. The
  // two cases after it accept plain arrays in place of the objects, whole numbers as bounds, and
  // blanks around the document.
  EXPECT_TRUE(ScalarQuantizationMetadata::from_json(
      R"({"num_bits":8,"bounds":{"end":1.0,"start":-1.0},"dim":4,"extra":true})"));
  EXPECT_TRUE(ScalarQuantizationMetadata::from_json("[4, 8, [-1.0, 1.0]]"));
  EXPECT_TRUE(ScalarQuantizationMetadata::from_json(" {\"dim\":4,\"num_bits\":8,\"bounds\":[0,1]} "));
  // In turn: the bounds are missing, 70000 does not fit in 16 bits, and text follows the closing
  // brace. The error repeats the whole input, blanks and all.
  for (std::string bad : {R"({"dim":4,"num_bits":8})", R"({"dim":4,"num_bits":70000,"bounds":[0,1]})",
                          R"({"dim":4,"num_bits":8,"bounds":[0,1]} x)"}) {
    auto r = ScalarQuantizationMetadata::from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Failed to parse index metadata: " + bad);
  }
  EXPECT_EQ((FlatMetadata{768}).to_json(), R"({"dim":768})");
}

// Makes a batch with the column names the quantized storage looks up. `codes` holds the rows back
// to back, so its size must be the number of ids times dim.
arrow::RecordBatch sq_batch(std::vector<uint64_t> ids, std::vector<uint8_t> codes, int32_t dim) {
  return two_columns("_rowid", arrow::UInt64Array::from_vector(std::move(ids)), "__sq_code",
                     fsl<UInt8Type>(std::move(codes), dim));
}

// The graph's pruning measures rows against rows: the same bits as a calculator made from the
// first row, within a chunk and across two (codes of 40 values: the wide loop and its tail).
TEST(SQStorage, PairDistanceIsTheDistanceOfACalculatorFromTheFirstRow) {
  // A fixed seed gives the same codes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(5);
  auto codes = [&](size_t rows) {
    std::vector<uint8_t> out(rows * 40);
    for (auto& c : out) c = static_cast<uint8_t>(rng());
    return out;
  };
  for (DistanceType dt : {DistanceType::L2, DistanceType::Dot}) {
    // Rows 0 to 2 lie in the first chunk and 3 to 4 in the second, so the loops below cover pairs
    // in one chunk, pairs across two in both orders, and each row against itself.
    auto s = ScalarQuantizationStorage::try_new(8, dt, {-1.5, 2.25},
                                                {sq_batch({1, 2, 3}, codes(3), 40), sq_batch({4, 5}, codes(2), 40)});
    ASSERT_TRUE(s) << s.error();
    for (uint32_t a = 0; a < 5; ++a) {
      for (uint32_t b = 0; b < 5; ++b) {
        // Comparing bits is stricter than comparing floats: 0.0 and -0.0 differ here, and no
        // rounding difference between the two paths is let through.
        EXPECT_EQ(std::bit_cast<uint32_t>(s->distance_between(a, b)),
                  std::bit_cast<uint32_t>(s->dist_calculator_from_id(a).distance(b)))
            << a << " " << b;
      }
    }
  }
}

// A graph search measures a node's new neighbours in one call over rows picked from a strided
// run (node blocks), in any order and with repeats: each row measures as it does alone, for
// code lengths around the wide loops' widths and a last run of one to three rows.
TEST(SQStorage, GatheredRowsMeasureAsEachRowAlone) {
  std::mt19937 rng(17);
  for (int32_t dim : {1, 31, 40, 63, 64, 65, 128, 130}) {
    // Each row is followed by 7 random bytes that belong to no code, so a kernel that reads past
    // dim, or steps by dim and not by stride, gets a different distance.
    const size_t rows = 10, stride = static_cast<size_t>(dim) + 7;
    std::vector<uint8_t> run(rows * stride);
    for (auto& c : run) c = static_cast<uint8_t>(rng());
    // Codes at both ends of the range: the largest squared steps.
    std::fill_n(run.begin() + 3 * stride, dim, 255);
    std::fill_n(run.begin() + 5 * stride, dim, 0);
    // The single zero row is there only to create a storage with these bounds and this dim; the
    // codes being measured come from `run`.
    auto s = ScalarQuantizationStorage::try_new(8, DistanceType::L2, {-2.0, 3.0},
                                                {sq_batch({1}, std::vector<uint8_t>(static_cast<size_t>(dim)), dim)});
    ASSERT_TRUE(s) << s.error();
    std::vector<float> q(static_cast<size_t>(dim));
    // With bounds -2 to 3 the query's values fall on code 0, on code 255, and in between for 0.4:
    // 2.4 / 5 * 255 is about 122.
    for (size_t t = 0; t < q.size(); ++t) q[t] = t % 3 == 0 ? -2.0f : (t % 3 == 1 ? 3.0f : 0.4f);
    auto calc = s->dist_calculator(*arrow::Float32Array::from_vector(q));
    ASSERT_TRUE(calc) << calc.error();
    // With only 10 rows to draw from, the 70 picks are certain to contain repeats.
    for (size_t n : {1, 3, 4, 5, 9, 70}) {
      std::vector<uint32_t> ids(n);
      for (auto& id : ids) id = static_cast<uint32_t>(rng() % rows);
      // Row 3 is all 255 and the query's first value has code 0, so every call measures at least
      // one step of the full 255.
      ids[0] = 3;
      std::vector<float> out(n);
      // The picks are row numbers, turned into addresses by the stride; the single-row call below
      // does the same sum by hand.
      calc->distances_of_codes(run.data(), stride, static_cast<size_t>(dim), ids.data(), n, out.data());
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]),
                  std::bit_cast<uint32_t>(calc->distance_of_code(run.data() + ids[i] * stride, static_cast<size_t>(dim))))
            << "dim " << dim << " n " << n << " i " << i;
      }
    }
  }
}

TEST(SQStorage, DistancesChunksAndErrors) {
  // The codes 255 and 0 stand for 2 and 0 under bounds 0 to 2, so the stored row decodes to (2,
  // 0). Against the query (0, 2) that is 2*2 + 2*2 = 8, a squared distance with no root taken.
  auto l2 = ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 2}, {sq_batch({7}, {255, 0}, 2)});
  ASSERT_TRUE(l2) << l2.error();
  auto c = l2->dist_calculator(*arrow::Float32Array::from_vector({0, 2}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->distance(0), 8.0f);  // codes [0,255] vs [255,0]: 2*2*2*255^2/65025
  EXPECT_EQ(l2->row_id(0), 7u);

  // Dot with start != 0: the decoded vectors' dot product, so the ranking follows the values.
  auto dot = ScalarQuantizationStorage::try_new(8, DistanceType::Dot, {-1, 1},
                                                {sq_batch({1, 2}, {255, 255, 0, 0}, 2)});
  ASSERT_TRUE(dot);
  auto dq = dot->dist_calculator(*arrow::Float32Array::from_vector({1, 1}));
  EXPECT_FLOAT_EQ(dq->distance(0), 1.0f - 2.0f);  // (1,1).(1,1)
  EXPECT_FLOAT_EQ(dq->distance(1), 1.0f + 2.0f);  // (1,1).(-1,-1)
  EXPECT_LT(dq->distance(0), dq->distance(1));

  // Bounds of zero width give every vector the same code, and the distance is 0 although the query
  // is 2 away from 3 in each value.
  auto same = ScalarQuantizationStorage::try_new(8, DistanceType::L2, {3, 3}, {sq_batch({1}, {9, 9}, 2)});
  EXPECT_EQ(same->dist_calculator(*arrow::Float32Array::from_vector({5, 1}))->distance(0), 0.0f);

  // An empty first chunk is passed over.
  auto two = ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1},
                                                {sq_batch({}, {}, 2), sq_batch({1, 2, 3, 4, 5}, std::vector<uint8_t>(10), 2)});
  ASSERT_TRUE(two);
  // The offsets hold each chunk's first row and, at the end, the total. The empty chunk covers 0
  // to 0, so row 0 already belongs to the second chunk.
  EXPECT_EQ(two->offsets(), (std::vector<uint32_t>{0, 0, 5}));
  EXPECT_EQ(two->chunk_for(0).first, 0u);
  EXPECT_EQ(two->chunk_for(3).second->row_ids->length(), 5);
  EXPECT_EQ(two->row_id(3), 4u);
  // One batch of zero rows is a valid empty storage; having no batch at all is refused further
  // down, as there is no schema to read the dim from.
  auto empty = ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1}, {sq_batch({}, {}, 2)});
  EXPECT_EQ(empty->len(), 0u);
  // The debug text shows only the quantizer and the chunks.
  const arrow::RecordBatch& one = l2->chunks()[0].batch;
  EXPECT_EQ(l2->debug_string(),
            "ScalarQuantizationStorage { quantizer: ScalarQuantizer { metadata: ScalarQuantizationMetadata { dim: 2, "
            "num_bits: 8, bounds: 0.0..2.0 } }, chunks: [SQStorageChunk { batch: " +
                one.debug_string() + ", dim: 2, row_ids: " + one.column(0)->debug_string() + ", sq_codes: [255, 0] }] }");

  // The map goes from old id to new: no value drops the row, a value renames it, and an id not in
  // the map stays. So 1 goes, 5 becomes 50, and 2, 3 and 4 keep their place.
  auto dropped = two->remap({{1, std::nullopt}, {5, 50}});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->row_ids(), (std::vector<uint64_t>{2, 3, 4, 50}));

  struct Case {
    Result<ScalarQuantizationStorage> r;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1}, {}), "SQ storage needs at least one batch"});
  cases.push_back({ScalarQuantizationStorage::try_new(8, DistanceType::Hamming, {0, 1}, {sq_batch({1}, {1}, 1)}),
                   "We should not reach here: sq distance can only be L2 or Dot"});
  // From here on each batch departs from a valid one in a single column, by its name or its type,
  // so the message names the one thing that was changed.
  cases.push_back({ScalarQuantizationStorage::try_new(
                       8, DistanceType::L2, {0, 1},
                       {two_columns("id", arrow::UInt64Array::from_vector({1}), "__sq_code", fsl<UInt8Type>({1}, 1))}),
                   "Row ID column not found in the batch"});
  cases.push_back({ScalarQuantizationStorage::try_new(
                       8, DistanceType::L2, {0, 1},
                       {two_columns("_rowid", arrow::UInt64Array::from_vector({1}), "x", fsl<UInt8Type>({1}, 1))}),
                   "SQ code column not found in the batch"});
  cases.push_back({ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1},
                                                      {two_columns("_rowid", arrow::UInt64Array::from_vector({1}),
                                                                   "__sq_code", fsl<Float32Type>({1}, 1))}),
                   "SQ code column is not FixedSizeList<u8>"});
  cases.push_back({ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1},
                                                      {two_columns("_rowid", arrow::Int64Array::from_vector({1}),
                                                                   "__sq_code", fsl<UInt8Type>({1}, 1))}),
                   "Row ID column is not of type UInt64"});
  // A plain UInt8 column is refused with the same text as a list of floats: the element type alone
  // is not enough, the column must be a fixed-size list.
  cases.push_back({ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1},
                                                      {two_columns("_rowid", arrow::UInt64Array::from_vector({1}),
                                                                   "__sq_code", arrow::UInt8Array::from_vector({1}))}),
                   "SQ code column is not FixedSizeList<u8>"});
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.text;
    EXPECT_EQ(c.r.error().message(), c.text);
  }
  // A query's type is checked when the calculator is made, before any distance is asked for.
  EXPECT_EQ(l2->dist_calculator(*arrow::Int32Array::from_vector({1, 2})).error().message(),
            "Unsupported data type for ScalarQuantizationStorage");
}

TEST(FlatStorage, FloatAndBinary) {
  // No ids are passed, so the rows are numbered from 0 in order.
  auto s = FlatFloatStorage::create(fsl<Float32Type>({1, 2, 2, 4, -1, -2}, 2), DistanceType::L2);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::vector<uint64_t>(s->row_ids().begin(), s->row_ids().end()), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(s->metadata().dim, 2u);
  EXPECT_EQ(s->to_batches()[0].schema()->field(1)->name(), "flat");
  auto c = s->dist_calculator(*arrow::Float32Array::from_vector({1, 2}));
  EXPECT_EQ(c->distance(0), 0.0f);
  // The query (1, 2) against (2, 4) gives 1 + 4 = 5, the squared distance.
  EXPECT_EQ(c->distance(1), 5.0f);
  auto cos = FlatFloatStorage::create(fsl<Float32Type>({1, 2, 2, 4, -1, -2}, 2), DistanceType::Cosine);
  // Cosine ignores length: (1, 2) and (2, 4) point the same way, distance 0, while (-1, -2) points
  // the opposite way, distance 2. A tolerance is used because the lengths involve square roots.
  EXPECT_NEAR(cos->distance_between(0, 1), 0.0f, 1e-6);
  EXPECT_NEAR(cos->distance_between(0, 2), 2.0f, 1e-6);
  auto dot = FlatFloatStorage::create(fsl<Float32Type>({1, 0, 0, 1}, 2), DistanceType::Dot);
  // The distance is one minus the dot product: 1 - 1 = 0 for the unit vector with itself, 1 - 0 =
  // 1 for two at right angles.
  EXPECT_EQ(dot->distance_between(0, 0), 0.0f);
  EXPECT_EQ(dot->distance_between(0, 1), 1.0f);
  // A pair's distance is the calculator's from the first vector, bit for bit, for every type.
  std::vector<float> wide(3 * 37);
  // The values change sign and stay within -3 to 3. The row length of 37 is no multiple of 4, 8 or
  // 16, so a loop over that many lanes leaves a tail.
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(0.7f * static_cast<float>(i)) * 3.0f;
  for (DistanceType dt : {DistanceType::L2, DistanceType::Dot, DistanceType::Cosine}) {
    auto w = FlatFloatStorage::create(fsl<Float32Type>(wide, 37), dt);
    for (uint32_t a = 0; a < 3; ++a)
      for (uint32_t b = 0; b < 3; ++b)
        EXPECT_EQ(std::bit_cast<uint32_t>(w->distance_between(a, b)),
                  std::bit_cast<uint32_t>(w->dist_calculator_from_id(a).distance(b)));
  }
  // No vectors still give one batch, with zero rows, so to_batches() can be indexed at 0.
  EXPECT_EQ(FlatFloatStorage::create(fsl<Float32Type>({}, 2), DistanceType::L2)->to_batches()[0].num_rows(), 0);
  auto f = FlatQuantizer::field(768);
  EXPECT_EQ(f->name(), "flat");
  EXPECT_TRUE(f->is_nullable());
  EXPECT_EQ(f->data_type()->fixed_size(), 768);
  EXPECT_EQ(f->data_type()->field()->name(), "item");
  EXPECT_EQ(f->data_type()->field()->data_type()->id(), arrow::TypeId::Float32);

  // Refusals instead of stops.
  EXPECT_FALSE(FlatFloatStorage::create(fsl<Float32Type>({1, 2}, 2), DistanceType::Hamming));
  // The query must have the element type of the stored vectors; Float64 is not narrowed to
  // Float32.
  EXPECT_FALSE(s->dist_calculator(*arrow::Float64Array::from_vector({1, 2})));
  auto ids = arrow::UInt64Array::from_vector({5});
  EXPECT_EQ(FlatFloatStorage::try_from_batch(two_columns("_rowid", ids, "v", fsl<Float32Type>({1}, 1)), {1},
                                             DistanceType::L2)
                .error()
                .message(),
            "column flat not found");
  // A missing id column is a Schema error, whereas the two wrong column types that follow are
  // Index errors. A caller that branches on the kind depends on this difference.
  auto no_ids = FlatFloatStorage::try_from_batch(two_columns("id", ids, "flat", fsl<Float32Type>({1}, 1)), {1},
                                                 DistanceType::L2);
  EXPECT_EQ(no_ids.error().kind(), VimraError::Kind::Schema);
  EXPECT_EQ(no_ids.error().message(), "column _rowid not found");
  EXPECT_EQ(FlatFloatStorage::try_from_batch(
                two_columns("_rowid", arrow::Int32Array::from_vector({1}), "flat", fsl<Float32Type>({1}, 1)), {1},
                DistanceType::L2)
                .error()
                .kind(),
            VimraError::Kind::Index);
  EXPECT_EQ(FlatFloatStorage::try_from_batch(two_columns("_rowid", ids, "flat", arrow::Float32Array::from_vector({1})),
                                             {1}, DistanceType::L2)
                .error()
                .kind(),
            VimraError::Kind::Index);

  // Row 0 is dropped, id 1 is not in the map and stays, id 2 becomes 9. The vectors move with
  // their ids: position 1 now holds (-1, -2), formerly at position 2.
  auto moved = s->remap({{0, std::nullopt}, {2, 9}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::vector<uint64_t>(moved->row_ids().begin(), moved->row_ids().end()), (std::vector<uint64_t>{1, 9}));
  EXPECT_EQ(moved->vector(1)[0], -1.0f);

  // Here the dim counts bytes, not bits. Hamming counts differing bits: 0x0F against 0xF0 gives 8
  // and 0x00 against 0xFF gives 8, together 16.
  auto bin = FlatBinStorage::try_from_batch(two_columns("_rowid", arrow::UInt64Array::from_vector({1, 2}), "flat",
                                                        fsl<UInt8Type>({0x0F, 0x00, 0xF0, 0xFF}, 2)),
                                            {2}, DistanceType::Hamming);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->distance_between(0, 1), 16.0f);
  EXPECT_EQ(bin->dist_calculator(*arrow::UInt8Array::from_vector({0x0F, 0x00}))->distance(0), 0.0f);

  // The debug texts name the type and its five fields in order.
  const arrow::RecordBatch batch = s->to_batches()[0];
  EXPECT_EQ(s->debug_string(), "FlatFloatStorage { metadata: FlatMetadata { dim: 2 }, batch: " + batch.debug_string() +
                                   ", distance_type: L2, row_ids: " + batch.column(0)->debug_string() +
                                   ", vectors: " + batch.column(1)->debug_string() + " }");
  const arrow::RecordBatch bin_batch = bin->to_batches()[0];
  EXPECT_EQ(bin->debug_string(), "FlatBinStorage { metadata: FlatMetadata { dim: 2 }, batch: " + bin_batch.debug_string() +
                                     ", distance_type: Hamming, row_ids: " + bin_batch.column(0)->debug_string() +
                                     ", vectors: " + bin_batch.column(1)->debug_string() + " }");
}

// A transformer that adds one Int32 column under its own name, or fails on demand. It counts its
// calls through a pointer shared by the links of a chain, which shows how far the chain got.
class Append : public Transformer {
 public:
  Append(std::string name, bool fail, int* calls) : name_(std::move(name)), fail_(fail), calls_(calls) {}
  std::string debug_string() const override { return name_; }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& b) const override {
    // The count goes up before the failure check, so a failing call is counted too. It can change
    // inside a const method because only the pointer is a member.
    ++*calls_;
    if (fail_) return std::unexpected(VimraError::index(name_ + " failed"));
    // Appending at num_columns() puts the new column last. It needs one value per row, since the
    // columns of a batch have equal length.
    return b.add_column(b.num_columns(), arrow::field(name_, arrow::int32(), true),
                        arrow::Int32Array::from_vector(std::vector<int32_t>(static_cast<size_t>(b.num_rows()), 1)))
        .value();
  }

 private:
  std::string name_;
  bool fail_;
  // Not owned: the counter must outlive the transformer, so the test declares it before the
  // chains.
  int* calls_;
};

TEST(IvfTransformer, ChainSubIndexTypeAndFiniteMask) {
  int calls = 0;
  auto batch = two_columns("_rowid", arrow::UInt64Array::from_vector({1}), "v", fsl<Float32Type>({1}, 1));
  IvfTransformer chain;
  chain.transformers = {std::make_shared<Append>("a", false, &calls), std::make_shared<Append>("b", false, &calls)};
  // Each link receives the batch returned by the one before: 2 columns, then 3, then 4.
  EXPECT_EQ(chain.transform(batch)->num_columns(), 4u);
  IvfTransformer failing;
  failing.transformers = {std::make_shared<Append>("a", true, &calls), std::make_shared<Append>("b", false, &calls)};
  // The first chain has already counted two calls, so the counter is cleared to count the failing
  // chain alone.
  calls = 0;
  EXPECT_EQ(failing.transform(batch).error().message(), "a failed");
  // The first error ends the chain and is returned as it is; "b" never runs. An empty chain, next,
  // hands back the batch with its 2 columns.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(IvfTransformer{}.transform(batch)->num_columns(), 2u);

  // The names are matched by case: "HNSW" is known, and lower-case "flat" is not.
  EXPECT_EQ(sub_index_type_from_str("HNSW"), SubIndexType::Hnsw);
  EXPECT_EQ(sub_index_type_from_str("flat").error().message(), "unknown sub index type flat");

  arrow::NullBufferBuilder rows;
  // The four lists are (1, 2), (NaN, 4), (5, null) and (7, 8). The last has only finite values and
  // is masked out solely because the list itself is null.
  for (bool v : {true, true, true, false}) rows.append(v);
  auto child = arrow::Float32Array::from_optional({1, 2, NAN, 4, 5, std::nullopt, 7, 8});
  auto v = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), 2, child, rows.finish());
  auto mask = finite_vector_mask(*v);
  EXPECT_EQ(mask->length(), 4);
  EXPECT_TRUE(mask->value(0));
  EXPECT_FALSE(mask->value(1));  // NaN
  EXPECT_FALSE(mask->value(2));  // a null element
  EXPECT_FALSE(mask->value(3));  // a null list
  // Integers cannot be NaN, so a null element is all that can exclude a row: (1, 2) passes and (3,
  // null) does not.
  auto ints = arrow::Int16Array::from_optional({1, 2, 3, std::nullopt});
  auto iv = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::int16(), true), 2, ints, std::nullopt);
  auto im = finite_vector_mask(*iv);
  EXPECT_TRUE(im->value(0));
  EXPECT_FALSE(im->value(1));
  EXPECT_EQ(finite_vector_mask(*fsl<Float32Type>({}, 2))->length(), 0);
}

}  // namespace
}  // namespace vimra::index
