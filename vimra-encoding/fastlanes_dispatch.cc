#include <cstdlib>

#include "vimra-encoding/fastlanes_kernels.h"

namespace vimra::encoding::fastlanes_detail {

// The processor is asked once; the answer never changes while the process runs.
bool wide_vectors_available() {
  static const bool available = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
  }();
  return available;
}

}  // namespace vimra::encoding::fastlanes_detail
