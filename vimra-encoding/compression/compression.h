// Compressive encodings of format 2.1: the roles a compressor or decompressor plays, and the
// strategies that pick one for a block (writing) or for a stored CompressiveEncoding record
// (reading).
//
// Roles, one operation each:
//   MiniBlockCompressor      a block -> chunks of at most MAX_MINIBLOCK_BYTES per buffer piece
//   PerValueCompressor       a block -> one value per row, for the full-zip layout
//   BlockCompressor          a whole block -> one buffer (level streams, dictionaries)
//   MiniBlockDecompressor    the buffers of one chunk and its value count -> a block
//   FixedPerValueDecompressor / VariablePerValueDecompressor   per-row data -> a block
//   BlockDecompressor        one buffer and a value count -> a block
// One type may play several roles. All of them hold no mutable state: one decompressor serves
// every chunk of its page and may be used by several decode tasks at once.
//
// Decompressors read file bytes: a buffer too short, an impossible width or offsets that run
// backwards are CorruptFile errors naming the `origin` each call is given (the page's file
// and column), never a stop. A decompressor holds no file of its own: pages of any file may
// share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/field.h"
#include "vimra-core/file_origin.h"
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/encodings21.pb.h"
#include "vimra-encoding/vimra_buffer.h"

namespace vimra::encoding {

namespace pb21 = ::vimra::encodings21;

// The largest piece of one buffer inside one mini-block chunk (8 KiB less the chunk header).
inline constexpr uint64_t MAX_MINIBLOCK_BYTES = 8186;
// The most values of one mini-block chunk.
inline constexpr uint64_t MAX_MINIBLOCK_VALUES = 4096;
// The most a General-compressed chunk buffer may decompress to: its size field is 16 bits.
inline constexpr uint64_t MAX_GENERAL_CHUNK_BYTES = 65535;
// The most one per-value unit may decompress to, whatever its offset width would address:
// without it a damaged unit could claim any length and ask for unbounded memory. Writers
// refuse larger values, so what they write reads back.
inline constexpr uint64_t MAX_DECOMPRESSED_VALUE_BYTES = uint64_t{1} << 31;

struct EncodedChunk {
  // Bytes of this chunk's piece of each buffer, in buffer order.
  std::vector<uint16_t> buffer_sizes;
  // log2 of the chunk's value count; the last chunk may carry 0 and hold the remainder.
  uint8_t values_log2 = 0;
  bool operator==(const EncodedChunk&) const = default;
};
// For test messages: "{[4096, 512], 9}".
void PrintTo(const EncodedChunk& c, std::ostream* os);

struct ChunkedBuffers {
  // Buffer i is the concatenation, chunk after chunk, of each chunk's piece of buffer i.
  std::vector<VimraBuffer> buffers;
  std::vector<EncodedChunk> chunks;
  uint64_t num_values = 0;
};

struct MiniBlockCompressed {
  ChunkedBuffers data;
  pb21::CompressiveEncoding encoding;
};

struct PerValueCompressed {
  // A FixedWidth block (one value per row) or a VariableWidth block.
  DataBlock data;
  pb21::CompressiveEncoding encoding;
};

// ---- compressor roles ----

class MiniBlockCompressor {
 public:
  virtual ~MiniBlockCompressor() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const = 0;
};

class PerValueCompressor {
 public:
  virtual ~PerValueCompressor() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<PerValueCompressed> compress_per_value(DataBlock block) const = 0;
};

class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<VimraBuffer> compress_block(DataBlock block) const = 0;
};

// ---- decompressor roles ----

class MiniBlockDecompressor {
 public:
  virtual ~MiniBlockDecompressor() = default;
  virtual std::string debug_string() const = 0;
  // `buffers` are the chunk's pieces, each cut to the size its compressor recorded.
  virtual Result<DataBlock> decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                       const FileOrigin& origin) const = 0;
};

class FixedPerValueDecompressor {
 public:
  virtual ~FixedPerValueDecompressor() = default;
  virtual std::string debug_string() const = 0;
  // Only `data.data` is read: num_values rows of bits_per_value() bits each.
  virtual Result<DataBlock> decompress(FixedWidthDataBlock data, uint64_t num_values,
                                       const FileOrigin& origin) const = 0;
  // The width of one stored row, in bits.
  virtual uint64_t bits_per_value() const = 0;
};

class VariablePerValueDecompressor {
 public:
  virtual ~VariablePerValueDecompressor() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<DataBlock> decompress(VariableWidthBlock data, const FileOrigin& origin) const = 0;
};

class BlockDecompressor {
 public:
  virtual ~BlockDecompressor() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<DataBlock> decompress(VimraBuffer data, uint64_t num_values, const FileOrigin& origin) const = 0;
};

// ---- column settings ----

enum class BssMode : uint8_t { Off = 0, On = 1, Auto = 2 };

struct CompressionFieldParams {
  std::optional<double> rle_threshold;
  std::optional<std::string> compression;
  std::optional<int32_t> compression_level;
  std::optional<BssMode> bss;

  // Every field set in `o` replaces this one's.
  void merge(const CompressionFieldParams& o);
  std::string debug_string() const;
  bool operator==(const CompressionFieldParams&) const = default;
};

struct CompressionParams {
  // Column name, or a pattern with one "*", -> settings.
  std::map<std::string, CompressionFieldParams> columns;
  // Arrow's display text of a data type -> settings.
  std::map<std::string, CompressionFieldParams> types;

  // The type's settings, then those of the exact column name or else of the matching column
  // pattern. Of several matching patterns the longest applies; among equally long ones the
  // lexicographically first.
  CompressionFieldParams get_field_params(std::string_view field_name, const arrow::DataType& type) const;
  std::string debug_string() const;
};

// True when `name` matches `pattern` ("*", "prefix*", "*suffix", "pre*suf" or an exact name).
bool column_pattern_matches(std::string_view pattern, std::string_view name);

// The "vimra-encoding:" settings of the field's metadata; a value that does not parse is unset.
CompressionFieldParams field_params_from_metadata(const Field& field);

// ---- strategies ----

struct BlockCompressorChoice {
  std::unique_ptr<BlockCompressor> compressor;
  pb21::CompressiveEncoding encoding;
};

class CompressionStrategy {
 public:
  virtual ~CompressionStrategy() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<BlockCompressorChoice> create_block_compressor(const Field& field, const DataBlock& data) const = 0;
  virtual Result<std::unique_ptr<PerValueCompressor>> create_per_value(const Field& field,
                                                                       const DataBlock& data) const = 0;
  virtual Result<std::unique_ptr<MiniBlockCompressor>> create_miniblock_compressor(const Field& field,
                                                                                   const DataBlock& data) const = 0;
};

// Blocks handed to it carry their statistics (DataBlock::compute_stat).
class DefaultCompressionStrategy final : public CompressionStrategy {
 public:
  DefaultCompressionStrategy() = default;
  explicit DefaultCompressionStrategy(CompressionParams params) : params_(std::move(params)) {}
  std::string debug_string() const override;
  Result<BlockCompressorChoice> create_block_compressor(const Field& field, const DataBlock& data) const override;
  Result<std::unique_ptr<PerValueCompressor>> create_per_value(const Field& field,
                                                               const DataBlock& data) const override;
  Result<std::unique_ptr<MiniBlockCompressor>> create_miniblock_compressor(const Field& field,
                                                                           const DataBlock& data) const override;
  const CompressionParams& params() const { return params_; }

 private:
  CompressionParams params_;
};

// What keeps a page record's bytes alive: given, the record's byte fields (a symbol table, a
// constant) are shared with the decompressor instead of copied.
using RecordOwner = std::shared_ptr<const void>;

// A record's decompressor; `origin` is the file and column the record was read from, which a
// record refused names.
class DecompressionStrategy {
 public:
  virtual ~DecompressionStrategy() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<std::unique_ptr<MiniBlockDecompressor>> create_miniblock_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin,
      const RecordOwner& owner = nullptr) const = 0;
  virtual Result<std::unique_ptr<FixedPerValueDecompressor>> create_fixed_per_value_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin) const = 0;
  virtual Result<std::unique_ptr<VariablePerValueDecompressor>> create_variable_per_value_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin,
      const RecordOwner& owner = nullptr) const = 0;
  virtual Result<std::unique_ptr<BlockDecompressor>> create_block_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin,
      const RecordOwner& owner = nullptr) const = 0;
};

// Records this system never writes for a use (foreign or damaged files) are CorruptFile errors.
class DefaultDecompressionStrategy final : public DecompressionStrategy {
 public:
  std::string debug_string() const override { return "DefaultDecompressionStrategy"; }
  Result<std::unique_ptr<MiniBlockDecompressor>> create_miniblock_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin,
      const RecordOwner& owner = nullptr) const override;
  Result<std::unique_ptr<FixedPerValueDecompressor>> create_fixed_per_value_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin) const override;
  Result<std::unique_ptr<VariablePerValueDecompressor>> create_variable_per_value_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin,
      const RecordOwner& owner = nullptr) const override;
  Result<std::unique_ptr<BlockDecompressor>> create_block_decompressor(
      const pb21::CompressiveEncoding& description, const FileOrigin& origin,
      const RecordOwner& owner = nullptr) const override;
};

// The debug rendering of a record: "CompressiveEncoding { compression: Some(Rle(...)) }", or
// "CompressiveEncoding { compression: None }".
std::string compressive_encoding_debug(const pb21::CompressiveEncoding& e);

}  // namespace vimra::encoding
