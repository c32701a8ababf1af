#pragma once
// Rewriting some columns of one fragment: the updater reads the fragment's live rows batch
// by batch, takes a batch of new values for each, and writes them as one new data file
// holding a row for every physical row (deleted rows get a filler that stays deleted), which
// `finish` appends to the fragment's record.
//
//   auto u = VIMRA_TRY(open_updater(fragment, {"a", "_rowaddr"}, schemas, std::nullopt));
//   while (auto batch = VIMRA_TRY(u.next())) VIMRA_TRY(u.update(new_values_for(*batch)));
//   Fragment updated = VIMRA_TRY(u.finish());

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-io/storage_options.h"
#include "vimra/fragment.h"
#include "vimra/write.h"

namespace vimra {

// Rows per batch: VIMRA_DEFAULT_BATCH_SIZE when set, else 1024. A value that is not a
// positive number is a configuration error (InvalidInput), never a batch size of 0.
Result<uint32_t> default_update_batch_size(const io::EnvLookup& env = io::process_env());

class Updater {
 public:
  // `schemas`: (what the new file holds, the dataset's schema); none: the reader's columns.
  static Result<Updater> try_new(FileFragment fragment, FragmentReader reader,
                                 std::shared_ptr<const DeletionVector> deletions,
                                 std::optional<std::pair<Schema, Schema>> schemas, std::optional<uint32_t> batch_size,
                                 const io::EnvLookup& env = io::process_env());

  // The next batch of live rows, in row order; none at the end.
  Result<std::optional<arrow::RecordBatch>> next();
  // The new values for the rows of the batch `next` gave last (same row count).
  Status update(const arrow::RecordBatch& values);
  // The fragment's record with the new data file appended last.
  Result<Fragment> finish();

  uint32_t batch_size() const { return batch_size_; }

 private:
  Updater() = default;
  // One row per physical row of the range the batch covers: a filler (the batch's first
  // row) at each deleted offset.
  Result<arrow::RecordBatch> add_blanks(const arrow::RecordBatch& batch, uint64_t end);

  std::optional<FileFragment> fragment_;
  std::optional<std::pair<Schema, Schema>> schemas_;
  uint32_t batch_size_ = 1024;
  std::vector<uint32_t> deleted_;  // ascending
  size_t deleted_pos_ = 0;
  uint64_t physical_pos_ = 0;  // the next physical row to write
  uint64_t num_physical_rows_ = 0;
  BatchFutureStream input_;
  std::unique_ptr<DataFileWriter> writer_;
  std::optional<arrow::RecordBatch> last_input_;
  std::optional<arrow::RecordBatch> last_written_;
};

// Opens an updater over the named columns of `fragment` (`_rowaddr`, `_rowid` request row
// columns). NotSupported for a column of a storage class other than the default.
Result<Updater> open_updater(const FileFragment& fragment, const std::vector<std::string>& columns,
                             std::optional<std::pair<Schema, Schema>> schemas, std::optional<uint32_t> batch_size);

}  // namespace vimra
