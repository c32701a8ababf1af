#pragma once
// Writing rows as new fragments: the write options, the progress observer, one data file
// writer, and the split of a batch stream into files by row and byte limits. Nothing here
// commits; the fragments come back unnumbered. Calls block like the store calls under them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

namespace vimra {

using table_format::DataFile;
using table_format::Fragment;
using encoding::VimraFileVersion;

enum class WriteMode : uint8_t { Create = 0, Append = 1, Overwrite = 2 };

// Told when a fragment's data file is started and when one is closed on a limit.
class FragmentWriteProgress {
 public:
  virtual ~FragmentWriteProgress() = default;
  virtual std::string debug_string() const = 0;
  virtual Status fragment_started(const Fragment& fragment) = 0;
  virtual Status fragment_finished(const Fragment& fragment) = 0;
};

class NoopFragmentWriteProgress final : public FragmentWriteProgress {
 public:
  std::string debug_string() const override { return "NoopFragmentWriteProgress"; }
  Status fragment_started(const Fragment&) override { return {}; }
  Status fragment_finished(const Fragment&) override { return {}; }
};

struct AutoCleanupParams {
  uint64_t interval = 20;
  std::chrono::seconds older_than = std::chrono::days(14);
  bool operator==(const AutoCleanupParams&) const = default;
};

inline constexpr uint64_t kDefaultMaxRowsPerFile = 1024 * 1024;
inline constexpr uint64_t kDefaultMaxRowsPerGroup = 1024;
inline constexpr uint64_t kDefaultMaxBytesPerFile = 90ull << 30;

struct WriteParams {
  std::optional<AutoCleanupParams> auto_cleanup = AutoCleanupParams{};
  std::optional<io::ObjectStoreParams> store_params;
  std::shared_ptr<FragmentWriteProgress> progress = std::make_shared<NoopFragmentWriteProgress>();
  uint64_t max_rows_per_file = kDefaultMaxRowsPerFile;
  uint64_t max_rows_per_group = kDefaultMaxRowsPerGroup;
  uint64_t max_bytes_per_file = kDefaultMaxBytesPerFile;
  table_format::CommitHandlerRef commit_handler;
  std::shared_ptr<Session> session;
  std::shared_ptr<const std::map<std::string, std::string>> transaction_properties;
  bool enable_move_stable_row_ids = false;
  bool enable_v2_manifest_paths = false;
  bool skip_auto_cleanup = false;
  WriteMode mode = WriteMode::Create;
  std::optional<VimraFileVersion> data_storage_version;
  // Set only by a write that appends its fragments to an existing dataset itself: its
  // commit syncs the new data files and the data folder beside the transaction file,
  // before the version is published, so the data files' puts skip their own syncs of
  // bytes and folder. Blob files and version-1 files keep theirs.
  bool data_files_synced_by_commit = false;
};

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
// entry to the caller (a version-2 file only).
Result<std::unique_ptr<DataFileWriter>> create_data_file_writer(const io::ObjectStore& store, const objstore::Path& base,
                                                                const Schema& schema, VimraFileVersion version,
                                                                bool synced_by_caller = false);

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
// and Append on an existing dataset) and the storage version, and writes the ordinary and
// the blob columns side by side from one pass over `data`: either write failing ends the
// other's wait for the shared stream.
Result<FragmentWriteResult> write_fragments_internal(const Dataset* dataset, const io::ObjectStore& store,
                                                     const objstore::Path& base, const Schema& schema,
                                                     BoxStream<arrow::RecordBatch> data, WriteParams params);

// One pass over `source` for two readers: each batch goes to both, and the reader ahead
// waits (holding at most one batch) until the other has taken it or has gone.
std::pair<BoxStream<arrow::RecordBatch>, BoxStream<arrow::RecordBatch>> share_batch_stream(
    BoxStream<arrow::RecordBatch> source);

// Checks one batch against the dataset schema a write stores it under: InvalidInput naming
// the first column that holds nulls the schema refuses.
Status check_batch_nulls(const arrow::RecordBatch& batch, const Schema& schema);

}  // namespace vimra
