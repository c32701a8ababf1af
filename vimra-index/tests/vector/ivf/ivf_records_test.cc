// The quantizer records as the index files keep them: the readers' own errors with their
// positions, the bounds' strictness, the codebook beside the record or inside it.

#include <gtest/gtest.h>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-index/vector/tensor.h"

namespace vimra::index {
namespace {

using namespace testing;

TEST(QuantizerRecords, ReadersGiveTheirPositionAndBoundsAreStrict) {
  struct Case {
    json::Result<bool> read;
    std::string text;
  };
  auto just = [](const auto& r) -> json::Result<bool> {
    VIMRA_TRY(r);
    return true;
  };
  auto sq = [&](std::string_view t) { return just(ScalarQuantizationMetadata::parse(t)); };
  auto pq = [&](std::string_view t) { return just(ProductQuantizationMetadata::parse(t)); };
  auto flat = [&](std::string_view t) { return just(FlatMetadata::parse(t)); };
  const std::vector<Case> cases = {
      {sq(R"({"dim":4,"num_bits":8,"bounds":{"start":0,"end":1,"step":2}})"), "unknown field `step`, expected `start` or `end`"},
      {sq(R"({"dim":4})"), "missing field `num_bits`"},
      {sq(R"([4,8])"), "invalid length 2, expected struct ScalarQuantizationMetadata with 3 elements"},
      {sq(R"({"dim":4,"dim":4,"num_bits":8,"bounds":[0,1]})"), "duplicate field `dim`"},
      {sq(R"({"dim":4,"num_bits":65536,"bounds":[0,1]})"), "u16"},
      {pq(R"({"codebook_position":2,"nbits":8,"num_sub_vectors":4,"dimension":8,"transposed":true})"),
       "missing field `codebook_tensor`"},
      {pq(R"({"codebook_position":0,"nbits":8,"num_sub_vectors":4,"dimension":8,"codebook_tensor":[],"transposed":1})"),
       "a boolean"},
      {pq(R"({"codebook_position":0,"nbits":-1,"num_sub_vectors":4,"dimension":8,"codebook_tensor":[],"transposed":true})"),
       "invalid value"},
      {pq(R"({"codebook_position":0,"nbits":8,"num_sub_vectors":4,"dimension":8,"codebook_tensor":[1,256],"transposed":true})"),
       "u8"},
      {sq(ScalarQuantizationMetadata{4, 8, {0.0, INFINITY}}.to_json()), "null"},
      {pq("[0,8]"), "invalid length 2, expected struct ProductQuantizationMetadata with 6 elements"},
      {pq("3"), "expected struct ProductQuantizationMetadata"},
      {flat("[]"), "invalid length 0, expected struct FlatMetadata with 1 element"},
      {flat(R"({"dim":4} x)"), "trailing characters"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.read) << c.text;
    EXPECT_NE(c.read.error().message().find(c.text), std::string::npos) << c.read.error().to_string();
    EXPECT_GT(c.read.error().line(), 0u) << c.text;
  }
  // The same bounds read in any order, as integers, and as a two-element array.
  auto a = ScalarQuantizationMetadata::parse(R"({"num_bits":8,"bounds":{"end":1,"start":0},"dim":4,"x":[{}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bounds, (SQBounds{0.0, 1.0}));
  auto b = ScalarQuantizationMetadata::parse(R"([4,8,[0.0,1.0]])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->to_json(), a->to_json());
  EXPECT_EQ(FlatMetadata::parse("[16]")->dim, 16u);
}

TEST(QuantizerRecords, CodebookBesideOrInsideTheRecord) {
  auto pq = QuantKit<ProductQuantizer>::train(clustered(300, 8, 3, 5), 8, DistanceType::L2);
  ProductQuantizationMetadata md = pq.metadata(QuantizationMetadata{uint64_t{0}, nullptr, true});
  auto bytes = md.extra_metadata().value();
  ASSERT_TRUE(bytes);
  ProductQuantizationMetadata read = ProductQuantizationMetadata::from_json(md.to_json()).value();
  EXPECT_EQ(read.codebook, nullptr);
  ASSERT_TRUE(read.parse_buffer(*bytes));
  EXPECT_TRUE(read.codebook->equals(*pq.codebook));
  // Bytes that are no Tensor: IO, and the record keeps what it had.
  const uint8_t junk[] = {0x0A};
  auto bad = read.parse_buffer(junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(read.codebook, nullptr);
  EXPECT_EQ(ProductQuantizationMetadata{}.extra_metadata().error().kind(), VimraError::Kind::Index);

  // Inline: the storage and the quantizer decode codebook_tensor when no codebook is held.
  ProductQuantizationMetadata inline_md = md;
  inline_md.codebook = nullptr;
  inline_md.codebook_tensor = *bytes;
  auto stored = QuantKit<ProductQuantizer>::store(pq, {1, 2}, clustered(2, 8, 1, 3));
  auto built = ProductQuantizationStorage::try_from_batch(stored.to_batches()[0], inline_md, DistanceType::Cosine);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->distance_type(), DistanceType::L2);
  EXPECT_EQ(built->len(), 2u);
  auto rebuilt = ProductQuantizer::from_metadata(inline_md, DistanceType::Cosine).value();
  EXPECT_EQ(rebuilt.distance_type, DistanceType::L2);
  EXPECT_TRUE(rebuilt.codebook->equals(*pq.codebook));
  EXPECT_EQ(ProductQuantizer::from_metadata(md, DistanceType::Dot)->distance_type, DistanceType::Dot);
  // The array wins over the bytes, which are then never decoded.
  ProductQuantizationMetadata both = md;
  both.codebook_tensor = {0xFF};
  EXPECT_TRUE(ProductQuantizer::from_metadata(both, DistanceType::L2));
}

// The remap of each storage: one lookup per row (no chaining), rows sent to one new id all
// kept, rows the map drops gone, the rest unchanged and in order; SQ chunks become one.
TEST(StorageRemap, EveryKindOneLookupDuplicatesKept) {
  const RowIdMap map{{1, 7}, {2, 7}, {3, std::nullopt}, {7, 9}};
  const std::vector<uint64_t> want{7, 7, 4};
  auto v = clustered(4, 8, 1, 2);
  auto flat = QuantKit<FlatQuantizer>::store(FlatQuantizer{8, DistanceType::L2}, {1, 2, 3, 4}, v).remap(map).value();
  EXPECT_EQ(std::vector<uint64_t>(flat.row_ids().begin(), flat.row_ids().end()), want);
  EXPECT_EQ(flat.vector(2)[0], v[3 * 8]);
  auto bin = QuantKit<FlatBinQuantizer>::store(FlatBinQuantizer{8, DistanceType::Hamming}, {1, 2, 3, 4}, v).remap(map).value();
  EXPECT_EQ(std::vector<uint64_t>(bin.row_ids().begin(), bin.row_ids().end()), want);
  auto pq = QuantKit<ProductQuantizer>::train(clustered(300, 8, 3, 5), 8, DistanceType::L2);
  auto pqs = QuantKit<ProductQuantizer>::store(pq, {1, 2, 3, 4}, v);
  auto pqr = pqs.remap(map).value();
  EXPECT_EQ(std::vector<uint64_t>(pqr.row_ids().begin(), pqr.row_ids().end()), want);
  EXPECT_EQ(pqr.get_pq_code(2), pqs.get_pq_code(3));
  auto sq = QuantKit<ScalarQuantizer>::train(v, 8, DistanceType::L2);
  auto one = QuantKit<ScalarQuantizer>::store(sq, {1, 2}, {v.begin(), v.begin() + 16}).to_batches()[0];
  auto two = QuantKit<ScalarQuantizer>::store(sq, {3, 4}, {v.begin() + 16, v.end()}).to_batches()[0];
  auto chunked = ScalarQuantizationStorage::try_new(8, DistanceType::L2, sq.bounds(), {one, two}).value();
  auto sqr = chunked.remap(map).value();
  EXPECT_EQ(sqr.row_ids(), want);
  EXPECT_EQ(sqr.chunks().size(), 1u);
  EXPECT_TRUE(sqr.to_batches()[0].schema()->equals(*one.schema()));
  // Only the row ids and the vectors are carried; the storage's first two fields name them.
  auto stored = QuantKit<FlatQuantizer>::store(FlatQuantizer{8, DistanceType::L2}, {1, 2, 3, 4}, v).to_batches()[0];
  auto wider = RecordBatchExt::try_with_column(stored, arrow::field("extra", arrow::uint32(), true),
                                               arrow::UInt32Array::from_vector(std::vector<uint32_t>{0, 1, 2, 3}))
                   .value();
  auto narrowed = FlatFloatStorage::try_from_batch(wider, FlatMetadata{8}, DistanceType::L2).value().remap(map).value();
  EXPECT_TRUE(narrowed.to_batches()[0].schema()->equals(*stored.schema()));
  EXPECT_EQ(std::vector<uint64_t>(narrowed.row_ids().begin(), narrowed.row_ids().end()), want);
  auto empty = chunked.remap({{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}, {4, std::nullopt}}).value();
  EXPECT_EQ(empty.len(), 0u);
}

// L2 distances of a query to coded rows over a codebook whose centroid j is j everywhere;
// the codes as the storage keeps them at 8 bits, one sub-vector's codes after another.
TEST(PqLoading, L2DistancesOverCodedRows) {
  ProductQuantizer pq;
  pq.num_sub_vectors = 2;
  pq.num_bits = 8;
  pq.dimension = 8;
  std::vector<float> book;
  for (int s = 0; s < 2; ++s) {
    for (int j = 0; j < 256; ++j) book.insert(book.end(), 4, static_cast<float>(j));
  }
  pq.codebook = fsl<Float32Type>(book, 8);
  const std::vector<uint8_t> codes{1, 0, 3, 2, 0, 1};
  auto d = pq.l2_distances(*arrow::Float32Array::from_vector(std::vector<float>(8, 0.0f)), codes);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ((*d)->length(), 3);
  EXPECT_FLOAT_EQ((*d)->value(0), 4.0f * 1 + 4.0f * 4);
  EXPECT_FLOAT_EQ((*d)->value(1), 0.0f);
  EXPECT_FLOAT_EQ((*d)->value(2), 4.0f * 9 + 4.0f * 1);
  for (const arrow::ArrayRef& q : {arrow::ArrayRef(arrow::UInt8Array::from_vector(std::vector<uint8_t>(8, 1))),
                                   arrow::ArrayRef(arrow::Int8Array::from_vector(std::vector<int8_t>(8, 1)))}) {
    auto refused = pq.l2_distances(*q, codes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported data type: " + q->data_type()->to_string());
  }
  // A query of another length, or a codebook of another element type, is refused, not read.
  EXPECT_FALSE(pq.l2_distances(*arrow::Float32Array::from_vector(std::vector<float>(7, 0.0f)), codes));
  EXPECT_FALSE(pq.l2_distances(*arrow::Float64Array::from_vector(std::vector<double>(8, 0.0)), codes));
  // A record without a codebook and without tensor bytes: the 2-D shape message with [].
  ProductQuantizationMetadata empty;
  empty.num_sub_vectors = 2;
  empty.dimension = 8;
  auto none = ProductQuantizer::from_metadata(empty, DistanceType::L2);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("only accept 2-D tensor shape, got: []"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace vimra::index
