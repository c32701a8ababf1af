#pragma once
// BLAKE3 with its default 256-bit output (unkeyed hashing only): the icon cache names a
// picture by the digest of its pixels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvi {

using Blake3Digest = std::array<uint8_t, 32>;

// Incremental form: `update` any number of times, then `digest` once.
class Blake3 {
 public:
  Blake3();
  void update(std::span<const uint8_t> bytes);
  Blake3Digest digest() const;

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    size_t block_len = 0;
    size_t blocks_done = 0;
    size_t length() const { return blocks_done * 64 + block_len; }
  };
  void add_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  Chunk chunk_;
  // One chaining value per level of the tree still waiting for its right sibling; 54 levels
  // hold 2^54 chunks, past any input a 64-bit counter of bytes can describe.
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  size_t stack_len_ = 0;
};

Blake3Digest blake3(std::span<const uint8_t> bytes);

}  // namespace sorvi
