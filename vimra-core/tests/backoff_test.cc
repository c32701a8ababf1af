/*
 * Pins the numbers behind two retry schedules and the random generator that feeds the slot waits.
 * A fixed generator state makes waits exactly repeatable; instances without one are checked
 * against the set or range of waits allowed. next_backoff moves on to the next attempt, so the
 * order of calls decides each expected value.
 */
#include "vimra-core/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vimra {
namespace {

TEST(Xoshiro, AllZeroSeedAndPublishedSequence) {
  // An all-zero xoshiro state yields zeros forever, so a zero seed must expand to some other
  // state.
  const auto z = Xoshiro256pp::from_seed({});
  EXPECT_EQ(z.state(), (std::array<uint64_t, 4>{0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full,
                                                0xf88bb8a8724c81ecull}));
  std::array<uint8_t, 32> seed{};
  seed[0] = 1, seed[8] = 2, seed[16] = 3, seed[24] = 4;  // little-endian words 1, 2, 3, 4
  auto g = Xoshiro256pp::from_seed(seed);
  // The first value by hand: rotl(1 + 4, 23) + 1 = 5 * 8388608 + 1 = 41943041.
  const uint64_t expected[] = {41943041ull, 58720359ull, 3588806011781223ull, 3591011842654386ull,
                               9228616714210784205ull, 9973669472204895162ull};
  for (uint64_t e : expected) EXPECT_EQ(g.next_u64(), e);
}

TEST(SlotBackoff, ExactWaitsFromAKnownState) {
  // From the all-zero seed's state: base 2, unit 7 ms, start exponent 2.
  SlotBackoff b(2, 7, 2, Xoshiro256pp::from_seed({}));
  std::vector<uint64_t> waits;
  for (int i = 0; i < 12; ++i) waits.push_back(b.next_backoff().count());
  // Each wait is a slot number times 7 ms: 217 is slot 31, 1533 is slot 219.
  EXPECT_EQ(waits, (std::vector<uint64_t>{7, 21, 35, 0, 217, 14, 1533, 3024, 2107, 1064, 9016, 3787}));
  EXPECT_EQ(b.attempt(), 12u);
  // Saturated ranges take the second draw of the uniform step; the waits pass 2^32 ms.
  SlotBackoff big(2, 3000, 31, Xoshiro256pp(std::array<uint64_t, 4>{1, 2, 3, 4}));
  std::vector<uint64_t> big_waits;
  for (int i = 0; i < 8; ++i) big_waits.push_back(big.next_backoff().count());
  EXPECT_EQ(big_waits, (std::vector<uint64_t>{0, 0, 2506752000ull, 6446114307000ull, 9786571218000ull,
                                              11070425883000ull, 5302012476000ull, 2001494742000ull}));
}

TEST(SlotBackoff, FirstWaitIsZeroToThreeSlotsAndRangesSaturate) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    // A fresh object each round keeps every draw a first attempt; 200 uniform draws practically
    // cannot miss one of four slots.
    SlotBackoff b;  // OS-seeded, unit 50
    seen.insert(b.next_backoff().count());
  }
  EXPECT_EQ(seen, (std::set<uint64_t>{0, 50, 100, 150}));
  // 2^32 is one more than uint32_t holds, so it clamps; 2^31 still fits.
  EXPECT_EQ(saturating_pow(2, 32), 4294967295u);
  EXPECT_EQ(saturating_pow(2, 31), 2147483648u);
  EXPECT_EQ(saturating_pow(0, 0), 1u);
  EXPECT_EQ(saturating_pow(0, 3), 0u);
  EXPECT_EQ(SlotBackoff::unit_from_elapsed(100), 110u);
  // Unlike the power, this wraps: 4400000000 - 2^32 = 105032704.
  EXPECT_EQ(SlotBackoff::unit_from_elapsed(4'000'000'000ull), static_cast<uint32_t>(4'400'000'000ull));
  EXPECT_EQ(to_sleep_duration(BackoffMillis(UINT64_MAX)), rt::Duration::max());
  EXPECT_EQ(to_sleep_duration(BackoffMillis(5)), std::chrono::milliseconds(5));
}

TEST(JitterBackoff, ClampedExponentialAndJitterRange) {
  std::vector<uint32_t> no_jitter;
  for (uint32_t a = 0; a < 9; ++a) no_jitter.push_back(JitterBackoff::wait_ms(2, 50, a, 0, 0, 5000));
  // Attempt 7 would be 50 * 2^7 = 6400, so the maximum of 5000 takes over.
  EXPECT_EQ(no_jitter, (std::vector<uint32_t>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000}));
  EXPECT_EQ(JitterBackoff::wait_ms(2, 10, 0, -50, 0, 5000), 0u);  // stops at 0 instead of wrapping
  EXPECT_EQ(JitterBackoff::wait_ms(2, 4'000'000'000u, 5, 50, 0, UINT32_MAX), UINT32_MAX);

  JitterBackoff zero(2, 50, 0, 0, 5000);
  EXPECT_EQ(zero.next_backoff().count(), 50u);
  EXPECT_EQ(zero.next_backoff().count(), 100u);

  // Each pair is 50 * 2^attempt give or take 50; in the last, even 6400 - 50 exceeds the maximum,
  // leaving exactly 5000.
  const std::pair<uint64_t, uint64_t> bounds[] = {{0, 100},     {50, 150},     {150, 250},    {350, 450},
                                                  {750, 850},   {1550, 1650},  {3150, 3250},  {5000, 5000}};
  for (int round = 0; round < 20; ++round) {
    JitterBackoff b;
    for (auto [lo, hi] : bounds) {
      uint64_t w = b.next_backoff().count();
      EXPECT_GE(w, lo);
      EXPECT_LE(w, hi);
    }
  }
}

TEST(BackoffDeathTest, BrokenSettingsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave pool threads running
  // Chaining next_backoff lets the check sit in either the constructor or the draw.
  EXPECT_DEATH(SlotBackoff(0, 50, 2, Xoshiro256pp::from_seed({})).next_backoff(), "base 0");
  EXPECT_DEATH(JitterBackoff(2, 50, -1, 0, 10).next_backoff(), "negative jitter");
  EXPECT_DEATH(JitterBackoff(2, 50, 0, 10, 5).next_backoff(), "min above max");
}

}  // namespace
}  // namespace vimra
