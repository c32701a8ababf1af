// The u64 routines with 256-bit vectors. This file is compiled with -mavx2 and runs only
// where the processor has AVX2 (see wide_vector_bytes).
#include "vimra-encoding/fastlanes/fastlanes_kernels.h"

namespace vimra::encoding::fastlanes_detail {

void pack_chunk_avx2(std::size_t width, const uint64_t* in, uint64_t* out) {
  pack_chunk<uint64_t, 32>(width, in, out);
}

void unpack_chunk_avx2(std::size_t width, const uint64_t* in, uint64_t* out) {
  unpack_chunk<uint64_t, 32>(width, in, out);
}

}  // namespace vimra::encoding::fastlanes_detail
