// The 120 width routines behind fastlanes.h, instantiated from one pattern per direction.
//
// A chunk is 1024 values of a word type T seen as T rows by 1024 / T lanes. Lanes are
// processed one vector of VB bytes at a time (16: the SSE2 baseline; 32: AVX2, 64: AVX-512,
// where the processor has them), so a chunk is 8, 4 or 2 steps, whatever T is. Row and
// width are template parameters: every shift count,
// mask and index below is a compile-time constant, and the rows of a step are unrolled by a
// fold over an index sequence. The packed layout does not depend on VB.
//
// This header is also compiled with -mavx2 and -mavx512f/bw (fastlanes_avx2_*.cc,
// fastlanes_avx512_*.cc). Every entity in it is therefore a template over VB and it includes
// nothing that generates code of the standard library, so no inline function compiled for a
// wider instruction set can be merged with a baseline copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vimra::encoding::fastlanes_detail {

inline constexpr std::size_t kElemsPerChunk = 1024;
inline constexpr std::size_t kFlOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

template <typename T>
inline constexpr unsigned kBits = sizeof(T) * 8;
template <typename T>
inline constexpr std::size_t kLanes = kElemsPerChunk / kBits<T>;
template <typename T, unsigned VB>
inline constexpr std::size_t kVecLanes = VB / sizeof(T);

// GCC vector extension: one register of lanes. Shifts by a constant count on 8-bit elements
// have no x86 instruction; the compiler emits 16-bit shifts plus a byte mask.
template <typename T, unsigned VB>
struct VecOf {
  typedef T type __attribute__((vector_size(VB)));
};
template <typename T, unsigned VB>
using Vec = typename VecOf<T, VB>::type;

template <typename T, unsigned VB>
[[gnu::always_inline]] inline Vec<T, VB> load(const T* p) {
  Vec<T, VB> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T, unsigned VB>
[[gnu::always_inline]] inline void store(T* p, Vec<T, VB> v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename T, unsigned W>
inline constexpr T kMask = W == kBits<T> ? T(~T(0)) : T((T(1) << W) - 1);

// Chunk index of row R's first lane.
template <typename T, std::size_t R>
inline constexpr std::size_t kRowBase = kFlOrder[R / 8] * 16 + (R % 8) * 128;

template <typename T, unsigned VB, unsigned W, std::size_t R>
[[gnu::always_inline]] inline void pack_row(const T* __restrict in, T* __restrict out,
                                            std::size_t lane0, Vec<T, VB>& acc) {
  constexpr unsigned kT = kBits<T>;
  constexpr unsigned p = (R * W) % kT;
  constexpr std::size_t k = (R * W) / kT;
  Vec<T, VB> v = load<T, VB>(in + kRowBase<T, R> + lane0);
  // A value ending exactly at the top of the word needs no mask: the shift drops its surplus.
  if constexpr (p + W != kT) v &= kMask<T, W>;
  if constexpr (p == 0) {
    acc = v;
  } else {
    acc |= v << p;
  }
  if constexpr (p + W >= kT) {
    store<T, VB>(out + k * kLanes<T> + lane0, acc);
    if constexpr (p + W > kT) acc = v >> (kT - p);
  }
}

template <typename T, unsigned VB, unsigned W, std::size_t... R>
[[gnu::always_inline]] inline void pack_step(const T* __restrict in, T* __restrict out,
                                             std::size_t lane0, std::index_sequence<R...>) {
  Vec<T, VB> acc{};
  (pack_row<T, VB, W, R>(in, out, lane0, acc), ...);
}

// Packs in[0..1024) at width W into out[0..1024 * W / T). Trusts the caller for both sizes.
template <typename T, unsigned VB, unsigned W>
void pack_width(const T* __restrict in, T* __restrict out) {
  static_assert(W >= 1 && W <= kBits<T>);
  for (std::size_t lane0 = 0; lane0 < kLanes<T>; lane0 += kVecLanes<T, VB>) {
    pack_step<T, VB, W>(in, out, lane0, std::make_index_sequence<kBits<T>>{});
  }
}

template <typename T, unsigned VB, unsigned W, std::size_t R>
[[gnu::always_inline]] inline void unpack_row(const T* __restrict in, T* __restrict out,
                                              std::size_t lane0) {
  constexpr unsigned kT = kBits<T>;
  constexpr unsigned s = (R * W) % kT;
  constexpr std::size_t k = (R * W) / kT;
  Vec<T, VB> v = load<T, VB>(in + k * kLanes<T> + lane0);
  if constexpr (s != 0) v = v >> s;
  if constexpr (s + W > kT) v |= load<T, VB>(in + (k + 1) * kLanes<T> + lane0) << (kT - s);
  // A value that ends exactly at the word's top is already clear above after the right shift.
  if constexpr (s + W != kT) v &= kMask<T, W>;
  store<T, VB>(out + kRowBase<T, R> + lane0, v);
}

template <typename T, unsigned VB, unsigned W, std::size_t... R>
[[gnu::always_inline]] inline void unpack_step(const T* __restrict in, T* __restrict out,
                                               std::size_t lane0, std::index_sequence<R...>) {
  (unpack_row<T, VB, W, R>(in, out, lane0), ...);
}

// Unpacks in[0..1024 * W / T) into out[0..1024). Trusts the caller for both sizes.
template <typename T, unsigned VB, unsigned W>
void unpack_width(const T* __restrict in, T* __restrict out) {
  static_assert(W >= 1 && W <= kBits<T>);
  for (std::size_t lane0 = 0; lane0 < kLanes<T>; lane0 += kVecLanes<T, VB>) {
    unpack_step<T, VB, W>(in, out, lane0, std::make_index_sequence<kBits<T>>{});
  }
}

template <typename T>
using KernelFn = void (*)(const T*, T*);

// Runs the routine of `width` (1..T, checked by the caller) through a table built once per
// word type and vector width; index 0 is unused.
template <typename T, unsigned VB, std::size_t... W>
void dispatch_pack(std::size_t width, const T* in, T* out, std::index_sequence<W...>) {
  static constexpr KernelFn<T> table[] = {nullptr, &pack_width<T, VB, W + 1>...};
  table[width](in, out);
}

template <typename T, unsigned VB, std::size_t... W>
void dispatch_unpack(std::size_t width, const T* in, T* out, std::index_sequence<W...>) {
  static constexpr KernelFn<T> table[] = {nullptr, &unpack_width<T, VB, W + 1>...};
  table[width](in, out);
}

template <typename T, unsigned VB>
void pack_chunk(std::size_t width, const T* in, T* out) {
  dispatch_pack<T, VB>(width, in, out, std::make_index_sequence<kBits<T>>{});
}

template <typename T, unsigned VB>
void unpack_chunk(std::size_t width, const T* in, T* out) {
  dispatch_unpack<T, VB>(width, in, out, std::make_index_sequence<kBits<T>>{});
}

// The wider instantiations (fastlanes_avx2_*.cc, fastlanes_avx512_*.cc) and the widest that this
// processor can run: 16 (SSE2), 32 (AVX2) or 64 (AVX-512 F and BW).
unsigned wide_vector_bytes();
// The 128-bit baseline, compiled once in fastlanes_u*.cc (callers outside the library, such
// as the tests, use these rather than instantiating the 120 routines again).
void pack_chunk_sse2(std::size_t width, const uint8_t* in, uint8_t* out);
void pack_chunk_sse2(std::size_t width, const uint16_t* in, uint16_t* out);
void pack_chunk_sse2(std::size_t width, const uint32_t* in, uint32_t* out);
void pack_chunk_sse2(std::size_t width, const uint64_t* in, uint64_t* out);
void unpack_chunk_sse2(std::size_t width, const uint8_t* in, uint8_t* out);
void unpack_chunk_sse2(std::size_t width, const uint16_t* in, uint16_t* out);
void unpack_chunk_sse2(std::size_t width, const uint32_t* in, uint32_t* out);
void unpack_chunk_sse2(std::size_t width, const uint64_t* in, uint64_t* out);
void pack_chunk_avx2(std::size_t width, const uint8_t* in, uint8_t* out);
void pack_chunk_avx2(std::size_t width, const uint16_t* in, uint16_t* out);
void pack_chunk_avx2(std::size_t width, const uint32_t* in, uint32_t* out);
void pack_chunk_avx2(std::size_t width, const uint64_t* in, uint64_t* out);
void unpack_chunk_avx2(std::size_t width, const uint8_t* in, uint8_t* out);
void unpack_chunk_avx2(std::size_t width, const uint16_t* in, uint16_t* out);
void unpack_chunk_avx2(std::size_t width, const uint32_t* in, uint32_t* out);
void unpack_chunk_avx2(std::size_t width, const uint64_t* in, uint64_t* out);
void pack_chunk_avx512(std::size_t width, const uint8_t* in, uint8_t* out);
void pack_chunk_avx512(std::size_t width, const uint16_t* in, uint16_t* out);
void pack_chunk_avx512(std::size_t width, const uint32_t* in, uint32_t* out);
void pack_chunk_avx512(std::size_t width, const uint64_t* in, uint64_t* out);
void unpack_chunk_avx512(std::size_t width, const uint8_t* in, uint8_t* out);
void unpack_chunk_avx512(std::size_t width, const uint16_t* in, uint16_t* out);
void unpack_chunk_avx512(std::size_t width, const uint32_t* in, uint32_t* out);
void unpack_chunk_avx512(std::size_t width, const uint64_t* in, uint64_t* out);

}  // namespace vimra::encoding::fastlanes_detail
