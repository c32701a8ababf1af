/*
 * Writes new column values for one fragment into an extra data file whose rows line up with the
 * fragment's physical rows, deleted ones included. The caller alternates next, which hands out a
 * batch of live rows, with update, which takes as many new rows, puts filler rows at the deleted
 * offsets and writes the result; finish closes the file and returns the fragment's record. Both
 * sides work from a shared row offset and one ascending run of deleted offsets, so each batch read
 * needs exactly one update, in order. Reading until next returns null also checks that no deleted
 * offset stayed unplaced.
 */
#include "vimra/write/updater.h"

#include <fmt/format.h>

#include <algorithm>

#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/tasks.h"
#include "vimra-file/file_version.h"
#include "vimra-file/v1/reader.h"
#include "vimra/write/insert.h"

namespace vimra {

namespace {

constexpr uint32_t kDefaultUpdaterBatchSize = 1024;

VimraError missing_too_many_rows() {
  return VimraError::not_supported("Missing too many rows in merge, run compaction to materialize deletions first");
}

}  // namespace

Result<Updater> Updater::try_new(FileFragment fragment, FragmentReader reader, DeletionVector deletions,
                                 std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
                                 const ScanSettings& settings) {
  Updater u;
  // Borrowed from `reader`, so it is used only before `reader` is moved into reader_ below. The
  // first file alone decides which way the batches are cut.
  const LegacyFileReader* legacy = reader.readers().empty() ? nullptr : reader.readers().front()->try_as_legacy();
  if (legacy != nullptr && legacy->num_batches() > 0) {
    // The new file repeats the fragment's batches: each is read whole, whatever its size.
    // (Files of other writers need not cut every batch as long as the first.)
    for (uint32_t b = 0; b < legacy->num_batches(); ++b) {
      const auto rows = static_cast<uint32_t>(legacy->metadata()->rows_in_batch(b));
      // Empty batches are left out so that legacy_batch_ counts only batches with rows: stored
      // sizes 100, 0 and 80 become {100, 80}, and the read size is then 100.
      if (rows > 0) u.legacy_batch_rows_.push_back(rows);
    }
    u.batch_size_ = std::max<uint32_t>(1, *std::max_element(u.legacy_batch_rows_.begin(), u.legacy_batch_rows_.end()));
  } else {
    if (batch_size && *batch_size == 0) {
      return std::unexpected(VimraError::invalid_input("batch size must be greater than 0"));
    }
    const uint64_t rows = VIMRA_TRY(effective_batch_size(settings, BatchSizeOrder::GivenFirst, batch_size,
                                                         kDefaultUpdaterBatchSize));
    // A given size is never 0 here, nor is the default: a 0 came from the setting.
    if (rows == 0) {
      return std::unexpected(
          VimraError::invalid_input("configuration error: VIMRA_DEFAULT_BATCH_SIZE=\"0\": must be greater than 0"));
    }
    u.batch_size_ = batch_size_for_reader(rows);
  }
  u.reader_ = std::make_shared<FragmentReader>(std::move(reader));
  u.source_batches_ = VIMRA_TRY(u.reader_->read_all(u.batch_size_));
  u.fragment_.emplace(std::move(fragment));
  if (schemas) {
    u.new_columns_schema_ = std::move(schemas->first);
    u.merged_schema_ = std::move(schemas->second);
  }
  // add_blanks needs the offsets in ascending order: it stops at the first one beyond its batch
  // and keeps that one for the next.
  u.pending_deletions_.emplace(std::move(deletions).into_sorted_iter());
  return u;
}

// The index moves with updates, not with reads, so the size stays the same all through one update.
// Past the last entry there is no size to hold to.
std::optional<uint32_t> Updater::legacy_batch_size() const {
  if (legacy_batch_ >= legacy_batch_rows_.size()) return std::nullopt;
  return legacy_batch_rows_[legacy_batch_];
}

Result<const arrow::RecordBatch*> Updater::next() {
  if (exhausted_) return nullptr;
  auto task = VIMRA_TRY(source_batches_->next());
  if (!task) {
    if (pending_deletions_) {
      // Offsets past the last live row are placed by the last update; any still pending
      // mean rows the reads never covered.
      if (!lookahead_) lookahead_ = pending_deletions_->next();
      if (lookahead_) return std::unexpected(missing_too_many_rows());
      pending_deletions_.reset();
    }
    // Set only after the leftover check has passed; from then on calls return null without asking
    // the stream again.
    exhausted_ = true;
    return nullptr;
  }
  last_source_batch_ = VIMRA_TRY(join(std::move(*task)));
  return &*last_source_batch_;
}

// Offsets count physical rows. With start 0, three live rows and deletions {1, 3}, both are
// placed, `end` grows from 3 to 5, and the indices become [0, 0, 1, 0, 2]: live rows at 0, 2 and
// 4, copies of the first row at 1 and 3.
Result<arrow::RecordBatch> Updater::add_blanks(arrow::RecordBatch batch) {
  if (!pending_deletions_) return batch;
  const uint32_t n = static_cast<uint32_t>(batch.num_rows());
  const uint32_t start = next_row_offset_;
  // One past the last physical row covered so far; each filler pushes it on by one, which can
  // bring the next deleted offset into range. It is 64 bits wide so that the sum cannot wrap.
  uint64_t end = uint64_t{start} + n;
  const std::optional<uint32_t> legacy_size = legacy_batch_size();
  std::vector<uint32_t> positions;
  for (;;) {
    std::optional<uint32_t> d = lookahead_ ? lookahead_ : pending_deletions_->next();
    lookahead_.reset();
    if (!d) {
      pending_deletions_.reset();
      break;
    }
    if (*d < start) continue;  // an offset before this batch was placed already
    // An offset equal to `end` directly follows this batch's rows and is normally taken along as a
    // trailing filler. A legacy batch that already has its full size must leave it to the next
    // one: size 4, three live rows and deletions {1, 4} place 1 here and keep 4 in lookahead_.
    if (*d > end || (legacy_size && *d == end && n + positions.size() == *legacy_size)) {
      lookahead_ = d;
      break;
    }
    positions.push_back(*d - start);
    ++end;
  }
  if (positions.empty()) return batch;
  // A filler copies the batch's first row, which an empty batch does not have.
  if (n == 0) return std::unexpected(missing_too_many_rows());
  std::vector<uint32_t> indices(n + positions.size());
  size_t p = 0;
  uint32_t row = 0;
  for (uint32_t i = 0; i < indices.size(); ++i) {
    if (p < positions.size() && positions[p] == i) {
      indices[i] = 0;
      ++p;
    } else {
      indices[i] = row++;
    }
  }
  auto index_array = arrow::UInt32Array::from_vector(indices);
  auto taken = RecordBatchExt::take_by_indices(batch, *index_array);
  // error text kept as a display: an Arrow refusal of the take is Arrow with its text
  if (!taken) return std::unexpected(VimraError::arrow(fmt::format("Failed to add blanks: {}", taken.error().to_string())));
  return std::move(*taken);
}

Status Updater::update(arrow::RecordBatch batch) {
  if (!last_source_batch_) {
    return std::unexpected(VimraError::io_from_message("Fragment Updater: no input data is available before update"));
  }
  // The new columns join the dataset's schema: a row column's name would shadow the row ids.
  for (const auto& f : batch.schema()->fields()) VIMRA_TRY(check_column_name_not_reserved(f->name()));
  // Compared before the fillers go in, so both counts are of live rows.
  if (batch.num_rows() != last_source_batch_->num_rows()) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("Fragment Updater: new batch has different size with the source batch: {} != {}",
                    last_source_batch_->num_rows(), batch.num_rows())));
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch restored, add_blanks(std::move(batch)));
  const auto r = static_cast<uint64_t>(restored.num_rows());
  if (auto legacy_size = legacy_batch_size(); legacy_size && pending_deletions_ && r != *legacy_size) {
    return std::unexpected(
        VimraError::internal(fmt::format("Fragment Updater: batch size mismatch: {} != {}", r, *legacy_size)));
  }
  ++legacy_batch_;
  // Counts physical rows, fillers included: three live rows with two fillers move it by 5. The
  // next add_blanks starts from here.
  next_row_offset_ += static_cast<uint32_t>(r);
  const Dataset& dataset = *fragment_->dataset();
  // The file is opened at the first update, since without given schemas the new columns are known
  // only from the first batch. A fragment that never gets an update therefore gets no file.
  if (!writer_) {
    if (!new_columns_schema_) {
      VIMRA_ASSIGN_OR_RETURN(Schema merged, dataset.manifest->schema.merge(*restored.schema()));
      // Ids are assigned before the projection, so the written schema carries the same field ids
      // as merged_schema_.
      merged.assign_field_ids(dataset.manifest->max_field_id());
      VIMRA_TRY(merged.validate());
      VIMRA_ASSIGN_OR_RETURN(Schema written, merged.project_by_schema(*restored.schema(), MissingMode::Fail, false));
      merged_schema_ = std::move(merged);
      new_columns_schema_ = std::move(written);
    }
    VIMRA_ASSIGN_OR_RETURN(auto version, datafile::parse_file_version(dataset.manifest->data_storage_format.version));
    VIMRA_ASSIGN_OR_RETURN(writer_,
                           create_data_file_writer(*dataset.object_store, dataset.base, *new_columns_schema_, version));
  }
  return writer_->write({std::move(restored)});
}

Result<Fragment> Updater::finish() {
  // A copy of the record: the fragment held by the updater keeps its old file list.
  Fragment record = fragment_->metadata();
  if (writer_) {
    VIMRA_ASSIGN_OR_RETURN(auto finished, writer_->finish());
    writer_.reset();
    record.files.push_back(std::move(finished.second));
  }
  return record;
}

Result<Updater> open_fragment_updater(const FileFragment& fragment, std::optional<std::vector<std::string>> columns,
                                      std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size) {
  const Schema& full = fragment.dataset()->manifest->schema;
  Schema read_schema = full;
  bool with_row_id = false;
  bool with_row_address = false;
  if (columns) {
    std::vector<std::string> names;
    for (auto& c : *columns) {
      if (c == kRowIdColumn) {
        with_row_id = true;
      } else if (c == kRowAddrColumn) {
        with_row_address = true;
      } else {
        names.push_back(std::move(c));
      }
    }
    VIMRA_ASSIGN_OR_RETURN(read_schema, full.project(names));
  }
  for (const Field& f : read_schema.fields) {
    if (f.storage_class != StorageClass::Default) {
      return std::unexpected(
          VimraError::not_supported("adding columns whose value depends on scanning non-default storage"));
    }
  }
  FragmentOpenOptions options;
  options.with_row_id = with_row_id;
  // With no column and no row id asked for, the row address is read instead, so that the batches
  // still carry a column for their rows.
  options.with_row_address = with_row_address || (read_schema.fields.empty() && !with_row_id);
  // The open and the deletion load are both store reads; run them side by side.
  auto dataset = fragment.dataset();
  auto metadata = fragment.metadata();
  auto deletions_future = rt::spawn_blocking([dataset, metadata]() -> Result<std::shared_ptr<const DeletionVector>> {
    return FileFragment(dataset, metadata).get_deletion_vector();
  });
  auto opened = fragment.open(read_schema, options);
  // Joined before either result is checked, so a failed open does not return while the load is
  // still running. If both fail, the open's error is the one reported.
  auto deletions = join(std::move(deletions_future));
  auto reader = VIMRA_TRY(std::move(opened));
  auto deleted = VIMRA_TRY(std::move(deletions));
  // try_new consumes its deletions, while the loaded vector is shared and const, hence the copy. A
  // fragment without a deletion vector gets an empty one, and add_blanks then passes batches
  // through unchanged.
  DeletionVector private_copy = deleted ? *deleted : DeletionVector();
  return Updater::try_new(FileFragment(dataset, metadata), std::move(reader), std::move(private_copy),
                          std::move(schemas), batch_size);
}

Result<Updater> FileFragment::updater(std::optional<std::vector<std::string>> columns,
                                      std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size) const {
  return open_fragment_updater(*this, std::move(columns), std::move(schemas), batch_size);
}

}  // namespace vimra
