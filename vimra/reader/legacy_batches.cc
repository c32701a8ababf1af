// The batch-by-batch reads of a fragment of version-1 data files, which the statistics
// pushdown scan makes.
#include <fmt/format.h>

#include "platform/arrow/array_base.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/tasks.h"
#include "vimra-file/v1/reader.h"
#include "vimra/reader/fragment_reader.h"
#include "vimra/reader/v1_reader.h"

namespace vimra {

namespace {

using io::ReadBatchParams;

// The selection of rows within a batch whose first row is fragment row `base`, as fragment
// row offsets. `selection` is already cut to the batch.
Result<ReadBatchParams> fragment_rows(const ReadBatchParams& selection, uint32_t base, uint64_t rows_in_batch) {
  using P = ReadBatchParams;
  // Row ids, row addresses and deletions are counted by fragment row while the data files are read
  // by position within the batch, so each kind of selection is shifted by `base`. With base 1000
  // and a batch of 50 rows, the range 5..10 becomes 1005..1010, "up to 10" becomes 1000..1010 and
  // "from 10" becomes 1010..1050.
  const auto& v = selection.variant();
  if (const auto* r = std::get_if<P::Range>(&v)) return P::range(base + r->start, base + r->end);
  if (std::holds_alternative<P::RangeFull>(v)) return P::range(base, base + rows_in_batch);
  if (const auto* r = std::get_if<P::RangeTo>(&v)) return P::range(base, base + r->end);
  if (const auto* r = std::get_if<P::RangeFrom>(&v)) return P::range(base + r->start, base + rows_in_batch);
  if (const auto* r = std::get_if<P::Indices>(&v)) {
    const arrow::UInt32Array& indices = *r->indices;
    std::vector<uint32_t> shifted;
    shifted.reserve(static_cast<size_t>(indices.length()));
    // The order given is kept, repeats included: with base 1000 the positions {3, 0, 3} become
    // {1003, 1000, 1003}, so entry i still describes row i of the data read.
    for (int64_t i = 0; i < indices.length(); ++i) shifted.push_back(indices.value(i) + base);
    return P::indices(arrow::UInt32Array::from_vector(std::move(shifted)));
  }
  return std::unexpected(VimraError::internal("ReadBatchParams::Ranges should not be used in v1 files"));
}

// The pointer is borrowed from `readers` and must not outlive it. An empty list and a first reader
// that is not version-1 both come back as errors, so callers can use the pointer without a null
// check.
Result<const LegacyFileReader*> first_legacy(const std::vector<std::unique_ptr<GenericFileReader>>& readers) {
  if (readers.empty()) return std::unexpected(VimraError::internal("a fragment reader without data files"));
  return readers.front()->as_legacy();
}

// How many rows the selection picks of a batch of `rows_in_batch` rows: what a read of a
// field would give.
Result<size_t> selected_rows(const ReadBatchParams& selection, uint64_t rows_in_batch) {
  using P = ReadBatchParams;
  const auto& v = selection.variant();
  if (std::holds_alternative<P::RangeFull>(v)) return rows_in_batch;
  // A bounded selection is cut to the batch's rows; one that selects fewer cannot be.
  if (std::holds_alternative<P::Range>(v) || std::holds_alternative<P::RangeTo>(v) ||
      std::holds_alternative<P::Indices>(v)) {
    // Only the failure matters here; the slice itself is dropped.
    VIMRA_TRY(selection.slice(0, rows_in_batch));
  }
  const auto* range = std::get_if<P::Range>(&v);
  // An empty range such as 5..5 in a batch of 10 rows is answered with 0 before fits_length gets
  // to judge it.
  if (range != nullptr && range->start == range->end && range->end <= rows_in_batch) return 0;
  if (!selection.fits_length(rows_in_batch)) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Invalid read params {} for a batch of {} rows", selection.to_string(), rows_in_batch)));
  }
  // For a batch of 10 rows, 2..7 gives 5, "up to 7" gives 7 and "from 7" gives 3. The subtractions
  // are unsigned and so depend on the checks above having run first.
  if (range != nullptr) return range->end - range->start;
  if (const auto* to = std::get_if<P::RangeTo>(&v)) return to->end;
  if (const auto* from = std::get_if<P::RangeFrom>(&v)) return rows_in_batch - from->start;
  const auto* indices = std::get_if<P::Indices>(&v);
  // A selection by indices without an array counts as zero rows. ReadBatchParams::Ranges does not
  // get this far, as legacy_read_batch_projected refuses it first.
  return indices != nullptr && indices->indices ? static_cast<size_t>(indices->indices->length()) : 0;
}

// The projected columns of the selected rows of one batch, file by file, joined.
Result<arrow::RecordBatch> read_legacy_columns(const std::vector<std::unique_ptr<GenericFileReader>>& readers,
                                               uint32_t batch, const ReadBatchParams& selection,
                                               const Schema& projection, uint64_t rows_in_batch) {
  // Without projected fields no file is read, but the batch still needs its row count: row ids and
  // addresses may yet be added to it, one per selected row.
  if (projection.fields.empty()) return null_batch(projection.to_arrow(), VIMRA_TRY(selected_rows(selection, rows_in_batch)));
  // One read per data file holding a requested field, in data-file order.
  struct FileRead {
    std::shared_ptr<const GenericFileReader> reader;
    Schema schema;
  };
  std::vector<FileRead> reads;
  for (const auto& reader : readers) {
    // Each file's share of the projection. Files with an empty share are left out, so they cost no
    // read.
    Schema schema = VIMRA_TRY(reader->projection()->intersect_with(projection.fields, false));
    if (!schema.fields.empty()) reads.push_back(FileRead{reader->clone_box(), std::move(schema)});
  }
  // The selection is captured by value because copies of this lambda run in other tasks.
  auto one = [batch, selection, rows_in_batch](const FileRead& read) -> Result<arrow::RecordBatch> {
    if (const LegacyFileReader* file = read.reader->try_as_legacy()) {
      return file->read_batch(static_cast<int32_t>(batch), selection, read.schema);
    }
    // Fields no data file holds.
    if (dynamic_cast<const NullReader*>(read.reader.get()) != nullptr) {
      // The row count has to equal that of the real reads, since the parts are joined side by
      // side.
      return null_batch(read.schema.to_arrow(), VIMRA_TRY(selected_rows(selection, rows_in_batch)));
    }
    return std::unexpected(VimraError::internal("legacy function called on v2 file"));
  };
  std::vector<arrow::RecordBatch> parts;
  // A single read runs right here, without starting a task. With no reads at all `parts` stays
  // empty and merge_batches returns its error.
  if (reads.size() == 1) {
    parts.push_back(VIMRA_TRY(one(reads.front())));
  } else if (!reads.empty()) {
    // The files are read at once, each read owning what it uses.
    auto shared = std::make_shared<std::vector<FileRead>>(std::move(reads));
    parts = VIMRA_TRY(map_in_slices<arrow::RecordBatch>(shared->size(), shared->size(), 1,
                                                        [shared, one](size_t i) { return one((*shared)[i]); }));
  }
  return merge_batches(parts);
}

}  // namespace

// Joins the batches column-wise from left to right; a single batch comes back as it is. An empty
// list is an error, so a caller for whom "nothing found" is a valid outcome must test for it
// beforehand, as legacy_read_page_stats does.
Result<arrow::RecordBatch> merge_batches(const std::vector<arrow::RecordBatch>& batches) {
  if (batches.empty()) return std::unexpected(VimraError::io_from_message("Cannot merge empty batches"));
  arrow::RecordBatch out = batches.front();
  for (size_t i = 1; i < batches.size(); ++i) {
    out = VIMRA_TRY(RecordBatchExt::merge(out, batches[i]));
  }
  return out;
}

// The first file can answer for the whole fragment because make() checks that version-1 files have
// equal batch counts.
Result<uint32_t> FragmentReader::legacy_num_batches() const {
  const LegacyFileReader* first = VIMRA_TRY(first_legacy(readers_));
  return first->num_batches();
}

std::optional<uint64_t> FragmentReader::legacy_num_rows_in_batch(uint32_t batch) const {
  if (readers_.empty()) return std::nullopt;
  const LegacyFileReader* first = readers_.front()->try_as_legacy();
  // The bounds check comes before the metadata lookup, so a batch number past the end gives none.
  if (first == nullptr || batch >= first->num_batches()) return std::nullopt;
  return first->metadata()->rows_in_batch(batch);
}

Result<uint32_t> FragmentReader::legacy_batch_offset(uint32_t batch) const {
  const LegacyFileReader* first = VIMRA_TRY(first_legacy(readers_));
  // The batch's own first row: batches need not all be as long as the first one.
  const auto& offsets = first->metadata()->batch_offsets;
  // With offsets {0, 100, 150}, batch 1 starts at row 100. A batch number beyond the list gets the
  // file's row count instead, the offset just past the last row.
  if (batch < offsets.size()) return static_cast<uint32_t>(offsets[batch]);
  return static_cast<uint32_t>(first->num_rows());
}

Result<arrow::RecordBatch> FragmentReader::legacy_read_batch_projected(uint32_t batch, const ReadBatchParams& selection,
                                                                       const Schema& projection) const {
  const LegacyFileReader* first = VIMRA_TRY(first_legacy(readers_));
  // Refused before any file is read; fragment_rows would refuse it too, but only after the data
  // had been fetched.
  if (std::holds_alternative<ReadBatchParams::Ranges>(selection.variant())) {
    return std::unexpected(VimraError::internal("ReadBatchParams::Ranges should not be used in v1 files"));
  }
  const uint64_t rows_in_batch = first->metadata()->rows_in_batch(batch);
  const uint32_t base = VIMRA_TRY(legacy_batch_offset(batch));

  auto data = VIMRA_TRY(read_legacy_columns(readers_, batch, selection, projection, rows_in_batch));
  // The same selection is used in two forms: positions within the batch for the read above,
  // fragment rows for the deletions and row ids applied here. Both must describe the same rows in
  // the same order.
  table_format::RowIdWrapConfig config = wrap_config(VIMRA_TRY(fragment_rows(selection, base, rows_in_batch)));
  auto finished = VIMRA_TRY(
      table_format::finish_fragment_batch(std::move(data), 0, static_cast<uint32_t>(fragment_id_), config));

  // The promised column order is the projection's fields, then the row id, then the row address.
  // The joined data follows data-file order instead, so the last step projects it onto this
  // schema.
  auto schema = projection.to_arrow();
  for (auto [on, field] : {std::pair{with_row_id_, row_id_field()}, std::pair{with_row_addr_, row_addr_field()}}) {
    if (!on) continue;
    schema = VIMRA_TRY(schema->try_with_column(field));
  }
  return VIMRA_TRY(RecordBatchExt::project_by_schema(finished, *schema));
}

Result<std::optional<arrow::RecordBatch>> FragmentReader::legacy_read_page_stats(const Schema& schema) const {
  std::vector<arrow::RecordBatch> found;
  for (const auto& reader : readers_) {
    // Fields no data file holds have no statistics.
    if (dynamic_cast<const NullReader*>(reader.get()) != nullptr) continue;
    Schema fields = VIMRA_TRY(reader->projection()->intersect_with(schema.fields, false));
    const LegacyFileReader* file = VIMRA_TRY(reader->as_legacy());
    std::vector<int32_t> ids;
    // The walk takes in nested fields as well, so the children of a struct are asked for along
    // with it.
    for (const Field* f : fields.fields_pre_order()) ids.push_back(f->id);
    auto stats = VIMRA_TRY(file->read_page_stats(ids));
    if (stats) found.push_back(std::move(*stats));
  }
  // Tested here because merge_batches treats an empty list as an error, while a fragment without
  // statistics is a normal result.
  if (found.empty()) return std::nullopt;
  return merge_batches(found);
}

}  // namespace vimra
