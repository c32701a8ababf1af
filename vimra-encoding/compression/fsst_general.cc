// FSST in front of the plain variable-width encodings, and general compression (zstd, lz4)
// around another encoding: per mini-block chunk, or per value for full-zip pages.
#include <fmt/format.h>

#include "fsst/fsst.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/compression/internal.h"
#include "vimra-core/byte_cursor.h"

namespace vimra::encoding {

using namespace detail21;

// ---- FSST ----

namespace {

// The values are decoded into room for the worst case, 8 bytes per compressed byte (no code
// stands for more), zeroed, and keep the bytes the decode wrote; the offsets are written
// where the block keeps them.
template <typename O>
Result<DataBlock> fsst_decode(const std::expected<fsst::FsstDecoder, fsst::FsstError>& decoder, VariableWidthBlock c,
                              uint64_t num_values, const FileOrigin& origin) {
  const rt::LeValues<O> stored(c.offsets.bytes());
  // A block of n values carries n + 1 offsets, so `entries` is one more than the number of values
  // the offsets can describe.
  const uint64_t entries = stored.size();
  // An empty offsets buffer has to stop here: `entries - 1`, used for `keep` further down, would
  // wrap around at zero.
  if (c.offsets.size() % sizeof(O) != 0 || entries == 0) {
    return std::unexpected(origin.corrupt("an FSST block's offsets are not whole offsets"));
  }
  // The table is laid out once per page: a bad one fails each decode. As an IO error it read on
  // as an engine fault, hiding the file: CorruptFile names it, the table's refusal its source.
  if (!decoder) return std::unexpected(origin.corrupt(box_error(decoder.error())));
  // The multiplication is checked because the length comes from the file's block. 100 compressed
  // bytes give 800 bytes of room, while a length whose eightfold does not fit in 64 bits is
  // reported as corrupt instead of wrapping to a small buffer.
  auto room = checked_mul(c.data.size(), 8);
  if (!room) return std::unexpected(origin.corrupt("an FSST block's values are too long to decode"));
  // The decoder takes a span of native `O`, so the stored little-endian offsets are copied one by
  // one into a typed vector first, whatever the alignment of the block's bytes.
  std::vector<O> in_offsets(entries);
  for (uint64_t i = 0; i < entries; ++i) in_offsets[i] = stored[i];
  // Sized for every stored offset, not just the ones the caller wants, because the decoder is
  // handed a span of `entries` slots. The surplus is cut off after the decode.
  arrow::MutableBuffer off;
  off.resize_uninitialized(static_cast<int64_t>(entries * sizeof(O)));
  std::vector<uint8_t> out(*room);
  std::size_t out_len = 0;
  // The decoder calls this with the total it needs and writes through the returned pointer. The
  // total is remembered in `out_len` since it is normally below the room: with 800 bytes of room
  // and a total of 230, `out` stays at 800 here and is cut to 230 after the decode. The pointer is
  // taken after the possible resize, which may move the storage.
  const fsst::FsstOutput output = [&out, &out_len](std::size_t total) {
    out_len = total;
    if (total > out.size()) out.resize(total);
    return out.data();
  };
  VIMRA_TRY(decoder->decompress_into(c.data.bytes(), std::span<const O>(in_offsets), output,
                                     std::span<O>(off.typed_data<O>(), entries)));
  out.resize(out_len);
  // The caller may want fewer values than the block has offsets for. With 5 offsets and 3 values
  // wanted, min(3, 4) + 1 = 4 offsets are kept; the values' bytes are not trimmed to match.
  const uint64_t keep = std::min<uint64_t>(num_values, entries - 1) + 1;
  off.truncate(static_cast<int64_t>(keep * sizeof(O)));
  return DataBlock(VariableWidthBlock{VimraBuffer::owned(std::move(out)), VimraBuffer::borrowed(std::move(off).finish()),
                                      static_cast<uint8_t>(sizeof(O) * 8), num_values, BlockInfo::create()});
}

// Shared last step of both FSST decompressors: takes what the inner decompressor produced and
// picks the decode for its offset width. `num_values` is given by the mini-block path, where the
// caller knows the chunk's count, and absent on the per-value path, where the block's own count is
// used.
Result<DataBlock> fsst_decode_block(const std::expected<fsst::FsstDecoder, fsst::FsstError>& decoder, DataBlock inner,
                                    std::optional<uint64_t> num_values, const FileOrigin& origin) {
  auto* vw = inner.get_if<VariableWidthBlock>();
  if (vw == nullptr) return std::unexpected(origin.corrupt("BinaryMiniBlockDecompressor should output VariableWidth DataBlock"));
  // This has to run before the decode: `fsst_decode` looks at the size of the offsets buffer but
  // has no test of its own that the offsets are in order and stay within the data.
  VIMRA_TRY(check_variable_block(*vw, origin));
  const uint64_t n = num_values.value_or(vw->num_values);
  const bool wide = vw->bits_per_offset == 64;
  if (!wide && vw->bits_per_offset != 32 && !num_values)
    return std::unexpected(origin.corrupt(fmt::format("Unsupported offset type {}", vw->bits_per_offset)));
  if (wide) return fsst_decode<int64_t>(decoder, std::move(*vw), n, origin);
  return fsst_decode<int32_t>(decoder, std::move(*vw), n, origin);
}

}  // namespace

// Applies FSST to the whole block first, then lets the plain variable-width encoder cut the
// compressed values into chunks. The symbol table goes into the encoding description, not into the
// chunks, so one table serves the whole page and wraps the description of the inner encoding.
Result<MiniBlockCompressed> FsstMiniBlockEncoder::compress_mini_block(DataBlock block) const {
  VIMRA_ASSIGN_OR_RETURN(FsstCompressed c, fsst_compress_block(std::move(block)));
  VIMRA_ASSIGN_OR_RETURN(MiniBlockCompressed inner, BinaryMiniBlockEncoder().compress_mini_block(DataBlock(std::move(c.data))));
  // Moving `c.data` away above leaves `c.symbol_table` untouched, so the table can still be read
  // here.
  auto table = c.symbol_table.bytes();
  inner.encoding = make_fsst_compressive_encoding(std::move(inner.encoding), std::vector<uint8_t>(table.begin(), table.end()));
  return inner;
}

std::string FsstPerValueEncoder::debug_string() const {
  return fmt::format("FsstPerValueEncoder {{ inner: {} }}", inner_->debug_string());
}

// Same two steps as the mini-block encoder, except that the FSST output goes to the configurable
// `inner_`, which may compress each value once more. The resulting description nests the inner
// encoding inside the FSST one, and decoding has to peel them in that order.
Result<PerValueCompressed> FsstPerValueEncoder::compress_per_value(DataBlock block) const {
  VIMRA_ASSIGN_OR_RETURN(FsstCompressed c, fsst_compress_block(std::move(block)));
  VIMRA_ASSIGN_OR_RETURN(PerValueCompressed inner, inner_->compress_per_value(DataBlock(std::move(c.data))));
  auto table = c.symbol_table.bytes();
  inner.encoding = make_fsst_compressive_encoding(std::move(inner.encoding), std::vector<uint8_t>(table.begin(), table.end()));
  return inner;
}

std::string FsstMiniBlockDecompressor::debug_string() const {
  return fmt::format("FsstMiniBlockDecompressor {{ symbol_table: {}, inner_decompressor: {} }}",
                     symbol_table_.debug_string(), inner_decompressor_->debug_string());
}

// Undoes the encoder in reverse: the inner decompressor restores the FSST-compressed values and
// their offsets, then `decoder_` expands them. The decoder is a member, so it is reused for each
// chunk instead of being built again from the symbol table.
Result<DataBlock> FsstMiniBlockDecompressor::decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                                        const FileOrigin& origin) const {
  VIMRA_ASSIGN_OR_RETURN(DataBlock inner, inner_decompressor_->decompress(std::move(buffers), num_values, origin));
  return fsst_decode_block(decoder_, std::move(inner), num_values, origin);
}

std::string FsstPerValueDecompressor::debug_string() const {
  return fmt::format("FsstPerValueDecompressor {{ symbol_table: {}, inner_decompressor: {} }}",
                     symbol_table_.debug_string(), inner_decompressor_->debug_string());
}

Result<DataBlock> FsstPerValueDecompressor::decompress(VariableWidthBlock data, const FileOrigin& origin) const {
  VIMRA_ASSIGN_OR_RETURN(DataBlock inner, inner_decompressor_->decompress(std::move(data), origin));
  // No count is passed along on this path, so the number of values is the one the inner block
  // reports.
  return fsst_decode_block(decoder_, std::move(inner), std::nullopt, origin);
}

// ---- general compression ----

Result<pb21::CompressiveEncoding> make_general_encoding(const CompressionConfig& c, pb21::CompressiveEncoding inner) {
  pb21::CompressiveEncoding e;
  auto* g = e.mutable_general();
  // Zstd and LZ4 are the schemes the general encoding can describe here. FSST has its own
  // description with a symbol table, so it is refused along with None.
  switch (c.scheme) {
    case CompressionScheme::Zstd: g->mutable_compression()->set_scheme(pb21::CompressionAlgorithmZstd); break;
    case CompressionScheme::Lz4: g->mutable_compression()->set_scheme(pb21::CompressionAlgorithmLz4); break;
    default:
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "Unsupported compression scheme: {}", c.scheme == CompressionScheme::None ? "None" : "Fsst")));
  }
  // Without a configured level the field stays unset, which differs from writing a level of zero.
  if (c.level) g->mutable_compression()->set_level(*c.level);
  *g->mutable_values() = std::move(inner);
  return e;
}

std::string GeneralMiniBlockCompressor::debug_string() const {
  return fmt::format("GeneralMiniBlockCompressor {{ inner: {}, compression: {} }}", inner_->debug_string(),
                     compression_config_debug(compression_));
}

// Compresses the first buffer of the inner encoding chunk by chunk, so that a chunk can still be
// decompressed alone. Further buffers stay as the inner encoder made them. The new bytes, chunk
// sizes and encoding are built on the side and put in place together at the end; until then each
// `return inner` hands back the inner result unchanged.
Result<MiniBlockCompressed> GeneralMiniBlockCompressor::compress_mini_block(DataBlock block) const {
  VIMRA_ASSIGN_OR_RETURN(MiniBlockCompressed inner, inner_->compress_mini_block(std::move(block)));
  // Buffers below 4096 bytes are left uncompressed, and the encoding then has no general wrapper,
  // so a reader sees the plain inner encoding.
  if (inner.data.buffers.empty() || inner.data.buffers[0].size() < 4096) return inner;
  VIMRA_ASSIGN_OR_RETURN(auto compressor, compressor_for_config(compression_));
  const auto src = inner.data.buffers[0].bytes();
  std::vector<uint8_t> out;
  // A copy, since the sizes are overwritten as the loop goes and the original ones are needed if
  // compression is given up halfway.
  std::vector<EncodedChunk> chunks = inner.data.chunks;
  uint64_t p = 0;
  for (auto& chunk : chunks) {
    if (chunk.buffer_sizes.empty()) return std::unexpected(VimraError::internal("a chunk without buffer sizes"));
    const uint64_t size = chunk.buffer_sizes[0];
    if (p + size > src.size()) return std::unexpected(VimraError::internal("chunk sizes run past their buffer"));
    // The compressor appends to `out`, so the size of this piece is the growth. If `out` holds
    // 3000 bytes before and 4100 after, the chunk's new size is 1100.
    const size_t before = out.size();
    VIMRA_TRY(compressor->compress(src.subspan(p, size), out));
    const uint64_t written = out.size() - before;
    // A piece that grew past its 16-bit size field would not be readable: keep the data as is.
    if (written > 0xFFFF) return inner;
    chunk.buffer_sizes[0] = static_cast<uint16_t>(written);
    p += size;
  }
  // `p` is now the sum of the uncompressed chunk sizes. Compressed output that is equal in size or
  // larger gains nothing, so the inner result is kept.
  if (out.size() >= p) return inner;
  // The encoding is passed as a copy: should this call fail or fall through to an error, `inner`
  // has not been half changed.
  VIMRA_ASSIGN_OR_RETURN(auto encoding, make_general_encoding(compression_, inner.encoding));
  inner.data.buffers[0] = VimraBuffer::owned(std::move(out));
  inner.data.chunks = std::move(chunks);
  inner.encoding = std::move(encoding);
  return inner;
}

std::string GeneralMiniBlockDecompressor::debug_string() const {
  return fmt::format("GeneralMiniBlockDecompressor {{ inner: {}, compression: {} }}", inner_->debug_string(),
                     compression_config_debug(compression_));
}

// Restores the first buffer, the one the compressor replaced, and passes the others through
// untouched to the inner decompressor, which sees the chunk as its own encoder wrote it.
Result<DataBlock> GeneralMiniBlockDecompressor::decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                                           const FileOrigin& origin) const {
  if (buffers.empty()) return std::unexpected(origin.corrupt("a compressed chunk without buffers"));
  VIMRA_ASSIGN_OR_RETURN(auto compressor, compressor_for_config(compression_));
  std::vector<uint8_t> out;
  // The last argument caps the output, so a small chunk that claims to expand hugely cannot take
  // unbounded memory.
  VIMRA_TRY(compressor->decompress(buffers[0].bytes(), out, MAX_GENERAL_CHUNK_BYTES));
  buffers[0] = VimraBuffer::owned(std::move(out));
  return inner_->decompress(std::move(buffers), num_values, origin);
}

// ---- per-value ----

std::string CompressedBufferEncoder::debug_string() const {
  return fmt::format("CompressedBufferEncoder {{ compressor: {} }}", compressor_->debug_string());
}

namespace {

// Compresses each value on its own and rebuilds the offsets over the compressed bytes, which lets
// a reader fetch and decompress one value without its neighbours. The offset width stays that of
// the input.
template <typename O>
Result<VariableWidthBlock> compress_values(const BufferCompressor& c, const VariableWidthBlock& vw) {
  const uint64_t n = vw.num_values;
  // n values need n + 1 offsets. Comparing with `>=` avoids computing n + 1, which could wrap for
  // a huge n, before the count is known to be covered.
  if (n >= vw.offsets.size() / sizeof(O)) {
    return std::unexpected(VimraError::invalid_input("a variable-width block's offsets are shorter than its values"));
  }
  const rt::LeValues<O> in(vw.offsets.bytes().first((n + 1) * sizeof(O)));
  std::vector<uint8_t> out;
  out.reserve(vw.data.size());
  std::vector<uint8_t> offsets;
  offsets.reserve((n + 1) * sizeof(O));
  // The output starts at offset 0 even if the input's first offset does not, as with a slice of a
  // larger block.
  append_le<O>(offsets, 0);
  const auto data = vw.data.bytes();
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t s = in[k], e = in[k + 1];
    if (s > e || e > data.size()) return std::unexpected(VimraError::invalid_input("a variable-width block's offsets are out of order"));
    // The same limit bounds each value in `decompress_values`, so a larger one is refused at write
    // time rather than becoming unreadable later.
    if (e - s > MAX_DECOMPRESSED_VALUE_BYTES) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "value {} of {} bytes is larger than the {} bytes one compressed value may hold", k, e - s,
          MAX_DECOMPRESSED_VALUE_BYTES)));
    }
    VIMRA_TRY(c.compress(data.subspan(s, e - s), out));
    // Tested before the narrowing cast below, which would otherwise silently wrap. Incompressible
    // values can grow, so input that fitted 32-bit offsets does not guarantee output that does.
    if (sizeof(O) == 4 && out.size() > UINT32_MAX) {
      return std::unexpected(VimraError::invalid_input("compressed values overflow 32-bit offsets"));
    }
    append_le<O>(offsets, static_cast<O>(out.size()));
  }
  return VariableWidthBlock{VimraBuffer::owned(std::move(out)), VimraBuffer::owned(std::move(offsets)),
                            static_cast<uint8_t>(sizeof(O) * 8), n, BlockInfo::create()};
}

// Mirror of `compress_values`: decompresses value by value into one buffer and records the running
// end after each one.
template <typename O>
Result<DataBlock> decompress_values(const BufferCompressor& c, const VariableWidthBlock& vw, const FileOrigin& origin) {
  if (vw.offsets.size() % sizeof(O) != 0) {
    return std::unexpected(origin.corrupt("a compressed block's offsets are not whole offsets"));
  }
  const rt::LeValues<O> in(vw.offsets.bytes());
  const uint64_t entries = in.size();
  // An empty offsets buffer passes this test; the loop then does nothing and the output gets the
  // single offset 0.
  if (entries != 0 && entries != vw.num_values + 1) {
    return std::unexpected(origin.corrupt(
        fmt::format("a compressed block of {} values has {} offsets", vw.num_values, entries)));
  }
  std::vector<uint8_t> out;
  out.reserve(2 * vw.data.size());
  std::vector<uint8_t> offsets;
  offsets.reserve(std::max<uint64_t>(entries, 1) * sizeof(O));
  append_le<O>(offsets, 0);
  const auto data = vw.data.bytes();
  // Written as `k + 1 < entries` because `entries - 1` would wrap around when there are no
  // offsets.
  for (uint64_t k = 0; k + 1 < entries; ++k) {
    const uint64_t s = in[k], e = in[k + 1];
    if (s > e || e > data.size()) {
      return std::unexpected(origin.corrupt(fmt::format("compressed value {} spans [{}, {}) of {} bytes", k, s, e,
                                                          data.size())));
    }
    // What the offset width can still address, and never more than one value may hold.
    uint64_t room = MAX_DECOMPRESSED_VALUE_BYTES;
    // If 4294967000 bytes are already out, the next value may add at most 295, so its end offset
    // still fits in 32 bits.
    if (sizeof(O) == 4) room = std::min<uint64_t>(room, UINT32_MAX - out.size());
    VIMRA_TRY(c.decompress(data.subspan(s, e - s), out, room));
    append_le<O>(offsets, static_cast<O>(out.size()));
  }
  // The offsets are taken over as a shared buffer, not copied.
  return DataBlock(VariableWidthBlock{VimraBuffer::owned(std::move(out)),
                                      VimraBuffer::borrowed(arrow::Buffer::from_vector(std::move(offsets))),
                                      static_cast<uint8_t>(sizeof(O) * 8), vw.num_values, BlockInfo::create()});
}

}  // namespace

Result<PerValueCompressed> CompressedBufferEncoder::compress_per_value(DataBlock block) const {
  auto* vw = block.get_if<VariableWidthBlock>();
  if (vw == nullptr) {
    return std::unexpected(
        VimraError::internal(fmt::format("Attempt to use CompressedBufferEncoder on data of type {}", block.name())));
  }
  // Other widths have no matching instantiation of `compress_values`, so they are refused before
  // the two-way choice below, which takes anything but 32 as 64.
  if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Unsupported bits_per_offset={}", vw->bits_per_offset)));
  }
  VariableWidthBlock compressed;
  if (vw->bits_per_offset == 32) {
    VIMRA_ASSIGN_OR_RETURN(compressed, compress_values<uint32_t>(*compressor_, *vw));
  } else {
    VIMRA_ASSIGN_OR_RETURN(compressed, compress_values<uint64_t>(*compressor_, *vw));
  }
  // The inner description is a plain variable-width one with the input's offset width; the general
  // wrapper around it names the scheme and level taken from the compressor itself.
  VIMRA_ASSIGN_OR_RETURN(auto encoding,
                         make_general_encoding(compressor_->config(), make_variable_encoding(vw->bits_per_offset)));
  return PerValueCompressed{DataBlock(std::move(compressed)), std::move(encoding)};
}

Result<DataBlock> CompressedBufferEncoder::decompress(VariableWidthBlock data, const FileOrigin& origin) const {
  if (data.bits_per_offset == 32) return decompress_values<uint32_t>(*compressor_, data, origin);
  if (data.bits_per_offset == 64) return decompress_values<uint64_t>(*compressor_, data, origin);
  return std::unexpected(origin.corrupt(fmt::format("Unsupported bits_per_offset={}", data.bits_per_offset)));
}

}  // namespace vimra::encoding
