/*
 * Checks that a fragment's digest carries its id, physical rows and deleted rows, and that rows
 * surviving in old fragments pair, in address order, with consecutive rows of the new one.
 */
#include "vimra/optimize/row_address_map.h"

#include <gtest/gtest.h>

namespace vimra {
namespace {

table_format::Fragment fragment(uint64_t id, std::optional<uint64_t> physical, std::optional<uint64_t> deleted) {
  table_format::Fragment f;
  f.id = id;
  f.physical_rows = physical;
  // With no deleted count there is no deletion file, which the digest counts as 0 deleted rows.
  if (deleted) {
    f.deletion_file = table_format::DeletionFile{};
    f.deletion_file->num_deleted_rows = deleted;
  }
  return f;
}

// The offset must stay below 2^32, or its high bits would change the fragment id.
uint64_t addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

TEST(RowAddressMap, CarriedRowsPairWithTheNewFragmentsInOrder) {
  EXPECT_EQ(digest_fragment(fragment(3, 10, 5)).value(), (index::FragDigest{3, 10, 5}));
  EXPECT_EQ(digest_fragment(fragment(3, 10, std::nullopt)).value(), (index::FragDigest{3, 10, 0}));
  auto missing = digest_fragment(fragment(3, std::nullopt, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Fragment doesn't have physical rows recorded"), std::string::npos);

  // Fragment 1 has 4 rows with offset 2 deleted; fragment 2 has 2 rows; both go into 7.
  RoaringBitmap64 changed;
  for (uint64_t a : {addr(1, 0), addr(1, 1), addr(1, 3), addr(2, 0), addr(2, 1)}) changed.add(a);
  auto map = build_group_row_address_map(changed, {fragment(1, 4, 1), fragment(2, 2, std::nullopt)},
                                         {fragment(7, 5, std::nullopt)});
  ASSERT_TRUE(map) << map.error().to_string();
  // Offset 3 is fragment 1's third survivor, so it lands at 2; fragment 2 follows those three, so
  // its offset 1 lands at 3 + 1 = 4.
  EXPECT_EQ(map->at(addr(1, 3)), addr(7, 2));
  EXPECT_EQ(map->at(addr(2, 1)), addr(7, 4));
  EXPECT_EQ(map->at(addr(1, 2)), std::nullopt);
}

}  // namespace
}  // namespace vimra
