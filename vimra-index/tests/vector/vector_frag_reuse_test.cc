// Storages loaded with a fragment-reuse index see the rows of rewritten fragments at
// their new addresses, and lose the rows a compaction dropped.
#include <gtest/gtest.h>

#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/storage/flat_storage.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/quantizer/sq.h"

namespace vimra::index {
namespace {

using namespace testing;
using arrow::Float32Type;
using arrow::UInt8Type;
using linalg::DistanceType;

// Packs row addresses into the portable bytes of a 64-bit roaring bitmap, the form in which a
// FragReuseGroup takes its surviving rows. The set keeps them sorted and unique, so the order of
// the list does not matter.
std::string changed(std::initializer_list<uint64_t> addresses) {
  RoaringBitmap64 set;
  for (uint64_t a : addresses) set.add(a);
  auto bytes = set.to_portable();
  return std::string(bytes.begin(), bytes.end());
}

// Version 1 rewrites fragment 0 (offset 1 deleted) into fragment 1; version 2 rewrites
// fragment 1 (offset 0 deleted) into fragment 2. So 0|0 moves to 1|0 and is then
// dropped, 0|1 is dropped, 0|2 ends at 2|0, and fragment 5 was never rewritten.
FragReuseIndexRef two_compactions() {
  // Survivors take the new offsets in address order. In version 1 the bitmap holds 0|0 and 0|2 of
  // three rows, which become 1|0 and 1|1. Version 2 keeps only 1|1, which becomes 2|0, so a row
  // has to pass through both versions in order to reach its last address.
  FragReuseIndexDetails details{{
      FragReuseVersion{1, {FragReuseGroup{changed({row_address(0, 0), row_address(0, 2)}), {{0, 3, 1}}, {{1, 2, 0}}}}},
      FragReuseVersion{2, {FragReuseGroup{changed({row_address(1, 1)}), {{1, 2, 1}}, {{2, 1, 0}}}}},
  }};
  return std::make_shared<const FragReuseIndex>(*FragReuseIndex::create({9}, details));
}

// Ordered so that the two rows that survive come first and the two that are dropped come last; the
// codes expected below are therefore those of input rows 0 and 1.
const std::vector<uint64_t> kStoredIds = {row_address(5, 3), row_address(0, 2), row_address(0, 0), row_address(0, 1)};
// Kept in stored order, not sorted by address: 5|3 is untouched and 0|2 arrives as 2|0 by way of
// 1|1.
const std::vector<uint64_t> kKeptIds = {row_address(5, 3), row_address(2, 0)};

// `codes` needs four rows, one for each stored id. The column takes its type from the array, so
// float vectors and byte codes share this helper.
arrow::RecordBatch batch_of(std::string code_column, arrow::ArrayRef codes) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("_rowid", arrow::uint64(), true), arrow::field(code_column, codes->data_type(), true)});
  return *arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(kStoredIds), codes});
}

template <typename S>
std::vector<uint64_t> ids_of(const S& s) {
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < s.len(); ++i) out.push_back(s.row_id(i));
  return out;
}

TEST(FragReuseStorages, RowsAreRemappedWhileLoading) {
  const FragReuseIndexRef index = two_compactions();

  auto flat = FlatFloatStorage::try_from_batch(batch_of("flat", fsl<Float32Type>({1, 1, 2, 2, 3, 3, 4, 4}, 2)), {2},
                                               DistanceType::L2, index);
  ASSERT_TRUE(flat) << flat.error().to_string();
  EXPECT_EQ(ids_of(*flat), kKeptIds);
  // The vector must stay with its row when the id changes: position 1 was 0|2, stored with {2, 2}.
  EXPECT_EQ(std::vector<float>(flat->vector(1).begin(), flat->vector(1).end()), (std::vector<float>{2, 2}));

  auto bin = FlatBinStorage::try_from_batch(batch_of("flat", fsl<UInt8Type>({1, 2, 3, 4}, 1)), {1},
                                            DistanceType::Hamming, index);
  ASSERT_TRUE(bin) << bin.error().to_string();
  EXPECT_EQ(ids_of(*bin), kKeptIds);

  auto sq = ScalarQuantizationStorage::try_from_batch(batch_of("__sq_code", fsl<UInt8Type>({10, 11, 20, 21, 30, 31, 40, 41}, 2)),
                                                      ScalarQuantizationMetadata{2, 8, {0, 1}}, DistanceType::L2, index);
  ASSERT_TRUE(sq) << sq.error().to_string();
  EXPECT_EQ(ids_of(*sq), kKeptIds);
  // The chunk's codes are indexed from its own first row, hence the subtraction of `start`. At two
  // bytes a row, the first byte of row 1 is 20.
  auto [start, chunk] = sq->chunk_for(1);
  EXPECT_EQ(chunk->sq_codes[2 * (1 - start)], 20);

  // PQ, 8 bits, m 2 over dimension 4: from row-major codes and from the column-major form
  // the storage keeps.
  std::vector<float> book(256 * 4);
  // The values are arbitrary, since only ids and codes are compared, never distances.
  for (size_t i = 0; i < book.size(); ++i) book[i] = static_cast<float>(i % 7);
  auto codebook = fsl<Float32Type>(book, 4);
  auto pq_batch = [&](arrow::ArrayRef codes) {
    auto schema = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("_rowid", arrow::uint64(), true), ProductQuantizer::field(2, 8)});
    return *arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(kStoredIds), codes});
  };
  // Loaded without an index, so it still holds all four rows under their old ids and can supply
  // the column-major input below.
  auto plain = ProductQuantizationStorage::create(codebook, pq_batch(fsl<UInt8Type>({1, 2, 3, 4, 5, 6, 7, 8}, 2)), 8, 2,
                                                  4, DistanceType::L2, false);
  ASSERT_TRUE(plain);
  for (bool transposed : {false, true}) {
    SCOPED_TRACE(transposed);
    // Column-major, the same rows read 1 3 5 7 2 4 6 8, so dropping the last two means picking
    // from both columns; keeping the first four bytes would mix up the rows.
    auto input = transposed ? plain->to_batches()[0] : pq_batch(fsl<UInt8Type>({1, 2, 3, 4, 5, 6, 7, 8}, 2));
    auto pq = ProductQuantizationStorage::create(codebook, input, 8, 2, 4, DistanceType::L2, transposed, index);
    ASSERT_TRUE(pq) << pq.error().to_string();
    EXPECT_EQ(ids_of(*pq), kKeptIds);
    EXPECT_EQ(pq->get_pq_code(0), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(pq->get_pq_code(1), (std::vector<uint8_t>{3, 4}));
  }
}

TEST(FragReuseStorages, EmptyHistoryAndRefusedShapes) {
  // With no versions recorded, every id has to come through unchanged, even 0|1, which the other
  // history drops.
  auto none = std::make_shared<const FragReuseIndex>(*FragReuseIndex::create({}, FragReuseIndexDetails{}));
  auto flat = FlatFloatStorage::try_from_batch(batch_of("flat", fsl<Float32Type>({1, 2, 3, 4}, 1)), {1},
                                               DistanceType::L2, none);
  ASSERT_TRUE(flat);
  EXPECT_EQ(ids_of(*flat), kStoredIds);

  // The remap reads exactly `_rowid` and one more column.
  auto codes = fsl<Float32Type>({1, 2, 3, 4}, 1);
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true),
                                                                    arrow::field("flat", codes->data_type(), true),
                                                                    arrow::field("extra", arrow::uint64(), true)});
  // The batch is well formed in itself, with three columns of four rows, so the refusal comes from
  // loading it with an index.
  auto three = *arrow::RecordBatch::try_new(
      schema, {arrow::UInt64Array::from_vector(kStoredIds), codes, arrow::UInt64Array::from_vector(kStoredIds)});
  auto refused = FlatFloatStorage::try_from_batch(three, {1}, DistanceType::L2, two_compactions());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
}

}  // namespace
}  // namespace vimra::index
