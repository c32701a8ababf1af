// Pieces of a decoded batch joined into one array: the same values as Arrow's concat, for
// the layouts joined in place and for those handed on to concat.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/joined_arrays.h"
#include "vimra-io/reader.h"

namespace vimra::encoding {
namespace {

arrow::ArrayRef floats(int n, float from) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(from + static_cast<float>(i));
  return arrow::Float32Array::from_vector(std::move(v));
}

// The values run on through the rows, so row r starts at from + r * dim and a misplaced row shows
// up in the comparison.
arrow::ArrayRef vectors(int rows, int dim, float from) {
  return arrow::FixedSizeListArray::try_new_from_values(floats(rows * dim, from), dim).value();
}

// Zero to four trailing x characters give the rows uneven lengths, so a wrong offset cannot go
// unnoticed.
arrow::ArrayRef strings(int n, const std::string& stem) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(stem + std::to_string(i * 7919 % 1000) + std::string(static_cast<size_t>(i % 5), 'x'));
  return arrow::StringArray::from_strings(v);
}

TEST(JoinDecoded, MatchesConcatForEveryLayout) {
  std::vector<std::optional<int64_t>> with_nulls = {1, std::nullopt, 3};
  // Vectors whose values start inside their child (a slice of a wider child).
  auto inner = floats(40, 0);
  // Eight rows of four values whose child starts at element 4. Slicing the rows as well puts an
  // offset on both levels, and a join has to add up the two.
  auto offset_child = arrow::FixedSizeListArray::try_new_from_values(inner->slice(4, 32), 4).value();
  // Twelve pairs grouped by three make four rows; a join has to multiply the row offset by 3 and
  // then by 2 to find the floats.
  auto nested = arrow::FixedSizeListArray::try_new_from_values(vectors(12, 2, 100), 3).value();
  std::vector<std::string_view> large_values = {"a", "", "ccc", "dddd"};
  struct Case {
    const char* name;
    std::vector<arrow::ArrayRef> parts;
  } cases[] = {
      {"int64 slices", {arrow::Int64Array::from_vector({1, 2, 3, 4, 5})->slice(1, 3),
                        arrow::Int64Array::from_vector({6, 7})}},
      {"vectors, sliced rows", {vectors(700, 16, 0)->slice(300, 400), vectors(500, 16, 1e6f)->slice(0, 250),
                                vectors(3, 16, -5)}},
      {"vectors over an offset child", {offset_child->slice(2, 5), offset_child}},
      {"nested fixed-size lists", {nested->slice(1, 2), nested}},
      {"utf8, sliced", {strings(5000, "/home/user/")->slice(1200, 3000), strings(10, "a"), strings(0, "")}},
      {"large utf8", {arrow::LargeStringArray::from_vector(large_values)->slice(1, 3),
                      arrow::LargeStringArray::from_vector(large_values)}},
      {"nulls go through concat", {arrow::Int64Array::from_optional(with_nulls), arrow::Int64Array::from_vector({9})}},
      {"booleans go through concat",
       {arrow::BooleanArray::from_vector({true, false, true})->slice(1, 2), arrow::BooleanArray::from_vector({true})}},
      {"one piece", {strings(3, "only")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arrow's concat is the yardstick for value, type and length. Equality alone could pass over
    // broken offsets or buffer sizes, so the joined array is also validated in full.
    auto expected = arrow::compute::concat(c.parts).value();
    auto joined = join_decoded(c.parts).value();
    ASSERT_EQ(joined->length(), expected->length());
    EXPECT_TRUE(joined->data_type()->equals(*expected->data_type()));
    EXPECT_TRUE(joined->equals(*expected));
    EXPECT_TRUE(joined->data().validate_full().has_value());
  }
}

TEST(JoinDecoded, PiecesThatAdjoinInOneBufferAreSharedNotCopied) {
  // Adjoining pages read by one read: the pieces of a batch lie one after another in memory.
  auto page = vectors(100, 8, 0);
  auto text = strings(300, "/data/");
  // The two slices meet at cut and leave out 5 rows in front and 3 behind. For the page these are
  // rows 5 to 36 and 37 to 96, which is 92 rows, or length - 8.
  for (const auto& [whole, cut] : {std::pair{page, int64_t{37}}, std::pair{text, int64_t{120}}}) {
    auto joined = join_decoded({whole->slice(5, cut - 5), whole->slice(cut, whole->length() - cut - 3)}).value();
    EXPECT_TRUE(joined->equals(*whole->slice(5, whole->length() - 8)));
    // The buffer that matters depends on the layout: vectors keep their floats in the first buffer
    // of the child, strings keep their bytes in buffer 1, after the offsets.
    const auto& leaf = whole->data_type()->id() == arrow::TypeId::FixedSizeList ? whole->data().children[0].buffers[0]
                                                                               : whole->data().buffers[1];
    const auto& got = whole->data_type()->id() == arrow::TypeId::FixedSizeList ? joined->data().children[0].buffers[0]
                                                                             : joined->data().buffers[1];
    // The same allocation means that the join took a view. Equal values alone would not tell a
    // view from a copy.
    EXPECT_EQ(got.allocation_ptr(), leaf.allocation_ptr());
  }
  // Pieces of two separate buffers are copied.
  auto a = vectors(4, 8, 0), b = vectors(4, 8, 100);
  auto joined = join_decoded({a, b}).value();
  // The separate allocation shows the copy, and the comparison with concat below shows that the
  // values came through it intact.
  EXPECT_NE(joined->data().children[0].buffers[0].allocation_ptr(), a->data().children[0].buffers[0].allocation_ptr());
  EXPECT_TRUE(joined->equals(*arrow::compute::concat({a, b}).value()));
}

// Pieces that lie one after another in one allocation are one view of it; a gap between
// them, or another allocation, gives none.
TEST(JoinDecoded, AdjoiningPiecesOfOneAllocationAreOneView) {
  arrow::Buffer whole = pooled_buffer(10000, [](uint8_t* p) {
    std::memset(p, 'a', 4000);
    std::memset(p + 4000, 'b', 6000);
  });
  // Slices share the allocation of whole, and adjoining_view needs that as well as touching
  // addresses. The two fill letters let the view be checked on both sides of the seam at byte
  // 4000.
  arrow::Buffer a = whole.slice(0, 4000), b = whole.slice(4000, 6000);
  BufferPiece pieces[] = {{&a, {a.data(), 4000}}, {&b, {b.data(), 6000}}};
  auto view = adjoining_view(pieces);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->size(), 10000);
  EXPECT_EQ(view->data()[3999], 'a');
  EXPECT_EQ(view->data()[4000], 'b');
  // Starts one byte late, so a single missing byte is enough to rule out a view.
  arrow::Buffer gap = whole.slice(4001, 5999);
  BufferPiece apart[] = {{&a, {a.data(), 4000}}, {&gap, {gap.data(), 5999}}};
  EXPECT_FALSE(adjoining_view(apart).has_value());
  arrow::Buffer other = pooled_buffer(6000, [](uint8_t* p) { std::memset(p, 'c', 6000); });
  BufferPiece two[] = {{&a, {a.data(), 4000}}, {&other, {other.data(), 6000}}};
  EXPECT_FALSE(adjoining_view(two).has_value());
}

TEST(JoinDecoded, LargeJoinsReuseThePoolsBlocks) {
  // 3 MiB of vectors, as a 1,024-row batch of 768-d rows across two pages.
  auto first = vectors(600, 768, 0), second = vectors(600, 768, 7);
  // The pool is shared by the process, so its counters may not start at 0; the test looks at the
  // difference.
  const auto before = io::read_buffer_pool().stats();
  for (int round = 0; round < 3; ++round) {
    // 424 rows from the end of the first page and 600 from the second make the 1024. The block of
    // each round is released when joined goes out of scope, ready for the next round.
    auto joined = join_decoded({first->slice(176, 424), second->slice(0, 600)}).value();
    ASSERT_EQ(joined->length(), 1024);
    const auto& values = static_cast<const arrow::FixedSizeListArray&>(*joined).values();
    // The first joined value is element 176 * 768 = 135168 of the first page, which a float holds
    // exactly. The second page begins after 424 rows, with its start value 7.
    EXPECT_EQ(static_cast<const arrow::Float32Array&>(*values).value(0), 176.0f * 768);
    EXPECT_EQ(static_cast<const arrow::Float32Array&>(*values).value(424 * 768), 7.0f);
  }
  const auto after = io::read_buffer_pool().stats();
  // A pool that keeps no free bytes cannot reuse anything, so the check is skipped there.
  // Otherwise the first round may need a new block, and rounds two and three account for the two
  // reuses.
  if (io::read_buffer_pool().options().max_free_bytes > 0) {
    EXPECT_GE(after.reused - before.reused, 2u);
  }
}

}  // namespace
}  // namespace vimra::encoding
