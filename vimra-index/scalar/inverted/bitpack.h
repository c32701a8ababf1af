#pragma once
// The 4-lane bit packing of the posting blocks: 128 unsigned 32-bit values of width b
// (0 to 32) stored in 16·b bytes as b words of four little-endian 32-bit lanes. Value i
// belongs to lane i mod 4 as that lane's value i div 4; each lane is a bit stream of 32
// values, least significant bit first, a value crossing a lane word continuing in the
// next word of the same lane. A 128-bit load of x[4k..4k+3] is slot k of all four lanes,
// so the vector forms pack and unpack one lane word of every lane per instruction.

#include <cstddef>
#include <cstdint>

namespace vimra::index {

inline constexpr size_t kBlockSize = 128;

// The bit length of the OR of the 128 values (0 when all are 0).
uint32_t packed_width(const uint32_t* values);

// The reference, straight from the bit definition: the vector forms must give the same
// bytes. `out` has room for 16·b bytes; values must be below 2^b.
void pack_scalar(const uint32_t* values, uint32_t width, uint8_t* out);
void unpack_scalar(const uint8_t* in, uint32_t width, uint32_t* values);

// The same with SSE2, one specialised routine per width.
void pack(const uint32_t* values, uint32_t width, uint8_t* out);
void unpack(const uint8_t* in, uint32_t width, uint32_t* values);

// Ascending values as differences: d[0] = 0, d[i] = v[i] - v[i-1] (mod 2^32), and back:
// v[i] = v[i-1] + d[i] with v[-1] = first.
void delta_encode(const uint32_t* values, uint32_t* deltas);
void delta_decode(uint32_t first, uint32_t* values);

}  // namespace vimra::index
