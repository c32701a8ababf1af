#include <cstdlib>

#include "vimra-encoding/fastlanes/fastlanes_kernels.h"

namespace vimra::encoding::fastlanes_detail {

// The processor is asked once; the answer never changes while the process runs.
unsigned wide_vector_bytes() {
  static const unsigned bytes = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return 64u;
    if (__builtin_cpu_supports("avx2")) return 32u;
#endif
    return 16u;
  }();
  return bytes;
}

}  // namespace vimra::encoding::fastlanes_detail
