#pragma once
// splitmix64: a 64-bit value spread over all its bits, and the sequence of such values a state
// steps through. For spreading keys over a table and picking a random victim; nothing here
// is fit for secrets.

#include <cstdint>

namespace vimra {

inline constexpr uint64_t kGolden64 = 0x9e3779b97f4a7c15ull;

constexpr uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The next value of the sequence `state` stands at, which moves on.
inline uint64_t splitmix64(uint64_t& state) { return mix64(state += kGolden64); }

}  // namespace vimra
