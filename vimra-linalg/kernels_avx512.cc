// The AVX-512 member of the distance kernels: the wide member with the kernels that gain
// from sixteen lanes replaced (built with AVX-512F; called only where the processor has it).
// Each lane carries the same operations in the same order as the wide member's lanes, so
// the bits do not change, only how many vectors one instruction carries.

#include <immintrin.h>

#include <algorithm>

#include "vimra-linalg/kernels.h"

namespace vimra::linalg {
namespace wide_member {
const KernelTable& table();
}

namespace avx512_member {
namespace {

// Sixteen dimension-major vectors of eight values at c (value t of vector j at c[t * n + j]),
// the `live` low lanes only: l2_f32's order for eight values, one term after the other
// onto a zero sum, then the zero the wide member adds last. Neither zero changes a bit (the
// first square is +0 or more, or NaN, and so is every partial sum after it), so both adds
// are left out.
inline __m512 l2_columns8_block(const __m512 (&q)[8], const float* c, size_t n, __mmask16 live) {
  __m512 e = _mm512_sub_ps(q[0], _mm512_maskz_loadu_ps(live, c));
  __m512 s = _mm512_mul_ps(e, e);
  for (int t = 1; t < 8; ++t) {
    e = _mm512_sub_ps(q[t], _mm512_maskz_loadu_ps(live, c + static_cast<size_t>(t) * n));
    s = _mm512_add_ps(s, _mm512_mul_ps(e, e));
  }
  return s;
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

// The entries of one 256-entry table slice (held in 16 registers) that 16 codes select:
// each pair of registers answers for 32 codes, the code's bits 5 to 7 choose among the pairs.
inline __m512 lookup256(const __m512 (&t)[16], __m512i idx) {
  const __m512 r0 = _mm512_permutex2var_ps(t[0], idx, t[1]);
  const __m512 r1 = _mm512_permutex2var_ps(t[2], idx, t[3]);
  const __m512 r2 = _mm512_permutex2var_ps(t[4], idx, t[5]);
  const __m512 r3 = _mm512_permutex2var_ps(t[6], idx, t[7]);
  const __m512 r4 = _mm512_permutex2var_ps(t[8], idx, t[9]);
  const __m512 r5 = _mm512_permutex2var_ps(t[10], idx, t[11]);
  const __m512 r6 = _mm512_permutex2var_ps(t[12], idx, t[13]);
  const __m512 r7 = _mm512_permutex2var_ps(t[14], idx, t[15]);
  const __mmask16 b5 = _mm512_test_epi32_mask(idx, _mm512_set1_epi32(32));
  const __mmask16 b6 = _mm512_test_epi32_mask(idx, _mm512_set1_epi32(64));
  const __mmask16 b7 = _mm512_test_epi32_mask(idx, _mm512_set1_epi32(128));
  const __m512 q0 = _mm512_mask_blend_ps(b5, r0, r1);
  const __m512 q1 = _mm512_mask_blend_ps(b5, r2, r3);
  const __m512 q2 = _mm512_mask_blend_ps(b5, r4, r5);
  const __m512 q3 = _mm512_mask_blend_ps(b5, r6, r7);
  const __m512 p0 = _mm512_mask_blend_ps(b6, q0, q1);
  const __m512 p1 = _mm512_mask_blend_ps(b6, q2, q3);
  return _mm512_mask_blend_ps(b7, p0, p1);
}

void pq8_sums(const float* table, const uint8_t* codes, size_t m, size_t n, float* out) {
  // Column by column over all vectors, the column's slice in registers: every vector's sum
  // still starts at 0 and adds its entries in column order, as the wide member's does
  // (gathers would carry the same bits, but this processor family runs them slowly). The
  // first column adds onto a zero register rather than onto sums filled with zeros and read
  // back: the same additions, one pass over the sums fewer.
  if (m == 0) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  const size_t whole = n / 16 * 16;
  for (size_t s = 0; s < m; ++s) {
    const float* slice = table + 256 * s;
    __m512 t[16];
    for (int i = 0; i < 16; ++i) t[i] = _mm512_loadu_ps(slice + 16 * i);
    const uint8_t* col = codes + s * n;
    const bool first = s == 0;
    for (size_t v = 0; v < whole; v += 16) {
      // The zero-masked widening: the plain one's undefined start trips g++ 12's warning.
      const __m512i idx =
          _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + v)));
      const __m512 sum = first ? _mm512_setzero_ps() : _mm512_loadu_ps(out + v);
      _mm512_storeu_ps(out + v, _mm512_add_ps(sum, lookup256(t, idx)));
    }
    for (size_t v = whole; v < n; ++v) out[v] = (first ? 0.0f : out[v]) + slice[col[v]];
  }
}

// The wide member's gathered L2 with each vector's 16 lane sums in one register instead of
// two halves: lane j still adds (q[16k + j] - v[16k + j])^2 for k = 0, 1, ... onto a zero
// sum, the four vectors' lane totals are added lane 0 first in one register per lane
// position, and the tail sum is added last, so the bits are l2_f32's. Half the loads and
// arithmetic per row of the wide member, for the rows of a graph node's new neighbours.
// Lanes 4c to 4c + 3 of a register (the zero-masked extraction: the plain one's undefined
// start trips g++ 12's warning).
template <int c>
inline __m128 quarter(__m512 a) {
  return _mm512_maskz_extractf32x4_ps(0xF, a, c);
}

// The rows at(0), ..., at(n - 1) of d >= 16 values, four side by side.
template <typename At>
inline void l2_rows4(const float* q, size_t d, At at, size_t n, float* out) {
  const size_t g = d / 16, r = d % 16;
  for (size_t i = 0; i < n; i += 4) {
    // A last run of one to three rows is measured four wide, the last row standing in for
    // the missing ones, so that its loads overlap as a full run's do.
    const size_t last = n - 1;
    const float* v0 = at(i);
    const float* v1 = at(std::min(i + 1, last));
    const float* v2 = at(std::min(i + 2, last));
    const float* v3 = at(std::min(i + 3, last));
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    for (size_t k = 0; k < g; ++k) {
      const __m512 qk = _mm512_loadu_ps(q + 16 * k);
      __m512 e;
      e = _mm512_sub_ps(qk, _mm512_loadu_ps(v0 + 16 * k)), a0 = _mm512_add_ps(a0, _mm512_mul_ps(e, e));
      e = _mm512_sub_ps(qk, _mm512_loadu_ps(v1 + 16 * k)), a1 = _mm512_add_ps(a1, _mm512_mul_ps(e, e));
      e = _mm512_sub_ps(qk, _mm512_loadu_ps(v2 + 16 * k)), a2 = _mm512_add_ps(a2, _mm512_mul_ps(e, e));
      e = _mm512_sub_ps(qk, _mm512_loadu_ps(v3 + 16 * k)), a3 = _mm512_add_ps(a3, _mm512_mul_ps(e, e));
    }
    // Quarter c (lanes 4c to 4c + 3) of the four vectors turned into four registers of one
    // lane position each (vector j in element j), added in lane order.
    __m128 h = _mm_setzero_ps();
    auto add_quarter = [&h](bool first, __m128 c0, __m128 c1, __m128 c2, __m128 c3) {
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      h = first ? c0 : _mm_add_ps(h, c0);
      h = _mm_add_ps(h, c1);
      h = _mm_add_ps(h, c2);
      h = _mm_add_ps(h, c3);
    };
    add_quarter(true, quarter<0>(a0), quarter<0>(a1), quarter<0>(a2),
                quarter<0>(a3));
    add_quarter(false, quarter<1>(a0), quarter<1>(a1), quarter<1>(a2),
                quarter<1>(a3));
    add_quarter(false, quarter<2>(a0), quarter<2>(a1), quarter<2>(a2),
                quarter<2>(a3));
    add_quarter(false, quarter<3>(a0), quarter<3>(a1), quarter<3>(a2),
                quarter<3>(a3));
    alignas(16) float tail[4] = {0, 0, 0, 0};
    if (r != 0) {
      const float* vs[4] = {v0, v1, v2, v3};
      for (int j = 0; j < 4; ++j) {
        float s = 0;
        for (size_t t = 16 * g; t < d; ++t) {
          const float e = q[t] - vs[j][t];
          s = s + e * e;
        }
        tail[j] = s;
      }
    }
    const __m128 sums = _mm_add_ps(_mm_load_ps(tail), h);
    if (i + 4 <= n) {
      _mm_storeu_ps(out + i, sums);
    } else {
      alignas(16) float part[4];
      _mm_store_ps(part, sums);
      for (size_t j = 0; j < n - i; ++j) out[i + j] = part[j];
    }
  }
}

void l2_gather_f32(const float* q, size_t d, const void* base, size_t stride, const uint32_t* ids, size_t n,
                   float* out) {
  if (d < 16) {
    wide_member::table().l2_gather_f32(q, d, base, stride, ids, n, out);
    return;
  }
  const char* b = static_cast<const char*>(base);
  l2_rows4(q, d, [&](size_t i) { return reinterpret_cast<const float*>(b + static_cast<size_t>(ids[i]) * stride); }, n,
           out);
}

// Consecutive rows (a partition's centroids, a flat partition's vectors) measured four side
// by side as l2_gather_f32 measures them, l2_f32's bits for each. The wide member measured
// one row after another, each ending in its serial total of 16 lanes: the 1,024 centroids of
// 128 values a query ranks took 7% of a one-thread IVF_PQ query (ann_search_bench nprobe 8
// refine 4). Short rows keep the wide member's loops.
void l2_batch_f32(const float* q, const float* v, size_t d, size_t n, float* out) {
  if (d < 16) {
    wide_member::table().l2_batch_f32(q, v, d, n, out);
    return;
  }
  l2_rows4(q, d, [&](size_t i) { return v + i * d; }, n, out);
}

}  // namespace

const KernelTable& table() {
  static const KernelTable t = [] {
    KernelTable k = wide_member::table();
    k.name = "avx512f";
    k.l2_columns_f32 = l2_columns_f32;
    k.pq8_sums = pq8_sums;
    k.l2_gather_f32 = l2_gather_f32;
    k.l2_batch_f32 = l2_batch_f32;
    return k;
  }();
  return t;
}

}  // namespace avx512_member
}  // namespace vimra::linalg
