/*
 * Checks the hashes and the distinct-count sketch built on them. SipHash is held to known vectors
 * and the length-prefixed XXH3 to a prefix built by hand. The sketch must count small sets
 * exactly, ignore duplicates, and stay within its expected error once it leaves the sparse form.
 */
#include "vimra-encoding/hyperloglog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vimra-encoding/hashing.h"

namespace vimra::encoding {
namespace {

std::vector<uint8_t> seq(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
  return v;
}

TEST(Hashing, SipHashMatchesPublishedVectorsAndKeysMatter) {
  // The reference vectors of SipHash-2-4 (key 00..0f); 1-3 runs the same code with fewer rounds.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(SipHasher24(k0, k1).hash({}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(SipHasher24(k0, k1).hash(seq(15)), 0xa129ca6149be45e5ULL);
  EXPECT_NE(SipHasher13(k0, k1).hash(seq(15)), SipHasher24(k0, k1).hash(seq(15)));
  auto a = SipHasher13::with_random_key();
  auto b = SipHasher13::with_random_key();
  EXPECT_NE(a.hash(seq(16)), b.hash(seq(16)));
  // The random keys can be read back, and a hasher rebuilt from them gives the same result.
  EXPECT_EQ(a.hash(seq(16)), SipHasher13(a.k0(), a.k1()).hash(seq(16)));
}

TEST(Hashing, Xxh3WithLengthHashesTheLengthThenTheBytes) {
  for (std::size_t n : {0u, 1u, 247u, 248u, 249u, 5000u}) {
    auto v = seq(n);
    std::vector<uint8_t> all(8);
    // The length goes in front as eight bytes, lowest first. Lengths 247 to 249 make totals of 255
    // to 257.
    for (int i = 0; i < 8; ++i) all[i] = uint8_t(uint64_t(n) >> (8 * i));
    all.insert(all.end(), v.begin(), v.end());
    EXPECT_EQ(xxh3_64_with_length(v), xxh3_64(all)) << n;
  }
}

uint64_t hash_of(const SipHasher13& h, uint64_t value) {
  uint8_t b[16] = {};
  std::memcpy(b, &value, 8);
  return h.hash(b);
}

// Small sets are counted exactly: the dictionary decision compares with thresholds like 100.
TEST(HyperLogLog, SmallCardinalitiesAreExact) {
  SipHasher13 h(1, 2);
  for (uint8_t p : {uint8_t{4}, uint8_t{12}}) {
    for (uint64_t n : {0u, 1u, 2u, 10u, 99u, 100u, 101u, 255u}) {
      HyperLogLogPlus hll(p);
      for (int rep = 0; rep < 3; ++rep) {
        // Each round repeats the same hashes, so the count must stay at n and not reach 3n.
        for (uint64_t v = 0; v < n; ++v) hll.insert_hash(hash_of(h, v * 7919));
      }
      EXPECT_EQ(hll.count(), n) << "p=" << int(p) << " n=" << n;
      EXPECT_TRUE(hll.is_sparse());
    }
  }
  // The estimate after each insertion reaches the threshold exactly at the 100th value.
  HyperLogLogPlus hll(12);
  for (uint64_t v = 0; v < 100; ++v) {
    EXPECT_LT(hll.count(), 100u);
    hll.insert_hash(xxh3_64_with_length(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), 8)));
  }
  EXPECT_EQ(hll.count(), 100u);
}

TEST(HyperLogLog, LargeCardinalitiesWithinTheSketchError) {
  SipHasher13 h(3, 4);
  struct Case {
    uint8_t p;
    uint64_t n;
    // For p = 12 this is 4 * 1.04 / 64 = 0.065, for p = 4 it is 4 * 1.04 / 4 = 1.04. The 3000 case
    // is held to 0.01 because it is still sparse.
    double tolerance;  // about four standard errors of 1.04 / sqrt(2^p)
  };
  const Case cases[] = {
      {12, 3000, 0.01}, {12, 5000, 0.07}, {12, 20000, 0.07}, {12, 300000, 0.07}, {12, 2000000, 0.07},
      {4, 300, 1.0},    {4, 5000, 1.0},   {4, 300000, 1.0},
  };
  for (const auto& c : cases) {
    HyperLogLogPlus hll(c.p);
    for (uint64_t v = 0; v < c.n; ++v) {
      uint64_t hv = hash_of(h, v);
      hll.insert_hash(hv);
      if (v % 3 == 0) hll.insert_hash(hv);
    }
    const double got = double(hll.count());
    EXPECT_NEAR(got, double(c.n), c.tolerance * double(c.n)) << "p=" << int(c.p) << " n=" << c.n;
    // The sparse form lasts up to 4096 distinct values at p = 12 and 256 at p = 4, so 3000 stays
    // sparse and 5000 does not.
    EXPECT_EQ(hll.is_sparse(), c.n <= (c.p == 12 ? 4096u : 256u));
  }
}

}  // namespace
}  // namespace vimra::encoding
