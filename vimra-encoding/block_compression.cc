/*
 * Implements the buffer compressors and picks one from a config. Each method appends to the
 * output, and those that resize it first take a base offset, so bytes already there stay in front.
 * The Zstd and LZ4 decompressors read the size prefix, test it against the caller's limit before
 * allocating, decode, and then demand exactly that many bytes; Zstd input without a prefix goes
 * through a streaming decoder instead. The input must not lie inside the output vector, whose
 * growth can move its storage.
 */
#include "vimra-encoding/block_compression.h"

#include <fmt/format.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/rt/byte_reader.h"

namespace vimra::encoding {
namespace {

constexpr uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// Zstd library failures become IO errors carrying the library's own name for the code; code must
// be one that ZSTD_isError accepted.
VimraError zstd_error(std::string_view what, std::size_t code) {
  return VimraError::from_io_error(
      IoError::with_kind(IoErrorKind::Other, fmt::format("{}: {}", what, ZSTD_getErrorName(code))));
}

VimraError corrupt_data(std::string message) {
  return VimraError::from_io_error(IoError::with_kind(IoErrorKind::InvalidData, std::move(message)));
}

// LZ4 decompression failures are Internal errors, unlike the Zstd ones, which are IO errors;
// callers that sort by kind see the difference.
VimraError lz4_decompression_error(std::string_view cause) {
  return VimraError::internal(fmt::format("LZ4 decompression error: {}", cause));
}

// Lets unique_ptr free the C context on every return path, errors included.
struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// A bare Zstandard stream (no size prefix): decoded to its end in bounded steps, so a small
// input that expands enormously is stopped at the limit.
Status decompress_bare_zstd(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                            uint64_t max_output) {
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(corrupt_data("Zstd decompression context could not be created"));
  const std::size_t base = output.size();
  const std::size_t step = ZSTD_DStreamOutSize();
  // One byte beyond the limit is room enough to see that the stream goes on past it.
  const uint64_t cap_limit = max_output == std::numeric_limits<uint64_t>::max() ? max_output : max_output + 1;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t produced = 0;
  std::size_t remaining_hint = 1;
  for (;;) {
    // The window grows by at most one step per round. With a limit of 10 bytes it stops at 11, so
    // a longer stream fills the eleventh byte and is refused, while decoding never writes further.
    const uint64_t cap = std::min<uint64_t>(produced + step, cap_limit);
    output.resize(base + cap);
    // The buffer is described anew each round because resize may move the storage; produced
    // carries the position on.
    ZSTD_outBuffer out{output.data() + base, cap, produced};
    remaining_hint = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(remaining_hint)) return std::unexpected(zstd_error("Zstd decompression failed", remaining_hint));
    produced = out.pos;
    if (produced > max_output) {
      return std::unexpected(corrupt_data(fmt::format(
          "Zstd stream decodes to more than the limit of {} bytes", max_output)));
    }
    // A full window may leave decoded bytes inside the decoder, so used-up input ends the loop
    // only when room is left over.
    if (in.pos == in.size && out.pos < out.size) break;
  }
  output.resize(base + produced);
  if (remaining_hint != 0) {
    return std::unexpected(corrupt_data("Zstd decompression failed: incomplete frame"));
  }
  return {};
}

}  // namespace

Status NoopBufferCompressor::compress(std::span<const uint8_t> input, std::vector<uint8_t>& output) const {
  output.insert(output.end(), input.begin(), input.end());
  return {};
}

Status NoopBufferCompressor::decompress(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                                        uint64_t max_output) const {
  if (input.size() > max_output) {
    return std::unexpected(corrupt_data(
        fmt::format("buffer of {} bytes exceeds the limit of {} bytes", input.size(), max_output)));
  }
  output.insert(output.end(), input.begin(), input.end());
  return {};
}

std::string ZstdBufferCompressor::debug_string() const {
  return fmt::format("ZstdBufferCompressor {{ compression_level: {} }}", compression_level_);
}

Status ZstdBufferCompressor::compress(std::span<const uint8_t> input, std::vector<uint8_t>& output) const {
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return std::unexpected(corrupt_data("Zstd compression context could not be created"));
  std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, compression_level_);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error("Zstd compression failed", r));
  const std::size_t base = output.size();
  // ZSTD_compressBound is the worst case, so the frame fits; the surplus is cut off once the real
  // size is known.
  const std::size_t bound = ZSTD_compressBound(input.size());
  output.resize(base + 8 + bound);
  const uint64_t n = input.size();
  // Low byte first whatever the machine: 300 is stored as 2C 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) output[base + i] = uint8_t(n >> (8 * i));
  r = ZSTD_compress2(cctx.get(), output.data() + base + 8, bound, input.data(), input.size());
  if (ZSTD_isError(r)) return std::unexpected(zstd_error("Zstd compression failed", r));
  output.resize(base + 8 + r);
  return {};
}

Status ZstdBufferCompressor::decompress(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                                        uint64_t max_output) const {
  // Empty input decodes to nothing and succeeds, without a prefix or frame; Lz4BufferCompressor
  // refuses the same input as too short.
  if (input.empty()) return {};
  // A prefixed buffer starts with its size; a bare frame starts with the magic and a frame
  // header descriptor whose bit 0x10 (unused by the format) is clear.
  rt::ByteReader reader(input);
  const auto prefix = reader.read<uint64_t>();
  // A prefix that could be read means at least 8 bytes, so the memcmp and input[4] stay in bounds;
  // shorter input is tried as a bare stream.
  const bool bare = !prefix || (std::memcmp(input.data(), kZstdMagic, 4) == 0 && (input[4] & 0x10) == 0);
  if (bare) return decompress_bare_zstd(input, output, max_output);
  const uint64_t n = *prefix;
  const auto frame = reader.rest();
  // Must come before the resize below: the prefix is data from the input and would otherwise
  // decide the allocation alone.
  if (n > max_output) {
    return std::unexpected(
        corrupt_data(fmt::format("Zstd size prefix {} exceeds the limit of {} bytes", n, max_output)));
  }
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(corrupt_data("Zstd decompression context could not be created"));
  const std::size_t base = output.size();
  output.resize(base + n);
  // The capacity passed is exactly n, so a frame holding more fails here and one holding less is
  // caught by the comparison after it.
  std::size_t r = ZSTD_decompressDCtx(dctx.get(), output.data() + base, n, frame.data(), frame.size());
  if (ZSTD_isError(r)) return std::unexpected(zstd_error("Zstd decompression failed", r));
  // A frame that decodes to fewer bytes than its prefix is damaged: padding it with zeros
  // would hand made-up bytes on as data.
  if (r != n) {
    return std::unexpected(
        corrupt_data(fmt::format("Zstd frame decodes to {} bytes but its size prefix says {}", r, n)));
  }
  return {};
}

Status Lz4BufferCompressor::compress(std::span<const uint8_t> input, std::vector<uint8_t>& output) const {
  // The size test must come first: it keeps the cast to int in range. LZ4_compressBound gives 0
  // for a size beyond what LZ4 accepts.
  if (input.size() > std::size_t(std::numeric_limits<int32_t>::max()) ||
      LZ4_compressBound(int(input.size())) <= 0) {
    return std::unexpected(
        VimraError::from_io_error(IoError::with_kind(IoErrorKind::InvalidInput, "Compression input too long.")));
  }
  const int n = int(input.size());
  const int bound = LZ4_compressBound(n);
  const std::size_t base = output.size();
  output.resize(base + 4 + std::size_t(bound));
  // Four bytes here against eight for Zstd: 300 is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) output[base + i] = uint8_t(uint32_t(n) >> (8 * i));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                           reinterpret_cast<char*>(output.data() + base + 4), n, bound);
  if (written <= 0) return std::unexpected(VimraError::internal("LZ4 compression error: Compression failed"));
  output.resize(base + 4 + std::size_t(written));
  return {};
}

Status Lz4BufferCompressor::decompress(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                                       uint64_t max_output) const {
  rt::ByteReader reader(input);
  const auto prefix = reader.read<uint32_t>();
  if (!prefix) return std::unexpected(VimraError::internal("LZ4 compressed data too short"));
  const uint32_t n = *prefix;
  const auto block = reader.rest();
  // Sizes from 2^31 up turn negative as int32_t; they are refused before n is cast to int below.
  if (int32_t(n) < 0) return std::unexpected(lz4_decompression_error("Parsed size prefix in buffer must not be negative."));
  if (LZ4_compressBound(int(n)) <= 0) return std::unexpected(lz4_decompression_error("Given size parameter is too big"));
  if (n > max_output) {
    return std::unexpected(
        lz4_decompression_error(fmt::format("size prefix {} exceeds the limit of {} bytes", n, max_output)));
  }
  // LZ4 takes the block length as an int, so a longer block is refused rather than cut by the
  // cast.
  if (block.size() > std::size_t(std::numeric_limits<int>::max())) {
    return std::unexpected(lz4_decompression_error("Decompression failed. Input invalid or too long?"));
  }
  const std::size_t base = output.size();
  output.resize(base + n);
  const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                          reinterpret_cast<char*>(output.data() + base), int(block.size()), int(n));
  if (decoded < 0) return std::unexpected(lz4_decompression_error("Decompression failed. Input invalid or too long?"));
  // Short output is refused as the Zstd frame's is: zeros would stand for the lost bytes.
  if (uint32_t(decoded) != n) {
    return std::unexpected(
        lz4_decompression_error(fmt::format("block decodes to {} bytes but its size prefix says {}", decoded, n)));
  }
  return {};
}

Result<std::unique_ptr<BufferCompressor>> compressor_for_config(const CompressionConfig& config) {
  switch (config.scheme) {
    case CompressionScheme::None: return std::make_unique<NoopBufferCompressor>();
    case CompressionScheme::Zstd: return std::make_unique<ZstdBufferCompressor>(config.level.value_or(0));
    case CompressionScheme::Lz4: return std::make_unique<Lz4BufferCompressor>();
    // Leaves the switch for the NotSupported error below it; the other schemes return directly.
    case CompressionScheme::Fsst: break;
  }
  return std::unexpected(VimraError::not_supported("Fsst is a string encoding, not a general buffer compressor"));
}

}  // namespace vimra::encoding
