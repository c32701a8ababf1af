#pragma once
// Test support shared by every engine module (header-only, so no module's tests link
// anything more): damaged copies of good bytes for the loops that show a reader of
// untrusted bytes gives the value or an error, never a crash or a read outside the bytes.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vimra::test_support {

// One damaged copy of `good`, each kind equally likely: a few flipped bits, a cut end, a
// piece cut from the middle, or a piece of the bytes copied over another place. With
// `from`, damage lands at or after it (where a file keeps its metadata, say) three times in
// four, and anywhere the fourth time.
inline std::string damage(std::string_view good, std::mt19937_64& rng, uint64_t from = 0) {
  std::string out(good);
  if (out.empty()) return out;
  if (from >= out.size() || rng() % 4 == 0) from = 0;
  auto pick = [&](uint64_t lo) { return lo + rng() % (out.size() - lo); };
  switch (rng() % 4) {
    case 0:
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
        out[pick(from)] ^= static_cast<char>(1u << (rng() % 8));
      }
      break;
    case 1: out.resize(pick(from)); break;
    case 2: out.erase(pick(from), 1 + rng() % 64); break;
    default: {
      const uint64_t src = pick(0), dst = pick(from);
      const uint64_t n = std::min<uint64_t>({1 + rng() % 32, out.size() - src, out.size() - dst});
      out.replace(dst, n, good.substr(src, n));
    }
  }
  return out;
}

}  // namespace vimra::test_support
