#include "vimra-core/field_id_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace vimra {
namespace {

std::vector<int32_t> ids_of(const FieldIdSet& s) { return {s.begin(), s.end()}; }
std::vector<int32_t> ids_of(const std::set<int32_t>& s) { return {s.begin(), s.end()}; }

// The flat set gives what the tree set it replaced gave, for every operation a projection
// makes, on small sets held inline and on sets past the inline room (several spills).
TEST(FieldIdSet, AgreesWithATreeSetOverRandomOperations) {
  for (int32_t range : {4, 12, 40, 300}) {
    std::mt19937 rng(static_cast<uint32_t>(range));
    std::uniform_int_distribution<int32_t> id(-2, range);
    FieldIdSet flat;
    std::set<int32_t> tree;
    for (int step = 0; step < 2000; ++step) {
      const int32_t v = id(rng);
      switch (rng() % 7) {
        case 0:
        case 1: {
          auto [at, added] = flat.insert(v);
          EXPECT_EQ(added, tree.insert(v).second);
          EXPECT_EQ(*at, v);
          break;
        }
        case 2:
          EXPECT_EQ(flat.erase(v), tree.erase(v));
          break;
        case 3: {
          // A range in any order, with repeats and ids already held.
          std::vector<int32_t> more{v, id(rng), v, id(rng), id(rng)};
          flat.insert(more.begin(), more.end());
          tree.insert(more.begin(), more.end());
          break;
        }
        case 4: {
          FieldIdSet copy = flat;
          EXPECT_EQ(copy, flat);
          FieldIdSet moved = std::move(copy);
          EXPECT_EQ(moved, flat);
          EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from set is empty and usable
          copy.insert(v);
          EXPECT_EQ(copy.size(), 1u);
          moved = std::move(copy);
          EXPECT_EQ(ids_of(moved), std::vector<int32_t>{v});
          moved = flat;
          flat = std::move(moved);
          break;
        }
        case 5:
          if (rng() % 50 == 0) {
            flat.clear();
            tree.clear();
          }
          break;
        default:
          EXPECT_EQ(flat.contains(v), tree.contains(v));
          EXPECT_EQ(flat.count(v), tree.count(v));
          EXPECT_EQ(flat.find(v) != flat.end(), tree.find(v) != tree.end());
          break;
      }
      ASSERT_EQ(ids_of(flat), ids_of(tree)) << "range " << range << " step " << step;
      ASSERT_EQ(flat.size(), tree.size());
      ASSERT_EQ(flat.empty(), tree.empty());
      ASSERT_TRUE(flat == tree);
    }
  }
}

TEST(FieldIdSet, ComparesByItsIds) {
  const FieldIdSet a{3, 1, 2, 1};
  EXPECT_EQ(ids_of(a), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(a, (FieldIdSet{1, 2, 3}));
  EXPECT_FALSE(a == (FieldIdSet{1, 2}));
  EXPECT_FALSE(a == (FieldIdSet{1, 2, 4}));
  EXPECT_TRUE(a == (std::set<int32_t>{1, 2, 3}));
  EXPECT_FALSE(a == (std::set<int32_t>{1, 2, 3, 4}));
  FieldIdSet b;
  b = {9, 8};
  EXPECT_EQ(ids_of(b), (std::vector<int32_t>{8, 9}));
}

}  // namespace
}  // namespace vimra
