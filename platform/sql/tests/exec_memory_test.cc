#include <gtest/gtest.h>

#include "platform/sql/exec/memory_pool.h"

namespace sql {
namespace {

TEST(ExecMemoryPool, ReservationsGiveBackWhatTheyHold) {
  auto pool = unbounded_memory_pool();
  {
    MemoryReservation r = MemoryConsumer("sort").register_with(pool);
    r.grow(100);
    ASSERT_TRUE(r.try_grow(50).has_value());
    EXPECT_EQ(pool->reserved(), 150u);
    r.shrink(30);
    EXPECT_EQ(r.size(), 120u);

    MemoryReservation part = r.split(20);
    EXPECT_EQ(part.size(), 20u);
    EXPECT_EQ(r.size(), 100u);
    EXPECT_EQ(pool->reserved(), 120u);  // moving bytes between reservations changes no total

    MemoryReservation moved = std::move(part);
    EXPECT_EQ(moved.size(), 20u);
    EXPECT_EQ(part.size(), 0u);  // NOLINT: the moved-from reservation holds nothing
    r.resize(10);
    ASSERT_TRUE(r.try_resize(40).has_value());
    EXPECT_EQ(pool->reserved(), 60u);
    EXPECT_EQ(moved.free(), 20u);
    EXPECT_EQ(pool->reserved(), 40u);
    MemoryReservation other = r.new_empty();
    other.grow(5);
    other = std::move(moved);  // assigning frees what `other` held
    EXPECT_EQ(pool->reserved(), 40u);
  }
  EXPECT_EQ(pool->reserved(), 0u);
}

TEST(ExecMemoryPool, FairPoolSharesBetweenSpillingAndNonSpillingConsumers) {
  auto pool = fair_spill_pool(100);
  MemoryReservation fixed = MemoryConsumer("hash table").register_with(pool);
  ASSERT_TRUE(fixed.try_grow(30).has_value());

  std::optional<MemoryReservation> a(MemoryConsumer("sort a").with_can_spill(true).register_with(pool));
  MemoryReservation b = MemoryConsumer("sort b").with_can_spill(true).register_with(pool);
  // Two spilling consumers split the 70 bytes the other left: 35 each.
  ASSERT_TRUE(a->try_grow(35).has_value());
  auto refused = b.try_grow(36);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SqlErrorKind::ResourcesExhausted);
  EXPECT_EQ(refused.error().to_string(),
            "Resources exhausted: Failed to allocate additional 36 bytes for sort b with 0 bytes already allocated "
            "for this reservation - 35 bytes remain available for the total pool");
  ASSERT_TRUE(b.try_grow(20).has_value());
  auto more = b.try_grow(16);
  ASSERT_FALSE(more.has_value());
  EXPECT_NE(more.error().message().find("16 bytes for sort b with 20 bytes already allocated"), std::string::npos);
  EXPECT_NE(more.error().message().find("- 15 bytes remain"), std::string::npos);

  // A split keeps its consumer's one share: the count of spilling consumers does not grow.
  MemoryReservation piece = b.split(5);
  ASSERT_TRUE(b.try_grow(20).has_value());  // 15 + 20 = 35
  piece.free();

  // When a spilling consumer goes, the rest is shared by those left.
  a.reset();
  ASSERT_TRUE(b.try_grow(35).has_value());  // 35 + 35 = 70
  EXPECT_FALSE(b.try_grow(1).has_value());

  // A consumer that cannot spill only gets what is left in the whole pool.
  EXPECT_EQ(pool->reserved(), 100u);
  auto none_left = fixed.try_grow(1);
  ASSERT_FALSE(none_left.has_value());
  EXPECT_NE(none_left.error().message().find("1 bytes for hash table with 30 bytes already allocated for this "
                                             "reservation - 0 bytes remain"),
            std::string::npos);
  b.shrink(50);
  ASSERT_TRUE(fixed.try_grow(50).has_value());
  // The unspillable 80 leave 20 for the spilling consumer, which already holds 20.
  EXPECT_FALSE(b.try_grow(1).has_value());
  // Growth that cannot be refused is counted all the same.
  b.grow(10);
  EXPECT_EQ(pool->reserved(), 110u);
  EXPECT_EQ(pool->name(), "FairSpillPool");
}

}  // namespace
}  // namespace sql
