// The compressors and decompressors of format 2.1 (roles: compression/compression.h).
// `ValueEncoder`, the flat encoding's compressor, is declared with the format 2.0 array
// encoders (array_encoder.h): it is one class for both formats.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsst/fsst.h"
#include "vimra-encoding/block_compression.h"
#include "vimra-encoding/compression/compression.h"

namespace vimra::encoding {

// ---- flat values and fixed-size lists ----

struct ValueFslDesc {
  uint64_t dimension = 0;
  bool has_validity = false;
  bool operator==(const ValueFslDesc&) const = default;
};

class ValueDecompressor final : public MiniBlockDecompressor,
                                public FixedPerValueDecompressor,
                                public BlockDecompressor {
 public:
  static ValueDecompressor from_flat(const pb21::Flat& flat);
  // Refuses a list record of dimension 0 or one whose chain does not end in Flat.
  static Result<ValueDecompressor> from_fsl(const pb21::FixedSizeList& fsl, const FileOrigin& origin);

  std::string debug_string() const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;
  Result<DataBlock> decompress(FixedWidthDataBlock data, uint64_t num_values, const FileOrigin& origin) const override;
  Result<DataBlock> decompress(VimraBuffer data, uint64_t num_values, const FileOrigin& origin) const override;
  uint64_t bits_per_value() const override { return bits_per_value_; }

  uint64_t bits_per_item() const { return bits_per_item_; }
  uint64_t items_per_value() const { return items_per_value_; }
  const std::vector<ValueFslDesc>& layers() const { return layers_; }

 private:
  ValueDecompressor(uint64_t bits_per_item, uint64_t bits_per_value, uint64_t items_per_value,
                    std::vector<ValueFslDesc> layers)
      : bits_per_item_(bits_per_item),
        bits_per_value_(bits_per_value),
        items_per_value_(items_per_value),
        layers_(std::move(layers)) {}
  uint64_t bits_per_item_;
  uint64_t bits_per_value_;
  uint64_t items_per_value_;
  std::vector<ValueFslDesc> layers_;
};

class ConstantDecompressor final : public BlockDecompressor {
 public:
  // The scalar becomes a shared buffer, so each block gets a handle on it without a copy.
  explicit ConstantDecompressor(VimraBuffer scalar);
  std::string debug_string() const override;
  // The buffer handed in is ignored: every value is the scalar.
  Result<DataBlock> decompress(VimraBuffer data, uint64_t num_values, const FileOrigin& origin) const override;

 private:
  VimraBuffer scalar_;
};

// Bits [offset, offset + length) of a bitmap as a byte-aligned buffer: a shared view when the
// offset is whole bytes, else a shifted copy with the bits past `length` cleared. Bits past
// the bitmap are the caller's fault (InvalidInput).
Result<VimraBuffer> bit_slice(const VimraBuffer& bitmap, uint64_t offset, uint64_t length);

// Whether any level of the block carries validity (Nullable, AllNull, a nullable struct child).
Result<bool> is_nullable(const DataBlock& block);

// ---- packed struct rows ----

class PackedStructFixedWidthMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  std::string debug_string() const override { return "PackedStructFixedWidthMiniBlockEncoder"; }
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;
};

class PackedStructFixedWidthMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  PackedStructFixedWidthMiniBlockDecompressor(std::vector<uint64_t> bits_per_values, ValueDecompressor array_encoding)
      : bits_per_values_(std::move(bits_per_values)), array_encoding_(std::move(array_encoding)) {}
  std::string debug_string() const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;

 private:
  std::vector<uint64_t> bits_per_values_;
  ValueDecompressor array_encoding_;
};

// ---- inline bit-packing: each 1024-value chunk carries its own width ----

class InlineBitpacking final : public MiniBlockCompressor, public MiniBlockDecompressor {
 public:
  explicit InlineBitpacking(uint64_t uncompressed_bit_width) : uncompressed_bit_width_(uncompressed_bit_width) {}
  std::string debug_string() const override;
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;

 private:
  uint64_t uncompressed_bit_width_;
};

// ---- run-length ----

class RleMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  std::string debug_string() const override { return "RleMiniBlockEncoder"; }
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;
};

class RleMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  explicit RleMiniBlockDecompressor(uint64_t bits_per_value) : bits_per_value_(bits_per_value) {}
  std::string debug_string() const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;

 private:
  uint64_t bits_per_value_;
};

// ---- byte-stream-split ----

class ByteStreamSplitEncoder final : public MiniBlockCompressor {
 public:
  explicit ByteStreamSplitEncoder(uint64_t bits_per_value) : bits_per_value_(bits_per_value) {}
  std::string debug_string() const override;
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;

 private:
  uint64_t bits_per_value_;
};

class ByteStreamSplitDecompressor final : public MiniBlockDecompressor {
 public:
  explicit ByteStreamSplitDecompressor(uint64_t bits_per_value) : bits_per_value_(bits_per_value) {}
  std::string debug_string() const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;

 private:
  uint64_t bits_per_value_;
};

// ---- variable-width values ----

class BinaryMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  std::string debug_string() const override { return "BinaryMiniBlockEncoder"; }
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;
};

class BinaryMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  explicit BinaryMiniBlockDecompressor(uint8_t bits_per_offset) : bits_per_offset_(bits_per_offset) {}
  std::string debug_string() const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;

 private:
  uint8_t bits_per_offset_;
};

// Block role: the binary block format (width, count, data start, offsets, bytes). Per-value
// role: the block unchanged (the full-zip writer stores each value with its length).
class VariableEncoder final : public BlockCompressor, public PerValueCompressor {
 public:
  std::string debug_string() const override { return "VariableEncoder"; }
  Result<VimraBuffer> compress_block(DataBlock block) const override;
  Result<PerValueCompressed> compress_per_value(DataBlock block) const override;
};

class BinaryBlockDecompressor final : public BlockDecompressor {
 public:
  std::string debug_string() const override { return "BinaryBlockDecompressor"; }
  Result<DataBlock> decompress(VimraBuffer data, uint64_t num_values, const FileOrigin& origin) const override;
};

class VariableDecoder final : public VariablePerValueDecompressor {
 public:
  std::string debug_string() const override { return "VariableDecoder"; }
  Result<DataBlock> decompress(VariableWidthBlock data, const FileOrigin& origin) const override;
};

// The record of the plain variable-width encodings: Variable { offsets: Flat { bits } }.
pb21::CompressiveEncoding make_variable_encoding(uint64_t bits_per_offset);

// ---- FSST in front of the plain variable-width encodings ----

class FsstMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  std::string debug_string() const override { return "FsstMiniBlockEncoder"; }
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;
};

class FsstPerValueEncoder final : public PerValueCompressor {
 public:
  explicit FsstPerValueEncoder(std::unique_ptr<PerValueCompressor> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override;
  Result<PerValueCompressed> compress_per_value(DataBlock block) const override;

 private:
  std::unique_ptr<PerValueCompressor> inner_;
};

class FsstMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  FsstMiniBlockDecompressor(VimraBuffer symbol_table, std::unique_ptr<MiniBlockDecompressor> inner_decompressor)
      : symbol_table_(std::move(symbol_table)),
        decoder_(fsst::FsstDecoder::from_table(symbol_table_.bytes())),
        inner_decompressor_(std::move(inner_decompressor)) {}
  std::string debug_string() const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;

 private:
  VimraBuffer symbol_table_;
  // The table laid out once for every chunk; a bad table fails each decode as it would alone.
  std::expected<fsst::FsstDecoder, fsst::FsstError> decoder_;
  std::unique_ptr<MiniBlockDecompressor> inner_decompressor_;
};

class FsstPerValueDecompressor final : public VariablePerValueDecompressor {
 public:
  FsstPerValueDecompressor(VimraBuffer symbol_table, std::unique_ptr<VariablePerValueDecompressor> inner_decompressor)
      : symbol_table_(std::move(symbol_table)),
        decoder_(fsst::FsstDecoder::from_table(symbol_table_.bytes())),
        inner_decompressor_(std::move(inner_decompressor)) {}
  std::string debug_string() const override;
  Result<DataBlock> decompress(VariableWidthBlock data, const FileOrigin& origin) const override;

 private:
  VimraBuffer symbol_table_;
  std::expected<fsst::FsstDecoder, fsst::FsstError> decoder_;
  std::unique_ptr<VariablePerValueDecompressor> inner_decompressor_;
};

// ---- general compression (zstd, lz4) around another encoding ----

// The General record around `inner`; none and fsst are InvalidInput.
Result<pb21::CompressiveEncoding> make_general_encoding(const CompressionConfig& c, pb21::CompressiveEncoding inner);
// The config a stored BufferCompression names; an unspecified scheme is InvalidInput.
Result<CompressionConfig> config_of_buffer_compression(const pb21::BufferCompression& bc);

class GeneralMiniBlockCompressor final : public MiniBlockCompressor {
 public:
  GeneralMiniBlockCompressor(std::unique_ptr<MiniBlockCompressor> inner, CompressionConfig compression)
      : inner_(std::move(inner)), compression_(compression) {}
  std::string debug_string() const override;
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;
  const MiniBlockCompressor& inner() const { return *inner_; }
  const CompressionConfig& compression() const { return compression_; }

 private:
  std::unique_ptr<MiniBlockCompressor> inner_;
  CompressionConfig compression_;
};

class GeneralMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  GeneralMiniBlockDecompressor(std::unique_ptr<MiniBlockDecompressor> inner, CompressionConfig compression)
      : inner_(std::move(inner)), compression_(compression) {}
  std::string debug_string() const override;
  Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                               const FileOrigin& origin) const override;

 private:
  std::unique_ptr<MiniBlockDecompressor> inner_;
  CompressionConfig compression_;
};

// Each value compressed on its own, so a full-zip reader can still take single values.
class CompressedBufferEncoder final : public PerValueCompressor, public VariablePerValueDecompressor {
 public:
  explicit CompressedBufferEncoder(std::unique_ptr<BufferCompressor> compressor) : compressor_(std::move(compressor)) {}
  std::string debug_string() const override;
  Result<PerValueCompressed> compress_per_value(DataBlock block) const override;
  Result<DataBlock> decompress(VariableWidthBlock data, const FileOrigin& origin) const override;

 private:
  std::unique_ptr<BufferCompressor> compressor_;
};


}  // namespace vimra::encoding
