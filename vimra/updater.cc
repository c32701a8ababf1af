/*
 * Rewrites columns of one fragment by merging two sequences: the live rows the reader gives and
 * the sorted offsets of deleted rows. open_updater checks the columns and opens the reader,
 * try_new sets up the state, then next and update must alternate until next gives none, and finish
 * comes last. Two cursors, physical_pos_ and deleted_pos_, say how far the new file has got; next
 * leaves them alone, and update moves them through add_blanks. The writer is created by the first
 * update, so finish fails when there was none.
 */
#include "vimra/updater.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-file/file_version.h"

namespace vimra {

Result<uint32_t> default_update_batch_size(const io::EnvLookup& env) {
  auto text = env("VIMRA_DEFAULT_BATCH_SIZE");
  if (!text) return 1024;
  uint32_t value = 0;
  // The whole text must be a number that fits uint32_t: "12x" stops before the end, "-1" matches
  // nothing and "4294967296" is out of range, so each is refused, as is "0".
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value == 0) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("configuration error: VIMRA_DEFAULT_BATCH_SIZE must be a positive number of rows, got \"{}\"",
                    *text)));
  }
  return value;
}

Result<Updater> Updater::try_new(FileFragment fragment, FragmentReader reader,
                                 std::shared_ptr<const DeletionVector> deletions,
                                 std::optional<std::pair<Schema, Schema>> schemas, std::optional<uint32_t> batch_size,
                                 const io::EnvLookup& env) {
  Updater u;
  // An explicit size wins and the environment is then not read, so a malformed variable fails only
  // callers that leave the size out.
  if (batch_size) {
    if (*batch_size == 0) return std::unexpected(VimraError::invalid_input("configuration error: batch size 0"));
    u.batch_size_ = *batch_size;
  } else {
    VIMRA_ASSIGN_OR_RETURN(u.batch_size_, default_update_batch_size(env));
  }
  u.num_physical_rows_ = reader.num_physical_rows();
  VIMRA_ASSIGN_OR_RETURN(u.input_, reader.read_all(u.batch_size_));
  // Without a deletion vector deleted_ stays empty, and every physical row counts as live.
  if (deletions) u.deleted_ = deletions->to_sorted_vector();
  u.fragment_ = std::move(fragment);
  u.schemas_ = std::move(schemas);
  return u;
}

// Keeps the batch it hands out so that update can check the row count against it. Calling next
// twice with no update between would drop a batch while the cursors stand still, and later values
// would land on earlier physical rows.
Result<std::optional<arrow::RecordBatch>> Updater::next() {
  VIMRA_ASSIGN_OR_RETURN(auto fut, input_->next());
  if (!fut) {
    last_input_.reset();
    return std::optional<arrow::RecordBatch>();
  }
  // Two layers can fail: the task that produced the batch, and the read inside that task.
  auto joined = fut->get();
  if (!joined) return std::unexpected(VimraError::from_join_error(std::move(joined.error())));
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, std::move(*joined));
  last_input_ = batch;
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

// Builds a list of row numbers to take while walking physical positions up to end. With deleted_
// {1, 4} and a first batch holding rows 0, 2 and 3, end is 4 and the list is {0, 0, 1, 2}:
// position 1 repeats the batch's first row. Both cursors advance for good, so a range can be
// walked only once. For an empty batch update passes end equal to physical_pos_, so no filler is
// taken from it.
Result<arrow::RecordBatch> Updater::add_blanks(const arrow::RecordBatch& batch, uint64_t end) {
  std::vector<uint32_t> indices;
  uint32_t live = 0;
  const auto rows = static_cast<uint32_t>(batch.num_rows());
  while (physical_pos_ < end && (live < rows || deleted_pos_ < deleted_.size())) {
    if (deleted_pos_ < deleted_.size() && deleted_[deleted_pos_] == physical_pos_) {
      indices.push_back(0);
      ++deleted_pos_;
    } else {
      if (live >= rows) break;
      indices.push_back(live++);
    }
    ++physical_pos_;
  }
  if (live != rows) return std::unexpected(VimraError::internal("The update batch does not line up with the fragment"));
  // Every live row gave one index, so equal counts mean the range has no deleted row and the batch
  // can go out as it is.
  if (indices.size() == static_cast<size_t>(batch.num_rows())) return batch;
  auto index_array = arrow::UInt32Array::from_vector(indices);
  std::vector<arrow::ArrayRef> columns;
  for (const auto& column : batch.columns()) {
    auto taken = arrow::compute::take(*column, *index_array);
    if (!taken) return std::unexpected(VimraError::arrow(fmt::format("Failed to add blanks: {}", taken.error().to_string())));
    columns.push_back(*taken);
  }
  auto out = arrow::RecordBatch::try_new(batch.schema(), std::move(columns));
  if (!out) return std::unexpected(VimraError::arrow(fmt::format("Failed to add blanks: {}", out.error().to_string())));
  return std::move(*out);
}

Status Updater::update(const arrow::RecordBatch& values) {
  if (!last_input_) return std::unexpected(VimraError::internal("Updater::update called without a batch from next"));
  if (values.num_rows() != last_input_->num_rows()) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "An update batch has {} rows for {} rows read", values.num_rows(), last_input_->num_rows())));
  }
  // Creation waits for the first batch because, without schemas_, the file's schema is projected
  // from the columns of the values.
  if (!writer_) {
    const Dataset& dataset = *fragment_->dataset();
    Schema write_schema;
    if (schemas_) {
      write_schema = schemas_->first;
    } else {
      VIMRA_ASSIGN_OR_RETURN(write_schema, dataset.manifest->schema.project_by_schema(*values.schema(),
                                                                                     MissingMode::Fail, true));
    }
    VIMRA_ASSIGN_OR_RETURN(VimraFileVersion version, datafile::parse_file_version(dataset.manifest->data_storage_format.version));
    VIMRA_ASSIGN_OR_RETURN(writer_, create_data_file_writer(*dataset.object_store, dataset.base, write_schema, version));
  }
  // Rows up to and including the last live row of this batch; the tail of deleted rows
  // after the last live row of the fragment is written by finish.
  const auto rows = static_cast<uint64_t>(values.num_rows());
  // Finds end on a copy of the deleted cursor, since add_blanks walks the same range again from
  // the members. Deleted rows right after the last live one are left for the next batch, where
  // they become its leading fillers.
  uint64_t end = physical_pos_;
  {
    uint64_t live = 0;
    size_t d = deleted_pos_;
    while (live < rows) {
      if (d < deleted_.size() && deleted_[d] == end) {
        ++d;
      } else {
        ++live;
      }
      ++end;
    }
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch full, add_blanks(values, end));
  VIMRA_TRY(writer_->write({full}));
  // The source of fillers for finish; an empty batch leaves the earlier row in place.
  if (full.num_rows() > 0) last_written_ = full.slice(0, 1);
  // A batch is accepted once: another update before next is refused.
  last_input_.reset();
  return {};
}

Result<Fragment> Updater::finish() {
  if (!writer_) return std::unexpected(VimraError::internal("Updater::finish without any update"));
  if (physical_pos_ < num_physical_rows_) {
    // Deleted rows at the end of the fragment: fillers only.
    if (!last_written_) return std::unexpected(VimraError::internal("No row to fill deleted rows with"));
    // Index 0 repeated takes the one saved row for every position left, so stopping at position 4
    // of 5 gives one filler.
    std::vector<uint32_t> zeros(static_cast<size_t>(num_physical_rows_ - physical_pos_), 0);
    auto index_array = arrow::UInt32Array::from_vector(zeros);
    std::vector<arrow::ArrayRef> columns;
    for (const auto& column : last_written_->columns()) {
      auto taken = arrow::compute::take(*column, *index_array);
      if (!taken) return std::unexpected(VimraError::arrow(fmt::format("Failed to add blanks: {}", taken.error().to_string())));
      columns.push_back(*taken);
    }
    VIMRA_ASSIGN_OR_RETURN(auto tail, arrow::RecordBatch::try_new(last_written_->schema(), std::move(columns)));
    VIMRA_TRY(writer_->write({tail}));
    physical_pos_ = num_physical_rows_;
  }
  VIMRA_ASSIGN_OR_RETURN(auto finished, writer_->finish());
  writer_.reset();
  // The count comes from the writer, which makes this a check on the cursor arithmetic before the
  // file joins the record.
  if (finished.first != num_physical_rows_) {
    return std::unexpected(VimraError::internal(fmt::format("The new data file has {} rows for a fragment of {} rows",
                                                            finished.first, num_physical_rows_)));
  }
  Fragment out = fragment_->metadata();
  out.files.push_back(std::move(finished.second));
  return out;
}

Result<Updater> open_updater(const FileFragment& fragment, const std::vector<std::string>& columns,
                             std::optional<std::pair<Schema, Schema>> schemas, std::optional<uint32_t> batch_size) {
  bool want_row_id = false, want_row_addr = false;
  std::vector<std::string> projection_names;
  for (const auto& c : columns) {
    if (c == "_rowaddr") {
      want_row_addr = true;
    } else if (c == "_rowid") {
      want_row_id = true;
    } else {
      projection_names.push_back(c);
    }
  }
  const Schema& schema = fragment.dataset()->manifest->schema;
  for (const auto& name : projection_names) {
    // Looked up name by name before projecting, so that the error names the missing column.
    if (schema.field(name) == nullptr) return std::unexpected(VimraError::schema(fmt::format("Column {} does not exist", name)));
  }
  VIMRA_ASSIGN_OR_RETURN(Schema projection, schema.project(projection_names));
  for (const auto* f : projection.fields_pre_order()) {
    if (f->storage_class != StorageClass::Default) {
      return std::unexpected(
          VimraError::not_supported("adding columns whose value depends on scanning non-default storage"));
    }
  }
  FragmentOpenOptions options;
  options.with_row_id = want_row_id;
  // With no data column and no row id asked for, the row address is read anyway, so that the
  // batches still have a column.
  options.with_row_address = want_row_addr || (projection_names.empty() && !want_row_id);
  VIMRA_ASSIGN_OR_RETURN(FragmentReader reader, fragment.open(projection, options));
  VIMRA_ASSIGN_OR_RETURN(auto deletions, fragment.get_deletion_vector());
  return Updater::try_new(fragment, std::move(reader), std::move(deletions), std::move(schemas), batch_size);
}

}  // namespace vimra
