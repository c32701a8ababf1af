// The 64-bit hashes that feed the cardinality estimators: SipHash-1-3 under a key (random per
// estimate, so estimates may differ slightly between runs) and XXH3-64 with seed 0.
#pragma once

#include <cstdint>
#include <span>

namespace vimra::encoding {

// SipHash with C compression and D finalisation rounds over a 128-bit key (k0, k1).
template <int C, int D>
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}
  // A key drawn from the operating system's entropy source.
  static SipHasher with_random_key();
  uint64_t hash(std::span<const uint8_t> bytes) const;
  uint64_t k0() const { return k0_; }
  uint64_t k1() const { return k1_; }

 private:
  uint64_t k0_;
  uint64_t k1_;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// XXH3 64-bit, seed 0.
uint64_t xxh3_64(std::span<const uint8_t> bytes);
// XXH3 64-bit, seed 0, over the value's length as 8 bytes little-endian followed by its bytes:
// the hash of one variable-width value.
uint64_t xxh3_64_with_length(std::span<const uint8_t> bytes);

}  // namespace vimra::encoding
