#pragma once
// One fragment of a dataset version: counting its rows, loading its deletions, opening it
// for a projection (one reader per data file that holds projected fields, nulls for the
// rest) and reading it back with deletions and row ids applied; and marking rows of it
// deleted. Calls block like the store calls under them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/deletion.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/schema.h"
#include "vimra-core/tasks.h"
#include "vimra-file/reader.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-io/scheduler.h"
#include "vimra-table/fragment.h"
#include "vimra-table/read_task.h"
#include "vimra-table/row_id_sequence.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

using table_format::BatchFutureStream;
using table_format::DataFile;
using table_format::Fragment;
using table_format::ReadTaskStream;
using BatchReadTask = table_format::ReadTask;

namespace datafile::v1 {
class LegacyFileReader;
}
// The reader of one version-1 data file (vimra-file/v1/reader.h).
using datafile::v1::LegacyFileReader;
class Updater;

// The reader of one data file of a fragment. Shared between threads; every read gets the
// projection it reads and hands back a stream of read tasks.
class GenericFileReader {
 public:
  virtual ~GenericFileReader() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<ReadTaskStream> read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                                  std::shared_ptr<const Schema> projection) const = 0;
  virtual Result<ReadTaskStream> read_ranges_tasks(std::shared_ptr<const std::vector<io::U64Range>> ranges,
                                                   uint32_t batch_size,
                                                   std::shared_ptr<const Schema> projection) const = 0;
  virtual Result<ReadTaskStream> read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const = 0;
  // Every row of the file, decoded on the calling thread; the batches of read_all_tasks.
  virtual Result<std::vector<arrow::RecordBatch>> read_all_in_place(uint32_t batch_size,
                                                                    std::shared_ptr<const Schema> projection) const;
  virtual Result<ReadTaskStream> take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                                std::shared_ptr<const Schema> projection,
                                                std::optional<uint32_t> priority) const = 0;
  virtual uint32_t len() const = 0;
  virtual const std::shared_ptr<const Schema>& projection() const = 0;
  // Adds each column's stored bytes to its field's entry; the table gains no entries.
  virtual void update_storage_stats(std::unordered_map<uint32_t, uint64_t>& field_bytes) const = 0;
  virtual std::unique_ptr<GenericFileReader> clone_box() const = 0;
  virtual bool is_legacy() const { return false; }
  // A stored manifest can route a 2.x file to version-1 code: an error, never a stop.
  virtual Result<const LegacyFileReader*> as_legacy() const;
  virtual const LegacyFileReader* try_as_legacy() const { return nullptr; }
  virtual LegacyFileReader* try_as_legacy_mut() { return nullptr; }
};

// A format 2.0 or 2.1 data file.
class V2Reader final : public GenericFileReader {
 public:
  V2Reader(std::shared_ptr<datafile::FileReader> reader, std::shared_ptr<const Schema> projection,
           std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx, uint32_t default_priority,
           std::shared_ptr<io::FileScheduler> file_scheduler, std::shared_ptr<io::ScanScheduler> root);

  std::string debug_string() const override;
  Result<ReadTaskStream> read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                          std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> read_ranges_tasks(std::shared_ptr<const std::vector<io::U64Range>> ranges, uint32_t batch_size,
                                           std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const override;
  Result<std::vector<arrow::RecordBatch>> read_all_in_place(uint32_t batch_size,
                                                            std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                        std::shared_ptr<const Schema> projection,
                                        std::optional<uint32_t> priority) const override;
  // The file's rows; opening refuses a file of 2^32 rows or more, so nothing is cut.
  uint32_t len() const override { return static_cast<uint32_t>(reader_->num_rows()); }
  const std::shared_ptr<const Schema>& projection() const override { return projection_; }
  void update_storage_stats(std::unordered_map<uint32_t, uint64_t>& field_bytes) const override;
  std::unique_ptr<GenericFileReader> clone_box() const override;

  uint32_t default_priority() const { return default_priority_; }
  const std::shared_ptr<datafile::FileReader>& file_reader() const { return reader_; }
  // The base priority a take with `priority` queues its reads at.
  uint64_t take_base_priority(std::optional<uint32_t> priority) const;

 private:
  Result<ReadTaskStream> read(const io::ReadBatchParams& params, uint32_t batch_size,
                              const std::shared_ptr<const Schema>& projection,
                              const std::shared_ptr<datafile::FileReader>& reader) const;

  std::shared_ptr<datafile::FileReader> reader_;
  std::shared_ptr<const Schema> projection_;
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx_;
  uint32_t default_priority_ = 0;
  std::shared_ptr<io::FileScheduler> file_scheduler_;
  std::shared_ptr<io::ScanScheduler> root_;
};

// Fields that no data file of the fragment holds: every read yields all-null columns.
class NullReader final : public GenericFileReader {
 public:
  // With `legacy_batches` (the batch offsets of the fragment's version-1 files) reads are
  // cut along those batches, as the files' own readers cut them.
  NullReader(std::shared_ptr<const Schema> schema, uint32_t num_rows,
             std::shared_ptr<const std::vector<int32_t>> legacy_batches = nullptr)
      : schema_(std::move(schema)), num_rows_(num_rows), legacy_batches_(std::move(legacy_batches)) {}

  std::string debug_string() const override;
  Result<ReadTaskStream> read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                          std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> read_ranges_tasks(std::shared_ptr<const std::vector<io::U64Range>> ranges, uint32_t batch_size,
                                           std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                        std::shared_ptr<const Schema> projection,
                                        std::optional<uint32_t> priority) const override;
  uint32_t len() const override { return num_rows_; }
  const std::shared_ptr<const Schema>& projection() const override { return schema_; }
  void update_storage_stats(std::unordered_map<uint32_t, uint64_t>&) const override {}
  std::unique_ptr<GenericFileReader> clone_box() const override {
    return std::make_unique<NullReader>(schema_, num_rows_, legacy_batches_);
  }

 private:
  std::shared_ptr<const Schema> schema_;
  uint32_t num_rows_ = 0;
  std::shared_ptr<const std::vector<int32_t>> legacy_batches_;
};

struct FragmentOpenOptions {
  std::optional<uint32_t> priority;
  // Without one each data file gets a scheduler of its own and priority 0.
  std::shared_ptr<io::ScanScheduler> scheduler;
  std::optional<datafile::FileReaderOptions> file_reader_options;
  bool with_row_id = false;
  bool with_row_address = false;
  // Data files of at most this many bytes (as their records give the size) are read in
  // one request, metadata and pages together, and decoded from memory: for small
  // fragments read whole, where the several scheduled reads and hand-offs of an open cost
  // more than the bytes. 0: never.
  uint64_t read_whole_files_up_to = 0;
};

// The reader of one fragment for one projection.
class FragmentReader {
 public:
  // Version-1 readers (which must then all be version-1 with equal batch counts) are
  // checked here; the flags start false.
  static Result<FragmentReader> make(std::vector<std::unique_ptr<GenericFileReader>> readers,
                                     arrow::SchemaRef output_schema,
                                     std::shared_ptr<const DeletionVector> deletion_vec,
                                     std::shared_ptr<const table_format::RowIdSequence> row_id_sequence,
                                     uint64_t fragment_id, uint64_t num_rows, uint64_t num_physical_rows);

  FragmentReader(FragmentReader&&) = default;
  FragmentReader& operator=(FragmentReader&&) = default;
  // Every per-file reader cloned; the rest shared.
  FragmentReader copy() const;

  // "Table already has a column named _rowid" when the projection holds one.
  Result<FragmentReader> with_row_id() &&;
  Result<FragmentReader> with_row_address() &&;
  // Deleted rows are kept, with null `_rowid` and `_rowaddr`, instead of being dropped.
  FragmentReader& with_make_deletions_null();

  // Physical row offsets [start, end).
  Result<BatchFutureStream> read_range(uint32_t start, uint32_t end, uint32_t batch_size) const;
  // The live rows [start, end), counted over the rows not deleted.
  Result<BatchFutureStream> read_live_range(uint32_t start, uint32_t end, uint32_t batch_size) const;
  // Physical row ranges, ascending; format 2.x only.
  Result<BatchFutureStream> read_ranges(std::vector<io::U64Range> ranges, uint32_t batch_size) const;
  Result<BatchFutureStream> read_all(uint32_t batch_size) const;
  // The batches of read_all, read and finished on the calling thread: no task is started,
  // which for a small fragment (above all one opened with `read_whole_files_up_to`) costs
  // less than the hand-offs of the streamed read.
  Result<std::vector<arrow::RecordBatch>> read_all_in_place(uint32_t batch_size) const;
  // The rows at `offsets` in the order given, as one batch; deletions are not applied (the
  // caller chose the rows).
  static Result<arrow::RecordBatch> take_as_batch(const std::shared_ptr<const FragmentReader>& reader,
                                                  std::span<const uint32_t> offsets,
                                                  std::optional<uint32_t> priority = std::nullopt);

  // ---- version-1 fragments, batch by batch (every data file has the same batches) ----

  // The selected rows (positions within the batch, deleted rows counted) of batch `batch`
  // for `projection`, with `_rowid` and `_rowaddr` as the reader is set and deletions
  // applied. Only the data files holding a projected field are read.
  Result<arrow::RecordBatch> legacy_read_batch_projected(uint32_t batch, const io::ReadBatchParams& selection,
                                                         const Schema& projection) const;
  // The first data file's batch count; Internal when it is not a version-1 file.
  Result<uint32_t> legacy_num_batches() const;
  // Rows of batch `batch` of the first data file; none past its last batch or for a
  // fragment that is not version-1.
  std::optional<uint64_t> legacy_num_rows_in_batch(uint32_t batch) const;
  // The fragment row offset of the batch's first row.
  Result<uint32_t> legacy_batch_offset(uint32_t batch) const;
  // The page statistics of `schema`'s fields over every data file, merged column-wise;
  // none when no file keeps any for them.
  Result<std::optional<arrow::RecordBatch>> legacy_read_page_stats(const Schema& schema) const;

  const std::vector<std::unique_ptr<GenericFileReader>>& readers() const { return readers_; }
  const arrow::SchemaRef& output_schema() const { return output_schema_; }
  const std::shared_ptr<const DeletionVector>& deletion_vec() const { return deletion_vec_; }
  const std::shared_ptr<const table_format::RowIdSequence>& row_id_sequence() const { return row_id_sequence_; }
  uint64_t fragment_id() const { return fragment_id_; }
  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_physical_rows() const { return num_physical_rows_; }
  bool has_row_id() const { return with_row_id_; }
  bool has_row_address() const { return with_row_addr_; }

 private:
  FragmentReader() = default;
  Result<FragmentReader> with_special_field(const arrow::FieldRef& field, bool FragmentReader::*flag) &&;
  Status check_selection(const io::ReadBatchParams& params) const;
  Result<BatchFutureStream> read_selection(const io::ReadBatchParams& params, uint32_t batch_size) const;
  table_format::RowIdWrapConfig wrap_config(const io::ReadBatchParams& params) const;
  bool has_data_readers() const;

  std::vector<std::unique_ptr<GenericFileReader>> readers_;
  arrow::SchemaRef output_schema_;
  std::shared_ptr<const DeletionVector> deletion_vec_;
  std::shared_ptr<const table_format::RowIdSequence> row_id_sequence_;
  uint64_t fragment_id_ = 0;
  uint64_t num_rows_ = 0;
  uint64_t num_physical_rows_ = 0;
  bool with_row_id_ = false;
  bool with_row_addr_ = false;
  bool make_deletions_null_ = false;
};

class FileFragment {
 public:
  FileFragment(std::shared_ptr<const Dataset> dataset, Fragment metadata)
      : dataset_(std::move(dataset)), metadata_(std::move(metadata)) {}

  // The first fragment with the id, in manifest order.
  static std::optional<FileFragment> get_by_id(const Dataset& dataset, uint64_t id);

  const Fragment& metadata() const { return metadata_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  uint64_t id() const { return metadata_.id; }

  // The manifest's count when a writer version vouches for it, else the first data file's.
  Result<uint64_t> physical_rows() const;
  // Physical rows less deleted rows: the recorded deleted count when there is one, else
  // the deletion vector's length. More deletions than rows is a damaged deletion file.
  Result<uint64_t> count_rows() const;
  Result<std::shared_ptr<const DeletionVector>> get_deletion_vector() const;

  Result<FragmentReader> open(const Schema& projection, const FragmentOpenOptions& options) const;
  // None when the file holds no field of the projection (none: the dataset schema).
  Result<std::unique_ptr<GenericFileReader>> open_data_file(const DataFile& file, const Schema* projection,
                                                            const FragmentOpenOptions& options) const;

  // Merges the offsets into the fragment's deletions and writes a new deletion file. None
  // when no live row is left. Offsets at or past the physical rows are refused.
  Result<std::optional<FileFragment>> delete_row_offsets(const RoaringBitmap& offsets) &&;

  // An updater giving this fragment new columns (vimra/updater.h): reads `columns` (none:
  // every column), writes one new data file under the schema pair (new file, whole dataset).
  Result<Updater> updater(std::optional<std::vector<std::string>> columns,
                          std::optional<std::pair<Schema, Schema>> schemas, std::optional<uint32_t> batch_size) const;

 private:
  Result<std::vector<std::unique_ptr<GenericFileReader>>> open_data_files(const Schema& projection,
                                                                          const FragmentOpenOptions& options) const;
  Result<std::unique_ptr<GenericFileReader>> open_legacy_data_file(const DataFile& file, Schema wanted) const;

  std::shared_ptr<const Dataset> dataset_;
  Fragment metadata_;
};

// The take node's read of one fragment run: nothing happens until the work runs; then the
// reader's take with the offsets and the priority, its result unchanged.
Work<arrow::RecordBatch> take_fragment_rows(std::shared_ptr<const FragmentReader> reader,
                                            std::vector<uint32_t> row_offsets, uint32_t priority);


// The Arrow schema of a fragment reader over `projection`, before `_rowid`/`_rowaddr`.
arrow::SchemaRef projection_output_schema(const Schema& projection);

}  // namespace vimra
