/*
 * Tests a row mask made of an optional allow list and an optional block list: a row is selected
 * when it is in the allow list, or there is none, and it is not in the block list. Addresses carry
 * the fragment in the upper 32 bits and the offset in the lower, so plain numbers such as 7 are
 * rows of fragment 0. The tests cover lookup, listing the allowed rows, combining masks with & and
 * |, and a round trip through a two-element Arrow binary array, block list first.
 */
#include "vimra-core/row_id_mask.h"

#include <gtest/gtest.h>

#include <random>

namespace vimra {
namespace {

// Takes the iterator by value and uses it up, keeping its order, so the comparisons check the
// order too. The mask behind it must still be alive.
std::vector<uint64_t> drain(AllowedAddressIter it) {
  std::vector<uint64_t> out;
  while (auto a = it.next()) out.push_back(*a);
  return out;
}

RowIdTreeMap set_of(std::initializer_list<uint64_t> addresses) {
  RowIdTreeMap m;
  for (uint64_t a : addresses) m.insert(a);
  return m;
}

TEST(RowIdMask, Selected) {
  RowIdTreeMap allow;
  allow.insert_fragment(1);
  // Row (1, 5) is in both lists, and the block list wins.
  RowIdMask m{allow, set_of({row_address(1, 5)})};
  EXPECT_TRUE(m.selected(row_address(1, 4)));
  EXPECT_FALSE(m.selected(row_address(1, 5)));
  EXPECT_FALSE(m.selected(row_address(2, 4)));

  RowIdMask block_only = RowIdMask::from_block(set_of({row_address(1, 5)}));
  EXPECT_TRUE(block_only.selected(row_address(1, 4)));
  EXPECT_TRUE(block_only.selected(row_address(9, 5)));
  EXPECT_FALSE(block_only.selected(row_address(1, 5)));

  RowIdTreeMap whole_block;
  whole_block.insert_fragment(3);
  EXPECT_FALSE(RowIdMask::from_block(whole_block).selected(row_address(3, 77)));
  EXPECT_TRUE(RowIdMask::all_rows().selected(row_address(3, 77)));
}

TEST(RowIdMask, AllowedAddresses) {
  // The blocked (3, 1) is not in the allow list, so it has no effect on the result.
  RowIdMask m{set_of({row_address(1, 2), row_address(1, 5), row_address(2, 0)}),
              set_of({row_address(1, 5), row_address(3, 1)})};
  auto it = m.allowed_addresses();
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(drain(std::move(*it)), (std::vector<uint64_t>{row_address(1, 2), row_address(2, 0)}));

  RowIdMask allow_only = RowIdMask::from_allowed(set_of({7, 3}));  // the iterator borrows it
  auto no_block = allow_only.allowed_addresses();
  ASSERT_TRUE(no_block.has_value());
  EXPECT_EQ(drain(std::move(*no_block)), (std::vector<uint64_t>{3, 7}));

  RowIdTreeMap whole;
  whole.insert_fragment(4);
  // There is no iterator when the allow list is absent or when either list holds a whole fragment.
  // The last case shows this even though the blocked fragment 4 has nothing to do with the allowed
  // row in fragment 0.
  EXPECT_FALSE(RowIdMask::all_rows().allowed_addresses().has_value());
  EXPECT_FALSE(RowIdMask::from_block(set_of({1})).allowed_addresses().has_value());
  EXPECT_FALSE(RowIdMask::from_allowed(whole).allowed_addresses().has_value());
  EXPECT_FALSE((RowIdMask{set_of({1}), whole}).allowed_addresses().has_value());
}

// and / or checked row by row against the two inputs, over random masks that
// mix absent lists, whole fragments and bitmaps.
TEST(RowIdMask, CombinationSelectsExactlyIntersectionAndUnion) {
  std::mt19937 rng(7);
  // For each of three fragments: one chance in four of no entry, one in four of the whole
  // fragment, otherwise a bitmap over offsets 0 to 5, which is inserted even if it came out empty.
  auto random_set = [&]() {
    RowIdTreeMap m;
    for (uint32_t f = 0; f < 3; ++f) {
      switch (rng() % 4) {
        case 0:
          break;
        case 1:
          m.insert_fragment(f);
          break;
        default: {
          RoaringBitmap b;
          for (uint32_t o = 0; o < 6; ++o)
            if (rng() % 2) b.add(o);
          m.insert_bitmap(f, b);
        }
      }
    }
    return m;
  };
  auto random_mask = [&]() {
    // Each list is present two times out of three. Absent and empty differ: no allow list admits
    // every row, an empty one admits none.
    RowIdMask m;
    if (rng() % 3) m.allow_list = random_set();
    if (rng() % 3) m.block_list = random_set();
    return m;
  };
  // Fragment 3 is in no random set, and offset 1000 can be covered just by a whole fragment, so
  // rows outside the bitmaps are probed too.
  std::vector<uint64_t> probes;
  for (uint32_t f = 0; f < 4; ++f) {
    for (uint32_t o : {0u, 1u, 2u, 3u, 4u, 5u, 1000u}) probes.push_back(row_address(f, o));
  }
  for (int round = 0; round < 200; ++round) {
    RowIdMask a = random_mask();
    RowIdMask b = random_mask();
    RowIdMask both = a & b;
    RowIdMask either = a | b;
    for (uint64_t p : probes) {
      ASSERT_EQ(both.selected(p), a.selected(p) && b.selected(p))
          << format_row_address(p) << "\n" << a.debug_string() << "\n" << b.debug_string();
      // The union cannot treat the two lists separately: with a allowing {1} and b blocking {2},
      // neither selects row 2, yet dropping each list that the other side lacks would let it in.
      ASSERT_EQ(either.selected(p), a.selected(p) || b.selected(p))
          << format_row_address(p) << "\n" << a.debug_string() << "\n" << b.debug_string() << "\n"
          << either.debug_string();
    }
  }
}

TEST(RowIdMask, CombinationListRules) {
  RowIdTreeMap b1 = set_of({1, 2});
  RowIdTreeMap b2 = set_of({2, 3});
  // Lists that the plain per-list rules already get right stay in that shape.
  EXPECT_EQ(RowIdMask::from_block(b1) | RowIdMask::from_block(b2), RowIdMask::from_block(set_of({2})));
  EXPECT_EQ(RowIdMask::from_allowed(b1) | RowIdMask::from_allowed(b2), RowIdMask::from_allowed(set_of({1, 2, 3})));
  // Both lists are kept as they are: row 2 stays in each, and the block list leaves just row 1
  // selected.
  EXPECT_EQ(RowIdMask::from_allowed(b1) & RowIdMask::from_block(b2), (RowIdMask{b1, b2}));
  EXPECT_EQ(RowIdMask::from_block(b1) & RowIdMask::from_block(b2), RowIdMask::from_block(set_of({1, 2, 3})));
  // A block list or'ed with a mask that selects everything blocks nothing.
  EXPECT_EQ(RowIdMask::from_block(b1) | RowIdMask::all_rows(), RowIdMask::all_rows());
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

TEST(RowIdMaskArray, RoundTripsAndLayout) {
  RowIdTreeMap whole;
  whole.insert_fragment(7);
  std::vector<RowIdMask> masks = {
      RowIdMask::all_rows(),
      RowIdMask::from_allowed(set_of({row_address(2, 1), row_address(2, 3)})),
      RowIdMask::from_block(whole),
      RowIdMask{whole, set_of({row_address(7, 5)})},
  };
  for (const RowIdMask& m : masks) {
    auto array = m.to_binary_array();
    ASSERT_TRUE(array.has_value()) << array.error();
    const arrow::BinaryArray& a = **array;
    ASSERT_EQ(a.length(), 2);
    EXPECT_EQ(a.is_null(0), !m.block_list.has_value());
    EXPECT_EQ(a.is_null(1), !m.allow_list.has_value());
    std::vector<uint8_t> block = m.block_list ? m.block_list->encode() : std::vector<uint8_t>{};
    std::vector<uint8_t> allow = m.allow_list ? m.allow_list->encode() : std::vector<uint8_t>{};
    // An absent list is a null with zero bytes. The allow-only mask has a set of 4 + 8 + 20 = 32
    // bytes, so these two offsets are 0 and 32.
    EXPECT_EQ(a.value_offsets()[1], static_cast<int32_t>(block.size()));
    EXPECT_EQ(a.value_offsets()[2], static_cast<int32_t>(block.size() + allow.size()));
    EXPECT_EQ(a.value(0), std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
    EXPECT_EQ(a.value(1), std::string_view(reinterpret_cast<const char*>(allow.data()), allow.size()));
    auto back = RowIdMask::from_binary_array(a);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, m) << m.debug_string();
  }
  auto both_null = arrow::BinaryArray::from_optional({std::nullopt, std::nullopt});
  EXPECT_EQ(*RowIdMask::from_binary_array(*both_null), RowIdMask::all_rows());
}

TEST(RowIdMaskArray, CorruptElementIsAnIoError) {
  // The explicit length keeps the zero byte in the view. Two bytes cannot hold the 4-byte entry
  // count that a set begins with.
  auto array = arrow::BinaryArray::from_optional({std::string_view("\x01\x00", 2), std::nullopt});
  auto r = RowIdMask::from_binary_array(*array);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
}

}  // namespace
}  // namespace vimra
