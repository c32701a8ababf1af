// One word type per file so the routines of the four types compile in parallel.
#include "vimra-encoding/fastlanes/fastlanes.h"
#include "vimra-encoding/fastlanes/fastlanes_entry.h"

namespace vimra::encoding {

Result<void> fastlanes_pack_u16(uint64_t width, std::span<const uint16_t> input,
                                std::span<uint16_t> output) {
  return fastlanes_detail::pack<uint16_t>(width, input, output);
}

Result<void> fastlanes_unpack_u16(uint64_t width, std::span<const uint16_t> packed,
                                  std::span<uint16_t, ELEMS_PER_CHUNK> output) {
  return fastlanes_detail::unpack<uint16_t>(width, packed, output);
}

}  // namespace vimra::encoding

namespace vimra::encoding::fastlanes_detail {

void pack_chunk_sse2(std::size_t width, const uint16_t* in, uint16_t* out) { pack_chunk<uint16_t, 16>(width, in, out); }

void unpack_chunk_sse2(std::size_t width, const uint16_t* in, uint16_t* out) { unpack_chunk<uint16_t, 16>(width, in, out); }

}  // namespace vimra::encoding::fastlanes_detail
