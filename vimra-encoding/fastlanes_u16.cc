// One word type per file so the routines of the four types compile in parallel.
#include "vimra-encoding/fastlanes.h"
#include "vimra-encoding/fastlanes_entry.h"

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
