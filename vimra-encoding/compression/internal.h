// Small helpers shared by the format 2.1 compressors and decompressors.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/rt/byte_reader.h"
#include "platform/rt/int_math.h"
#include "vimra-encoding/compression/compressors.h"

namespace vimra::encoding::detail21 {

using rt::checked_add;
using rt::checked_mul;
using rt::ceil_div;

// Bytes needed for `count` values of `bits` bits, or nothing on overflow.
inline std::optional<uint64_t> bytes_for_bits(uint64_t count, uint64_t bits) {
  auto total = checked_mul(count, bits);
  if (!total) return std::nullopt;
  return ceil_div(*total, 8);
}

template <typename T>
void append_le(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

inline FixedWidthDataBlock fixed_width(VimraBuffer data, uint64_t bits_per_value, uint64_t num_values) {
  return FixedWidthDataBlock{std::move(data), bits_per_value, num_values, BlockInfo::create()};
}

inline pb21::CompressiveEncoding flat_encoding(uint64_t bits_per_value) {
  pb21::CompressiveEncoding e;
  e.mutable_flat()->set_bits_per_value(bits_per_value);
  return e;
}

// Chunk sizing of the flat encoding: `n` values per full chunk, log2 n, bytes per full chunk.
struct FlatChunkSize {
  uint64_t values;
  uint8_t log;
  uint64_t bytes;
};
// One "value" is `word_bytes` bytes when `whole_bytes`, else `word_bytes` are the bytes of 8
// values. Values too wide for a chunk are InvalidInput.
Result<FlatChunkSize> flat_chunk_size(uint64_t word_bytes, bool whole_bytes);

// Offsets that do not decrease and stay within the data (CorruptFile naming `origin` otherwise).
Status check_variable_block(const VariableWidthBlock& b, const FileOrigin& origin);

// A statistic the strategy needs: its single value, or (a broken invariant of the page encoder)
// InvalidInput naming the block kind and the statistic.
Result<uint64_t> required_stat(const DataBlock& block, Stat stat);
// Every value of a statistic (BitWidth has one per 1024-value chunk).
Result<std::vector<uint64_t>> required_stat_values(const DataBlock& block, Stat stat);

}  // namespace vimra::encoding::detail21
