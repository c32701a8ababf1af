// Row-packed structs of fixed-width fields, and inline bit-packing (each 1024-value chunk
// carries its own width in a header word).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vimra-core/byte_cursor.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/compression/internal.h"
#include "vimra-encoding/fastlanes/fastlanes.h"

namespace vimra::encoding {

using namespace detail21;

// ---- packed struct ----

Result<MiniBlockCompressed> PackedStructFixedWidthMiniBlockEncoder::compress_mini_block(DataBlock block) const {
  // Interleaves the fields row by row and hands the rows to the flat encoder as if each were one
  // wide value. The field widths are kept in the encoding, since the row bytes alone do not tell
  // where one field ends.
  auto* st = block.get_if<StructDataBlock>();
  if (st == nullptr) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Cannot compress a data block of type {} with PackedStructFixedWidthBlockEncoder", block.name())));
  }
  if (st->children.empty()) return std::unexpected(VimraError::invalid_input("a packed struct without fields"));
  std::vector<uint64_t> widths;
  std::vector<const FixedWidthDataBlock*> fields;
  for (const auto& c : st->children) {
    auto* fw = c.get_if<FixedWidthDataBlock>();
    // Rows are assembled with byte copies, so a field of, say, 1 or 12 bits has no place in this
    // layout.
    if (fw == nullptr || fw->bits_per_value % 8 != 0) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("packed struct fields must be fixed-width values of whole bytes, not {}", c.name())));
    }
    widths.push_back(fw->bits_per_value);
    fields.push_back(fw);
  }
  const uint64_t rows = fields[0]->num_values;
  uint64_t row_bytes = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint64_t w = widths[i] / 8;
    // Each field must have the row count of the first and enough bytes for it. The copy loop below
    // reads `rows * w` bytes per field with no further check.
    if (fields[i]->num_values != rows || fields[i]->data.size() < rows * w) {
      return std::unexpected(VimraError::invalid_input("packed struct fields differ in length"));
    }
    row_bytes += w;
  }
  // Fields lie back to back in child order, without padding. For a 32-bit and a 16-bit field,
  // `row_bytes` is 4 + 2 = 6, so row 2 starts at byte 12 and its second field at byte 16.
  std::vector<uint8_t> out(rows * row_bytes);
  uint8_t* p = out.data();
  for (uint64_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const uint64_t w = widths[i] / 8;
      std::memcpy(p, fields[i]->data.data() + r * w, w);
      p += w;
    }
  }
  // In the example above the flat encoder sees 48-bit values, so chunk boundaries fall between
  // rows and a row is not split.
  VIMRA_ASSIGN_OR_RETURN(MiniBlockCompressed flat, ValueEncoder().compress_mini_block(DataBlock(
                                                       fixed_width(VimraBuffer::owned(std::move(out)), row_bytes * 8, rows))));
  pb21::CompressiveEncoding e;
  auto* ps = e.mutable_packed_struct();
  // Stored in bits and in child order, the order in which the decompressor walks through a row.
  for (uint64_t w : widths) ps->add_bits_per_value(w);
  *ps->mutable_values() = std::move(flat.encoding);
  return MiniBlockCompressed{std::move(flat.data), std::move(e)};
}

std::string PackedStructFixedWidthMiniBlockDecompressor::debug_string() const {
  return fmt::format("PackedStructFixedWidthMiniBlockDecompressor {{ bits_per_values: [{}], array_encoding: {} }}",
                     fmt::join(bits_per_values_, ", "), array_encoding_.debug_string());
}

// Decodes the flat rows, then copies each field out of them into a column of its own. The widths
// come from the encoding and the row size from the decoded block, so the two are checked against
// each other before bytes are copied.
Result<DataBlock> PackedStructFixedWidthMiniBlockDecompressor::decompress(std::vector<VimraBuffer> buffers,
                                                                          uint64_t num_values,
                                                                          const FileOrigin& origin) const {
  if (buffers.size() != 1) {
    return std::unexpected(origin.corrupt(fmt::format("a packed struct chunk has {} buffers, not 1", buffers.size())));
  }
  VIMRA_ASSIGN_OR_RETURN(DataBlock rows_block, array_encoding_.decompress(std::move(buffers), num_values, origin));
  auto& rows = rows_block.as<FixedWidthDataBlock>();
  if (rows.bits_per_value % 8 != 0) {
    return std::unexpected(origin.corrupt(fmt::format("packed rows of {} bits are not whole bytes", rows.bits_per_value)));
  }
  const uint64_t stride = rows.bits_per_value / 8;
  // Checked multiplication, as `num_values` and the stride could otherwise wrap to a small product
  // that passes the size test. Once this holds, the `num_values * b` computed per field cannot
  // overflow either, since `b` is at most `stride`.
  const auto row_bytes = checked_mul(num_values, stride);
  if (!row_bytes || *row_bytes > rows.data.size()) {
    return std::unexpected(origin.corrupt(fmt::format("packed rows of {} bytes hold fewer than {} rows of {} bytes",
                                                      rows.data.size(), num_values, stride)));
  }
  const uint8_t* src = rows.data.data();
  uint64_t offset = 0;
  StructDataBlock out;
  for (uint64_t bits : bits_per_values_) {
    if (bits % 8 != 0) return std::unexpected(origin.corrupt(fmt::format("a packed field of {} bits", bits)));
    const uint64_t b = bits / 8;
    // Testing `b > stride` first keeps `stride - b` from wrapping, and comparing by subtraction
    // avoids an overflowing `offset + b`. With a stride of 6 and fields of 4 and 2 bytes, the
    // second has offset 4, not above 6 - 2, and passes; a third of 1 byte has offset 6, above 6 -
    // 1, and is refused.
    if (b > stride || offset > stride - b) {
      return std::unexpected(
          origin.corrupt("the offset + length of the sliced Buffer cannot exceed the existing length"));
    }
    std::vector<uint8_t> field(num_values * b);
    // Reads one field at a fixed distance of `stride` bytes and writes it densely, the reverse of
    // the interleaving done by the encoder.
    for (uint64_t r = 0; r < num_values; ++r) std::memcpy(field.data() + r * b, src + r * stride + offset, b);
    out.children.push_back(DataBlock(fixed_width(VimraBuffer::owned(std::move(field)), bits, num_values)));
    offset += b;
  }
  out.block_info = BlockInfo::create();
  return DataBlock(std::move(out));
}

// ---- inline bit-packing ----

namespace {

// Picks the kernel by word size at compile time. `in` is expected to be a full chunk of 1024
// values, which is why `bitpack` pads the last one.
template <typename T>
Status pack_chunk(uint64_t width, std::span<const T> in, std::span<T> out) {
  if constexpr (sizeof(T) == 1) return fastlanes_pack_u8(width, in, out);
  else if constexpr (sizeof(T) == 2) return fastlanes_pack_u16(width, in, out);
  else if constexpr (sizeof(T) == 4) return fastlanes_pack_u32(width, in, out);
  else return fastlanes_pack_u64(width, in, out);
}

// The output span has a fixed length of one chunk: the kernel writes all 1024 values, however few
// of them the caller keeps.
template <typename T>
Status unpack_chunk(uint64_t width, std::span<const T> in, std::span<T, ELEMS_PER_CHUNK> out) {
  if constexpr (sizeof(T) == 1) return fastlanes_unpack_u8(width, in, out);
  else if constexpr (sizeof(T) == 2) return fastlanes_unpack_u16(width, in, out);
  else if constexpr (sizeof(T) == 4) return fastlanes_unpack_u32(width, in, out);
  else return fastlanes_unpack_u64(width, in, out);
}

// Lays out each group of 1024 values as one header word of type `T` holding the bit width,
// followed by the packed words. All groups go into one buffer, and the chunk list records the byte
// size of each.
template <typename T>
Result<MiniBlockCompressed> bitpack(const FixedWidthDataBlock& fw, const std::vector<uint64_t>& widths) {
  constexpr uint64_t bits = sizeof(T) * 8;
  const uint64_t n = fw.num_values;
  // Rounded up, so 2500 values make 3 groups of 1024, 1024 and 452 values, and `widths` must have
  // 3 entries.
  const uint64_t groups = ceil_div(n, ELEMS_PER_CHUNK);
  if (n == 0 || widths.size() != groups || fw.data.size() < n * sizeof(T)) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "inline bit-packing needs one bit width per 1024 values ({} values, {} widths)", n, widths.size())));
  }
  uint64_t words = 0;
  for (uint64_t w : widths) {
    // A width of zero is refused here, and `bitunpack` refuses it too. The upper bound also
    // ensures that the width fits in a header of type `T`.
    if (w == 0 || w > bits) {
      return std::unexpected(VimraError::invalid_input(fmt::format("a bit width of {} for {}-bit values", w, bits)));
    }
    // One word for the header plus the packed data. 1024 values of 5 bits take 640 bytes, or 160
    // words of 32 bits, so such a chunk has 161 words.
    words += 1 + packed_words<T>(w);
  }
  std::vector<T> out(words);
  std::vector<T> chunk = new_chunk_buffer<T>();
  ChunkedBuffers result;
  uint64_t at = 0;
  const uint8_t* src = fw.data.data();
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t start = g * ELEMS_PER_CHUNK;
    const uint64_t k = std::min<uint64_t>(ELEMS_PER_CHUNK, n - start);
    // The chunk buffer is reused, so zeroing it keeps values of the previous group out of a short
    // last group. The zeros are packed like real values and dropped by the decoder, which knows
    // the true count.
    std::fill(chunk.begin(), chunk.end(), T{0});
    std::memcpy(chunk.data(), src + start * sizeof(T), k * sizeof(T));
    const uint64_t w = widths[g];
    out[at] = static_cast<T>(w);
    const uint64_t p = packed_words<T>(w);
    VIMRA_TRY(pack_chunk<T>(w, chunk, std::span<T>(out.data() + at + 1, p)));
    at += 1 + p;
    // The byte size fits the 16-bit field: the largest chunk, 64-bit values at width 64, has 1025
    // words or 8200 bytes. The second number is the log2 of the value count, 10 for 1024; the last
    // chunk gets 0 even when it is full.
    result.chunks.push_back({{static_cast<uint16_t>((1 + p) * sizeof(T))}, static_cast<uint8_t>(g + 1 < groups ? 10 : 0)});
  }
  std::vector<uint8_t> bytes(out.size() * sizeof(T));
  std::memcpy(bytes.data(), out.data(), bytes.size());
  result.buffers.push_back(VimraBuffer::owned(std::move(bytes)));
  result.num_values = n;
  pb21::CompressiveEncoding e;
  e.mutable_inline_bitpacking()->set_uncompressed_bits_per_value(bits);
  return MiniBlockCompressed{std::move(result), std::move(e)};
}

// Reads one chunk as written by `bitpack`. The caller must have limited `num_values` to 1024,
// because that many values are copied out of a buffer of exactly one chunk.
template <typename T>
Result<DataBlock> bitunpack(const VimraBuffer& buf, uint64_t num_values, const FileOrigin& origin) {
  constexpr uint64_t bits = sizeof(T) * 8;
  // Eight bytes cover the widest header, a 64-bit word, for each `T`; the exact length is tested
  // once the width is known.
  if (buf.size() < 8) {
    return std::unexpected(origin.corrupt(fmt::format("a bit-packed chunk of {} bytes is too short", buf.size())));
  }
  ByteCursor reader(buf.bytes(), origin);
  const uint64_t w = VIMRA_TRY(reader.read<T>());
  if (w == 0 || w > bits) {
    return std::unexpected(origin.corrupt(fmt::format("a bit-packed chunk of width {} for {}-bit values", w, bits)));
  }
  // 1024 values of w bits take 1024 * w / 8 = 128 * w bytes. At width 5 with 32-bit values the
  // chunk must be 4 + 640 = 644 bytes. The match has to be exact: a longer chunk would overrun
  // `packed` in the copy below, and a shorter one would leave part of it zero.
  if (reader.remaining() != 128 * w) {
    return std::unexpected(origin.corrupt(fmt::format(
        "a bit-packed chunk of width {} holds {} bytes, not {}", w, buf.size(), sizeof(T) + 128 * w)));
  }
  const std::span<const uint8_t> packed_bytes = reader.rest();
  // The kernel reads whole aligned words.
  std::vector<T> packed(packed_words<T>(w));
  std::memcpy(packed.data(), packed_bytes.data(), packed_bytes.size());
  std::vector<T> values(ELEMS_PER_CHUNK);
  VIMRA_TRY(unpack_chunk<T>(w, packed, std::span<T, ELEMS_PER_CHUNK>(values.data(), ELEMS_PER_CHUNK)));
  // Keeps the leading `num_values` values and drops the padding of a short last chunk.
  std::vector<uint8_t> out(num_values * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return DataBlock(fixed_width(VimraBuffer::owned(std::move(out)), bits, num_values));
}

}  // namespace

std::string InlineBitpacking::debug_string() const {
  return fmt::format("InlineBitpacking {{ uncompressed_bit_width: {} }}", uncompressed_bit_width_);
}

Result<MiniBlockCompressed> InlineBitpacking::compress_mini_block(DataBlock block) const {
  auto* fw = block.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Cannot compress a data block of type {} with BitpackMiniBlockEncoder", block.name())));
  }
  // `bitpack<T>` reads `sizeof(T)` bytes per value, with `T` chosen from the configured width, so
  // a block of another width would be read at wrong positions.
  if (fw->bits_per_value != uncompressed_bit_width_) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "a block of {}-bit values given to a {}-bit bit-packer", fw->bits_per_value, uncompressed_bit_width_)));
  }
  // The widths are not computed here but taken from the block's statistics, one per 1024 values;
  // `bitpack` checks that their number matches the number of groups.
  VIMRA_ASSIGN_OR_RETURN(auto widths, required_stat_values(block, Stat::BitWidth));
  switch (uncompressed_bit_width_) {
    case 8: return bitpack<uint8_t>(*fw, widths);
    case 16: return bitpack<uint16_t>(*fw, widths);
    case 32: return bitpack<uint32_t>(*fw, widths);
    case 64: return bitpack<uint64_t>(*fw, widths);
    default:
      return std::unexpected(VimraError::invalid_input("not implemented: Bitpacking word size must be 8, 16, 32, or 64"));
  }
}

Result<DataBlock> InlineBitpacking::decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                               const FileOrigin& origin) const {
  if (buffers.size() != 1) {
    return std::unexpected(origin.corrupt(fmt::format("a bit-packed chunk has {} buffers, not 1", buffers.size())));
  }
  // This is the bound `bitunpack` depends on. Fewer than 1024 is normal for the last chunk of a
  // page.
  if (num_values > ELEMS_PER_CHUNK) {
    return std::unexpected(origin.corrupt(fmt::format("a bit-packed chunk cannot hold {} values", num_values)));
  }
  switch (uncompressed_bit_width_) {
    case 8: return bitunpack<uint8_t>(buffers[0], num_values, origin);
    case 16: return bitunpack<uint16_t>(buffers[0], num_values, origin);
    case 32: return bitunpack<uint32_t>(buffers[0], num_values, origin);
    case 64: return bitunpack<uint64_t>(buffers[0], num_values, origin);
    default: return std::unexpected(origin.corrupt("not implemented: Bitpacking word size must be 8, 16, 32, or 64"));
  }
}

}  // namespace vimra::encoding
