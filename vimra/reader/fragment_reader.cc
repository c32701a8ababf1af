/*
 * Turns the column data of a fragment's file readers into batches laid out by one output schema,
 * with row ids, row addresses and deletions worked in. A streamed read checks its selection, asks
 * each reader that projects fields for a task stream, merges the streams batch by batch and wraps
 * them, so the streams must be cut alike. The in-place reads take the same steps but decode on the
 * calling thread, and a take gathers single rows into one batch. A separate road hands out the
 * plain values of a file image held in memory and answers false when the caller must decode
 * instead. Offsets are physical, deleted rows included, except in read_live_range, which
 * translates live positions first.
 */
#include "vimra/reader/fragment_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-encoding/v2_0/plain_views.h"
#include "vimra-file/v1/reader.h"

namespace vimra {

namespace {

using io::ReadBatchParams;

// Rows a selection names, used where no file is there to count them. An empty or reversed range
// counts as 0, since the unsigned subtraction would wrap: 0..3 with 5..5 gives 3. A full selection
// also falls through to 0, so callers test for it first and use the physical row count.
uint64_t selection_rows(const ReadBatchParams& params) {
  const auto& v = params.variant();
  if (auto* r = std::get_if<ReadBatchParams::Range>(&v)) return r->end > r->start ? r->end - r->start : 0;
  if (auto* r = std::get_if<ReadBatchParams::Ranges>(&v)) {
    uint64_t n = 0;
    for (auto [s, e] : *r->ranges) n += e > s ? e - s : 0;
    return n;
  }
  if (auto* r = std::get_if<ReadBatchParams::Indices>(&v)) return r->indices ? r->indices->length() : 0;
  return 0;
}

// Puts the merged columns (file by file) into the output schema's order.
Result<arrow::RecordBatch> to_output_order(const arrow::RecordBatch& batch, const arrow::SchemaRef& output) {
  // A batch finished under the output schema (RowIdWrapConfig::finished_schema) is in order.
  if (batch.schema() == output) return batch;
  // Columns are looked up by name, because their order in the merged batch follows the order of
  // the files. A column the output schema does not name is left behind; one it names but the batch
  // lacks is an internal error.
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(output->num_fields());
  for (const auto& f : output->fields()) {
    auto c = batch.column_by_name(f->name());
    if (c == nullptr) return std::unexpected(VimraError::internal(fmt::format("read batch lacks column {}", f->name())));
    columns.push_back(std::move(c));
  }
  // The row count is passed explicitly: with no columns in the output there is no array to take it
  // from.
  arrow::RecordBatchOptions options;
  options.row_count = batch.num_rows();
  options.match_field_names = false;
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(output, std::move(columns), options));
}

}  // namespace

// ---- FragmentReader ----

Result<FragmentReader> FragmentReader::make(std::vector<std::unique_ptr<GenericFileReader>> readers,
                                            arrow::SchemaRef output_schema,
                                            std::shared_ptr<const DeletionVector> deletion_vec,
                                            std::shared_ptr<const table_format::RowIdSequence> row_id_sequence,
                                            uint64_t fragment_id, uint64_t num_rows, uint64_t num_physical_rows) {
  // Version-1 files are merged batch for batch, so they can only be joined when they are cut into
  // the same number of batches. Files of 4 and 3 batches are refused here, before any read is set
  // up.
  if (!readers.empty()) {
    if (const LegacyFileReader* first = readers.front()->try_as_legacy()) {
      for (size_t i = 1; i < readers.size(); ++i) {
        const LegacyFileReader* other = readers[i]->try_as_legacy();
        // Fields no data file holds read as nulls cut along the same batches: refused, a
        // version-1 fragment lacking a field of the schema could not be read whole at all.
        if (other == nullptr && dynamic_cast<const NullReader*>(readers[i].get()) != nullptr) continue;
        if (other == nullptr) return std::unexpected(VimraError::io_from_message("Cannot mix legacy and non-legacy readers"));
        if (other->num_batches() != first->num_batches()) {
          return std::unexpected(VimraError::io_from_message(
              "Cannot create FragmentReader from data files with different number of batches"));
        }
      }
    }
  }
  FragmentReader r;
  r.readers_ = std::move(readers);
  r.output_schema_ = std::move(output_schema);
  r.deletion_vec_ = std::move(deletion_vec);
  r.row_id_sequence_ = std::move(row_id_sequence);
  r.fragment_id_ = fragment_id;
  // The two counts bound different calls: live rows limit read_live_range, physical rows limit the
  // selections that address stored positions.
  r.num_rows_ = num_rows;
  r.num_physical_rows_ = num_physical_rows;
  return r;
}

// The readers are owned singly and so are cloned, while the schema, deletion vector and id
// sequence are shared with the source. Members are copied one by one, so a member added to the
// class has to be added here too, or copies silently keep its default.
FragmentReader FragmentReader::copy() const {
  FragmentReader r;
  for (const auto& reader : readers_) r.readers_.push_back(reader->clone_box());
  r.output_schema_ = output_schema_;
  r.deletion_vec_ = deletion_vec_;
  r.row_id_sequence_ = row_id_sequence_;
  r.fragment_id_ = fragment_id_;
  r.num_rows_ = num_rows_;
  r.num_physical_rows_ = num_physical_rows_;
  r.with_row_id_ = with_row_id_;
  r.with_row_addr_ = with_row_addr_;
  r.make_deletions_null_ = make_deletions_null_;
  return r;
}

// Reopens only the V2Reader entries under `root`; readers of other kinds stay as the plain clones
// that copy() made. An error from one reader gives up the whole copy.
Result<FragmentReader> FragmentReader::copy_under(const std::shared_ptr<io::ScanScheduler>& root) const {
  FragmentReader r = copy();
  for (auto& reader : r.readers_) {
    if (const auto* v2 = dynamic_cast<const V2Reader*>(reader.get())) reader = VIMRA_TRY(v2->under(root));
  }
  return r;
}

// Adds the column to the output schema and sets the matching flag together. The flag makes the
// wrapper produce the column and the schema keeps it in the finished batch, so one without the
// other would lose or miss it. A name clash is refused before anything changes.
Result<FragmentReader> FragmentReader::with_special_field(const arrow::FieldRef& field, bool FragmentReader::*flag) && {
  if (output_schema_->index_of(field->name())) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Table already has a column named {}", field->name())));
  }
  output_schema_ = VIMRA_TRY(output_schema_->try_with_column(field));
  this->*flag = true;
  return std::move(*this);
}

Result<FragmentReader> FragmentReader::with_row_id() && {
  return std::move(*this).with_special_field(row_id_field(), &FragmentReader::with_row_id_);
}

Result<FragmentReader> FragmentReader::with_row_address() && {
  return std::move(*this).with_special_field(row_addr_field(), &FragmentReader::with_row_addr_);
}

// Takes a schema the caller has already finished, so there is no clash check here: `schema` has to
// name the row columns asked for. The flags are or-ed, so passing false leaves a column requested
// earlier switched on.
FragmentReader FragmentReader::with_row_columns(bool row_id, bool row_address, arrow::SchemaRef schema) && {
  output_schema_ = std::move(schema);
  with_row_id_ = with_row_id_ || row_id;
  with_row_addr_ = with_row_addr_ || row_address;
  return std::move(*this);
}

FragmentReader& FragmentReader::with_make_deletions_null() {
  make_deletions_null_ = true;
  return *this;
}

// A reader may sit in the list with an empty projection, and the reads skip it. When this is
// false, no file supplies a row count, and the reads make batches without columns from the
// selection alone.
bool FragmentReader::has_data_readers() const {
  return std::any_of(readers_.begin(), readers_.end(),
                     [](const auto& r) { return !r->projection()->fields.empty(); });
}

// Measured against physical rows, since a selection addresses stored positions. With 100 stored
// rows of which 10 are deleted, 95..100 is still valid.
Status FragmentReader::check_selection(const ReadBatchParams& params) const {
  if (params.fits_length(num_physical_rows_)) return {};
  return std::unexpected(VimraError::invalid_input(fmt::format(
      "Invalid read params {} for fragment with {} addressable rows", params.to_string(), num_physical_rows_)));
}

// Common road of the streamed reads. `then` is an optional last step that runs on each batch once
// its columns are in output order, inside that batch's own task, and its error becomes the batch's
// error.
Result<BatchFutureStream> FragmentReader::read_selection(const ReadBatchParams& params, uint32_t batch_size,
                                                        table_format::BatchStep then) const {
  VIMRA_TRY(check_selection(params));
  ReadTaskStream merged;
  if (!has_data_readers()) {
    // Only `_rowid`/`_rowaddr`: batches of rows without columns, which the wrapper fills.
    uint64_t count = std::holds_alternative<ReadBatchParams::RangeFull>(params.variant()) ? num_physical_rows_
                                                                                          : selection_rows(params);
    merged = null_batch_tasks(arrow::Schema::empty(), count, batch_size);
  } else {
    std::vector<ReadTaskStream> streams;
    const auto& v = params.variant();
    for (const auto& reader : readers_) {
      const auto& projection = reader->projection();
      if (projection->fields.empty()) continue;
      if (auto* r = std::get_if<ReadBatchParams::Range>(&v)) {
        streams.push_back(VIMRA_TRY(reader->read_range_tasks(r->start, r->end, batch_size, projection)));
      } else if (auto* r = std::get_if<ReadBatchParams::Ranges>(&v)) {
        // Several ranges at once are refused for version-1 files, while a single range or a full
        // read of them goes through the other branches.
        if (reader->is_legacy()) {
          return std::unexpected(VimraError::internal("Attempt to perform FilteredRead on v1 files"));
        }
        streams.push_back(VIMRA_TRY(reader->read_ranges_tasks(r->ranges, batch_size, projection)));
      } else {
        // Meant for the full selection. An index selection would land here too and read every row,
        // which is why takes go through take_indices.
        streams.push_back(VIMRA_TRY(reader->read_all_tasks(batch_size, projection)));
      }
    }
    merged = table_format::merge_read_task_streams(std::move(streams));
  }
  // The columns are put in order in the batch's own task: one hand-off per batch.
  return table_format::wrap_stream_with_row_ids(
      std::move(merged), static_cast<uint32_t>(fragment_id_), wrap_config(params),
      [schema = output_schema_, then = std::move(then)](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
        auto ordered = VIMRA_TRY(to_output_order(batch, schema));
        // An empty `then` must not be called, so the ordered batch is returned as it is.
        if (!then) return ordered;
        return then(std::move(ordered));
      });
}

// Gathers what the row-id wrapper needs to finish a batch. The selection goes along because a
// batch alone does not tell which physical rows it holds. The streamed read, the in-place read and
// the take all use this, so they treat ids and deletions alike.
table_format::RowIdWrapConfig FragmentReader::wrap_config(const ReadBatchParams& params) const {
  table_format::RowIdWrapConfig config;
  config.selection = params;
  config.with_row_id = with_row_id_;
  config.with_row_addr = with_row_addr_;
  config.deletion_vector = deletion_vec_;
  config.row_id_sequence = row_id_sequence_;
  config.make_deletions_null = make_deletions_null_;
  config.finished_schema = output_schema_;
  return config;
}

Result<std::vector<arrow::RecordBatch>> FragmentReader::read_all_in_place(uint32_t batch_size) const {
  return read_in_place(ReadBatchParams::full(), batch_size);
}

Result<std::vector<arrow::RecordBatch>> FragmentReader::read_ranges_in_place(std::vector<RowRange> ranges,
                                                                             uint32_t batch_size) const {
  // Tested ahead of check_selection, which would report the same overrun as invalid input; here it
  // counts as an internal error.
  for (const auto& [start, end] : ranges) {
    if (end > num_physical_rows_) {
      return std::unexpected(VimraError::internal(fmt::format(
          "Invalid read of range {}..{} for fragment {} with {} addressable rows", start, end, fragment_id_,
          num_physical_rows_)));
    }
  }
  return read_in_place(ReadBatchParams::ranges(std::move(ranges)), batch_size);
}

// Does the work of read_selection without handing anything to other threads. Each file is decoded
// to its end before the next begins, so the whole selection is in memory before the first merge.
Result<std::vector<arrow::RecordBatch>> FragmentReader::read_in_place(const ReadBatchParams& params,
                                                                      uint32_t batch_size) const {
  VIMRA_TRY(check_selection(params));
  const auto& v = params.variant();
  // Each file's batches, cut alike; merged batch for batch as the streamed read does.
  std::vector<std::vector<arrow::RecordBatch>> files;
  if (!has_data_readers()) {
    const uint64_t count = std::holds_alternative<ReadBatchParams::RangeFull>(v) ? num_physical_rows_
                                                                                 : selection_rows(params);
    std::vector<arrow::RecordBatch> rows;
    // A batch size of 0 is raised to 1, since a step of 0 would never end the loop. With 10 rows
    // and a step of 4 the batches hold 4, 4 and 2 rows.
    const uint64_t step = std::max<uint32_t>(batch_size, 1);
    for (uint64_t pos = 0; pos < count; pos += step) {
      rows.push_back(VIMRA_TRY(null_batch(arrow::Schema::empty(), std::min(step, count - pos))));
    }
    files.push_back(std::move(rows));
  } else {
    for (const auto& reader : readers_) {
      const auto& projection = reader->projection();
      if (projection->fields.empty()) continue;
      ReadTaskStream tasks;
      if (auto* r = std::get_if<ReadBatchParams::Range>(&v)) {
        tasks = VIMRA_TRY(reader->read_range_tasks(r->start, r->end, batch_size, projection));
      } else if (auto* r = std::get_if<ReadBatchParams::Ranges>(&v)) {
        if (reader->is_legacy()) {
          return std::unexpected(VimraError::internal("Attempt to perform FilteredRead on v1 files"));
        }
        tasks = VIMRA_TRY(reader->read_ranges_tasks(r->ranges, batch_size, projection));
      } else {
        tasks = VIMRA_TRY(reader->read_all_tasks(batch_size, projection));
      }
      std::vector<arrow::RecordBatch> batches;
      for (;;) {
        auto item = VIMRA_TRY(tasks->next());
        if (!item) break;
        batches.push_back(VIMRA_TRY(item->task()));
      }
      files.push_back(std::move(batches));
    }
  }
  // `files` has at least one entry: the branch without columns pushes one, and the other runs only
  // when some reader projects fields. Stopping at the smallest batch count keeps every
  // `files[f][i]` below in range.
  size_t count = files.front().size();
  for (const auto& f : files) count = std::min(count, f.size());
  const auto config = wrap_config(params);
  std::vector<arrow::RecordBatch> out;
  out.reserve(count);
  uint32_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    arrow::RecordBatch batch = std::move(files[0][i]);
    // Counted before the batch is finished, because finishing may drop deleted rows while `offset`
    // is a position in the selection. If a batch of 4 loses one row, the next still starts at 4,
    // not 3.
    const auto rows = static_cast<uint32_t>(batch.num_rows());
    for (size_t f = 1; f < files.size(); ++f) {
      batch = VIMRA_TRY(RecordBatchExt::merge(batch, files[f][i]));
    }
    auto finished = VIMRA_TRY(
        table_format::finish_fragment_batch(std::move(batch), offset, static_cast<uint32_t>(fragment_id_), config));
    offset += rows;
    out.push_back(VIMRA_TRY(to_output_order(finished, output_schema_)));
  }
  return out;
}

// Describes the rows of `ranges` as pieces of the file's image, without decoding. False means
// `out` is as it was and the caller must read the usual way. It needs a lone V2Reader, no deleted
// row in the ranges, ids that follow from one base, and output columns the image holds under the
// same types.
bool FragmentReader::plain_rows(const std::vector<RowRange>& ranges, PlainRows& out) const {
  // With deleted rows made null a range holding a deleted row goes down the decoding road
  // (below), which makes it null; the other ranges are the file's rows as they are.
  if (readers_.size() != 1 || ranges.empty() || output_schema_ == nullptr) return false;
  const auto* file = dynamic_cast<const V2Reader*>(readers_.front().get());
  if (file == nullptr) return false;
  // The order matters further down, where the end of the last range stands for the highest offset
  // read.
  if (!ascending_within(ranges, num_physical_rows_)) return false;
  if (deletion_vec_ != nullptr && deletion_vec_->form() != DeletionVector::Form::Empty) {
    // The read would drop deleted rows (or make them null); the filtered read plans ranges
    // without them unless they are kept, so one found here sends the fragment down the
    // decoding road, which drops it or makes it null.
    for (const auto& r : ranges)
      for (uint64_t o = r.start; o < r.end; ++o)
        if (deletion_vec_->contains(static_cast<uint32_t>(o))) return false;
  }
  // Offsets fit 32 bits: the fragment's rows do (checked at its open).
  const uint64_t address_base = uint64_t{static_cast<uint32_t>(fragment_id_)} << 32;
  // The id of physical offset 0; the other ids follow by adding the offset. Without a sequence the
  // ids equal the addresses, so offset 5 of fragment 3 is 3 * 2^32 + 5 = 12884901893. A sequence
  // made of one range 100..200 gives base 100 and id 105 for offset 5. Any other sequence cannot
  // be told by one base and is declined.
  std::optional<uint64_t> id_base;
  if (with_row_id_) {
    if (row_id_sequence_ == nullptr) {
      id_base = address_base;
    } else if (row_id_sequence_->segments().size() == 1) {
      // The range 100..200 holds 100 ids, so ranges ending at 100 pass and ones ending at 101 are
      // declined.
      const auto* range = std::get_if<table_format::U64Segment::Range>(&row_id_sequence_->segments()[0].kind());
      // A position past the sequence's end has no id: the decoding road reports it.
      if (range == nullptr || range->end < range->start || ranges.back().end > range->end - range->start) {
        return false;
      }
      id_base = range->start;
    } else {
      return false;
    }
  }
  // Asked for only after the cheaper refusals above; an empty result means the file has no such
  // image to offer.
  auto image = file->plain_image();
  if (!image) return false;
  auto columns = plain_columns(*output_schema_, *image->plan->schema(), with_row_id_, with_row_addr_);
  return columns && plain_rows_of_image(*image, *columns, ranges, id_base, address_base, out);
}

// Clearing the vectors keeps their capacity, so a holder that is filled again can do without new
// allocations.
void FragmentReader::PlainRows::clear() {
  num_columns = 0;
  rows.clear();
  columns.clear();
  pieces.clear();
  ends.clear();
}

// For each output field, gives the index of the held column with its name, or a marker for a
// generated row column. With held columns b, a and output a, `_rowid`, the result is 1 and
// kPlainRowId. One missing column or differing type voids the whole answer, as the values are
// handed out without a cast.
std::optional<std::vector<int32_t>> FragmentReader::plain_columns(const arrow::Schema& output,
                                                                  const arrow::Schema& held, bool row_id,
                                                                  bool row_address) {
  std::vector<int32_t> out;
  out.reserve(output.num_fields());
  for (const auto& field : output.fields()) {
    // The flag is tested along with the name: when row ids are not asked for, a field of that name
    // is looked up among the held columns like any other.
    if (row_id && field->name() == kRowIdColumn) {
      out.push_back(kPlainRowId);
    } else if (row_address && field->name() == kRowAddrColumn) {
      out.push_back(kPlainRowAddress);
    } else {
      const std::optional<size_t> i = held.index_of(field->name());
      if (!i || !held.field(*i)->data_type()->equals(*field->data_type())) return std::nullopt;
      out.push_back(static_cast<int32_t>(*i));
    }
  }
  return out;
}

// Appends one fragment to `out`: one entry per column and one row count. Calls can be repeated to
// collect several fragments in the same holder, and each call adds its fragment whole or not at
// all.
bool FragmentReader::plain_rows_of_image(const datafile::FileReader::PlainImage& image,
                                         std::span<const int32_t> columns, const std::vector<RowRange>& ranges,
                                         std::optional<uint64_t> id_base, uint64_t address_base, PlainRows& out) {
  // Each fragment has to add the same number of column entries, so a holder already in use refuses
  // a different width.
  if (columns.empty() || (out.num_fragments() > 0 && out.num_columns != columns.size())) return false;
  // The sizes on entry, to which a failure further down cuts the vectors back.
  const size_t had_columns = out.columns.size();
  const size_t had_pieces = out.pieces.size();
  const size_t had_ends = out.ends.size();
  const auto& plan = *image.plan;
  for (const int32_t at : columns) {
    PlainRows::Column c;
    // A column's pieces and ends are kept as index spans into the shared vectors, which stay valid
    // when those grow. Row id and address columns keep empty spans and carry only their first
    // value.
    c.pieces_from = c.pieces_to = out.pieces.size();
    c.ends_from = c.ends_to = out.ends.size();
    bool read = true;
    if (at == kPlainRowId) {
      c.first = id_base;
      read = id_base.has_value();
    } else if (at == kPlainRowAddress) {
      c.first = address_base;
    } else {
      const auto i = static_cast<size_t>(at);
      // The sign and bounds tests come first so that the plan is never asked about an index it
      // does not have. String columns fill `ends` as well as `pieces`.
      read = at >= 0 && i < plan.num_columns() &&
             (plan.column_holds_strings(i)
                  ? plan.string_pieces(image.image, ranges, i, out.ends, out.pieces)
                  : plan.column_pieces(image.image, ranges, i, out.pieces));
      c.pieces_to = out.pieces.size();
      c.ends_to = out.ends.size();
    }
    if (!read) {
      // Also removes the columns of this fragment that had already succeeded, leaving the earlier
      // fragments untouched.
      out.columns.resize(had_columns);
      out.pieces.resize(had_pieces);
      out.ends.resize(had_ends);
      return false;
    }
    out.columns.push_back(c);
  }
  uint64_t rows = 0;
  // The subtraction is unguarded, unlike in selection_rows, so every range must have start <= end.
  for (const auto& r : ranges) rows += r.end - r.start;
  out.num_columns = columns.size();
  out.rows.push_back(rows);
  return true;
}

Result<BatchFutureStream> FragmentReader::read_range(uint32_t start, uint32_t end, uint32_t batch_size) const {
  return read_selection(ReadBatchParams::range(start, end), batch_size);
}

// Here `start` and `end` count live rows. With rows 1 and 3 of six deleted, the live rows are 0,
// 2, 4 and 5; live 1..3 maps to physical 2 and 4 and reads 2..5. Row 3 falls inside that span and
// is left to the wrapper's deletion handling.
Result<BatchFutureStream> FragmentReader::read_live_range(uint32_t start, uint32_t end, uint32_t batch_size) const {
  // Without deletions live and physical offsets are the same. An empty range also leaves here, so
  // `end - 1` below cannot wrap around.
  if (start >= end || deletion_vec_ == nullptr || deletion_vec_->len() == 0) {
    return read_range(start, end, batch_size);
  }
  // Compared with the live count, since read_range checks only physical offsets and the mapper has
  // no live row to find past that count.
  if (end > num_rows_) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Invalid read params Range({}..{}) for fragment with {} live rows", start, end, num_rows_)));
  }
  LiveRowMapper mapper(deletion_vec_);
  uint32_t first = mapper.physical_offset(start);
  uint32_t last = mapper.physical_offset(end - 1);
  // The mapper gives the last row itself, while read_range wants the offset after it.
  return read_range(first, last + 1, batch_size);
}

Result<BatchFutureStream> FragmentReader::read_ranges(std::vector<RowRange> ranges, uint32_t batch_size,
                                                     table_format::BatchStep then) const {
  // The filtered read plans these ranges itself: one past the rows is the engine's fault.
  for (const auto& [start, end] : ranges) {
    if (end > num_physical_rows_) {
      return std::unexpected(VimraError::internal(fmt::format(
          "Invalid read of range {}..{} for fragment {} with {} addressable rows", start, end, fragment_id_,
          num_physical_rows_)));
    }
  }
  return read_selection(ReadBatchParams::ranges(std::move(ranges)), batch_size, std::move(then));
}

Result<BatchFutureStream> FragmentReader::read_all(uint32_t batch_size) const {
  return read_selection(ReadBatchParams::full(), batch_size);
}

// Copies the offsets, because the index array has to own its values; the overload below takes over
// the caller's vector instead.
Result<arrow::RecordBatch> FragmentReader::take_as_batch(const std::shared_ptr<const FragmentReader>& reader,
                                                         std::span<const uint32_t> offsets,
                                                         std::optional<uint32_t> priority,
                                                         const std::shared_ptr<io::ScanScheduler>& via) {
  return take_indices(reader, arrow::UInt32Array::from_vector(std::vector<uint32_t>(offsets.begin(), offsets.end())),
                      priority, via);
}

Result<arrow::RecordBatch> FragmentReader::take_as_batch(const std::shared_ptr<const FragmentReader>& reader,
                                                         std::vector<uint32_t>&& offsets,
                                                         std::optional<uint32_t> priority,
                                                         const std::shared_ptr<io::ScanScheduler>& via) {
  return take_indices(reader, arrow::UInt32Array::from_vector(std::move(offsets)), priority, via);
}

// Blocks until the rows are decoded and returns them as one batch. The files are asked for batches
// of up to 2^32 - 1 rows, so a take normally comes back as a single task. Two tasks are pulled to
// see whether that holds: one is finished on the spot, more go through the CPU pool and are
// concatenated.
Result<arrow::RecordBatch> FragmentReader::take_indices(const std::shared_ptr<const FragmentReader>& reader,
                                                        std::shared_ptr<const arrow::UInt32Array> indices,
                                                        std::optional<uint32_t> priority,
                                                        const std::shared_ptr<io::ScanScheduler>& via) {
  // The offsets as the array holds them: the params and the reads below see the same values.
  const std::span<const uint32_t> offsets = indices->values();
  // The span above stays valid after this move, since `params` now keeps the array alive, and
  // `params` lasts as long as this call.
  auto params = ReadBatchParams::indices(std::move(indices));
  if (!params.fits_length(reader->num_physical_rows_)) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Invalid read params {} for fragment with {} addressable rows",
                                                                 params.to_string(), reader->num_physical_rows_)));
  }
  ReadTaskStream merged;
  if (!reader->has_data_readers()) {
    merged = null_batch_tasks(arrow::Schema::empty(), offsets.size(), std::numeric_limits<uint32_t>::max());
  } else {
    std::vector<ReadTaskStream> streams;
    for (const auto& r : reader->readers_) {
      if (r->projection()->fields.empty()) continue;
      // With a null `via` each reader reads under its own scheduler. Readers of other kinds than
      // V2Reader do so in either case.
      const auto* v2 = via != nullptr ? dynamic_cast<const V2Reader*>(r.get()) : nullptr;
      streams.push_back(VIMRA_TRY(
          v2 != nullptr
              ? v2->take_all_tasks_under(offsets, std::numeric_limits<uint32_t>::max(), r->projection(), priority, via,
                                         &params)
              : r->take_all_tasks(offsets, std::numeric_limits<uint32_t>::max(), r->projection(), priority)));
    }
    merged = table_format::merge_read_task_streams(std::move(streams));
  }
  auto config = reader->wrap_config(params);
  const uint32_t fragment_id = static_cast<uint32_t>(reader->fragment_id_);
  // A take of one batch (the few rows of a re-rank, say) is decoded on this thread, which
  // would otherwise only wait for the CPU pool to do it: nothing runs beside it either way.
  auto first = VIMRA_TRY(merged->next());
  // No task at all still has to give a batch, so an empty one under the output schema is returned.
  if (!first) return VIMRA_TRY(arrow::compute::concat_batches(reader->output_schema_, {}));
  auto second = VIMRA_TRY(merged->next());
  if (!second) {
    // Captures by reference, which holds because the lambda is run before this block is left. The
    // offset is 0 as the lone batch starts the selection.
    auto decode = [&]() -> Result<arrow::RecordBatch> {
      auto decoded = VIMRA_TRY(first->task());
      return table_format::finish_fragment_batch(std::move(decoded), 0, fragment_id, config);
    };
    // A throw comes back as the pool's would.
    auto batch = VIMRA_TRY((vimra::detail::run_cpu_work<arrow::RecordBatch>(decode, std::source_location::current())));
    // In the output's order the batch is under the output schema itself: handed on as it is,
    // where a concatenation of the one batch (the form before) gave the same columns as
    // slices of themselves at ~10 allocations a point lookup (peer_queries_bench every column:
    // 569 to 555 allocations a lookup).
    return to_output_order(batch, reader->output_schema_);
  }
  // More: every batch on the CPU pool, as the row-id wrapper hands them out.
  std::vector<encoding::ReadBatchTask> pulled;
  // The two tasks pulled ahead go back in front of the rest. The wrapper must see every batch from
  // the first and in order, or its positions in the selection would no longer match the rows.
  pulled.push_back(std::move(*first));
  pulled.push_back(std::move(*second));
  auto rest = rt::stream_from_fn<encoding::ReadBatchTask, VimraError>(
      [pulled = std::move(pulled), next = size_t{0},
       merged = std::move(merged)]() mutable -> Result<std::optional<encoding::ReadBatchTask>> {
        if (next < pulled.size()) return std::optional<encoding::ReadBatchTask>(std::move(pulled[next++]));
        return merged->next();
      });
  auto wrapped = table_format::wrap_stream_with_row_ids(std::move(rest), fragment_id, std::move(config));
  // Every future is collected before the first is joined, so that the batches can be decoded side
  // by side. Joining in the order they were handed out keeps the rows in stream order.
  std::vector<table_format::BatchFuture> futures;
  for (;;) {
    auto item = VIMRA_TRY(wrapped->next());
    if (!item) break;
    futures.push_back(std::move(*item));
  }
  std::vector<arrow::RecordBatch> batches;
  for (auto& f : futures) {
    auto batch = VIMRA_TRY(join(std::move(f)));
    batches.push_back(VIMRA_TRY(to_output_order(batch, reader->output_schema_)));
  }
  return VIMRA_TRY(arrow::compute::concat_batches(reader->output_schema_, batches));
}

// Packs a take as work to be run later. The closure owns the reader, the offsets and the
// scheduler, so the caller's copies may be gone by then. Its offsets are const when it runs, which
// picks the copying overload and leaves them intact for another run.
Work<arrow::RecordBatch> take_fragment_rows(std::shared_ptr<const FragmentReader> reader,
                                            std::vector<uint32_t> row_offsets, uint32_t priority,
                                            std::shared_ptr<io::ScanScheduler> via) {
  return [reader = std::move(reader), offsets = std::move(row_offsets), priority, via = std::move(via)]() {
    return FragmentReader::take_as_batch(reader, offsets, priority, via);
  };
}

}  // namespace vimra
