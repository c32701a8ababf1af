#pragma once
// The version-1 data file writer. Each `write` call appends one batch: a page per field
// (plain pages for fixed-width columns, binary pages, dictionary key pages, an offsets page
// per list), recorded in the page table, plus a row of page statistics. `finish` appends
// the page table, the statistics batch under a page table of its own, the dictionary
// values, the schema, the framed Metadata record and the 16-byte footer.
//
// The format stores no validity: data it cannot give back as written (nulls in plain or key
// pages, empty values in nullable binary columns, which read back as null) is refused
// rather than written. A writer whose `write` or `finish` failed part-way refuses every
// later call, so no file is completed from tables that disagree.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-file/v1/metadata.h"
#include "vimra-file/v1/page_table.h"
#include "vimra-file/v1/statistics.h"
#include "vimra-io/object_writer.h"

namespace vimra::datafile::v1 {

struct FileWriterOptions {
  // Fields whose pages get statistics: every field when absent, none when empty.
  std::optional<std::vector<int32_t>> collect_stats_for_fields;
};

// Stores the file's schema inside the file at the writer's position and returns that
// position. The table layer supplies it (the schema is kept as a Manifest record).
using StoreSchemaFn = std::function<Result<uint64_t>(io::Writer&, const Schema&)>;

class FileWriter {
 public:
  // Writes nothing. Without `store_schema` the file keeps no schema of its own.
  FileWriter(std::unique_ptr<io::ObjectWriter> object_writer, Schema schema, FileWriterOptions options = {},
             StoreSchemaFn store_schema = nullptr);

  // Appends the record batches as one batch of the file; an empty list does nothing.
  // Errors before anything is written: the batch schema's conversion, SchemaMismatch,
  // InvalidInput for nulls in a non-nullable field, for data the format cannot store, for
  // a dictionary unlike the field's, and for rows that would pass 2^31 - 1; IO "FileWriter::
  // write: Field '{}' not found".
  Status write(std::span<const arrow::RecordBatch> batches);
  // The number of bytes handed to the object so far.
  uint64_t tell() const { return object_writer_->tell(); }
  // Completes the file; its row count. The size of the completed object is kept (`file_size`).
  Result<uint64_t> finish();
  // Stores (or replaces) an entry of the schema's metadata, kept in the file by `finish`.
  void add_metadata(std::string key, std::string value) { schema_.metadata[std::move(key)] = std::move(value); }

  // The object the file goes to: records framed between batches land at its position.
  io::Writer& object_writer() { return *object_writer_; }

  const Schema& schema() const { return schema_; }
  Schema& schema_mut() { return schema_; }
  const FileWriterOptions& options() const { return options_; }
  const Metadata& metadata() const { return metadata_; }
  const PageTable& page_table() const { return page_table_; }

 private:
  Status check_batches(std::span<const arrow::RecordBatch> batches) const;
  Result<uint64_t> finish_steps();
  Status write_statistics();

  std::unique_ptr<io::ObjectWriter> object_writer_;
  Schema schema_;
  FileWriterOptions options_;
  StoreSchemaFn store_schema_;
  int32_t batch_id_ = 0;
  PageTable page_table_;
  Metadata metadata_;
  std::optional<StatisticsCollector> stats_collector_;
  bool poisoned_ = false;
  bool finished_ = false;
};

// Writes the pages of one field for one batch: `arrays` hold its values from every record
// batch, in order. Records each page in `table`.
Status write_array(io::Writer& writer, const Field& field, std::span<const arrow::ArrayRef> arrays, int32_t batch,
                   PageTable& table);

// InvalidInput "The field `{}` contained null values even though the field is marked
// non-null in the schema", checked through the children.
Status check_field_nulls(const arrow::ArrayData& data, const Field& field);

// InvalidInput naming the field when the arrays hold what version-1 pages cannot give back:
// nulls in plain or key pages, null struct or list rows, or empty values in a nullable
// binary field.
Status check_storable(const Field& field, std::span<const arrow::ArrayRef> arrays);

// InvalidInput naming the field when dictionary values cannot be stored and read back as
// they are (nulls of a plain value type; empty binary values of a nullable field, nulls of
// a non-null one).
Status check_storable_dictionary(const Field& field, const arrow::Array& values);

// Writes dictionary values once per file: plain pages for numbers, a binary page for
// binary and string values; the position written. IO "Does not support {} as dictionary
// value type" for any other type.
Result<uint64_t> write_dictionary_values(io::Writer& writer, const arrow::ArrayRef& values);

// IO "Vimra field {} misses dictionary info", "Vimra field {} is dictionary type, but misses
// the dictionary value array" and "Does not support {} as dictionary value type", and the
// refusals of check_storable_dictionary, for the first dictionary field that has them.
Status check_schema_dictionaries(const Schema& schema);

// Writes the values of every dictionary field of `schema` once, in ascending field id, and
// records their position and count in the field's dictionary record. Checked first.
Status write_schema_dictionaries(io::Writer& writer, Schema& schema);

}  // namespace vimra::datafile::v1
