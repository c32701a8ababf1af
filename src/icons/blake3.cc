/*
 * Hashes input incrementally as a binary tree. Bytes pass through a 64-byte buffer into the
 * current chunk's chaining value, and each 1024-byte chunk that more input follows is handed to a
 * stack of finished subtrees, where equal-sized neighbours merge. The digest builds the last node
 * from what is still buffered and folds the stack onto it, so the root flag can go to the final
 * compression alone. The object is left unchanged by that step.
 */
#include "src/icons/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sorvi {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;

using Words = std::array<uint32_t, 16>;
using Cv = std::array<uint32_t, 8>;

// Mixes four state words, taking one message word in each half. Unsigned addition wraps modulo
// 2^32, which the algorithm relies on.
void g(Words& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state and the last four its diagonals; each
// message word is used once per round.
void round_of(Words& s, const Words& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The message is taken by value because it is reordered in place between rounds.
Words compress(const Cv& cv, Words m, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Words s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
             kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
             block_len, flags};
  for (int r = 0; r < 7; ++r) {
    round_of(s, m);
    if (r == 6) break;
    Words p;
    for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  // The low half becomes the next chaining value, which first_eight picks out.
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Assembles little-endian words by shifts, so the host's byte order does not matter: bytes 01 02
// 03 04 give 0x04030201.
Words words_of(const std::array<uint8_t, 64>& block) {
  Words w;
  for (size_t i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16 |
           uint32_t{block[4 * i + 3]} << 24;
  return w;
}

Cv first_eight(const Words& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

// What a node of the tree gives: its chaining value, or, at the root, the digest.
struct Output {
  // These are the inputs of a compression not yet run, since whether the node is the root is
  // settled later.
  Cv cv;
  Words block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
  Cv chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }
  Blake3Digest root() const {
    Words w = compress(cv, block, 0, block_len, flags | kRoot);
    Blake3Digest out;
    for (size_t i = 0; i < 8; ++i)
      for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
    return out;
  }
};

// A parent's block is its two children's chaining values, left first; swapping them would change
// the digest.
Output parent(const Cv& left, const Cv& right) {
  Words block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return {kIv, block, 0, kBlockLen, kParent};
}

}  // namespace

// Chunk gives cv no initializer, so it is set here and again after each chunk reset.
Blake3::Blake3() { chunk_.cv = kIv; }

// total_chunks counts this chunk too and must not be zero, or the loop would not end. For the
// fourth chunk, binary 100, two merges run and one subtree covering all four remains.
void Blake3::add_chunk_cv(Cv cv, uint64_t total_chunks) {
  // Every trailing zero bit of the chunk count is a finished subtree to merge.
  while ((total_chunks & 1) == 0) {
    cv = parent(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // Reached while bytes remain, so a chunk that ends the input exactly stays buffered for digest
    // to finish.
    if (chunk_.length() == kChunkLen) {
      Output out{chunk_.cv, words_of(chunk_.block), chunk_.counter, static_cast<uint32_t>(chunk_.block_len),
                 kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0)};
      uint64_t total = chunk_.counter + 1;
      add_chunk_cv(out.chaining_value(), total);
      chunk_ = Chunk{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    // The last block of a chunk is compressed only once it is known not to be the last
    // of the input, so a full buffer waits for more bytes.
    if (chunk_.block_len == kBlockLen) {
      chunk_.cv = first_eight(compress(chunk_.cv, words_of(chunk_.block), chunk_.counter, kBlockLen,
                                       chunk_.blocks_done == 0 ? kChunkStart : 0));
      ++chunk_.blocks_done;
      // A short final block must be padded with zeros, so old bytes cannot stay behind.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, bytes.size());
    take = std::min(take, kChunkLen - chunk_.length());
    std::memcpy(chunk_.block.data() + chunk_.block_len, bytes.data(), take);
    chunk_.block_len += take;
    bytes = bytes.subspan(take);
  }
}

// With no input this compresses one zero block of length 0, flagged as both start and end of a
// chunk.
Blake3Digest Blake3::digest() const {
  Output out{chunk_.cv, words_of(chunk_.block), chunk_.counter, static_cast<uint32_t>(chunk_.block_len),
             kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0)};
  // Goes from the newest, smallest subtree to the oldest. For 2500 bytes the stack holds one pair
  // of chunks, which becomes the left child of the 452-byte last chunk.
  for (size_t i = stack_len_; i > 0; --i) out = parent(stack_[i - 1], out.chaining_value());
  return out.root();
}

Blake3Digest blake3(std::span<const uint8_t> bytes) {
  Blake3 h;
  h.update(bytes);
  return h.digest();
}

}  // namespace sorvi
