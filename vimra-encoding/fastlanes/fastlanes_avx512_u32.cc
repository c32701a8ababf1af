// The u32 routines with 512-bit vectors. This file is compiled with -mavx512f -mavx512bw and
// runs only where the processor has both (see wide_vector_bytes).
#include "vimra-encoding/fastlanes/fastlanes_kernels.h"

namespace vimra::encoding::fastlanes_detail {

void pack_chunk_avx512(std::size_t width, const uint32_t* in, uint32_t* out) {
  pack_chunk<uint32_t, 64>(width, in, out);
}

void unpack_chunk_avx512(std::size_t width, const uint32_t* in, uint32_t* out) {
  unpack_chunk<uint32_t, 64>(width, in, out);
}

}  // namespace vimra::encoding::fastlanes_detail
