// Bit-packing of 1024-value chunks in the FastLanes transposed layout.
//
// A chunk of 1024 unsigned T-bit values (T = 8, 16, 32, 64) packed at width W (1..T) is
// 1024 * W / T words of type T, 128 * W bytes whatever T is. The layout is part of the data
// file format. Widths come from files, so a bad width or a short buffer is an error returned to
// the caller (InvalidInput), never a stop; nothing is read or written before all checks pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vimra-core/error.h"

namespace vimra::encoding {

inline constexpr std::size_t ELEMS_PER_CHUNK = 1024;

// Packs input[0..1024) at `width` into output[0..1024 * width / T). Only the low `width` bits
// of each value are kept. Words of `output` after the packed window keep their contents.
// Input and output must not overlap.
Result<void> fastlanes_pack_u8(uint64_t width, std::span<const uint8_t> input,
                               std::span<uint8_t> output);
Result<void> fastlanes_pack_u16(uint64_t width, std::span<const uint16_t> input,
                                std::span<uint16_t> output);
Result<void> fastlanes_pack_u32(uint64_t width, std::span<const uint32_t> input,
                                std::span<uint32_t> output);
Result<void> fastlanes_pack_u64(uint64_t width, std::span<const uint64_t> input,
                                std::span<uint64_t> output);

// Unpacks packed[0..1024 * width / T) into all 1024 values of `output` (zero-extended). Words
// of `packed` after the window are ignored. Any bit pattern is a valid packed chunk.
Result<void> fastlanes_unpack_u8(uint64_t width, std::span<const uint8_t> packed,
                                 std::span<uint8_t, ELEMS_PER_CHUNK> output);
Result<void> fastlanes_unpack_u16(uint64_t width, std::span<const uint16_t> packed,
                                  std::span<uint16_t, ELEMS_PER_CHUNK> output);
Result<void> fastlanes_unpack_u32(uint64_t width, std::span<const uint32_t> packed,
                                  std::span<uint32_t, ELEMS_PER_CHUNK> output);
Result<void> fastlanes_unpack_u64(uint64_t width, std::span<const uint64_t> packed,
                                  std::span<uint64_t, ELEMS_PER_CHUNK> output);

// A zero-filled buffer of exactly one chunk, into whose start a last partial chunk is copied
// before packing so that its missing values pack as zeros.
template <typename T>
std::vector<T> new_chunk_buffer() {
  return std::vector<T>(ELEMS_PER_CHUNK, T{0});
}

// Number of packed words of a chunk of type T at `width` (width must be valid).
template <typename T>
constexpr std::size_t packed_words(uint64_t width) {
  return ELEMS_PER_CHUNK * width / (sizeof(T) * 8);
}

}  // namespace vimra::encoding
