// One word type per file so the routines of the four types compile in parallel.
#include "vimra-encoding/fastlanes/fastlanes.h"
#include "vimra-encoding/fastlanes/fastlanes_entry.h"

namespace vimra::encoding {

Result<void> fastlanes_pack_u64(uint64_t width, std::span<const uint64_t> input,
                                std::span<uint64_t> output) {
  return fastlanes_detail::pack<uint64_t>(width, input, output);
}

Result<void> fastlanes_unpack_u64(uint64_t width, std::span<const uint64_t> packed,
                                  std::span<uint64_t, ELEMS_PER_CHUNK> output) {
  return fastlanes_detail::unpack<uint64_t>(width, packed, output);
}

}  // namespace vimra::encoding

namespace vimra::encoding::fastlanes_detail {

void pack_chunk_sse2(std::size_t width, const uint64_t* in, uint64_t* out) { pack_chunk<uint64_t, 16>(width, in, out); }

void unpack_chunk_sse2(std::size_t width, const uint64_t* in, uint64_t* out) { unpack_chunk<uint64_t, 16>(width, in, out); }

}  // namespace vimra::encoding::fastlanes_detail
