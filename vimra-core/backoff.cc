/*
 * Turns the number of earlier attempts into a wait, by two schemes. One draws a slot number below
 * a growing power from its own xoshiro state; the other shifts an exponential wait by a draw from
 * a thread-local generator and clamps it. Both step their attempt count on each call without
 * locking, and powers saturate instead of wrapping to small values.
 */
#include "vimra-core/backoff.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "vimra-core/error.h"
#include "vimra-core/mix64.h"

namespace vimra {

namespace {
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint32_t saturating_mul(uint32_t a, uint32_t b) {
  uint64_t p = static_cast<uint64_t>(a) * b;
  return p > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(p);
}
}  // namespace

rt::Duration to_sleep_duration(BackoffMillis wait) {
  using namespace std::chrono;
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(duration_cast<milliseconds>(rt::Duration::max()).count());
  // Compared while still unsigned: kMaxMs is rounded down, so a count below it fits both the
  // signed cast and rt::Duration.
  if (wait.count() >= kMaxMs) return rt::Duration::max();
  return duration_cast<rt::Duration>(milliseconds(static_cast<int64_t>(wait.count())));
}

uint32_t saturating_pow(uint32_t base, uint32_t exp) {
  if (exp == 0) return 1;
  // Base 1 never meets the break below and would loop `exp` times; a base of 2 or more saturates
  // within 32 steps.
  if (base <= 1) return base;
  uint32_t r = 1;
  for (uint32_t i = 0; i < exp; ++i) {
    r = saturating_mul(r, base);
    if (r == UINT32_MAX || r == 0) break;
  }
  return r;
}

Xoshiro256pp Xoshiro256pp::from_seed(const std::array<uint8_t, 32>& seed) {
  std::array<uint64_t, 4> s{};
  for (size_t w = 0; w < 4; ++w)
    for (size_t b = 0; b < 8; ++b) s[w] |= static_cast<uint64_t>(seed[w * 8 + b]) << (8 * b);
  // An all-zero state maps to itself, so the generator would return zeros forever.
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) {
    uint64_t st = 0;
    for (auto& w : s) w = splitmix64(st);
  }
  return Xoshiro256pp(s);
}

Xoshiro256pp Xoshiro256pp::from_os_random() {
  std::array<uint8_t, 32> seed{};
  size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No usable source: fall back to the standard library's; the generator is only a backoff.
      std::random_device rd;
      for (size_t i = got; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(rd());
      break;
    }
    got += static_cast<size_t>(n);
  }
  return from_seed(seed);
}

uint64_t Xoshiro256pp::next_u64() {
  const uint64_t out = rotl(s_[0] + s_[3], 23) + s_[0];
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return out;
}

uint32_t Xoshiro256pp::uniform_below(uint32_t range) {
  const uint64_t m = static_cast<uint64_t>(next_u32()) * range;
  uint32_t r = static_cast<uint32_t>(m >> 32);
  const uint32_t lo = static_cast<uint32_t>(m);
  // Only a low word this close to 2^32 can carry into r when a second draw extends the fraction.
  // If r is already range - 1, lo is at most 2^32 - range, so r stays below range.
  if (lo > static_cast<uint32_t>((uint64_t{1} << 32) - range)) {
    const uint64_t m2 = static_cast<uint64_t>(next_u32()) * range;
    if (static_cast<uint64_t>(lo) + (m2 >> 32) > UINT32_MAX) ++r;
  }
  return r;
}

SlotBackoff::SlotBackoff() : SlotBackoff(2, 50, 2, Xoshiro256pp::from_os_random()) {}

BackoffMillis SlotBackoff::next_backoff() {
  // With the defaults the first call picks among 2^2 = 4 slots (0 to 150 ms), the second among 8
  // (0 to 350 ms).
  const uint32_t range = saturating_pow(base_, start_exponent_ + attempt_);
  VIMRA_CHECK(range != 0, "slot backoff with base 0 has no slot to draw");
  const uint32_t r = rng_.uniform_below(range);
  ++attempt_;
  return BackoffMillis(static_cast<uint64_t>(r) * unit_);
}

uint32_t JitterBackoff::wait_ms(uint32_t base, uint32_t unit, uint32_t attempt, int64_t drawn_jitter, uint32_t min,
                                uint32_t max) {
  // Signed 64-bit, so a negative jitter cannot wrap: base 2, unit 50, attempt 3 and jitter -30
  // give 400 - 30 = 370.
  const int64_t w = saturating_mul(saturating_pow(base, attempt), unit);
  int64_t v = w + drawn_jitter;
  if (v < 0) v = 0;
  if (v > UINT32_MAX) v = UINT32_MAX;
  VIMRA_CHECK(min <= max, "jitter backoff with min above max");
  if (v < min) v = min;
  if (v > max) v = max;
  return static_cast<uint32_t>(v);
}

BackoffMillis JitterBackoff::next_backoff() {
  // The distribution below requires its lower bound not to exceed its upper one; a jitter of 0
  // draws 0.
  VIMRA_CHECK(jitter_ >= 0, "jitter backoff with a negative jitter");
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(-static_cast<int64_t>(jitter_), jitter_);
  const int64_t j = dist(rng);
  const uint32_t v = wait_ms(base_, unit_, attempt_, j, min_, max_);
  ++attempt_;
  return BackoffMillis(v);
}

}  // namespace vimra
