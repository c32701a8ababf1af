#pragma once
// Pairwise distance kernels over raw vectors. Every kernel keeps a fixed number of partial
// sums and adds them in a fixed order, so one pair of vectors always gives the same bits,
// whichever processor member runs (the wide member and the plain member agree bit for bit).
//
// Lengths: the two vectors of one call are meant to have one length; with two lengths the
// kernels read only what both have (the lane scheme's min rule), never past either end.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/arrow/half.h"

namespace vimra::linalg {

using arrow::Half;

// One member per processor level, bit-identical. Batch loops live here too so that the
// hot loop makes no indirect call per vector.
struct KernelTable {
  const char* name;
  float (*l2_f32)(const float* x, size_t nx, const float* y, size_t ny);
  float (*l2_f16)(const Half* x, size_t nx, const Half* y, size_t ny);
  float (*l2_f64)(const double* x, size_t nx, const double* y, size_t ny);
  float (*dot_f32)(const float* x, size_t nx, const float* y, size_t ny);
  float (*dot_f16)(const Half* x, size_t nx, const Half* y, size_t ny);
  float (*dot_f64)(const double* x, size_t nx, const double* y, size_t ny);
  float (*norm_f32)(const float* x, size_t n);
  float (*norm_f16)(const Half* x, size_t n);
  float (*norm_f64)(const double* x, size_t n);
  float (*cos_f32)(const float* x, size_t nx, float norm_x, const float* y, size_t ny);
  float (*cos_f16)(const Half* x, size_t nx, float norm_x, const Half* y, size_t ny);
  float (*cos_f64)(const double* x, size_t nx, float norm_x, const double* y, size_t ny);
  // The members for vectors of exactly 8 and 16 floats.
  float (*cos8_f32)(const float* x, float norm_x, const float* y);
  float (*cos16_f32)(const float* x, float norm_x, const float* y);
  float (*hamming)(const uint8_t* x, size_t nx, const uint8_t* y, size_t ny);
  // Distances of q (d values) to the n vectors of d values stored back to back at v.
  void (*l2_batch_f32)(const float* q, const float* v, size_t d, size_t n, float* out);
  // The same distances with the n vectors stored dimension-major: value t of vector j at
  // v[t * n + j] (a PQ codebook turned at load). Eight vectors share each register and the
  // bits are l2_f32's.
  void (*l2_columns_f32)(const float* q, const float* v, size_t d, size_t n, float* out);
  // l2_f32(q, d, v_i, d) for the n vectors v_i at base + ids[i] * stride bytes (gathered
  // rows: one call for a graph node's new neighbours).
  void (*l2_gather_f32)(const float* q, size_t d, const void* base, size_t stride, const uint32_t* ids, size_t n,
                        float* out);
  void (*dot_batch_f32)(const float* q, size_t nq, const float* v, size_t d, size_t n, float* out);
  void (*cos_batch_f32)(const float* q, size_t nq, float norm_q, const float* v, size_t d, size_t n, float* out);
  // The sums a PQ table gives n vectors of m 8-bit codes stored column-major (code s of
  // vector v at codes[s * n + v], its 256 entries at table + 256 * s): out[v] starts at 0 and
  // adds its m entries in column order, the same bits in every member.
  void (*pq8_sums)(const float* table, const uint8_t* codes, size_t m, size_t n, float* out);
};

// The plain member (any x86-64 or other processor).
const KernelTable& plain_kernels();
// The AVX2 + FMA + F16C member; null when the processor lacks one of them.
const KernelTable* wide_kernels();
// The wide member with the kernels that gain from AVX-512F on sixteen lanes (the same
// bits); null when the processor lacks AVX-512F or the wide member.
const KernelTable* avx512_kernels();
// The member this process uses, chosen once.
const KernelTable& kernels();

// ---- pairwise kernels (the dispatched member) ----
inline float l2(std::span<const float> x, std::span<const float> y) {
  return kernels().l2_f32(x.data(), x.size(), y.data(), y.size());
}
inline float l2(std::span<const Half> x, std::span<const Half> y) {
  return kernels().l2_f16(x.data(), x.size(), y.data(), y.size());
}
inline float l2(std::span<const double> x, std::span<const double> y) {
  return kernels().l2_f64(x.data(), x.size(), y.data(), y.size());
}
inline float dot(std::span<const float> x, std::span<const float> y) {
  return kernels().dot_f32(x.data(), x.size(), y.data(), y.size());
}
inline float dot(std::span<const Half> x, std::span<const Half> y) {
  return kernels().dot_f16(x.data(), x.size(), y.data(), y.size());
}
inline float dot(std::span<const double> x, std::span<const double> y) {
  return kernels().dot_f64(x.data(), x.size(), y.data(), y.size());
}
template <typename T>
float dot_distance(std::span<const T> x, std::span<const T> y) {
  return 1.0f - dot(x, y);
}
inline float norm_l2(std::span<const float> x) { return kernels().norm_f32(x.data(), x.size()); }
inline float norm_l2(std::span<const Half> x) { return kernels().norm_f16(x.data(), x.size()); }
inline float norm_l2(std::span<const double> x) { return kernels().norm_f64(x.data(), x.size()); }
inline float cosine_distance_with_norm(std::span<const float> x, float norm_x, std::span<const float> y) {
  return kernels().cos_f32(x.data(), x.size(), norm_x, y.data(), y.size());
}
inline float cosine_distance_with_norm(std::span<const Half> x, float norm_x, std::span<const Half> y) {
  return kernels().cos_f16(x.data(), x.size(), norm_x, y.data(), y.size());
}
inline float cosine_distance_with_norm(std::span<const double> x, float norm_x, std::span<const double> y) {
  return kernels().cos_f64(x.data(), x.size(), norm_x, y.data(), y.size());
}
template <typename T>
float cosine_distance(std::span<const T> x, std::span<const T> y) {
  return cosine_distance_with_norm(x, norm_l2(x), y);
}
inline float hamming(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  return kernels().hamming(x.data(), x.size(), y.data(), y.size());
}

}  // namespace vimra::linalg
