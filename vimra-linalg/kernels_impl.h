// The kernel bodies, compiled once per processor member: the including file defines
// KERNEL_NS and its own compiler flags. The orders of summation are the contract; only the
// instructions that carry them differ. Kernel files are built with -ffp-contract=off so
// that the compiler never fuses a multiply and an add the order does not fuse.
// No include guard on purpose: each member includes it once.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__AVX__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define KERNEL_WIDE 1
#else
#define KERNEL_WIDE 0
#endif

#include "vimra-linalg/kernels.h"

namespace vimra::linalg::KERNEL_NS {
namespace {

// ---- the 8-lane value ----
#if KERNEL_WIDE
struct F32x8 {
  __m256 v;
  static F32x8 zero() { return {_mm256_setzero_ps()}; }
  static F32x8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  static F32x8 set1(float x) { return {_mm256_set1_ps(x)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  friend F32x8 operator+(F32x8 a, F32x8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  friend F32x8 operator-(F32x8 a, F32x8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  friend F32x8 operator*(F32x8 a, F32x8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  // a * b + c, one rounding.
  static F32x8 fma(F32x8 a, F32x8 b, F32x8 c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
  // ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7))
  float hsum() const {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    __m128 u = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
  }
};
#else
struct F32x8 {
  float v[8];
  static F32x8 zero() { return {}; }
  static F32x8 load(const float* p) {
    F32x8 r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static F32x8 set1(float x) {
    F32x8 r;
    for (int j = 0; j < 8; ++j) r.v[j] = x;
    return r;
  }
  void store(float* p) const { std::memcpy(p, v, sizeof v); }
  friend F32x8 operator+(F32x8 a, F32x8 b) {
    for (int j = 0; j < 8; ++j) a.v[j] = a.v[j] + b.v[j];
    return a;
  }
  friend F32x8 operator-(F32x8 a, F32x8 b) {
    for (int j = 0; j < 8; ++j) a.v[j] = a.v[j] - b.v[j];
    return a;
  }
  friend F32x8 operator*(F32x8 a, F32x8 b) {
    for (int j = 0; j < 8; ++j) a.v[j] = a.v[j] * b.v[j];
    return a;
  }
  static F32x8 fma(F32x8 a, F32x8 b, F32x8 c) {
    for (int j = 0; j < 8; ++j) c.v[j] = std::fma(a.v[j], b.v[j], c.v[j]);
    return c;
  }
  float hsum() const { return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7])); }
};
#endif

// ---- half widening (exact; the conversion instruction when the member has it) ----
inline void widen(const Half* p, float* out, size_t n) {
  size_t i = 0;
#if KERNEL_WIDE
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = _cvtsh_ss(p[i].bits);
#else
  for (; i < n; ++i) out[i] = p[i].to_float();
#endif
}
inline float widen1(Half h) {
#if KERNEL_WIDE
  return _cvtsh_ss(h.bits);
#else
  return h.to_float();
#endif
}

// ---- the lane scheme: tail first, L lane sums, lanes added left to right ----
// Term(x_i, y_i) -> Acc. Elements go through Load (identity or half widening).
template <size_t L, typename Acc, typename T, typename Term>
Acc lane_scheme(const T* x, size_t nx, const T* y, size_t ny, Term term) {
  size_t r = std::min(nx % L, ny % L);
  size_t g = std::min(nx / L, ny / L);
  Acc s_tail = 0;
  const T* xt = x + (nx - nx % L);
  const T* yt = y + (ny - ny % L);
  for (size_t i = 0; i < r; ++i) s_tail = s_tail + term(xt[i], yt[i]);
  Acc a[L] = {};
  for (size_t k = 0; k < g; ++k) {
    const T* xb = x + k * L;
    const T* yb = y + k * L;
    for (size_t j = 0; j < L; ++j) a[j] = a[j] + term(xb[j], yb[j]);
  }
  Acc h = a[0];
  for (size_t j = 1; j < L; ++j) h = h + a[j];
  return s_tail + h;
}

// The same over half floats, each group widened first (exactly) into a float block.
template <size_t L, typename Term>
float lane_scheme_f16(const Half* x, size_t nx, const Half* y, size_t ny, Term term) {
  size_t r = std::min(nx % L, ny % L);
  size_t g = std::min(nx / L, ny / L);
  float s_tail = 0;
  const Half* xt = x + (nx - nx % L);
  const Half* yt = y + (ny - ny % L);
  for (size_t i = 0; i < r; ++i) s_tail = s_tail + term(widen1(xt[i]), widen1(yt[i]));
  float a[L] = {};
  float xb[L], yb[L];
  for (size_t k = 0; k < g; ++k) {
    widen(x + k * L, xb, L);
    widen(y + k * L, yb, L);
    for (size_t j = 0; j < L; ++j) a[j] = a[j] + term(xb[j], yb[j]);
  }
  float h = a[0];
  for (size_t j = 1; j < L; ++j) h = h + a[j];
  return s_tail + h;
}

// ---- 32-bit floats ----
#if KERNEL_WIDE
// The 16 lanes as two 8-lane registers; the lane total is added left to right.
float sum16_in_order(__m256 lo, __m256 hi) {
  alignas(32) float a[16];
  _mm256_store_ps(a, lo);
  _mm256_store_ps(a + 8, hi);
  float h = a[0];
  for (int j = 1; j < 16; ++j) h = h + a[j];
  return h;
}
#endif

float l2_f32(const float* x, size_t nx, const float* y, size_t ny) {
#if KERNEL_WIDE
  size_t r = std::min(nx % 16, ny % 16);
  size_t g = std::min(nx / 16, ny / 16);
  float s = 0;
  const float* xt = x + (nx - nx % 16);
  const float* yt = y + (ny - ny % 16);
  for (size_t i = 0; i < r; ++i) {
    float d = xt[i] - yt[i];
    s = s + d * d;
  }
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  for (size_t k = 0; k < g; ++k) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(x + 16 * k), _mm256_loadu_ps(y + 16 * k));
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(x + 16 * k + 8), _mm256_loadu_ps(y + 16 * k + 8));
    lo = _mm256_add_ps(lo, _mm256_mul_ps(d0, d0));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(d1, d1));
  }
  return s + sum16_in_order(lo, hi);
#else
  return lane_scheme<16, float>(x, nx, y, ny, [](float a, float b) {
    float d = a - b;
    return d * d;
  });
#endif
}

float norm_f32(const float* x, size_t n) {
  return std::sqrt(lane_scheme<16, float>(x, n, x, n, [](float a, float) { return a * a; }));
}

float dot_f32(const float* x, size_t nx, const float* y, size_t ny) {
  size_t r = std::min(nx % 8, ny % 8);
  float s_tail = 0;
  const float* xt = x + (nx - nx % 8);
  const float* yt = y + (ny - ny % 8);
  for (size_t i = 0; i < r; ++i) s_tail = s_tail + xt[i] * yt[i];
  size_t blocks = std::min(nx / 64, ny / 64);
  F32x8 A = F32x8::zero(), B = F32x8::zero(), C = F32x8::zero();
  for (size_t k = 0; k < blocks; ++k) {
    const float* xb = x + 64 * k;
    const float* yb = y + 64 * k;
    F32x8 p[8];
    for (int j = 0; j < 8; ++j) p[j] = F32x8::load(xb + 8 * j) * F32x8::load(yb + 8 * j);
    A = A + ((p[0] + p[2]) + (p[4] + p[6]));
    B = B + ((p[1] + p[3]) + (p[5] + p[7]));
  }
  size_t groups = std::min((nx / 8) % 8, (ny / 8) % 8);
  for (size_t k = 0; k < groups; ++k) {
    C = C + F32x8::load(x + 64 * blocks + 8 * k) * F32x8::load(y + 64 * blocks + 8 * k);
  }
  return s_tail + ((A + B).hsum() + C.hsum());
}

// General member: blocks of 16 fused, an odd group of 8, the tail by the plain kernels.
float cos_f32(const float* x, size_t nx, float norm_x, const float* y, size_t ny) {
  size_t n = std::min(nx, ny);
  F32x8 xya = F32x8::zero(), xyb = F32x8::zero(), yya = F32x8::zero(), yyb = F32x8::zero();
  size_t blocks = n / 16;
  for (size_t k = 0; k < blocks; ++k) {
    F32x8 x0 = F32x8::load(x + 16 * k), x1 = F32x8::load(x + 16 * k + 8);
    F32x8 y0 = F32x8::load(y + 16 * k), y1 = F32x8::load(y + 16 * k + 8);
    xya = F32x8::fma(x0, y0, xya);
    xyb = F32x8::fma(x1, y1, xyb);
    yya = F32x8::fma(y0, y0, yya);
    yyb = F32x8::fma(y1, y1, yyb);
  }
  F32x8 xyc = F32x8::zero(), yyc = F32x8::zero();
  if ((n / 8) % 2 == 1) {
    F32x8 xv = F32x8::load(x + 16 * blocks), yv = F32x8::load(y + 16 * blocks);
    xyc = F32x8::fma(xv, yv, xyc);
    yyc = F32x8::fma(yv, yv, yyc);
  }
  size_t tail_at = 8 * (n / 8);
  size_t t = n % 8;
  float t_xy = dot_f32(x + tail_at, t, y + tail_at, t);
  float t_n = norm_f32(y + tail_at, t);
  float xy = t_xy + ((xya + xyb).hsum() + xyc.hsum());
  float yy = t_n * t_n + ((yya + yyb).hsum() + yyc.hsum());
  return 1.0f - (xy / norm_x) / std::sqrt(yy);
}

float cos8_f32(const float* x, float norm_x, const float* y) {
  F32x8 xv = F32x8::load(x), yv = F32x8::load(y);
  float xy = (xv * yv).hsum();
  float yy = (yv * yv).hsum();
  return 1.0f - (xy / norm_x) / std::sqrt(yy);
}

float cos16_f32(const float* x, float norm_x, const float* y) {
  F32x8 x0 = F32x8::load(x), x1 = F32x8::load(x + 8);
  F32x8 y0 = F32x8::load(y), y1 = F32x8::load(y + 8);
  float xy = ((x0 * y0) + (x1 * y1)).hsum();
  float yy = ((y0 * y0) + (y1 * y1)).hsum();
  return 1.0f - (xy / norm_x) / std::sqrt(yy);
}

// ---- 16-bit floats (widened exactly, summed in 32 bits) ----
float l2_f16(const Half* x, size_t nx, const Half* y, size_t ny) {
  return lane_scheme_f16<16>(x, nx, y, ny, [](float a, float b) {
    float d = a - b;
    return d * d;
  });
}
float dot_f16(const Half* x, size_t nx, const Half* y, size_t ny) {
  return lane_scheme_f16<32>(x, nx, y, ny, [](float a, float b) { return a * b; });
}
float norm_f16(const Half* x, size_t n) {
  return std::sqrt(lane_scheme_f16<32>(x, n, x, n, [](float a, float) { return a * a; }));
}
float cos_f16(const Half* x, size_t nx, float norm_x, const Half* y, size_t ny) {
  float yy = dot_f16(y, ny, y, ny);
  float xy = dot_f16(x, nx, y, ny);
  return 1.0f - xy / (norm_x * std::sqrt(yy));
}

// ---- 64-bit floats (summed in 64 bits, one rounding to 32 at the end) ----
float l2_f64(const double* x, size_t nx, const double* y, size_t ny) {
  return static_cast<float>(lane_scheme<8, double>(x, nx, y, ny, [](double a, double b) {
    double d = a - b;
    return d * d;
  }));
}
float dot_f64(const double* x, size_t nx, const double* y, size_t ny) {
  return static_cast<float>(lane_scheme<8, double>(x, nx, y, ny, [](double a, double b) { return a * b; }));
}
float norm_f64(const double* x, size_t n) {
  return static_cast<float>(std::sqrt(lane_scheme<8, double>(x, n, x, n, [](double a, double) { return a * a; })));
}
float cos_f64(const double* x, size_t nx, float norm_x, const double* y, size_t ny) {
  float yy = dot_f64(y, ny, y, ny);
  float xy = dot_f64(x, nx, y, ny);
  return 1.0f - xy / (norm_x * std::sqrt(yy));
}

// ---- bytes: population counts; integer sums need no fixed order ----
float hamming(const uint8_t* x, size_t nx, const uint8_t* y, size_t ny) {
  size_t n = std::min(nx / 64, ny / 64) * 64;
  size_t r = std::min(nx % 64, ny % 64);
  uint64_t count = 0;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, x + i, 8);
    std::memcpy(&b, y + i, 8);
    count += static_cast<uint64_t>(std::popcount(a ^ b));
  }
  const uint8_t* xt = x + (nx - nx % 64);
  const uint8_t* yt = y + (ny - ny % 64);
  for (size_t i = 0; i < r; ++i) count += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(xt[i] ^ yt[i])));
  return static_cast<float>(static_cast<uint32_t>(count));
}

// ---- batch loops ----
void l2_batch_f32(const float* q, const float* v, size_t d, size_t n, float* out) {
  size_t i = 0;
#if KERNEL_WIDE
  // Below 16 values l2_f32 is all tail: one running sum in value order, then + 0 from the
  // empty lane total. Short vectors (PQ sub-vectors, small centroids) run eight of those
  // sums side by side, one lane per vector, so the bits are l2_f32's and the call and the
  // lane total are paid once per eight vectors.
  // The eight vectors' values are turned into one register per position (no gather: a
  // gather costs many times a load on processors with its microcode mitigation).
  if (d == 8) {
    for (; i + 8 <= n; i += 8) {
      const float* base = v + i * 8;
      __m256 r[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(base + 8 * j);
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
      const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 col[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                             _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                             _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                             _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
      __m256 s = _mm256_setzero_ps();
      for (int t = 0; t < 8; ++t) {
        __m256 diff = _mm256_sub_ps(_mm256_set1_ps(q[t]), col[t]);
        s = _mm256_add_ps(s, _mm256_mul_ps(diff, diff));
      }
      _mm256_storeu_ps(out + i, _mm256_add_ps(s, _mm256_setzero_ps()));
    }
  } else if (d > 0 && d < 16) {
    alignas(32) float cols[16 * 8];
    for (; i + 8 <= n; i += 8) {
      const float* base = v + i * d;
      for (size_t lane = 0; lane < 8; ++lane) {
        for (size_t t = 0; t < d; ++t) cols[t * 8 + lane] = base[lane * d + t];
      }
      __m256 s = _mm256_setzero_ps();
      for (size_t t = 0; t < d; ++t) {
        __m256 diff = _mm256_sub_ps(_mm256_set1_ps(q[t]), _mm256_load_ps(cols + t * 8));
        s = _mm256_add_ps(s, _mm256_mul_ps(diff, diff));
      }
      _mm256_storeu_ps(out + i, _mm256_add_ps(s, _mm256_setzero_ps()));
    }
  }
#endif
  for (; i < n; ++i) out[i] = l2_f32(q, d, v + i * d, d);
}
// l2_f32's order for vectors held dimension-major, one vector per lane of V (F32x8 for
// eight vectors side by side, F32x1 for one): the tail values [16 g, d) summed first in
// value order, then lane j of 16 summing values j, 16 + j, ... and the 16 lanes added
// left to right onto the tail sum (when there are no lanes, + 0 as l2_f32 adds its empty
// lane total).
struct F32x1 {
  float v;
  static F32x1 zero() { return {0.0f}; }
  static F32x1 load(const float* p) { return {*p}; }
  static F32x1 set1(float x) { return {x}; }
  void store(float* p) const { *p = v; }
  friend F32x1 operator+(F32x1 a, F32x1 b) { return {a.v + b.v}; }
  friend F32x1 operator-(F32x1 a, F32x1 b) { return {a.v - b.v}; }
  friend F32x1 operator*(F32x1 a, F32x1 b) { return {a.v * b.v}; }
};

template <typename V>
inline V l2_columns_block(const float* q, const float* col, size_t d, size_t n) {
  const size_t g = d / 16;
  V s = V::zero();
  for (size_t t = 16 * g; t < d; ++t) {
    V diff = V::set1(q[t]) - V::load(col + t * n);
    s = s + diff * diff;
  }
  V h = V::zero();
  for (size_t lane = 0; lane < 16 && g > 0; ++lane) {
    V a = V::zero();
    for (size_t k = 0; k < g; ++k) {
      V diff = V::set1(q[16 * k + lane]) - V::load(col + (16 * k + lane) * n);
      a = a + diff * diff;
    }
    h = lane == 0 ? a : h + a;
  }
  return s + h;
}

void l2_columns_f32(const float* q, const float* v, size_t d, size_t n, float* out) {
  size_t i = 0;
  if (d == 8) {
    // PQ sub-vectors of eight values: the query's values stay in registers, and two
    // blocks of eight vectors run side by side.
    const F32x8 q0 = F32x8::set1(q[0]), q1 = F32x8::set1(q[1]), q2 = F32x8::set1(q[2]), q3 = F32x8::set1(q[3]);
    const F32x8 q4 = F32x8::set1(q[4]), q5 = F32x8::set1(q[5]), q6 = F32x8::set1(q[6]), q7 = F32x8::set1(q[7]);
    auto block = [&](const float* c) {
      F32x8 s = F32x8::zero(), e;
      e = q0 - F32x8::load(c), s = s + e * e;
      e = q1 - F32x8::load(c + n), s = s + e * e;
      e = q2 - F32x8::load(c + 2 * n), s = s + e * e;
      e = q3 - F32x8::load(c + 3 * n), s = s + e * e;
      e = q4 - F32x8::load(c + 4 * n), s = s + e * e;
      e = q5 - F32x8::load(c + 5 * n), s = s + e * e;
      e = q6 - F32x8::load(c + 6 * n), s = s + e * e;
      e = q7 - F32x8::load(c + 7 * n), s = s + e * e;
      return s + F32x8::zero();
    };
    for (; i + 16 <= n; i += 16) {
      F32x8 a = block(v + i), b = block(v + i + 8);
      a.store(out + i);
      b.store(out + i + 8);
    }
    for (; i + 8 <= n; i += 8) block(v + i).store(out + i);
  }
  for (; i + 8 <= n; i += 8) l2_columns_block<F32x8>(q, v + i, d, n).store(out + i);
  for (; i < n; ++i) l2_columns_block<F32x1>(q, v + i, d, n).store(out + i);
}

// l2_f32 of q to n vectors of d values found at base + ids[i] * stride bytes (node blocks,
// or rows of a storage). Four vectors are measured side by side: each keeps l2_f32's 16
// lane sums, and the four lane totals are added in one register per lane position (lane 0,
// then lane 1, ... onto it, the tail sum last), so every distance has l2_f32's bits while
// the serial lane total is paid once per four vectors.
void l2_gather_f32(const float* q, size_t d, const void* base, size_t stride, const uint32_t* ids, size_t n,
                   float* out) {
  const char* b = static_cast<const char*>(base);
  auto at = [&](size_t i) { return reinterpret_cast<const float*>(b + static_cast<size_t>(ids[i]) * stride); };
  size_t i = 0;
#if KERNEL_WIDE
  const size_t g = d / 16, r = d % 16;
  if (g > 0) {
    // A last run of one to three rows is measured four wide as well, the last row standing
    // in for the missing ones: its loads then overlap as a full run's do, where one row at
    // a time waited on each row's memory in turn.
    for (; i < n; i += 4) {
      const size_t last = n - 1;
      const float* v0 = at(i);
      const float* v1 = at(std::min(i + 1, last));
      const float* v2 = at(std::min(i + 2, last));
      const float* v3 = at(std::min(i + 3, last));
      __m256 l0 = _mm256_setzero_ps(), h0 = _mm256_setzero_ps(), l1 = _mm256_setzero_ps(), h1 = _mm256_setzero_ps();
      __m256 l2 = _mm256_setzero_ps(), h2 = _mm256_setzero_ps(), l3 = _mm256_setzero_ps(), h3 = _mm256_setzero_ps();
      for (size_t k = 0; k < g; ++k) {
        const __m256 qa = _mm256_loadu_ps(q + 16 * k), qb = _mm256_loadu_ps(q + 16 * k + 8);
        __m256 e, f;
        e = _mm256_sub_ps(qa, _mm256_loadu_ps(v0 + 16 * k)), f = _mm256_sub_ps(qb, _mm256_loadu_ps(v0 + 16 * k + 8));
        l0 = _mm256_add_ps(l0, _mm256_mul_ps(e, e)), h0 = _mm256_add_ps(h0, _mm256_mul_ps(f, f));
        e = _mm256_sub_ps(qa, _mm256_loadu_ps(v1 + 16 * k)), f = _mm256_sub_ps(qb, _mm256_loadu_ps(v1 + 16 * k + 8));
        l1 = _mm256_add_ps(l1, _mm256_mul_ps(e, e)), h1 = _mm256_add_ps(h1, _mm256_mul_ps(f, f));
        e = _mm256_sub_ps(qa, _mm256_loadu_ps(v2 + 16 * k)), f = _mm256_sub_ps(qb, _mm256_loadu_ps(v2 + 16 * k + 8));
        l2 = _mm256_add_ps(l2, _mm256_mul_ps(e, e)), h2 = _mm256_add_ps(h2, _mm256_mul_ps(f, f));
        e = _mm256_sub_ps(qa, _mm256_loadu_ps(v3 + 16 * k)), f = _mm256_sub_ps(qb, _mm256_loadu_ps(v3 + 16 * k + 8));
        l3 = _mm256_add_ps(l3, _mm256_mul_ps(e, e)), h3 = _mm256_add_ps(h3, _mm256_mul_ps(f, f));
      }
      // Quarter c of the four vectors' 16 lanes turned into four registers of one lane
      // position each (vector j in element j), added in lane order.
      __m128 h = _mm_setzero_ps();
      auto add_quarter = [&h](bool first, __m128 a0, __m128 a1, __m128 a2, __m128 a3) {
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        h = first ? a0 : _mm_add_ps(h, a0);
        h = _mm_add_ps(h, a1);
        h = _mm_add_ps(h, a2);
        h = _mm_add_ps(h, a3);
      };
      add_quarter(true, _mm256_castps256_ps128(l0), _mm256_castps256_ps128(l1), _mm256_castps256_ps128(l2),
                  _mm256_castps256_ps128(l3));
      add_quarter(false, _mm256_extractf128_ps(l0, 1), _mm256_extractf128_ps(l1, 1), _mm256_extractf128_ps(l2, 1),
                  _mm256_extractf128_ps(l3, 1));
      add_quarter(false, _mm256_castps256_ps128(h0), _mm256_castps256_ps128(h1), _mm256_castps256_ps128(h2),
                  _mm256_castps256_ps128(h3));
      add_quarter(false, _mm256_extractf128_ps(h0, 1), _mm256_extractf128_ps(h1, 1), _mm256_extractf128_ps(h2, 1),
                  _mm256_extractf128_ps(h3, 1));
      alignas(16) float tail[4] = {0, 0, 0, 0};
      const float* vs[4] = {v0, v1, v2, v3};
      for (int j = 0; j < 4; ++j) {
        float s = 0;
        for (size_t t = 16 * g; t < 16 * g + r; ++t) {
          const float e = q[t] - vs[j][t];
          s = s + e * e;
        }
        tail[j] = s;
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
#endif
  for (; i < n; ++i) out[i] = l2_f32(q, d, at(i), d);
}

void dot_batch_f32(const float* q, size_t nq, const float* v, size_t d, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = 1.0f - dot_f32(q, nq, v + i * d, d);
}
void cos_batch_f32(const float* q, size_t nq, float norm_q, const float* v, size_t d, size_t n, float* out) {
  if (d == 8 && nq >= 8) {
    for (size_t i = 0; i < n; ++i) out[i] = cos8_f32(q, norm_q, v + i * 8);
  } else if (d == 16 && nq >= 16) {
    for (size_t i = 0; i < n; ++i) out[i] = cos16_f32(q, norm_q, v + i * 16);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = cos_f32(q, nq, norm_q, v + i * d, d);
  }
}

}  // namespace

void pq8_sums(const float* table, const uint8_t* codes, size_t m, size_t n, float* out) {
  // Four vectors at a time keep four independent sums in flight; each column is read front
  // to back.
  size_t v = 0;
  for (; v + 4 <= n; v += 4) {
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    for (size_t s = 0; s < m; ++s) {
      const uint8_t* col = codes + s * n + v;
      const float* slice = table + 256 * s;
      a0 = a0 + slice[col[0]];
      a1 = a1 + slice[col[1]];
      a2 = a2 + slice[col[2]];
      a3 = a3 + slice[col[3]];
    }
    out[v] = a0, out[v + 1] = a1, out[v + 2] = a2, out[v + 3] = a3;
  }
  for (; v < n; ++v) {
    float a = 0.0f;
    for (size_t s = 0; s < m; ++s) a = a + table[256 * s + codes[s * n + v]];
    out[v] = a;
  }
}

const KernelTable& table() {
  static const KernelTable t{
      KERNEL_WIDE ? "avx2+fma+f16c" : "plain",
      l2_f32, l2_f16, l2_f64, dot_f32, dot_f16, dot_f64, norm_f32, norm_f16, norm_f64,
      cos_f32, cos_f16, cos_f64, cos8_f32, cos16_f32, hamming,
      l2_batch_f32, l2_columns_f32, l2_gather_f32, dot_batch_f32, cos_batch_f32, pq8_sums,
  };
  return t;
}

}  // namespace vimra::linalg::KERNEL_NS

#undef KERNEL_WIDE
