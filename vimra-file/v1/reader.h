#pragma once
// The version-1 data file reader. Opening a file takes its Metadata and page tables from
// the file-metadata cache (only the first opener reads them); a read then turns the pages
// of one field in one batch into an Arrow array for a selection of that batch's rows.
//
// The reader, its Metadata, page tables and dictionary values never change after the open
// and are shared by every copy of the reader; any number of reads may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/cache.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-file/v1/metadata.h"
#include "vimra-file/v1/page_table.h"
#include "vimra-io/object_store.h"
#include "vimra-io/read_batch_params.h"

namespace vimra::datafile::v1 {

using PageTableRef = std::shared_ptr<const PageTable>;
using StatsPageTableRef = std::shared_ptr<const std::optional<PageTable>>;

class LegacyFileReader {
 public:
  // Opens the object (its size is asked for: sizes recorded by older writers are not the
  // file's) and builds the reader. `field_id_offset` and `max_field_id` bound the file's
  // page table (`page_field_id_range`).
  static Result<LegacyFileReader> open(const io::ObjectStore& store, const io::Path& path, Schema schema,
                                       uint32_t fragment_id, int32_t field_id_offset, int32_t max_field_id,
                                       const VimraCache* cache);
  // The same over an open object; `path` keys the page table in the cache.
  static Result<LegacyFileReader> open_from_reader(std::string_view path, io::ReaderRef reader, MetadataRef metadata,
                                                   Schema schema, uint32_t fragment_id, int32_t field_id_offset,
                                                   int32_t max_field_id, const VimraCache* cache);
  static Result<MetadataRef> read_metadata(const io::ReaderRef& reader, const VimraCache* cache) {
    return read_file_metadata(reader, cache);
  }
  // The statistics' page table, none when the file keeps no statistics (key: the path and
  // "stats").
  static Result<StatsPageTableRef> read_stats_page_table(const io::ReaderRef& reader, const VimraCache* cache);

  // The selected rows of one field of one batch, pages looked up in `table` (normally the
  // reader's own; the statistics are read through theirs).
  Result<arrow::ArrayRef> read_array(const Field& field, int32_t batch, const PageTable& table,
                                     const io::ReadBatchParams& params) const;
  // The selected rows of one batch for the projection's top-level fields, up to the
  // object's I/O parallelism of field reads at once. InvalidInput "no fields requested".
  Result<arrow::RecordBatch> read_batch(int32_t batch, const io::ReadBatchParams& params, const Schema& projection) const;
  // Every row of one batch.
  Result<arrow::RecordBatch> read_batch(int32_t batch, const Schema& projection) const;
  // The same with the projection's Arrow schema already made.
  Result<arrow::RecordBatch> read_batch_as(int32_t batch, const io::ReadBatchParams& params, const Schema& projection,
                                           const arrow::SchemaRef& arrow_schema) const;
  // Rows of the file in any order (repeats allowed), read batch by batch; the result holds
  // them in ascending row order. InvalidInput "batch_id: {} out of bounds" past the last row.
  Result<arrow::RecordBatch> take(std::span<const uint32_t> indices, const Schema& projection) const;
  // The rows [start, end) of the whole file, joined across batches. An empty range
  // (start >= end) is an empty batch of the projection, read from nothing; IO "Range {}..{}
  // is out of bounds {}" for an end past the last row.
  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end, const Schema& projection) const;
  // The page statistics of the listed fields (one struct column per field, named by its id,
  // one row per batch); none when the file or those fields have none.
  Result<std::optional<arrow::RecordBatch>> read_page_stats(std::span<const int32_t> field_ids) const;

  const Schema& schema() const { return schema_; }
  const MetadataRef& metadata() const { return metadata_; }
  const PageTableRef& page_table() const { return page_table_; }
  const StatsPageTableRef& stats_page_table() const { return stats_page_table_; }
  const io::ReaderRef& object_reader() const { return reader_; }
  uint64_t fragment_id() const { return fragment_id_; }
  uint32_t num_batches() const { return metadata_->num_batches(); }
  uint64_t num_rows() const { return metadata_->num_rows(); }

  // FileReader { fragment: 0, path: "..." }
  std::string debug_string() const;
  // What the reader holds beyond its own record; objects shared with readers already
  // counted in `ctx` count nothing.
  size_t owned_footprint(DeepSizeContext& ctx) const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const { return owned_footprint(ctx); }

 private:
  LegacyFileReader(io::ReaderRef reader, MetadataRef metadata, PageTableRef page_table, Schema schema,
                   StatsPageTableRef stats, uint64_t fragment_id)
      : reader_(std::move(reader)),
        metadata_(std::move(metadata)),
        page_table_(std::move(page_table)),
        schema_(std::move(schema)),
        stats_page_table_(std::move(stats)),
        fragment_id_(fragment_id) {}

  io::ReaderRef reader_;
  MetadataRef metadata_;
  PageTableRef page_table_;
  Schema schema_;
  StatsPageTableRef stats_page_table_;
  uint64_t fragment_id_;
};

// Fills the loaded values of every dictionary field at or under `field` from the file the
// schema was read from. Integer, floating-point and decimal values are plain pages, binary
// and string values binary pages, their empty values read as nulls only for a nullable
// field. Every value type the writers store is loaded back: a
// legacy dataset or manifest with float dictionaries that could be written but not read
// would be lost once committed. `Schema` "Does not support {} as dictionary value type" for
// the rest, before anything is read.
Status load_dictionary_values(Field& field, const io::ReaderRef& reader);
// The same for every top-level field, stopping at the first failure.
Status load_schema_dictionaries(Schema& schema, const io::ReaderRef& reader);

}  // namespace vimra::datafile::v1
