#pragma once
// Writing rows as new fragments: one data file writer and the split of a batch stream into
// files by row and byte limits (the write options and the progress observer are in
// write_params.h). Nothing here commits; the fragments come back unnumbered. Calls block
// like the store calls under them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-core/tasks.h"
#include "vimra-encoding/version.h"
#include "vimra-file/writer.h"
#include "vimra-io/object_store.h"
#include "vimra-table/commit_handler.h"
#include "vimra-table/fragment.h"
#include "vimra/dataset/dataset.h"
#include "vimra/write/write_params.h"

namespace vimra {

using table_format::DataFile;
using table_format::Fragment;
using encoding::VimraFileVersion;

// `max_rows_per_file` 0 or 2^32 and above, `max_rows_per_group` 0: InvalidInput, before
// anything is written.
Status check_write_limits(const WriteParams& params);

// One open data file.
class DataFileWriter {
 public:
  virtual ~DataFileWriter() = default;
  virtual Status write(const std::vector<arrow::RecordBatch>& batches) = 0;
  virtual Result<uint64_t> tell() = 0;
  // The rows written and the file's record. The writer is of no use afterwards.
  virtual Result<std::pair<uint32_t, DataFile>> finish() = 0;
};

// A new data file "{uuid}.vimra" under `base`/data; a version-1 file (`Legacy`) keeps its
// schema inside itself, and each of its writes is one batch.
// `synced_by_caller` leaves the syncs of the file's bytes and of the data folder's new
// entry to the caller (a version-2 file only); so does `deferred` the wait for a small
// file's put (io::ObjectWriterOptions::deferred).
Result<std::unique_ptr<DataFileWriter>> create_data_file_writer(const io::ObjectStore& store, const objstore::Path& base,
                                                                const Schema& schema, VimraFileVersion version,
                                                                bool synced_by_caller = false,
                                                                std::shared_ptr<io::DeferredPuts> deferred = nullptr);

// The stream's rows as data files of at most `max_rows_per_file` rows (split at multiples
// of it counted from the stream's start) and about `max_bytes_per_file` bytes; one
// unnumbered fragment per file, in row order.
Result<std::vector<Fragment>> write_fragment_files(const WriteParams& params, const io::ObjectStore& store,
                                                   const objstore::Path& base, const Schema& schema,
                                                   BoxStream<arrow::RecordBatch> data, VimraFileVersion version);

// The rows of a write as fragments of `base`, for a dataset of `schema`: each batch must
// fit the schema (same names; a column declared non-nullable holds no nulls).
Result<std::vector<Fragment>> write_fragments(const WriteParams& params, const io::ObjectStore& store,
                                              const objstore::Path& base, const Schema& schema,
                                              BoxStream<arrow::RecordBatch> data);

// What a write made: fragments of the ordinary columns and, when the data has columns of
// storage class Blob, fragments of those in the `_blobs` dataset.
struct FragmentWriteResult {
  std::vector<Fragment> default_fragments;
  Schema default_schema;
  std::optional<std::pair<std::vector<Fragment>, Schema>> blob;
};

// Settles the schema the rows are stored under (the dataset's fields, by name, for Create
// and Append on an existing dataset) and the storage version, checks the columns that
// `data`'s schema declares against it before anything is read or written (a `Schema` error
// "Field {} not found" for a column it lacks, another type an error too, an empty stream
// included), and writes the ordinary and the blob columns side by side from one pass over
// `data`: either write failing ends the other's wait for the shared stream.
Result<FragmentWriteResult> write_fragments_internal(const Dataset* dataset, const io::ObjectStore& store,
                                                     const objstore::Path& base, const Schema& schema,
                                                     std::unique_ptr<arrow::BatchStream<VimraError>> data,
                                                     WriteParams params);

// Checks one batch against the dataset schema a write stores it under: InvalidInput naming
// the first column that holds nulls the schema refuses.
Status check_batch_nulls(const arrow::RecordBatch& batch, const Schema& schema);

}  // namespace vimra
