/*
 * Checks how a selection of rows is sliced, turned into row offsets, tested against a length,
 * walked range by range and printed. Slices are compared through to_string, so a change to that
 * text breaks the slice checks too. Selections made by full and from have no end of their own, so
 * they need a total or a limit from the caller before they can be listed.
 */
#include "vimra-io/read_batch_params.h"

#include <gtest/gtest.h>

namespace vimra::io {
namespace {

std::vector<uint32_t> values(const RowOffsets& a) { return {a->values().begin(), a->values().end()}; }

TEST(ReadBatchParamsTest, Slice) {
  // Slice offsets count from the start of the selection: position 5 of 10..20 is row 15, and five
  // rows from there end exactly at 20.
  EXPECT_EQ(ReadBatchParams::range(10, 20).slice(5, 5)->to_string(), "Range(15..20)");
  auto bad = ReadBatchParams::range(10, 20).slice(5, 6);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("Cannot slice from 5 with length 6 given a selection of size 10"),
            std::string::npos);
  auto rs = ReadBatchParams::ranges({{0, 3}, {10, 13}});
  // Positions run on across ranges. The rows are 0, 1, 2, 10, 11, 12, so three from position 2 are
  // 2, 10 and 11.
  EXPECT_EQ(rs.slice(2, 3)->to_string(), "Ranges(2..3,10..12)");
  // Position 3 opens the second range, yet the first stays in the result as the empty 3..3. Code
  // that walks a slice has to allow for empty ranges.
  EXPECT_EQ(rs.slice(3, 1)->to_string(), "Ranges(3..3,10..11)");
  auto over = rs.slice(0, 7);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().to_string().find("given a selection of size 6"), std::string::npos);
  EXPECT_EQ(ReadBatchParams::full().slice(3, 2)->to_string(), "Range(3..5)");
  EXPECT_EQ(ReadBatchParams::to(5).slice(3, 2)->to_string(), "Range(3..5)");
  EXPECT_FALSE(ReadBatchParams::to(5).slice(3, 3));
  EXPECT_EQ(ReadBatchParams::from(7).slice(1, 2)->to_string(), "Range(8..10)");
  auto idx = ReadBatchParams::indices(arrow::UInt32Array::from_vector({5, 6, 7, 8}));
  EXPECT_EQ(idx.slice(1, 2)->to_string(), "Indices(6,7)");
  EXPECT_FALSE(idx.slice(3, 2));
}

TEST(ReadBatchParamsTest, MaterializeAndFit) {
  EXPECT_FALSE(ReadBatchParams::full().materialize());
  EXPECT_FALSE(ReadBatchParams::from(1).materialize());
  EXPECT_EQ(values(ReadBatchParams::from(1).materialize_with_total(4)), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(values(ReadBatchParams::full().materialize_with_total(3)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(values(*ReadBatchParams::ranges({{0, 2}, {5, 5}, {7, 9}}).materialize()),
            (std::vector<uint32_t>{0, 1, 7, 8}));
  // A start beyond the end selects nothing and is not an error.
  EXPECT_TRUE(values(*ReadBatchParams::range(4, 2).materialize()).empty());

  // An empty range is still judged by its position: 5..5 does not fit length 5, while to(5), whose
  // last row is 4, does.
  EXPECT_FALSE(ReadBatchParams::range(5, 5).fits_length(5));
  EXPECT_TRUE(ReadBatchParams::to(5).fits_length(5));
  auto with_null = ReadBatchParams::indices(arrow::UInt32Array::from_optional({0, std::nullopt, 4}));
  // The null is passed over; the largest index, 4, needs a length of at least 5.
  EXPECT_TRUE(with_null.fits_length(5));
  EXPECT_FALSE(with_null.fits_length(4));
  EXPECT_TRUE(ReadBatchParams::indices(arrow::UInt32Array::from_vector({})).fits_length(0));
}

TEST(ReadBatchParamsTest, DisplayAndRangeIteration) {
  EXPECT_EQ(ReadBatchParams::ranges({{0, 3}, {10, 13}}).to_string(), "Ranges(0..3,10..13)");
  EXPECT_EQ(ReadBatchParams::indices(arrow::UInt32Array::from_vector({1, 2})).to_string(), "Indices(1,2)");
  EXPECT_EQ(ReadBatchParams::full().to_string(), "RangeFull");
  EXPECT_EQ(ReadBatchParams::to(4).to_string(), "RangeTo(4)");
  EXPECT_EQ(ReadBatchParams::from(4).to_string(), "RangeFrom(4)");

  auto it = ReadBatchParams::indices(arrow::UInt32Array::from_vector({3, 9, 4})).iter_ranges(0);
  EXPECT_EQ(it.remaining(), 3u);
  EXPECT_EQ(it.next(), (std::pair<uint32_t, uint32_t>{3, 4}));
  // nth(1) skips 9..10 and returns the range after it, which uses up the iterator.
  EXPECT_EQ(it.nth(1), (std::pair<uint32_t, uint32_t>{4, 5}));
  EXPECT_EQ(it.remaining(), 0u);
  // Bounds come out as 32-bit values: 2^32 + 2 becomes 2 and 2^32 + 5 becomes 5.
  auto r = ReadBatchParams::ranges({{(uint64_t{1} << 32) + 2, (uint64_t{1} << 32) + 5}}).iter_ranges(0);
  EXPECT_EQ(r.next(), (std::pair<uint32_t, uint32_t>{2, 5}));
  // For an open-ended selection the argument is the end row, not a count: 2..10 holds eight rows.
  auto from = ReadBatchParams::from(2).iter_ranges(10);
  EXPECT_EQ(from.next(), (std::pair<uint32_t, uint32_t>{2, 10}));
  EXPECT_FALSE(from.next());
}

TEST(ReadBatchParamsTest, DebugTexts) {
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 25; ++i) many.push_back(i);
  const std::pair<ReadBatchParams, std::string> cases[] = {
      {ReadBatchParams::range(0, 10), "Range(0..10)"},
      {ReadBatchParams::ranges({{0, 10}, {20, 30}}), "Ranges([0..10, 20..30])"},
      {ReadBatchParams::full(), "RangeFull"},
      {ReadBatchParams::to(10), "RangeTo(..10)"},
      {ReadBatchParams::from(5), "RangeFrom(5..)"},
      {ReadBatchParams::indices(arrow::UInt32Array::from_optional({4, std::nullopt})),
       "Indices(PrimitiveArray<UInt32>\n[\n  4,\n  null,\n])"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(params.debug_string(), want);
  auto long_text = ReadBatchParams::indices(arrow::UInt32Array::from_vector(many)).debug_string();
  // Of 25 elements the first ten (0 to 9) and the last ten (15 to 24) are printed, and the five
  // between are only counted.
  EXPECT_NE(long_text.find("  9,\n  ...5 elements...,\n  15,\n"), std::string::npos) << long_text;
}

}  // namespace
}  // namespace vimra::io
