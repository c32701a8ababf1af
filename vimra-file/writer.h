#pragma once
// The writer of a data file: record batches go to one field encoder per top-level field,
// whose pages are stored, padded to 64 bytes, as soon as they are encoded; finishing adds
// the schema, the column metadata, both offset tables and the footer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-encoding/field_encoder.h"
#include "vimra-file/data_file_settings.h"
#include "vimra-file/file.pb.h"
#include "vimra-file/file_version.h"
#include "vimra-io/object_writer.h"

namespace vimra::datafile {

struct V2FileWriterOptions {
  // Split evenly between the top-level fields; 8 MiB per field when unset.
  std::optional<uint64_t> data_cache_bytes;
  // The settings' limit when unset (VIMRA_FILE_WRITER_MAX_PAGE_BYTES, else 32 MiB).
  std::optional<uint64_t> max_page_bytes;
  std::shared_ptr<const encoding::FieldEncodingStrategy> encoding_strategy;
  std::optional<bool> share_input_arrays;
  std::optional<VimraFileVersion> format_version;
};

// Writes `data` and then 0x48 bytes up to the next multiple of 64 of its length.
Status write_aligned_buffer(io::Writer& writer, std::span<const uint8_t> data);

class V2FileWriter {
 public:
  // Refuses Legacy (written by the version-1 writer) with InvalidInput.
  static Result<std::unique_ptr<V2FileWriter>> try_new(
      std::unique_ptr<io::ObjectWriter> object_writer, Schema schema, V2FileWriterOptions options,
      const DataFileSettings& settings = DataFileSettings::from_process());
  // Over any byte sink; `finish` then closes the sink instead of shutting an object down.
  static Result<std::unique_ptr<V2FileWriter>> try_new_with_writer(
      std::unique_ptr<io::Writer> writer, Schema schema, V2FileWriterOptions options,
      const DataFileSettings& settings = DataFileSettings::from_process());
  ~V2FileWriter();

  Status write_batch(const arrow::RecordBatch& batch);
  uint64_t tell() const { return writer_->tell(); }
  VimraFileVersion file_version() const { return options_.format_version.value_or(VimraFileVersion::V2_0); }
  const std::vector<std::pair<uint32_t, uint32_t>>& field_column_pairs() const { return field_column_pairs_; }

  // Its number in the global-buffer table: 1 for the first buffer added.
  Result<uint32_t> append_global_buffer(std::span<const uint8_t> data);
  void put_schema_metadata(std::string key, std::string value);
  // The rows written. The writer is of no use afterwards.
  Result<uint64_t> finish();

  // The page-storing steps, also used by finish.
  Status store_pages(std::vector<encoding::EncodeTask> tasks);
  Status store_page(encoding::EncodedPage page);

 private:
  V2FileWriter() = default;
  Status init_column_writers(Schema schema, const DataFileSettings& settings);
  Status write_side_buffers(encoding::OutOfLineBuffers& side);

  V2FileWriterOptions options_;
  std::unique_ptr<io::Writer> writer_;
  io::ObjectWriter* object_writer_ = nullptr;  // the same sink when it is an object writer
  Schema schema_;
  std::map<std::string, std::string> pending_metadata_;
  std::vector<std::unique_ptr<encoding::FieldEncoder>> column_encoders_;
  std::vector<vimra::file::ColumnMetadata> column_records_;
  std::vector<std::pair<uint32_t, uint32_t>> field_column_pairs_;
  std::vector<std::pair<uint64_t, uint64_t>> extra_global_buffers_;
  uint64_t row_count_ = 0;
  // The in-memory size of the columns written so far.
  uint64_t input_bytes_ = 0;
  uint32_t column_count_ = 0;
};

}  // namespace vimra::datafile
