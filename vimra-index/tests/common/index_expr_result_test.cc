/*
 * Checks an index expression's answer, a row mask with a kind saying whether that mask is exact,
 * an upper bound or a lower bound. The first test combines answers with and, or and not and
 * compares both mask and kind. The others follow one answer through to_record_batch into a two-row
 * batch and back through decode_index_result, comparing the bytes by hand and against CRoaring.
 * The last one damages a good batch one part at a time and expects an error value of a given kind.
 */
#include "vimra-index/common/index_expr_result.h"

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"

namespace vimra::index {
namespace {

// The answers of an expression's children combine by the bound each gives.
TEST(IndexExprResult, NotAndOrFollowTheBounds) {
  using K = ResultKind;
  // Masks built here carry an allow list and no block list, which the negation checks further down
  // depend on.
  auto mask_of = [](std::vector<uint64_t> rows) {
    RowIdTreeMap m;
    for (uint64_t r : rows) m.insert(r);
    return RowIdMask::from_allowed(std::move(m));
  };
  // L and R share rows 2 and 3 and each has one row of its own, so the and is {2, 3}, the or is
  // {1, 2, 3, 4}, and all four masks differ. An entry of the table can't pass with the wrong one.
  const RowIdMask L = mask_of({1, 2, 3});
  const RowIdMask R = mask_of({2, 3, 4});
  const RowIdMask both = RowIdMask::and_(L, R);
  const RowIdMask either = RowIdMask::or_(L, R);
  struct Case {
    K left, right;
    K and_kind;
    RowIdMask and_mask;
    K or_kind;
    RowIdMask or_mask;
  };
  // AtMost means the true rows lie inside the mask, AtLeast that they include it. Exact L and
  // AtLeast R may still keep row 1, because R can lack it, so the answer is AtMost all of L and
  // not {2, 3}. AtMost L or AtLeast R guarantees R's rows alone, so L drops out of the mask.
  const std::vector<Case> cases{
      {K::Exact, K::Exact, K::Exact, both, K::Exact, either},
      {K::Exact, K::AtMost, K::AtMost, both, K::AtMost, either},
      {K::Exact, K::AtLeast, K::AtMost, L, K::AtLeast, either},
      {K::AtMost, K::Exact, K::AtMost, both, K::AtMost, either},
      {K::AtMost, K::AtMost, K::AtMost, both, K::AtMost, either},
      {K::AtMost, K::AtLeast, K::AtMost, L, K::AtLeast, R},
      {K::AtLeast, K::Exact, K::AtMost, R, K::AtLeast, either},
      {K::AtLeast, K::AtMost, K::AtMost, R, K::AtLeast, L},
      {K::AtLeast, K::AtLeast, K::AtLeast, both, K::AtLeast, either},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.left)) + " with " + std::string(to_string(c.right)));
    EXPECT_EQ(IndexExprResult::and_({c.left, L}, {c.right, R}), (IndexExprResult{c.and_kind, c.and_mask}));
    EXPECT_EQ(IndexExprResult::or_({c.left, L}, {c.right, R}), (IndexExprResult{c.or_kind, c.or_mask}));
  }
  // Negation turns the bound round: if the true rows are at most {1, 2, 3}, each row outside that
  // set surely belongs to the complement, which makes it AtLeast. The allow list becomes the block
  // list, and negating again restores the start.
  const IndexExprResult negated = IndexExprResult::not_({K::AtMost, L});
  EXPECT_EQ(negated.kind, K::AtLeast);
  EXPECT_FALSE(negated.mask.allow_list);
  EXPECT_EQ(negated.mask.block_list, L.allow_list);
  EXPECT_EQ(IndexExprResult::not_(negated), (IndexExprResult{K::AtMost, L}));
  EXPECT_EQ(IndexExprResult::not_({K::Exact, L}).kind, K::Exact);
  // With both lists the selected rows are allow minus block: their complement blocks exactly
  // those, where exchanging the lists would select block minus allow.
  RowIdTreeMap two;
  two.insert(2);
  // Allow {1, 2, 3} with block {2} selects 1 and 3. Exchanged lists would select {2} minus {1, 2,
  // 3}, which is nothing.
  const RowIdMask both_lists{L.allow_list, two};
  const IndexExprResult complement = IndexExprResult::not_({K::Exact, both_lists});
  EXPECT_FALSE(complement.mask.allow_list);
  EXPECT_EQ(complement.mask, RowIdMask::from_block(mask_of({1, 3}).allow_list.value()));
  // Row 4 is in neither list, so it checks that the complement takes in rows the original never
  // mentions.
  for (uint64_t row : {1, 2, 3, 4}) {
    EXPECT_NE(complement.mask.selected(row), both_lists.selected(row)) << row;
  }
}


// Reading each byte as unsigned char keeps it between 0 and 255, so two hex digits are enough.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Fixes the layout of the batch: row 0 holds the block list and the covered fragments, row 1 the
// allow list, and the kind's code stands in both rows. Stored batches depend on these bytes, so a
// change here is a change of format.
TEST(IndexExprResult, RecordBatchBytes) {
  RowIdTreeMap rows;
  rows.insert(1);
  rows.insert(5);
  const IndexExprResult exact{ResultKind::Exact, RowIdMask::from_allowed(rows)};
  auto batch = exact.to_record_batch(RoaringBitmap{0});
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->num_rows(), 2);
  EXPECT_EQ(batch->schema(), index_result_schema());
  EXPECT_EQ(batch->schema()->debug_string(), index_result_schema()->debug_string());
  auto result = arrow::downcast<arrow::BinaryArray>(batch->column(0));
  auto codes = arrow::downcast<arrow::UInt32Array>(batch->column(1));
  auto covered = arrow::downcast<arrow::BinaryArray>(batch->column(2));
  ASSERT_TRUE(result && codes && covered);
  // No block list; the allow list as one fragment entry (id 0, 20 bytes) holding the
  // portable bitmap {1, 5}: cookie 12346, one container, key 0, cardinality - 1, its offset,
  // then the two values.
  EXPECT_TRUE(result->is_null(0));
  // Numbers are little-endian: 3a300000 is 0x303a, or 12346, and 14000000 is 20, the length of the
  // five groups after it. The offset 10000000 is 16, counted from the cookie to the first value.
  EXPECT_EQ(hex(result->value(1)), "01000000" "00000000" "14000000" "3a300000" "01000000" "00000100" "10000000" "01000500");
  EXPECT_EQ(codes->value(0), 0u);
  EXPECT_EQ(codes->value(1), 0u);
  EXPECT_EQ(hex(covered->value(0)), "3a300000" "01000000" "00000000" "10000000" "0000");
  EXPECT_TRUE(covered->is_null(1));

  // The kinds' codes, and an empty set of covered fragments: the cookie and no container.
  for (ResultKind kind : {ResultKind::AtMost, ResultKind::AtLeast}) {
    // With a block mask the lists change places, so the null in column 0 moves from row 0 to row
    // 1.
    auto b = IndexExprResult{kind, RowIdMask::from_block(rows)}.to_record_batch(RoaringBitmap{}).value();
    auto c = arrow::downcast<arrow::UInt32Array>(b.column(1));
    EXPECT_EQ(c->value(0), static_cast<uint32_t>(kind));
    EXPECT_EQ(c->value(1), static_cast<uint32_t>(kind));
    EXPECT_EQ(hex(arrow::downcast<arrow::BinaryArray>(b.column(2))->value(0)), "3a300000" "00000000");
    EXPECT_TRUE(arrow::downcast<arrow::BinaryArray>(b.column(0))->is_null(1));
    auto back = decode_index_result(b).value();
    EXPECT_EQ(back.result, (IndexExprResult{kind, RowIdMask::from_block(rows)}));
    EXPECT_TRUE(back.fragments_covered.is_empty());
  }
}

// Runs the exchange both ways: CRoaring reads what to_record_batch wrote, then decode_index_result
// reads what CRoaring wrote.
TEST(IndexExprResult, FragmentsCoveredSpeakCRoaringsPortableForm) {
  // An array container, a bitmap container (over 4,096 values) and a second key.
  RoaringBitmap ours;
  // The loop adds 5,000 even numbers under key 0, enough for a bitmap container. The high 16 bits
  // of 70000 give key 1 and those of 4000000000 give key 61035, each with a single value.
  for (uint32_t v = 0; v < 10000; v += 2) ours.add(v);
  ours.add(70000);
  ours.add(4000000000u);
  auto batch = IndexExprResult{}.to_record_batch(ours).value();
  // This is a view into the batch's column, so batch has to outlive its use.
  std::string_view bytes = arrow::downcast<arrow::BinaryArray>(batch.column(2))->value(0);
  roaring_bitmap_t* theirs = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(roaring_bitmap_get_cardinality(theirs), ours.cardinality());
  EXPECT_TRUE(roaring_bitmap_contains(theirs, 70000));
  EXPECT_TRUE(roaring_bitmap_contains(theirs, 9998));
  EXPECT_FALSE(roaring_bitmap_contains(theirs, 9999));

  // CRoaring's own bytes read back by ours.
  roaring_bitmap_add(theirs, 12345);
  std::string written(roaring_bitmap_portable_size_in_bytes(theirs), '\0');
  roaring_bitmap_portable_serialize(theirs, written.data());
  // The count must be taken before the bitmap is freed on the next line.
  const uint64_t count = roaring_bitmap_get_cardinality(theirs);
  roaring_bitmap_free(theirs);
  auto lists = RowIdMask::all_rows().to_binary_array().value();
  auto codes = arrow::UInt32Array::from_vector({0, 0});
  auto covered = arrow::BinaryArray::from_optional({std::string_view(written), std::nullopt});
  auto decoded = decode_index_result(arrow::RecordBatch::try_new(index_result_schema(), {lists, codes, covered}).value());
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->fragments_covered.cardinality(), count);
  EXPECT_TRUE(decoded->fragments_covered.contains(12345));
  EXPECT_TRUE(decoded->fragments_covered.contains(4000000000u));
}

TEST(IndexExprResult, CodesAndBatchesThatAreNotAResultAreRefused) {
  // Code 2 is still AtLeast and 3 is refused, which pins the upper end of the codes.
  auto refused = IndexExprResult::from_parts(RowIdMask{}, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
  // The exact text belongs to the wrapped source error, while the kind is asked of the outer one.
  EXPECT_EQ(refused.error().source()->to_string(), "Invalid IndexExprResult discriminant: 3");
  EXPECT_EQ(IndexExprResult::from_parts(RowIdMask{}, 2).value().kind, ResultKind::AtLeast);

  const auto good = IndexExprResult{}.to_record_batch(RoaringBitmap{1}).value();
  // Puts the same code in both rows, or a null in both, and keeps the other columns of the good
  // batch, so the code is the one thing that can be refused.
  auto with_code = [&](std::optional<uint32_t> code) {
    return arrow::RecordBatch::try_new(index_result_schema(),
                                       {good.column(0), arrow::UInt32Array::from_optional({code, code}), good.column(2)})
        .value();
  };
  using K = VimraError::Kind;
  // Content that contradicts the format is InvalidInput, while bytes that can't be parsed are IO.
  // The one-byte list ends inside the four-byte entry count that opens a tree map.
  const struct {
    const char* what;
    arrow::RecordBatch batch;
    const char* text;
    K kind;
  } cases[] = {
      {"code 3", with_code(3), "Invalid IndexExprResult discriminant: 3", K::InvalidInput},
      {"a null code", with_code(std::nullopt), "Invalid IndexExprResult discriminant: null", K::InvalidInput},
      {"one row", good.slice(0, 1), "must have 2 rows", K::InvalidInput},
      {"two columns", good.project({0, 1}).value(), "must have 3 columns", K::InvalidInput},
      {"a list that is no tree map",
       arrow::RecordBatch::try_new(index_result_schema(),
                                   {arrow::BinaryArray::from_optional({std::nullopt, std::string_view("\x05")}),
                                    good.column(1), good.column(2)})
           .value(),
       "failed to fill whole buffer", K::IO},
      {"covered fragments that are no bitmap",
       arrow::RecordBatch::try_new(index_result_schema(),
                                   {good.column(0), good.column(1),
                                    arrow::BinaryArray::from_optional({std::string_view("nope"), std::nullopt})})
           .value(),
       "", K::IO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_index_result(c.batch);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind) << decoded.error();
    EXPECT_NE(decoded.error().to_string().find(c.text), std::string::npos) << decoded.error().to_string();
  }
}

}  // namespace
}  // namespace vimra::index
