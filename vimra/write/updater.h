#pragma once
// Giving one fragment new column values without touching its data files: the updater reads
// chosen columns batch by batch, takes back a batch of new values per batch read, and writes
// them into one new data file of the fragment, row-aligned with the others (deleted rows get
// a filler row, so the fragment's deletion vector still applies). Nothing is committed here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/deletion.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra/fragment/fragment.h"
#include "vimra/exec/scan_settings.h"
#include "vimra/write/write.h"

namespace vimra {

// The schema of the new data file (with the ids it must carry) and the dataset's whole
// schema after the change.
using UpdaterSchemas = std::pair<Schema, Schema>;

class Updater {
 public:
  // Rows per batch: a version-1 fragment's own batches, else `batch_size`, else
  // VIMRA_DEFAULT_BATCH_SIZE, else 1,024. A size of 0 (given or configured) is InvalidInput:
  // it could never cut the fragment into batches.
  static Result<Updater> try_new(FileFragment fragment, FragmentReader reader, DeletionVector deletions,
                                 std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
                                 const ScanSettings& settings = ScanSettings::from_process());
  static Result<Updater> new_(FileFragment fragment, FragmentReader reader, DeletionVector deletions,
                              std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size) {
    return try_new(std::move(fragment), std::move(reader), std::move(deletions), std::move(schemas), batch_size);
  }

  Updater(Updater&&) = default;
  Updater& operator=(Updater&&) = default;

  // The next batch of live rows of the read columns; null once the fragment is read. The
  // pointer stays valid until the next call.
  Result<const arrow::RecordBatch*> next();
  // The new values for the batch `next` returned last, as many rows as it had.
  Status update(arrow::RecordBatch batch);
  // The fragment's record with the new data file appended (unchanged without any update).
  Result<Fragment> finish();

  uint32_t batch_size() const { return batch_size_; }
  const std::optional<Schema>& new_columns_schema() const { return new_columns_schema_; }
  // The dataset's schema with the new columns, once known (given, or from the first update).
  const std::optional<Schema>& merged_schema() const { return merged_schema_; }

 private:
  Updater() = default;
  // The batch with a filler row (a copy of its first row) at each deleted offset its range
  // covers; a batch without rows whose range covers deleted offsets is refused.
  Result<arrow::RecordBatch> add_blanks(arrow::RecordBatch batch);
  // Rows of the version-1 batch the next update restores; none for other fragments.
  std::optional<uint32_t> legacy_batch_size() const;

  std::optional<FileFragment> fragment_;
  std::shared_ptr<FragmentReader> reader_;
  table_format::BatchFutureStream source_batches_;
  std::optional<arrow::RecordBatch> last_source_batch_;
  std::unique_ptr<DataFileWriter> writer_;
  std::optional<Schema> new_columns_schema_;
  std::optional<Schema> merged_schema_;
  bool exhausted_ = false;
  // The row counts of a version-1 fragment's batches, which the new file repeats one for
  // one (empty for other fragments), and the batch the next update restores.
  std::vector<uint32_t> legacy_batch_rows_;
  size_t legacy_batch_ = 0;
  uint32_t batch_size_ = 1024;
  uint32_t next_row_offset_ = 0;
  // The deleted offsets still to place, with one value of look-ahead; absent once run out.
  std::optional<DeletedOffsetIter> pending_deletions_;
  std::optional<uint32_t> lookahead_;
};

// Opens an updater over `fragment` reading `columns` (dotted paths; `_rowid`/`_rowaddr` ask
// for those columns; none: every column). A read of a non-default storage column is
// NotSupported.
Result<Updater> open_fragment_updater(const FileFragment& fragment, std::optional<std::vector<std::string>> columns,
                                      std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size);

}  // namespace vimra
