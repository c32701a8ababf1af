// Choosing the kernel member once per process.

#include "vimra-linalg/kernels.h"

namespace vimra::linalg {

namespace plain_member {
const KernelTable& table();
}
namespace wide_member {
// Referenced on every platform by wide_kernels(), even where its flag is false, so a definition
// must always be linked in.
const KernelTable& table();
}
namespace avx512_member {
const KernelTable& table();
}

const KernelTable& plain_kernels() { return plain_member::table(); }

const KernelTable* wide_kernels() {
  // Initialised on the first call, under the language's thread-safe static rule; later calls only
  // read the flag.
  static const bool has = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#else
    return false;
#endif
  }();
  return has ? &wide_member::table() : nullptr;
}

const KernelTable* avx512_kernels() {
  static const bool has = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // AVX-512F alone is not enough: that table starts as a copy of the wide one and hands short
    // vectors back to it.
    return wide_kernels() != nullptr && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
  }();
#if defined(__x86_64__)
  return has ? &avx512_member::table() : nullptr;
#else
  return nullptr;
#endif
}

const KernelTable& kernels() {
  // Widest first, so a processor with both levels gets the AVX-512 table.
  static const KernelTable* chosen = avx512_kernels() != nullptr ? avx512_kernels()
                                     : wide_kernels() != nullptr ? wide_kernels()
                                                                 : &plain_kernels();
  return *chosen;
}

}  // namespace vimra::linalg
