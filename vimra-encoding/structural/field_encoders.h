// The field encoders of format 2.1. Struct and list fields own no column: they record their
// layer of levels and pass the child arrays down; every leaf (a primitive column, a packed
// struct, a dictionary column or a blob's descriptors) is one physical column whose pages
// are built by encode_structural_primitive on the CPU pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "vimra-encoding/field_encoder.h"
#include "vimra-encoding/structural/page_encoder.h"
#include "vimra-encoding/structural/repdef.h"
#include "vimra-encoding/version.h"

namespace vimra::encoding {

class CompressionStrategy;

// The leaf column: accumulates arrays and their levels, then encodes them as one page.
class PrimitiveStructuralEncoder final : public FieldEncoder {
 public:
  PrimitiveStructuralEncoder(Field field, uint32_t column_index, uint64_t cache_bytes, bool keep_input_arrays,
                             std::shared_ptr<const CompressionStrategy> compression_strategy,
                             std::shared_ptr<const arrow::Metadata> encoding_metadata,
                             std::shared_ptr<const EncodingSettings> settings = EncodingSettings::from_process());

  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override;
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override;
  uint32_t num_columns() const override { return 1; }

 private:
  EncodeTask do_flush(std::vector<arrow::ArrayRef> arrays, std::vector<RepDefBuilder> repdefs, uint64_t row_number,
                      uint64_t num_rows);

  Field field_;
  uint32_t column_index_;
  bool keep_input_arrays_;
  AccumulationQueue accumulation_queue_;
  std::vector<RepDefBuilder> accumulated_repdefs_;
  std::shared_ptr<const CompressionStrategy> compression_strategy_;
  std::shared_ptr<const arrow::Metadata> encoding_metadata_;
  std::shared_ptr<const EncodingSettings> settings_;
};

class StructStructuralEncoder final : public FieldEncoder {
 public:
  StructStructuralEncoder(bool keep_input_arrays, std::vector<std::unique_ptr<FieldEncoder>> children)
      : keep_input_arrays_(keep_input_arrays), children_(std::move(children)) {}
  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override;
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override;
  uint32_t num_columns() const override;

 private:
  bool keep_input_arrays_;
  std::vector<std::unique_ptr<FieldEncoder>> children_;
};

class ListStructuralEncoder final : public FieldEncoder {
 public:
  ListStructuralEncoder(bool keep_input_arrays, std::unique_ptr<FieldEncoder> child)
      : keep_input_arrays_(keep_input_arrays), child_(std::move(child)) {}
  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override { return child_->flush(external); }
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override {
    return child_->finish(external);
  }
  uint32_t num_columns() const override { return child_->num_columns(); }

 private:
  bool keep_input_arrays_;
  std::unique_ptr<FieldEncoder> child_;
};

// Values stored as out-of-line buffers; the column holds a packed (position, size) per row.
class BlobStructuralEncoder final : public FieldEncoder {
 public:
  static Result<std::unique_ptr<BlobStructuralEncoder>> create(
      const Field& field, uint32_t column_index, uint64_t cache_bytes, bool keep_input_arrays,
      std::shared_ptr<const CompressionStrategy> compression_strategy,
      std::shared_ptr<const EncodingSettings> settings = EncodingSettings::from_process());

  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override {
    return descriptor_encoder_->flush(external);
  }
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override {
    return descriptor_encoder_->finish(external);
  }
  uint32_t num_columns() const override { return descriptor_encoder_->num_columns(); }

  // One (position, size) per row, each non-empty value added to `external`; the struct's
  // validity is the blob array's.
  static Result<arrow::ArrayRef> make_descriptors(const arrow::ArrayRef& array, OutOfLineBuffers& external);

 private:
  explicit BlobStructuralEncoder(std::unique_ptr<PrimitiveStructuralEncoder> d) : descriptor_encoder_(std::move(d)) {}
  std::unique_ptr<PrimitiveStructuralEncoder> descriptor_encoder_;
};

// The format 2.1 field-encoding strategy: the same entry point as the format 2.0 one.
class StructuralEncodingStrategy final : public FieldEncodingStrategy {
 public:
  explicit StructuralEncodingStrategy(std::shared_ptr<const CompressionStrategy> compression_strategy,
                                      VimraFileVersion version = VimraFileVersion::V2_0,
                                      std::shared_ptr<const EncodingSettings> settings = nullptr);
  // What the data file writer uses for 2.1 and next: the default compression strategy with
  // empty settings, the version left at V2_0.
  static StructuralEncodingStrategy for_v2_1();

  std::string debug_string() const override;
  Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy& root, const Field& field,
                                                             ColumnIndexSequence& column_index,
                                                             const EncodingOptions& options) const override;
  Result<std::unique_ptr<FieldEncoder>> do_create_field_encoder(
      const FieldEncodingStrategy& root, const Field& field, ColumnIndexSequence& column_index,
      const EncodingOptions& options, const std::shared_ptr<const arrow::Metadata>& root_metadata) const;

  const std::shared_ptr<const CompressionStrategy>& compression_strategy() const { return compression_strategy_; }

 private:
  std::shared_ptr<const CompressionStrategy> compression_strategy_;
  VimraFileVersion version_;
  std::shared_ptr<const EncodingSettings> settings_;
};

}  // namespace vimra::encoding
