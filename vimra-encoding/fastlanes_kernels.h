// The 120 width routines behind fastlanes.h, instantiated from one pattern per direction.
//
// A chunk is 1024 values of a word type T seen as T rows by 1024 / T lanes. Lanes are
// processed one 128-bit vector at a time (16, 8, 4 or 2 lanes), so a chunk is always eight
// steps. Row and width are template parameters: every shift count, mask and index below is a
// compile-time constant, and the rows of a step are unrolled by a fold over an index sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "vimra-encoding/fastlanes.h"

namespace vimra::encoding::fastlanes_detail {

inline constexpr std::size_t kElemsPerChunk = 1024;
inline constexpr std::array<std::size_t, 8> kFlOrder = {0, 4, 2, 6, 1, 5, 3, 7};

template <typename T>
inline constexpr unsigned kBits = sizeof(T) * 8;
template <typename T>
inline constexpr std::size_t kLanes = kElemsPerChunk / kBits<T>;
template <typename T>
inline constexpr std::size_t kVecLanes = 16 / sizeof(T);

// GCC vector extension: one SSE2 register of lanes. Shifts by a constant count on 8-bit
// elements have no SSE2 instruction; the compiler emits 16-bit shifts plus a byte mask.
template <typename T>
struct VecOf;
template <>
struct VecOf<uint8_t> {
  typedef uint8_t type __attribute__((vector_size(16)));
};
template <>
struct VecOf<uint16_t> {
  typedef uint16_t type __attribute__((vector_size(16)));
};
template <>
struct VecOf<uint32_t> {
  typedef uint32_t type __attribute__((vector_size(16)));
};
template <>
struct VecOf<uint64_t> {
  typedef uint64_t type __attribute__((vector_size(16)));
};
template <typename T>
using Vec = typename VecOf<T>::type;

template <typename T>
[[gnu::always_inline]] inline Vec<T> load(const T* p) {
  Vec<T> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
[[gnu::always_inline]] inline void store(T* p, Vec<T> v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename T, unsigned W>
inline constexpr T kMask = W == kBits<T> ? T(~T(0)) : T((T(1) << W) - 1);

// Chunk index of row R's first lane.
template <typename T, std::size_t R>
inline constexpr std::size_t kRowBase = kFlOrder[R / 8] * 16 + (R % 8) * 128;

template <typename T, unsigned W, std::size_t R>
[[gnu::always_inline]] inline void pack_row(const T* __restrict in, T* __restrict out,
                                            std::size_t lane0, Vec<T>& acc) {
  constexpr unsigned kT = kBits<T>;
  constexpr unsigned p = (R * W) % kT;
  constexpr std::size_t k = (R * W) / kT;
  Vec<T> v = load(in + kRowBase<T, R> + lane0);
  // A value ending exactly at the top of the word needs no mask: the shift drops its surplus.
  if constexpr (p + W != kT) v &= kMask<T, W>;
  if constexpr (p == 0) {
    acc = v;
  } else {
    acc |= v << p;
  }
  if constexpr (p + W >= kT) {
    store<T>(out + k * kLanes<T> + lane0, acc);
    if constexpr (p + W > kT) acc = v >> (kT - p);
  }
}

template <typename T, unsigned W, std::size_t... R>
[[gnu::always_inline]] inline void pack_step(const T* __restrict in, T* __restrict out,
                                             std::size_t lane0, std::index_sequence<R...>) {
  Vec<T> acc{};
  (pack_row<T, W, R>(in, out, lane0, acc), ...);
}

// Packs in[0..1024) at width W into out[0..1024 * W / T). Trusts the caller for both sizes.
template <typename T, unsigned W>
void pack_width(const T* __restrict in, T* __restrict out) {
  static_assert(W >= 1 && W <= kBits<T>);
  for (std::size_t step = 0; step < 8; ++step) {
    pack_step<T, W>(in, out, step * kVecLanes<T>, std::make_index_sequence<kBits<T>>{});
  }
}

template <typename T, unsigned W, std::size_t R>
[[gnu::always_inline]] inline void unpack_row(const T* __restrict in, T* __restrict out,
                                              std::size_t lane0) {
  constexpr unsigned kT = kBits<T>;
  constexpr unsigned s = (R * W) % kT;
  constexpr std::size_t k = (R * W) / kT;
  Vec<T> v = load(in + k * kLanes<T> + lane0);
  if constexpr (s != 0) v = v >> s;
  if constexpr (s + W > kT) v |= load(in + (k + 1) * kLanes<T> + lane0) << (kT - s);
  // A value that ends exactly at the word's top is already clear above after the right shift.
  if constexpr (s + W != kT) v &= kMask<T, W>;
  store<T>(out + kRowBase<T, R> + lane0, v);
}

template <typename T, unsigned W, std::size_t... R>
[[gnu::always_inline]] inline void unpack_step(const T* __restrict in, T* __restrict out,
                                               std::size_t lane0, std::index_sequence<R...>) {
  (unpack_row<T, W, R>(in, out, lane0), ...);
}

// Unpacks in[0..1024 * W / T) into out[0..1024). Trusts the caller for both sizes.
template <typename T, unsigned W>
void unpack_width(const T* __restrict in, T* __restrict out) {
  static_assert(W >= 1 && W <= kBits<T>);
  for (std::size_t step = 0; step < 8; ++step) {
    unpack_step<T, W>(in, out, step * kVecLanes<T>, std::make_index_sequence<kBits<T>>{});
  }
}

template <typename T>
using PackFn = void (*)(const T*, T*);

// Index 0 is unused: widths run from 1 to T.
template <typename T, std::size_t... W>
constexpr std::array<PackFn<T>, sizeof...(W) + 1> make_pack_table(std::index_sequence<W...>) {
  return {nullptr, &pack_width<T, W + 1>...};
}

template <typename T, std::size_t... W>
constexpr std::array<PackFn<T>, sizeof...(W) + 1> make_unpack_table(std::index_sequence<W...>) {
  return {nullptr, &unpack_width<T, W + 1>...};
}

template <typename T>
inline constexpr auto kPackTable = make_pack_table<T>(std::make_index_sequence<kBits<T>>{});
template <typename T>
inline constexpr auto kUnpackTable = make_unpack_table<T>(std::make_index_sequence<kBits<T>>{});

// Checked entry points: width first, then the input, then the output; nothing is touched
// before all checks pass.
template <typename T>
Result<void> check_width(uint64_t width) {
  if (width == 0 || width > kBits<T>) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Unsupported width: {}", width)));
  }
  return {};
}

template <typename T>
Result<void> pack(uint64_t width, std::span<const T> input, std::span<T> output) {
  if (auto ok = check_width<T>(width); !ok) return ok;
  if (input.size() < ELEMS_PER_CHUNK) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "bit-packing input holds {} values, a chunk needs {}", input.size(), ELEMS_PER_CHUNK)));
  }
  const std::size_t words = packed_words<T>(width);
  if (output.size() < words) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "bit-packing output holds {} words, width {} needs {}", output.size(), width, words)));
  }
  kPackTable<T>[width](input.data(), output.data());
  return {};
}

template <typename T>
Result<void> unpack(uint64_t width, std::span<const T> packed,
                    std::span<T, ELEMS_PER_CHUNK> output) {
  if (auto ok = check_width<T>(width); !ok) return ok;
  const std::size_t words = packed_words<T>(width);
  if (packed.size() < words) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "bit-packed chunk holds {} words, width {} needs {}", packed.size(), width, words)));
  }
  kUnpackTable<T>[width](packed.data(), output.data());
  return {};
}

}  // namespace vimra::encoding::fastlanes_detail
