// Format 2.0 array encoders: each turns the data block of one page into the buffers of the
// page and the ArrayEncoding record that tells a reader how to read them.
//
// Buffer numbering: an encoder that places a buffer in the page takes the counter's current
// value as that buffer's index and increments it, in page order; a wrapper takes none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "vimra-core/error.h"
#include "vimra-core/field.h"
#include "vimra-encoding/block_compression.h"
#include "vimra-encoding/compression_config.h"
#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/encoding_settings.h"
#include "vimra-encoding/encodings.pb.h"
#include "vimra-encoding/version.h"

namespace vimra::encoding {

namespace pb = ::vimra::encodings;

struct EncodedArray {
  DataBlock data;
  pb::ArrayEncoding encoding;
};

class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                      uint32_t& buffer_index) const = 0;
};

// ---- record builders ----
pb::ArrayEncoding make_flat_encoding(uint64_t bits_per_value, uint32_t buffer_index,
                                     const std::optional<CompressionConfig>& compression);
pb::ArrayEncoding build_some_null_record(pb::ArrayEncoding validity, pb::ArrayEncoding values);
pb::ArrayEncoding make_binary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding bytes, uint64_t null_adjustment);
pb::ArrayEncoding make_dictionary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding items,
                                           uint32_t num_dictionary_items);

// Stores fixed-width values as they are, in one buffer. In format 2.1 it is also the flat
// encoding's mini-block, per-value and block compressor (fixed-size lists flattened, their
// validity beside the values or zipped into each row).
class ValueEncoder final : public ArrayEncoder,
                           public MiniBlockCompressor,
                           public PerValueCompressor,
                           public BlockCompressor {
 public:
  std::string debug_string() const override { return "ValueEncoder"; }
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;
  Result<MiniBlockCompressed> compress_mini_block(DataBlock block) const override;
  Result<PerValueCompressed> compress_per_value(DataBlock block) const override;
  // The data buffer of a FixedWidth block, uncopied.
  Result<VimraBuffer> compress_block(DataBlock block) const override;
};

// Records where the nulls are (a validity bitmap taken before the values' buffers) around
// another encoder.
class BasicEncoder final : public ArrayEncoder {
 public:
  explicit BasicEncoder(std::unique_ptr<ArrayEncoder> values_encoder) : values_encoder_(std::move(values_encoder)) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::unique_ptr<ArrayEncoder> values_encoder_;
};

// Fixed-size lists as the flat run of their items.
class FslEncoder final : public ArrayEncoder {
 public:
  FslEncoder(std::unique_ptr<ArrayEncoder> items_encoder, uint32_t dimension)
      : items_encoder_(std::move(items_encoder)), dimension_(dimension) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::unique_ptr<ArrayEncoder> items_encoder_;
  uint32_t dimension_;
};

// Variable-width values that all have one length, stored without offsets.
class FixedSizeBinaryEncoder final : public ArrayEncoder {
 public:
  FixedSizeBinaryEncoder(std::unique_ptr<ArrayEncoder> bytes_encoder, uint64_t byte_width)
      : bytes_encoder_(std::move(bytes_encoder)), byte_width_(byte_width) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::unique_ptr<ArrayEncoder> bytes_encoder_;
  uint64_t byte_width_;
};

// Variable-width values as 64-bit end positions (null rows lifted by null_adjustment) plus
// one buffer of bytes, optionally compressed as a whole.
class BinaryEncoder final : public ArrayEncoder {
 public:
  BinaryEncoder(std::unique_ptr<ArrayEncoder> indices_encoder, std::optional<CompressionConfig> compression_config,
                std::unique_ptr<BufferCompressor> buffer_compressor)
      : indices_encoder_(std::move(indices_encoder)),
        compression_config_(compression_config),
        buffer_compressor_(std::move(buffer_compressor)) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::unique_ptr<ArrayEncoder> indices_encoder_;
  std::optional<CompressionConfig> compression_config_;
  std::unique_ptr<BufferCompressor> buffer_compressor_;
};

// Builds a page dictionary of a Utf8 page: 8-bit indices (0 = null, k = item k - 1) and
// the distinct strings in order of first occurrence.
class DictionaryEncoder final : public ArrayEncoder {
 public:
  DictionaryEncoder(std::unique_ptr<ArrayEncoder> indices_encoder, std::unique_ptr<ArrayEncoder> items_encoder)
      : indices_encoder_(std::move(indices_encoder)), items_encoder_(std::move(items_encoder)) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::unique_ptr<ArrayEncoder> indices_encoder_;
  std::unique_ptr<ArrayEncoder> items_encoder_;
};

// Writes an Arrow dictionary column's keys and values as they are.
class AlreadyDictionaryEncoder final : public ArrayEncoder {
 public:
  AlreadyDictionaryEncoder(std::unique_ptr<ArrayEncoder> indices_encoder, std::unique_ptr<ArrayEncoder> items_encoder)
      : indices_encoder_(std::move(indices_encoder)), items_encoder_(std::move(items_encoder)) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::unique_ptr<ArrayEncoder> indices_encoder_;
  std::unique_ptr<ArrayEncoder> items_encoder_;
};

// ---- the strategy that picks a page's encoder tree ----

class ArrayEncodingStrategy {
 public:
  virtual ~ArrayEncodingStrategy() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<std::unique_ptr<ArrayEncoder>> create_array_encoder(const std::vector<arrow::ArrayRef>& arrays,
                                                                     const Field& field) const = 0;
};

class CoreArrayEncodingStrategy final : public ArrayEncodingStrategy {
 public:
  explicit CoreArrayEncodingStrategy(VimraFileVersion version,
                                     std::shared_ptr<const EncodingSettings> settings = EncodingSettings::from_process())
      : version_(version), settings_(settings ? std::move(settings) : EncodingSettings::from_process()) {}
  std::string debug_string() const override;
  Result<std::unique_ptr<ArrayEncoder>> create_array_encoder(const std::vector<arrow::ArrayRef>& arrays,
                                                             const Field& field) const override;
  VimraFileVersion version() const { return version_; }

 private:
  VimraFileVersion version_;
  std::shared_ptr<const EncodingSettings> settings_;
};

// The dictionary decision for Utf8 arrays: fewer distinct values than the settings'
// dictionary threshold (the process's settings read it at every decision).
bool should_dictionary_encode(const std::vector<arrow::ArrayRef>& arrays, const EncodingSettings& settings);

}  // namespace vimra::encoding

namespace vimra::encoding {

// Integers packed to one width per page in FastLanes chunks of 1024 values.
class BitpackedForNonNegArrayEncoder final : public ArrayEncoder {
 public:
  BitpackedForNonNegArrayEncoder(uint64_t compressed_bit_width, arrow::DataTypeRef original_data_type)
      : compressed_bit_width_(compressed_bit_width), original_data_type_(std::move(original_data_type)) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  uint64_t compressed_bit_width_;
  arrow::DataTypeRef original_data_type_;
};

// The width that holds every non-null value of the arrays (at least 1).
Result<uint64_t> compute_compressed_bit_width(const std::vector<arrow::ArrayRef>& arrays);

// A packed struct's children side by side, row after row, in one buffer.
class PackedStructEncoder final : public ArrayEncoder {
 public:
  explicit PackedStructEncoder(std::vector<std::unique_ptr<ArrayEncoder>> inner_encoders)
      : inner_encoders_(std::move(inner_encoders)) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::vector<std::unique_ptr<ArrayEncoder>> inner_encoders_;
};

}  // namespace vimra::encoding

#include "vimra-encoding/encodings21.pb.h"

namespace vimra::encoding {

// FSST-compresses a page's strings and hands them, as ordinary variable-width values, to an
// inner encoder; the symbol table travels in the encoding.
class FsstArrayEncoder final : public ArrayEncoder {
 public:
  explicit FsstArrayEncoder(std::unique_ptr<ArrayEncoder> inner_encoder) : inner_encoder_(std::move(inner_encoder)) {}
  std::string debug_string() const override;
  Result<EncodedArray> encode(DataBlock data, const arrow::DataTypeRef& data_type,
                              uint32_t& buffer_index) const override;

 private:
  std::unique_ptr<ArrayEncoder> inner_encoder_;
};

struct FsstCompressed {
  VariableWidthBlock data;
  VimraBuffer symbol_table;
};

// The strings of a variable-width block (32- or 64-bit offsets) compressed with FSST.
Result<FsstCompressed> fsst_compress_block(DataBlock block);

// The format 2.1 encoding of FSST-compressed values.
::vimra::encodings21::CompressiveEncoding make_fsst_compressive_encoding(
    ::vimra::encodings21::CompressiveEncoding inner, std::vector<uint8_t> symbol_table);

}  // namespace vimra::encoding
