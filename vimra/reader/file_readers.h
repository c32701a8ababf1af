#pragma once
// The readers of a fragment's data files, one per file that holds projected fields, and the
// reader of the fields no file holds. Each hands back a stream of read tasks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-encoding/read_batch_task.h"
#include "vimra-file/reader.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-io/scheduler.h"

namespace vimra {

using encoding::ReadBatchTask;
using encoding::ReadTaskStream;

namespace datafile::v1 {
class LegacyFileReader;
}
// The reader of one version-1 data file (vimra-file/v1/reader.h).
using datafile::v1::LegacyFileReader;

// The reader of one data file of a fragment. Shared between threads; every read gets the
// projection it reads and hands back a stream of read tasks, whose work has not started.
class GenericFileReader {
 public:
  virtual ~GenericFileReader() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<ReadTaskStream> read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                                  std::shared_ptr<const Schema> projection) const = 0;
  virtual Result<ReadTaskStream> read_ranges_tasks(std::shared_ptr<const std::vector<RowRange>> ranges,
                                                   uint32_t batch_size,
                                                   std::shared_ptr<const Schema> projection) const = 0;
  virtual Result<ReadTaskStream> read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const = 0;
  // Every row of the file, decoded on the calling thread; the batches of read_all_tasks.
  Result<std::vector<arrow::RecordBatch>> read_all_in_place(uint32_t batch_size,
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

// A format 2.0 or 2.1 data file. Without a file scheduler the reader reads the file's bytes
// from memory.
class V2Reader final : public GenericFileReader {
 public:
  V2Reader(std::shared_ptr<datafile::FileReader> reader, std::shared_ptr<const Schema> projection,
           std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx, uint32_t default_priority,
           std::shared_ptr<io::FileScheduler> file_scheduler, std::shared_ptr<io::ScanScheduler> root,
           std::shared_ptr<const datafile::ReaderProjection> own_columns = nullptr);

  std::string debug_string() const override;
  Result<ReadTaskStream> read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                          std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> read_ranges_tasks(std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size,
                                           std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const override;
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
  // Its bytes are held in memory (opened from the opened-file cache): its reads cost no I/O.
  bool reads_from_memory() const { return file_scheduler_ == nullptr; }
  // The plain values of its own projection in the file image held in memory, when there are
  // such (FileReader::plain_image).
  std::optional<datafile::FileReader::PlainImage> plain_image() const;
  // The base priority a take with `priority` queues its reads at.
  uint64_t take_base_priority(std::optional<uint32_t> priority) const;
  // take_all_tasks with the reads queued, permitted and counted under `via` rather than the
  // scan scheduler the file was opened under (the same one when `via` is null or that one):
  // a reader kept across scans serves each take under the taking scan's own scheduler.
  // `indices`, when given, are `rows` already made into the read's parameters (a fragment's
  // take makes them once for all of its files).
  Result<ReadTaskStream> take_all_tasks_under(std::span<const uint32_t> rows, uint32_t batch_size,
                                              std::shared_ptr<const Schema> projection,
                                              std::optional<uint32_t> priority,
                                              const std::shared_ptr<io::ScanScheduler>& via,
                                              const io::ReadBatchParams* indices = nullptr) const;
  // The same opened file under `root` instead, for takes through take_all_tasks_under: the
  // copy's own reads go without the decoders' cache and with default reader options.
  Result<std::unique_ptr<V2Reader>> under(const std::shared_ptr<io::ScanScheduler>& root) const;

 private:
  // The file's reader again over `io`, from the metadata already read, with the reader's own
  // cache and options (a take or a scan under another scheduler validates and caches as the
  // reader does).
  Result<std::shared_ptr<datafile::FileReader>> reader_over(std::shared_ptr<encoding::EncodingsIo> io) const;
  Result<ReadTaskStream> read(const io::ReadBatchParams& params, uint32_t batch_size,
                              const std::shared_ptr<const Schema>& projection,
                              const std::shared_ptr<datafile::FileReader>& reader) const;

  std::shared_ptr<datafile::FileReader> reader_;
  std::shared_ptr<const Schema> projection_;
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx_;
  uint32_t default_priority_ = 0;
  std::shared_ptr<io::FileScheduler> file_scheduler_;
  std::shared_ptr<io::ScanScheduler> root_;
  // The columns of `projection_` in the file, when worked out before: a read of the
  // reader's own projection then maps no field ids.
  std::shared_ptr<const datafile::ReaderProjection> own_columns_;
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
  Result<ReadTaskStream> read_ranges_tasks(std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size,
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

// The Arrow schema of a fragment reader over `projection`, before `_rowid`/`_rowaddr`.
arrow::SchemaRef projection_output_schema(const Schema& projection);

// A batch of `rows` rows of nulls in every field of `schema`.
Result<arrow::RecordBatch> null_batch(const arrow::SchemaRef& schema, uint64_t rows);
// Batches of null rows for `count` rows, at most `batch_size` each.
ReadTaskStream null_batch_tasks(arrow::SchemaRef schema, uint64_t count, uint32_t batch_size);

}  // namespace vimra
