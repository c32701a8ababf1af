// The checked entry points shared by the four word types: width first, then the input, then
// the output; nothing is read or written before all checks pass. Widths come from files, so a
// failed check is an error for the caller.
#pragma once

#include <fmt/format.h>

#include "vimra-encoding/fastlanes/fastlanes.h"
#include "vimra-encoding/fastlanes/fastlanes_kernels.h"

namespace vimra::encoding::fastlanes_detail {

template <typename T>
Result<void> check_width(uint64_t width) {
  if (width == 0 || width > kBits<T>) {
    // Widths reach here from files: refused with the stop's text rather than stopping.
    return std::unexpected(
        VimraError::invalid_input(fmt::format("internal error: entered unreachable code: Unsupported width: {}", width)));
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
  switch (wide_vector_bytes()) {
    case 64: pack_chunk_avx512(width, input.data(), output.data()); break;
    case 32: pack_chunk_avx2(width, input.data(), output.data()); break;
    default: pack_chunk<T, 16>(width, input.data(), output.data()); break;
  }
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
  switch (wide_vector_bytes()) {
    case 64: unpack_chunk_avx512(width, packed.data(), output.data()); break;
    case 32: unpack_chunk_avx2(width, packed.data(), output.data()); break;
    default: unpack_chunk<T, 16>(width, packed.data(), output.data()); break;
  }
  return {};
}

}  // namespace vimra::encoding::fastlanes_detail
