/*
 * Hashes byte spans to 64 bits in two ways: a keyed SipHash whose round counts are template
 * parameters, and unkeyed XXH3, optionally with the value's length in front. Each call keeps its
 * hash state on the stack, so calls share no state with one another.
 */
#include "vimra-encoding/hashing.h"

// The state struct is needed on the stack, which the static-linking section declares.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <bit>
#include <cstring>
#include <random>

#include "platform/rt/byte_reader.h"

namespace vimra::encoding {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

template <int C, int D>
SipHasher<C, D> SipHasher<C, D>::with_random_key() {
  std::random_device rd;
  // A std::random_device call yields 32 bits, so two draws fill one key half.
  auto draw = [&] { return (uint64_t{rd()} << 32) | rd(); };
  uint64_t k0 = draw();
  uint64_t k1 = draw();
  return SipHasher(k0, k1);
}

template <int C, int D>
uint64_t SipHasher<C, D>::hash(std::span<const uint8_t> bytes) const {
  SipState s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
             k1_ ^ 0x7465646279746573ULL};
  const std::size_t n = bytes.size();
  const rt::LeValues<uint64_t> words(bytes);
  const std::size_t whole = words.size() * 8;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const uint64_t m = words[k];
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The closing word carries the length modulo 256 in its top byte and the leftover bytes below
  // it. An 11-byte input leaves bytes 8 to 10 for bits 0 to 23 and puts 11 in bits 56 to 63.
  uint64_t last = uint64_t(n & 0xFF) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= uint64_t{bytes[i]} << (8 * (i - whole));
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The member templates are defined in this source file, so other round counts need their own
// instantiation here to link.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

uint64_t xxh3_64(std::span<const uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t xxh3_64_with_length(std::span<const uint8_t> bytes) {
  uint8_t len[8];
  rt::store_le<uint64_t>(len, bytes.size());
  // Short values (the common case) are hashed in one pass over a stack copy.
  constexpr std::size_t kInline = 248;
  if (bytes.size() <= kInline) {
    uint8_t buf[8 + kInline];
    std::memcpy(buf, len, 8);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(buf + 8, bytes.data(), bytes.size());
    return XXH3_64bits(buf, 8 + bytes.size());
  }
  // From 249 bytes on, the length and the value are streamed. XXH3 streaming gives the same digest
  // as one pass over the joined bytes, so the cut-off does not affect the hash.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, len, 8);
  XXH3_64bits_update(&state, bytes.data(), bytes.size());
  return XXH3_64bits_digest(&state);
}

}  // namespace vimra::encoding
