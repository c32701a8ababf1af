// The plain variable-width encodings of format 2.1: mini-block chunks that carry their own
// offsets, the binary block format for whole buffers (dictionaries), and the per-value
// pass-through of full-zip pages.
#include <fmt/format.h>

#include "vimra-core/byte_cursor.h"
#include "vimra-encoding/compression/internal.h"

namespace vimra::encoding {

using namespace detail21;

namespace {

// A soft target that counts a chunk's offsets as well as its value bytes. Two large neighbouring
// values may exceed it; the hard limit is the 16-bit chunk size checked after each cut.
constexpr uint64_t kTargetChunkBytes = 4096;
// Fills a chunk's tail up to a whole offset width. Readers never take it for data, because the
// chunk's last offset ends before it.
constexpr uint8_t kBinaryPadding = 0x48;

// The first `count` offsets of 32 or 64 bits, or nothing when the buffer holds fewer (or the
// width is neither): the caller says whose fault that is.
template <typename O>
std::optional<std::vector<uint64_t>> read_offsets(const VimraBuffer& buf, uint64_t count) {
  // Dividing the size instead of multiplying `count` keeps a huge count from wrapping past the
  // test. A 10-byte buffer of 32-bit offsets holds 2, so a count of 3 gives nothing.
  if (count > buf.size() / sizeof(O)) return std::nullopt;
  // Bytes after the first `count` offsets are allowed: in a mini-block chunk the values follow in
  // the same buffer.
  const rt::LeValues<O> offsets(buf.bytes().first(count * sizeof(O)));
  std::vector<uint64_t> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = offsets[i];
  return out;
}

// Turns the runtime width into the template's type. An empty result means either a bad width or a
// short buffer, so a caller that must tell them apart checks the width first.
std::optional<std::vector<uint64_t>> offsets_of(const VimraBuffer& buf, uint8_t bits, uint64_t count) {
  if (bits == 32) return read_offsets<uint32_t>(buf, count);
  if (bits == 64) return read_offsets<uint64_t>(buf, count);
  return std::nullopt;
}

// The offsets of file bytes: too few, or of a width neither 32 nor 64, is CorruptFile.
Result<std::vector<uint64_t>> file_offsets(const VimraBuffer& buf, uint8_t bits, uint64_t count, std::string_view what,
                                           const FileOrigin& origin) {
  // With the width settled here, an empty result below can only mean that the buffer is too short.
  if (bits != 32 && bits != 64) return std::unexpected(origin.corrupt(fmt::format("Unsupported bits_per_offset={}", bits)));
  if (auto offsets = offsets_of(buf, bits, count)) return std::move(*offsets);
  return std::unexpected(origin.corrupt(
      fmt::format("{} holds {} bytes, short of {} offsets of {} bits", what, buf.size(), count, bits)));
}

// The cast drops high bits without notice, so the caller must know that `v` fits `O`. The
// mini-block writer does: its offsets stay within a chunk of at most 65535 bytes.
template <typename O>
void put_offset(std::vector<uint8_t>& out, uint64_t v) {
  append_le<O>(out, static_cast<O>(v));
}

}  // namespace

namespace detail21 {
// Offsets that do not decrease and stay within the data: what a block from file bytes must
// show before anything indexes it.
Status check_variable_block(const VariableWidthBlock& b, const FileOrigin& origin) {
  // N values are delimited by N + 1 offsets, so an empty block still needs one. A count of 2^64 -
  // 1 would wrap to zero offsets, hence the checked sum.
  auto count = checked_add(b.num_values, 1);
  if (!count) return std::unexpected(origin.corrupt(fmt::format("a block of {} values", b.num_values)));
  VIMRA_ASSIGN_OR_RETURN(auto offsets, file_offsets(b.offsets, b.bits_per_offset, *count, "an offsets buffer", origin));
  for (uint64_t i = 0; i < b.num_values; ++i) {
    if (offsets[i] > offsets[i + 1]) {
      return std::unexpected(origin.corrupt(fmt::format("offset {} decreases ({} after {})", i + 1, offsets[i + 1],
                                                          offsets[i])));
    }
  }
  // The offsets are known to rise by now, so bounding the last one bounds them all. The first need
  // not be 0.
  if (offsets[b.num_values] > b.data.size()) {
    return std::unexpected(origin.corrupt(fmt::format("offsets run to {}, past {} data bytes",
                                                        offsets[b.num_values], b.data.size())));
  }
  return {};
}
}  // namespace detail21

// Only the offsets' width is recorded; the value bytes are stored as they are and get no
// description of their own.
pb21::CompressiveEncoding make_variable_encoding(uint64_t bits_per_offset) {
  pb21::CompressiveEncoding e;
  *e.mutable_variable()->mutable_offsets() = flat_encoding(bits_per_offset);
  return e;
}

// ---- mini-block ----

Result<MiniBlockCompressed> BinaryMiniBlockEncoder::compress_mini_block(DataBlock block) const {
  // `vw` points into `block`, which this call owns, so the block has to stay in place until the
  // second pass has copied its bytes.
  auto* vw = block.get_if<VariableWidthBlock>();
  if (vw == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Cannot compress a data block of type {} with BinaryMiniBlockEncoder", block.name())));
  }
  if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Unsupported bits_per_offset={}", vw->bits_per_offset)));
  }
  const uint64_t W = vw->bits_per_offset / 8;
  const uint64_t N = vw->num_values;
  auto offsets_r = offsets_of(vw->offsets, vw->bits_per_offset, N + 1);
  if (!offsets_r) {
    return std::unexpected(VimraError::invalid_input(fmt::format("a block's offsets hold {} bytes, short of {} offsets",
                                                                 vw->offsets.size(), N + 1)));
  }
  const auto& O = *offsets_r;
  // This must precede the cutting: `s` subtracts unsigned offsets, which would wrap if they fell,
  // and the second pass copies value bytes by these offsets without another check.
  for (uint64_t i = 0; i < N; ++i) {
    if (O[i] > O[i + 1] || O[i + 1] > vw->data.size()) {
      return std::unexpected(VimraError::invalid_input("a variable-width block's offsets are out of order"));
    }
  }
  // Unpadded size of a chunk of `m` values starting at `i`: its m + 1 offsets plus the value
  // bytes. Two 10-byte values with 32-bit offsets take 3 * 4 + 20 = 32. It never shrinks as `m`
  // grows, which the doubling search below relies on.
  auto s = [&](uint64_t i, uint64_t m) { return (m + 1) * W + O[i + m] - O[i]; };
  // First pass: cut the chunks.
  std::vector<std::pair<uint64_t, uint64_t>> cuts;  // (start, count)
  uint64_t total = 0;
  // Every chunk but the last must hold a power of two, since its count is stored as a log2. With
  // 1000 values of 4 bytes and 32-bit offsets, 512 values would take 4100 bytes, so the cuts are
  // 256, 256 and then the remaining 488, which fit in 3908.
  for (uint64_t i = 0; i < N;) {
    const uint64_t R = N - i;
    uint64_t n;
    if (R < 2) {
      n = R;
    } else if (s(i, 2) > kTargetChunkBytes) {
      // Two values are taken even over the target, so a chunk of one value can only be the last.
      n = 2;
    } else {
      uint64_t c = 2;
      while (true) {
        // Doubling would run past the end. Either the whole remainder fits and becomes the last
        // chunk, whose count may be any number, or the cut stays at the power of two reached so
        // far.
        if (2 * c > R) {
          n = s(i, R) <= kTargetChunkBytes ? R : c;
          break;
        }
        if (s(i, 2 * c) > kTargetChunkBytes) {
          n = c;
          break;
        }
        c *= 2;
      }
    }
    // Has to match the padding the second pass writes, as `total` and the size limit both rest on
    // it. One 13-byte value with 64-bit offsets takes 16 + 13 = 29 bytes, padded to 32.
    const uint64_t padded = ceil_div(s(i, n), W) * W;
    // A chunk's size is recorded in a uint16_t. Two 40,000-byte values with 32-bit offsets need
    // 80,012 bytes and are refused.
    if (padded > 0xFFFF) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "{} values of {} bytes are too large for one mini-block chunk ({} bytes, at most 65535)", n,
          O[i + n] - O[i], padded)));
    }
    cuts.emplace_back(i, n);
    total += padded;
    i += n;
  }
  // Second pass: write them.
  std::vector<uint8_t> out;
  out.reserve(total);
  ChunkedBuffers result;
  const uint8_t* data = vw->data.data();
  for (size_t c = 0; c < cuts.size(); ++c) {
    const auto [i, n] = cuts[c];
    const size_t start = out.size();
    for (uint64_t k = 0; k <= n; ++k) {
      // Offsets are positions from the chunk's own start, so the first one equals the size of the
      // offsets. Values of 2 and 3 bytes with 32-bit offsets give 12, 14, 17, and the chunk is
      // then padded to 20.
      const uint64_t v = O[i + k] - O[i] + (n + 1) * W;
      if (W == 4) put_offset<uint32_t>(out, v);
      else put_offset<uint64_t>(out, v);
    }
    out.insert(out.end(), data + O[i], data + O[i + n]);
    while ((out.size() - start) % W != 0) out.push_back(kBinaryPadding);
    // The last chunk keeps 0 whatever its count, and its reader derives the count from the total.
    // For the others the loop is exact: 256 values give 8.
    uint8_t log = 0;
    if (c + 1 < cuts.size()) {
      while ((uint64_t{1} << log) < n) ++log;
    }
    result.chunks.push_back({{static_cast<uint16_t>(out.size() - start)}, log});
  }
  // Offsets and values share this single buffer. A block of no values yields an empty buffer and
  // no chunks.
  result.buffers.push_back(VimraBuffer::owned(std::move(out)));
  result.num_values = N;
  return MiniBlockCompressed{std::move(result), make_variable_encoding(vw->bits_per_offset)};
}

std::string BinaryMiniBlockDecompressor::debug_string() const {
  return fmt::format("BinaryMiniBlockDecompressor {{ bits_per_offset: {} }}", bits_per_offset_);
}

// Reverses one chunk of BinaryMiniBlockEncoder. The caller supplies the value count, as the chunk
// does not store it.
Result<DataBlock> BinaryMiniBlockDecompressor::decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                                          const FileOrigin& origin) const {
  if (buffers.size() != 1) {
    return std::unexpected(origin.corrupt(fmt::format("a binary chunk has {} buffers, not 1", buffers.size())));
  }
  const VimraBuffer& data = buffers[0];
  // Any configured width other than 64 is read as 32.
  const uint8_t bits = bits_per_offset_ == 64 ? 64 : 32;
  const uint64_t W = bits / 8;
  // A written chunk has at least one value and therefore at least two offsets.
  if (data.size() < 2 * W) {
    return std::unexpected(origin.corrupt(W == 8 ? "assertion failed: data.len() >= 16" : "assertion failed: data.len() >= 8"));
  }
  auto count = checked_add(num_values, 1);
  if (!count) return std::unexpected(origin.corrupt("a binary chunk's value count overflows"));
  VIMRA_ASSIGN_OR_RETURN(auto P, file_offsets(data, bits, *count, "a binary chunk", origin));
  for (uint64_t k = 0; k < num_values; ++k) {
    if (P[k] > P[k + 1]) return std::unexpected(origin.corrupt("a binary chunk's offsets decrease"));
  }
  if (P[num_values] > data.size()) {
    return std::unexpected(origin.corrupt(fmt::format("a binary chunk's offsets run to {}, past its {} bytes",
                                                        P[num_values], data.size())));
  }
  // Rebased to start at 0, written in place; the values are copied out of the chunk, which
  // belongs to the page's read.
  std::vector<uint8_t> offsets(*count * W);
  // Taking the first offset as the base undoes the writer's shift: 12, 14, 17 become 0, 2, 5, and
  // the 5 bytes from position 12 are the values. Padding falls away because the copy ends at the
  // last offset.
  const uint64_t base = P[0];
  for (uint64_t k = 0; k <= num_values; ++k) {
    if (W == 4) {
      const auto v = static_cast<uint32_t>(P[k] - base);
      std::memcpy(offsets.data() + k * 4, &v, 4);
    } else {
      const uint64_t v = P[k] - base;
      std::memcpy(offsets.data() + k * 8, &v, 8);
    }
  }
  // The offsets were checked above to rise within the chunk.
  auto bytes = VimraBuffer::copy_of(data.bytes().subspan(base, P[num_values] - base));
  return DataBlock(VariableWidthBlock{std::move(bytes), VimraBuffer::owned(std::move(offsets)), bits, num_values,
                                      BlockInfo::create()});
}

// ---- block ----

Result<VimraBuffer> VariableEncoder::compress_block(DataBlock block) const {
  // Layout: one byte of offset width, the count and the data start at that width, then the offsets
  // and all the data bytes.
  auto* vw = block.get_if<VariableWidthBlock>();
  if (vw == nullptr) {
    return std::unexpected(VimraError::invalid_input("BinaryBlockEncoder can only work with Variable Width DataBlock."));
  }
  if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "BinaryBlockEncoder does not work with {} bits per offset VariableWidth DataBlock.", vw->bits_per_offset)));
  }
  const uint64_t W = vw->bits_per_offset / 8;
  const uint64_t N = vw->num_values;
  if (W == 4 && N > UINT32_MAX) {
    return std::unexpected(
        VimraError::invalid_input("The Maximum number of values BinaryBlockEncoder can work with is u32::MAX"));
  }
  const uint64_t offsets_bytes = (N + 1) * W;
  if (vw->offsets.size() < offsets_bytes) {
    return std::unexpected(VimraError::invalid_input("a variable-width block's offsets are shorter than its values"));
  }
  // Three values with 32-bit offsets put the data at 1 + 8 + 16 = 25.
  const uint64_t data_start = 1 + 2 * W + offsets_bytes;
  // Stricter than the count check above: the data start no longer fits 32 bits from 1,073,741,821
  // values on.
  if (W == 4 && data_start > UINT32_MAX) {
    return std::unexpected(
        VimraError::invalid_input("The Maximum number of values BinaryBlockEncoder can work with is u32::MAX"));
  }
  std::vector<uint8_t> out;
  out.reserve(data_start + vw->data.size());
  out.push_back(vw->bits_per_offset);
  if (W == 4) {
    append_le<uint32_t>(out, static_cast<uint32_t>(N));
    append_le<uint32_t>(out, static_cast<uint32_t>(data_start));
  } else {
    append_le<uint64_t>(out, N);
    append_le<uint64_t>(out, data_start);
  }
  // Cut to exactly N + 1 offsets, because surplus bytes would push the values past the recorded
  // start. The offsets are not rebased, which holds since the data buffer is copied whole.
  auto off = vw->offsets.bytes().subspan(0, offsets_bytes);
  out.insert(out.end(), off.begin(), off.end());
  auto bytes = vw->data.bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return VimraBuffer::owned(std::move(out));
}

Result<PerValueCompressed> VariableEncoder::compress_per_value(DataBlock block) const {
  auto* vw = block.get_if<VariableWidthBlock>();
  if (vw == nullptr) {
    return std::unexpected(
        VimraError::invalid_input("BinaryPerValueCompressor can only work with Variable Width DataBlock."));
  }
  // Built before the block is moved from, as `vw` points into it.
  auto encoding = make_variable_encoding(vw->bits_per_offset);
  return PerValueCompressed{std::move(block), std::move(encoding)};
}

Result<DataBlock> BinaryBlockDecompressor::decompress(VimraBuffer data, uint64_t num_values,
                                                      const FileOrigin& origin) const {
  ByteCursor reader(data.bytes(), origin);
  const uint8_t bits = VIMRA_TRY(reader.read<uint8_t>());
  if (bits != 32 && bits != 64) return std::unexpected(origin.corrupt(fmt::format("Unsupported bits_per_offset={}", bits)));
  const uint64_t W = bits / 8;
  const uint64_t header = 1 + 2 * W;
  // The header's count of values is the writer's; the page's own count is the one trusted.
  VIMRA_TRY(reader.skip(W));
  const uint64_t start = W == 4 ? VIMRA_TRY(reader.read<uint32_t>()) : VIMRA_TRY(reader.read<uint64_t>());
  auto count = checked_add(num_values, 1);
  auto offsets_bytes = count ? checked_mul(*count, W) : std::nullopt;
  // The order of the tests matters: once `start` is known not to lie below `header`, the
  // subtraction cannot wrap. Equality ties the stored start to the page's count: for 3 values of
  // 32-bit offsets, 25 - 9 must be 16.
  if (start < header || start > data.size() || !offsets_bytes || start - header != *offsets_bytes) {
    return std::unexpected(origin.corrupt(
        fmt::format("a binary block's values start at {}, which does not fit offsets for {} values in its {} bytes",
                    start, num_values, data.size())));
  }
  const uint8_t bits_per_offset = bits;
  VIMRA_ASSIGN_OR_RETURN(VimraBuffer offsets, data.slice_with_length(header, start - header));
  VIMRA_ASSIGN_OR_RETURN(VimraBuffer values, data.slice_with_length(start, data.size() - start));
  VariableWidthBlock out{std::move(values), std::move(offsets), bits_per_offset, num_values, BlockInfo::create()};
  // The header test only fixed where the offsets lie; their contents are still file bytes and must
  // pass before the block is handed on.
  VIMRA_TRY(check_variable_block(out, origin));
  return DataBlock(std::move(out));
}

// The per-value form needs no decoding, so the block goes back unchanged once its offsets are
// checked; they are not rebased to 0.
Result<DataBlock> VariableDecoder::decompress(VariableWidthBlock data, const FileOrigin& origin) const {
  VIMRA_TRY(check_variable_block(data, origin));
  return DataBlock(std::move(data));
}

}  // namespace vimra::encoding
