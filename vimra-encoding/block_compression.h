// General-purpose compression of whole buffers, with the framing that is part of the file
// format (integers little-endian):
//   none  the bytes unchanged
//   zstd  n as u64, then one Zstandard frame holding the n bytes
//   lz4   n as u32, then one raw LZ4 block (not the LZ4 frame format) holding the n bytes
// Reading also accepts a bare Zstandard stream without the prefix.
//
// The size prefix comes from the file, so decompression is bounded by the caller's limit and a
// buffer that decodes to any other size than its prefix says is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-encoding/compression_config.h"

namespace vimra::encoding {

class BufferCompressor {
 public:
  virtual ~BufferCompressor() = default;
  virtual std::string debug_string() const = 0;
  // Appends the compressed form of `input`; bytes already in `output` stay in front.
  virtual Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& output) const = 0;
  // Appends the decompressed bytes of the whole input, refusing anything that would decode to
  // more than `max_output` bytes. After a failure the output's content is unspecified.
  virtual Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                            uint64_t max_output) const = 0;
  virtual CompressionConfig config() const = 0;
};

class NoopBufferCompressor final : public BufferCompressor {
 public:
  std::string debug_string() const override { return "NoopBufferCompressor"; }
  Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& output) const override;
  Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                    uint64_t max_output) const override;
  CompressionConfig config() const override { return {CompressionScheme::None, std::nullopt}; }
};

class ZstdBufferCompressor final : public BufferCompressor {
 public:
  // Level 0 is the library's default level.
  explicit ZstdBufferCompressor(int32_t compression_level) : compression_level_(compression_level) {}
  std::string debug_string() const override;
  Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& output) const override;
  Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                    uint64_t max_output) const override;
  CompressionConfig config() const override { return {CompressionScheme::Zstd, compression_level_}; }
  int32_t compression_level() const { return compression_level_; }

 private:
  int32_t compression_level_;
};

class Lz4BufferCompressor final : public BufferCompressor {
 public:
  std::string debug_string() const override { return "Lz4BufferCompressor"; }
  Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& output) const override;
  Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& output,
                    uint64_t max_output) const override;
  CompressionConfig config() const override { return {CompressionScheme::Lz4, std::nullopt}; }
};

// None -> no-op, Zstd -> zstd at the config's level (0 without one), Lz4 -> lz4 (any level is
// ignored). Fsst is a string encoding, not a buffer compressor: NotSupported.
Result<std::unique_ptr<BufferCompressor>> compressor_for_config(const CompressionConfig& config);

}  // namespace vimra::encoding
