// The AVX-512 member of the distance kernels: the wide member with the kernels that gain
// from sixteen lanes replaced (built with AVX-512F; called only where the processor has it).
// Each lane carries the same operations in the same order as the wide member's lanes, so
// the bits do not change, only how many vectors one instruction carries.

#include <immintrin.h>

#include "vimra-linalg/kernels.h"

namespace vimra::linalg {
namespace wide_member {
const KernelTable& table();
}

namespace avx512_member {
namespace {

// Sixteen dimension-major vectors of eight values at c (value t of vector j at c[t * n + j]),
// the `live` low lanes only: l2_f32's order for eight values, one term after the other
// onto a zero sum, then the zero the wide member adds last.
inline __m512 l2_columns8_block(const __m512 (&q)[8], const float* c, size_t n, __mmask16 live) {
  __m512 s = _mm512_setzero_ps();
  for (int t = 0; t < 8; ++t) {
    const __m512 e = _mm512_sub_ps(q[t], _mm512_maskz_loadu_ps(live, c + static_cast<size_t>(t) * n));
    s = _mm512_add_ps(s, _mm512_mul_ps(e, e));
  }
  return _mm512_add_ps(s, _mm512_setzero_ps());
}

void l2_columns_f32(const float* q, const float* v, size_t d, size_t n, float* out) {
  // PQ sub-vectors of eight values are the hot case (a distance table per probed
  // partition); other lengths keep the wide member's loop.
  if (d != 8) {
    wide_member::table().l2_columns_f32(q, v, d, n, out);
    return;
  }
  __m512 qs[8];
  for (int t = 0; t < 8; ++t) qs[t] = _mm512_set1_ps(q[t]);
  const __mmask16 all = 0xFFFF;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 a = l2_columns8_block(qs, v + i, n, all);
    const __m512 b = l2_columns8_block(qs, v + i + 16, n, all);
    _mm512_storeu_ps(out + i, a);
    _mm512_storeu_ps(out + i + 16, b);
  }
  for (; i < n; i += 16) {
    // The last block reads and writes only the vectors that are there.
    const __mmask16 live = n - i >= 16 ? all : static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(out + i, live, l2_columns8_block(qs, v + i, n, live));
  }
}

}  // namespace

const KernelTable& table() {
  static const KernelTable t = [] {
    KernelTable k = wide_member::table();
    k.name = "avx512f";
    k.l2_columns_f32 = l2_columns_f32;
    return k;
  }();
  return t;
}

}  // namespace avx512_member
}  // namespace vimra::linalg
