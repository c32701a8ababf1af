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

arrow::ArrayRef vectors(int rows, int dim, float from) {
  return arrow::FixedSizeListArray::try_new_from_values(floats(rows * dim, from), dim).value();
}

arrow::ArrayRef strings(int n, const std::string& stem) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(stem + std::to_string(i * 7919 % 1000) + std::string(static_cast<size_t>(i % 5), 'x'));
  return arrow::StringArray::from_strings(v);
}

TEST(JoinDecoded, MatchesConcatForEveryLayout) {
  std::vector<std::optional<int64_t>> with_nulls = {1, std::nullopt, 3};
  // Vectors whose values start inside their child (a slice of a wider child).
  auto inner = floats(40, 0);
  auto offset_child = arrow::FixedSizeListArray::try_new_from_values(inner->slice(4, 32), 4).value();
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
  for (const auto& [whole, cut] : {std::pair{page, int64_t{37}}, std::pair{text, int64_t{120}}}) {
    auto joined = join_decoded({whole->slice(5, cut - 5), whole->slice(cut, whole->length() - cut - 3)}).value();
    EXPECT_TRUE(joined->equals(*whole->slice(5, whole->length() - 8)));
    const auto& leaf = whole->data_type()->id() == arrow::TypeId::FixedSizeList ? whole->data().children[0].buffers[0]
                                                                               : whole->data().buffers[1];
    const auto& got = whole->data_type()->id() == arrow::TypeId::FixedSizeList ? joined->data().children[0].buffers[0]
                                                                             : joined->data().buffers[1];
    EXPECT_EQ(got.allocation_ptr(), leaf.allocation_ptr());
  }
  // Pieces of two separate buffers are copied.
  auto a = vectors(4, 8, 0), b = vectors(4, 8, 100);
  auto joined = join_decoded({a, b}).value();
  EXPECT_NE(joined->data().children[0].buffers[0].allocation_ptr(), a->data().children[0].buffers[0].allocation_ptr());
  EXPECT_TRUE(joined->equals(*arrow::compute::concat({a, b}).value()));
}

TEST(JoinDecoded, ABatchsArenaLaysPagesOutOneAfterAnother) {
  EXPECT_EQ(BatchOutputArena::current(), nullptr);
  BatchOutputArena arena(1000);
  ASSERT_EQ(BatchOutputArena::current(), &arena);
  // 400 rows of 10 bytes: room for the batch's other 600 rows is kept after them.
  uint8_t* first = arena.take(4000, 400);
  std::memset(first, 'a', 4000);
  arrow::Buffer a = arena.last();
  uint8_t* second = arena.take(6000, 600);
  EXPECT_EQ(second, first + 4000);
  std::memset(second, 'b', 6000);
  arrow::Buffer b = arena.last();
  EXPECT_EQ(a.allocation_ptr(), b.allocation_ptr());
  BufferPiece pieces[] = {{&a, {a.data(), 4000}}, {&b, {b.data(), 6000}}};
  auto view = adjoining_view(pieces);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->size(), 10000);
  EXPECT_EQ(view->data()[3999], 'a');
  EXPECT_EQ(view->data()[4000], 'b');
  {
    // An inner batch has its own arena while it lives; a take past the room gets a block of its own.
    BatchOutputArena inner(10);
    EXPECT_EQ(BatchOutputArena::current(), &inner);
    uint8_t* big = inner.take(size_t{3} << 20, 10);
    std::memset(big, 'c', size_t{3} << 20);
    EXPECT_EQ(inner.last().size(), int64_t{3} << 20);
  }
  EXPECT_EQ(BatchOutputArena::current(), &arena);
  uint8_t* past = arena.take(size_t{8} << 20, 1);
  EXPECT_NE(arena.last().allocation_ptr(), a.allocation_ptr());
  std::memset(past, 'd', size_t{8} << 20);
  EXPECT_EQ(a.data()[0], 'a');
  EXPECT_EQ(b.data()[5999], 'b');
}

TEST(JoinDecoded, LargeJoinsReuseThePoolsBlocks) {
  // 3 MiB of vectors, as a 1,024-row batch of 768-d rows across two pages.
  auto first = vectors(600, 768, 0), second = vectors(600, 768, 7);
  const auto before = io::read_buffer_pool().stats();
  for (int round = 0; round < 3; ++round) {
    auto joined = join_decoded({first->slice(176, 424), second->slice(0, 600)}).value();
    ASSERT_EQ(joined->length(), 1024);
    const auto& values = static_cast<const arrow::FixedSizeListArray&>(*joined).values();
    EXPECT_EQ(static_cast<const arrow::Float32Array&>(*values).value(0), 176.0f * 768);
    EXPECT_EQ(static_cast<const arrow::Float32Array&>(*values).value(424 * 768), 7.0f);
  }
  const auto after = io::read_buffer_pool().stats();
  if (io::read_buffer_pool().options().max_free_bytes > 0) {
    EXPECT_GE(after.reused - before.reused, 2u);
  }
}

}  // namespace
}  // namespace vimra::encoding
