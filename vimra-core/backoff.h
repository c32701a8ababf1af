#pragma once
// Waits between commit attempts, so writers that collided do not collide again at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/rt/clock.h"

namespace vimra {

// Milliseconds as an unsigned count: a slot wait can exceed what signed 64-bit counts hold.
using BackoffMillis = std::chrono::duration<uint64_t, std::milli>;

// The wait as a sleepable duration, saturating at the largest one.
rt::Duration to_sleep_duration(BackoffMillis wait);

// The xoshiro256++ generator.
class Xoshiro256pp {
 public:
  explicit Xoshiro256pp(std::array<uint64_t, 4> state) : s_(state) {}
  // Four little-endian words; an all-zero seed is replaced by the first four outputs of
  // SplitMix64 from state 0.
  static Xoshiro256pp from_seed(const std::array<uint8_t, 32>& seed);
  // Seeded from 32 bytes of the operating system's random source.
  static Xoshiro256pp from_os_random();

  uint64_t next_u64();
  uint32_t next_u32() { return static_cast<uint32_t>(next_u64() >> 32); }
  // Uniform in [0, range), range >= 1.
  uint32_t uniform_below(uint32_t range);
  const std::array<uint64_t, 4>& state() const { return s_; }

 private:
  std::array<uint64_t, 4> s_;
};

// A random whole number of slots from a range that grows by `base` with every attempt.
class SlotBackoff {
 public:
  // base 2, unit 50 ms, start exponent 2, seeded from the OS.
  SlotBackoff();
  SlotBackoff(uint32_t base, uint32_t unit, uint32_t start_exponent, Xoshiro256pp rng)
      : rng_(rng), base_(base), unit_(unit), start_exponent_(start_exponent) {}

  BackoffMillis next_backoff();

  uint32_t attempt() const { return attempt_; }
  uint32_t unit() const { return unit_; }
  void set_unit(uint32_t unit) { unit_ = unit; }
  // The unit the commit loop uses after its first failure: elapsed ms × 11 / 10, truncated
  // to 32 bits.
  static uint32_t unit_from_elapsed(uint64_t elapsed_ms) { return static_cast<uint32_t>(elapsed_ms * 11 / 10); }

 private:
  Xoshiro256pp rng_;
  uint32_t base_;
  uint32_t unit_;
  uint32_t start_exponent_;
  uint32_t attempt_ = 0;
};

// An exponential wait of base^attempt × unit ms plus uniform jitter, clamped to [min, max].
class JitterBackoff {
 public:
  // base 2, unit 50 ms, jitter 50 ms, min 0, max 5,000 ms.
  JitterBackoff() = default;
  JitterBackoff(uint32_t base, uint32_t unit, int32_t jitter, uint32_t min, uint32_t max)
      : base_(base), unit_(unit), jitter_(jitter), min_(min), max_(max) {}

  // Draws the jitter from the calling thread's generator.
  BackoffMillis next_backoff();
  uint32_t attempt() const { return attempt_; }

  // The wait for a given attempt and drawn jitter (in [-jitter, +jitter]).
  static uint32_t wait_ms(uint32_t base, uint32_t unit, uint32_t attempt, int64_t drawn_jitter, uint32_t min,
                          uint32_t max);

 private:
  uint32_t base_ = 2;
  uint32_t unit_ = 50;
  int32_t jitter_ = 50;
  uint32_t min_ = 0;
  uint32_t max_ = 5000;
  uint32_t attempt_ = 0;
};

// base^exp, saturating at 2^32 - 1; exp 0 gives 1.
uint32_t saturating_pow(uint32_t base, uint32_t exp);

}  // namespace vimra
