/*
 * Checks the collection of deleted row offsets and the mapper that turns a position among live
 * rows into a physical offset. Extending an empty vector picks a hash set or a bitmap by size, and
 * the tests pin that choice, the cache weight of each form, and that queries answer alike in both.
 * The small helpers build offset ranges and flatten iterators, so that results compare as plain
 * vectors. The mapper is checked on small worked cases and then against a list of live rows built
 * one by one.
 */
#include "vimra-core/deletion.h"

#include "vimra-core/cache.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace vimra {
namespace {

using Form = DeletionVector::Form;

std::vector<uint32_t> iota(uint32_t start, uint32_t n) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The iterator is used up here, so a caller holding one must move it in. The loop tests whether a
// value is present, not the value itself, so offset 0 does not end it.
std::vector<uint32_t> drain(DeletedOffsetIter it) {
  std::vector<uint32_t> out;
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// An exact hint of 5,000 picks the bitmap at once, but a set that grows without such a hint turns
// only above 5,000: 5,000 stay a set and 5,001 become a bitmap. Distinct offsets are what count: 0
// to 3,999 followed by 3,000 to 4,999 offers 6,000 values but holds 5,000, so it stays a set.
TEST(DeletionVector, ExtendChoosesTheFormByThreshold) {
  struct Case {
    const char* name;
    std::vector<uint32_t> first;  // extended first (from Empty)
    SizeHint first_hint;
    std::vector<uint32_t> second;  // then these, with an exact hint
    Form form;
    size_t len;
  };
  std::vector<Case> cases = {
      {"nothing, upper bound 0", {}, SizeHint::exact(0), {}, Form::Empty, 0},
      {"4,999 exact", iota(0, 4999), SizeHint::exact(4999), {}, Form::Set, 4999},
      {"5,000 exact", iota(0, 5000), SizeHint::exact(5000), {}, Form::Bitmap, 5000},
      {"5,000 of unknown length", iota(0, 5000), SizeHint::unknown(), {}, Form::Set, 5000},
      {"5,001 of unknown length", iota(0, 5001), SizeHint::unknown(), {}, Form::Bitmap, 5001},
      {"set of 4,000 plus 1,000", iota(0, 4000), SizeHint::exact(4000), iota(4000, 1000), Form::Set, 5000},
      {"set of 4,000 plus 1,001", iota(0, 4000), SizeHint::exact(4000), iota(4000, 1001), Form::Bitmap, 5001},
      {"repeats count once", iota(0, 4000), SizeHint::exact(4000), iota(3000, 2000), Form::Set, 5000},
      {"a bitmap stays a bitmap", iota(0, 6000), SizeHint::exact(6000), {7}, Form::Bitmap, 6000},
  };
  for (const Case& c : cases) {
    DeletionVector dv;
    dv.extend(c.first, c.first_hint);
    // For rows with an empty second list this call must change neither form nor length.
    dv.extend(c.second);
    EXPECT_EQ(dv.form(), c.form) << c.name;
    EXPECT_EQ(dv.len(), c.len) << c.name;
  }
  // A bitmap never turns back into a set, however small.
  DeletionVector small = DeletionVector::from_bitmap(RoaringBitmap{1});
  small.extend(std::vector<uint32_t>{2});
  EXPECT_EQ(small.form(), Form::Bitmap);
  EXPECT_EQ(small.len(), 2u);
}

TEST(DeletionVector, BitmapsWeighTheirPortableContainers) {
  // The cache weighs a bitmap by its containers as stored: 8 bytes, then per container 8
  // bytes and 2 per value, or 8,192 once it holds more than 4,096 values. A range makes one
  // run container in memory; it weighs as the values it holds.
  struct Case {
    const char* name;
    RoaringBitmap bitmap;
    size_t bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", RoaringBitmap{}, 8});
  cases.push_back({"three values, one container", RoaringBitmap{0, 1, 5}, 8 + 8 + 6});
  cases.push_back({"two containers", RoaringBitmap{1, 70000}, 8 + 2 * (8 + 2)});
  // The two costs meet here: 4,096 values at 2 bytes are also 8,192, so the weight does not jump
  // at the limit.
  cases.push_back({"4,096 values", RoaringBitmap::from_range(0, 4096), 8 + 8 + 8192});
  cases.push_back({"4,097 values", RoaringBitmap::from_range(0, 4097), 8 + 8 + 8192});
  // The range end is exclusive. 65,535 falls in the first container of 65,536 offsets, and 65,536
  // to 69,632, which is 4,097 values, in the second.
  cases.push_back({"4,097 values and one more container", RoaringBitmap::from_range(65535, 65536 + 4097),
                   8 + (8 + 2) + (8 + 8192)});
  for (Case& c : cases) {
    DeletionVector dv = DeletionVector::from_bitmap(std::move(c.bitmap));
    EXPECT_EQ(dv.cache_weight(), 64 + c.bytes) << c.name;
  }
  EXPECT_EQ(DeletionVector().cache_weight(), 64u);
  EXPECT_EQ(VimraCache::measure(DeletionVector()), 64u) << "the cache charges the vector's own weight";
  DeletionVector::OffsetSet offsets{1, 2, 3};
  offsets.reserve(100);
  // Bucket count times maximum load factor is the number of offsets that fit before a rehash. It
  // is taken before the set is moved away.
  const auto room = static_cast<uint64_t>(static_cast<double>(offsets.bucket_count()) * offsets.max_load_factor());
  ASSERT_GE(room, 100u);
  // A set weighs the offsets it has room for, not those it holds.
  EXPECT_EQ(DeletionVector::from_set(std::move(offsets)).cache_weight(), 64 + 4 * room);
}

TEST(DeletionVector, QueriesAgreeAcrossForms) {
  // Given out of order, so that the sorted walk below has to sort the set form.
  std::vector<uint32_t> offsets{9, 0, 2, 1, 40};
  DeletionVector set;
  set.extend(offsets);
  DeletionVector bitmap = DeletionVector::from_bitmap(RoaringBitmap::from_values(std::vector<uint32_t>{0, 1, 2, 9, 40}));
  ASSERT_EQ(set.form(), Form::Set);
  for (const DeletionVector* dv : {&set, &bitmap}) {
    EXPECT_EQ(dv->len(), 5u);
    EXPECT_TRUE(dv->contains(9));
    EXPECT_FALSE(dv->contains(8));
    // The bound is inclusive: offset 0 itself counts, and up to 9 there are 0, 1, 2 and 9.
    EXPECT_EQ(dv->deleted_up_to(0), 1u);
    EXPECT_EQ(dv->deleted_up_to(8), 3u);
    EXPECT_EQ(dv->deleted_up_to(9), 4u);
    EXPECT_EQ(dv->deleted_up_to(1000), 5u);
    // Asks whether all offsets below the argument are deleted. Zero holds trivially, 3 holds
    // through 0, 1 and 2, and 4 fails because 3 is live.
    EXPECT_TRUE(dv->contains_range(0));
    EXPECT_TRUE(dv->contains_range(3));
    EXPECT_FALSE(dv->contains_range(4));
    EXPECT_EQ(drain(dv->to_sorted_iter()), (std::vector<uint32_t>{0, 1, 2, 9, 40}));
    EXPECT_EQ(drain(DeletionVector(*dv).into_sorted_iter()), (std::vector<uint32_t>{0, 1, 2, 9, 40}));
  }
  DeletionVector empty;
  EXPECT_TRUE(empty.contains_range(0));
  EXPECT_FALSE(empty.contains_range(1));
  EXPECT_EQ(empty.deleted_up_to(100), 0u);
  EXPECT_EQ(drain(empty.to_sorted_iter()), std::vector<uint32_t>{});
}

TEST(DeletionVector, SortedWalkSurvivesLaterExtension) {
  DeletionVector dv = DeletionVector::from_bitmap(RoaringBitmap{3, 5});
  // The walk must keep the offsets as they were when it was made; 1 and 4, added afterwards, show
  // up only in the vector.
  DeletedOffsetIter walk = dv.to_sorted_iter();
  dv.extend(std::vector<uint32_t>{1, 4});
  EXPECT_EQ(drain(std::move(walk)), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(dv.to_sorted_vector(), (std::vector<uint32_t>{1, 3, 4, 5}));
}

std::vector<uint32_t> map_positions(const std::vector<uint32_t>& deleted, const std::vector<uint32_t>& positions) {
  DeletionVector dv;
  dv.extend(deleted);
  // One mapper answers all positions in turn, so whatever it remembers between calls is tested
  // too.
  LiveRowMapper mapper(std::make_shared<const DeletionVector>(std::move(dv)));
  std::vector<uint32_t> out;
  for (uint32_t p : positions) out.push_back(mapper.physical_offset(p));
  return out;
}

TEST(LiveRowMapper, MapsLivePositions) {
  EXPECT_EQ(map_positions({0, 1, 2}, {0, 1, 2}), (std::vector<uint32_t>{3, 4, 5}));
  // With 2 and 3 deleted the live rows are 0, 1, 4, 5 and so on, so position 2 maps to offset 4.
  EXPECT_EQ(map_positions({2, 3}, {0, 1, 2, 3}), (std::vector<uint32_t>{0, 1, 4, 5}));
  EXPECT_EQ(map_positions({}, {0, 7, 7, 100}), (std::vector<uint32_t>{0, 7, 7, 100}));
  EXPECT_EQ(map_positions({2, 3}, {2, 2}), (std::vector<uint32_t>{4, 4}));
  // Positions that go back are answered too, not looped on.
  EXPECT_EQ(map_positions({2, 3}, {3, 0, 2, 1}), (std::vector<uint32_t>{5, 0, 4, 1}));
}

// Against the plain definition, for random deletions in both forms and
// positions in increasing and in random order.
TEST(LiveRowMapper, AgreesWithACountOfLiveRows) {
  // The fixed seed makes a failure repeat with the same rows.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    uint32_t rows = 200 + rng() % 8000;
    std::vector<uint32_t> deleted;
    // From one to ten tenths of the rows are deleted. At ten tenths no live row is left, which is
    // why the random loop below checks for an empty list before taking a remainder by its size.
    uint32_t density = 1 + rng() % 10;
    for (uint32_t r = 0; r < rows; ++r)
      if (rng() % 10 < density) deleted.push_back(r);
    std::vector<uint32_t> live;
    DeletionVector dv;
    dv.extend(deleted);
    for (uint32_t r = 0; r < rows; ++r)
      if (!dv.contains(r)) live.push_back(r);
    auto shared = std::make_shared<const DeletionVector>(dv);
    LiveRowMapper forward(shared);
    // Steps of 1 to 3 skip some live rows, so the mapper has to move over several at once.
    for (uint32_t p = 0; p < live.size(); p += 1 + rng() % 3) ASSERT_EQ(forward.physical_offset(p), live[p]);
    LiveRowMapper any_order(shared);
    for (int k = 0; k < 200 && !live.empty(); ++k) {
      uint32_t p = rng() % static_cast<uint32_t>(live.size());
      ASSERT_EQ(any_order.physical_offset(p), live[p]);
    }
  }
}

}  // namespace
}  // namespace vimra
