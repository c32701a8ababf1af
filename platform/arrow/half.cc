/*
 * Converts float arrays to half precision, eight at a time with F16C where a run-time check finds
 * it, otherwise one at a time.
 */
#include "platform/arrow/half.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace arrow {

namespace {

#if defined(__x86_64__)
// The attribute permits these instructions in this function alone, so call it only after has_f16c
// returns true.
__attribute__((target("avx,f16c"))) void floats_to_halves_f16c(const float* src, Half* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(src + i);
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  // With n = 19, two vector rounds cover 0 to 15 and this loop does 16 to 18.
  for (; i < n; ++i) dst[i] = Half::from_float(src[i]);
}

bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return yes;
}
#endif

}  // namespace

void floats_to_halves(const float* src, Half* dst, int64_t n) {
#if defined(__x86_64__)
  if (has_f16c()) {
    floats_to_halves_f16c(src, dst, n);
    return;
  }
#endif
  for (int64_t i = 0; i < n; ++i) dst[i] = Half::from_float(src[i]);
}

}  // namespace arrow
