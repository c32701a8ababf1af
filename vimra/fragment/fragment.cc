#include "vimra/fragment/fragment.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "platform/arrow/array_base.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/tasks.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-encoding/encodings_io.h"
#include "vimra-file/file_version.h"
#include "vimra-file/v1/page_table.h"
#include "vimra-file/v1/reader.h"
#include "vimra-table/deletion_file.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/fragment/v1_reader.h"

namespace vimra {

namespace {

using datafile::FileReader;
using datafile::ReaderProjection;
using io::ReadBatchParams;

ReadTaskStream map_pending(BoxStream<datafile::PendingBatch> pending) {
  return rt::stream_from_fn<BatchReadTask, VimraError>(
      [s = std::move(pending)]() mutable -> Result<std::optional<BatchReadTask>> {
        auto item = VIMRA_TRY(s->next());
        if (!item) return std::optional<BatchReadTask>();
        uint32_t rows = item->num_rows;
        return std::optional<BatchReadTask>(BatchReadTask{spawn_cpu(std::move(item->task)), rows});
      });
}

// Batches of `count` rows cut into pieces of at most `batch_size`, each made by `make`
// from its first row and length.
template <typename Make>
ReadTaskStream chunked(uint64_t count, uint32_t batch_size, Make make) {
  const uint64_t step = std::max<uint32_t>(batch_size, 1);
  return rt::stream_from_fn<BatchReadTask, VimraError>(
      [count, step, make = std::move(make), pos = uint64_t{0}]() mutable -> Result<std::optional<BatchReadTask>> {
        if (pos >= count) return std::optional<BatchReadTask>();
        uint64_t n = std::min(step, count - pos);
        auto batch = make(pos, n);
        pos += n;
        return std::optional<BatchReadTask>(BatchReadTask{
            table_format::BatchFuture::ready(std::move(batch)), static_cast<uint32_t>(n)});
      });
}

Result<arrow::RecordBatch> null_batch(const arrow::SchemaRef& schema, uint64_t rows) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : schema->fields()) columns.push_back(arrow::new_null_array(f->data_type(), static_cast<int64_t>(rows)));
  arrow::RecordBatchOptions options;
  options.row_count = static_cast<int64_t>(rows);
  auto batch = arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options);
  if (!batch) return std::unexpected(VimraError::from_arrow_error(batch.error()));
  return std::move(*batch);
}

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

std::string schema_display(const Schema& schema) {
  std::string out;
  for (const auto& f : schema.fields) out += f.to_string() + "\n";
  return out;
}

std::vector<int32_t> pre_order_ids(const Schema& schema) {
  std::vector<int32_t> ids;
  for (const Field* f : schema.fields_pre_order())
    if (f->id >= 0) ids.push_back(f->id);
  return ids;
}

// Puts the merged columns (file by file) into the output schema's order.
Result<arrow::RecordBatch> to_output_order(const arrow::RecordBatch& batch, const arrow::SchemaRef& output) {
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(output->num_fields());
  for (const auto& f : output->fields()) {
    auto c = batch.column_by_name(f->name());
    if (c == nullptr) return std::unexpected(VimraError::internal(fmt::format("read batch lacks column {}", f->name())));
    columns.push_back(std::move(c));
  }
  arrow::RecordBatchOptions options;
  options.row_count = batch.num_rows();
  options.match_field_names = false;
  auto out = arrow::RecordBatch::try_new_with_options(output, std::move(columns), options);
  if (!out) return std::unexpected(VimraError::from_arrow_error(out.error()));
  return std::move(*out);
}

}  // namespace

// ---- GenericFileReader ----

Result<const LegacyFileReader*> GenericFileReader::as_legacy() const {
  return std::unexpected(VimraError::internal("legacy function called on v2 file"));
}

Result<std::vector<arrow::RecordBatch>> GenericFileReader::read_all_in_place(
    uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  auto tasks = VIMRA_TRY(read_all_tasks(batch_size, std::move(projection)));
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto item = VIMRA_TRY(tasks->next());
    if (!item) return out;
    out.push_back(VIMRA_TRY(join(std::move(item->task))));
  }
}

// ---- V2Reader ----

V2Reader::V2Reader(std::shared_ptr<FileReader> reader, std::shared_ptr<const Schema> projection,
                   std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx,
                   uint32_t default_priority, std::shared_ptr<io::FileScheduler> file_scheduler,
                   std::shared_ptr<io::ScanScheduler> root)
    : reader_(std::move(reader)),
      projection_(std::move(projection)),
      field_id_to_column_idx_(std::move(field_id_to_column_idx)),
      default_priority_(default_priority),
      file_scheduler_(std::move(file_scheduler)),
      root_(std::move(root)) {}

std::string V2Reader::debug_string() const {
  std::string map;
  for (auto [f, c] : *field_id_to_column_idx_) map += fmt::format("{}{}: {}", map.empty() ? "" : ", ", f, c);
  return fmt::format(
      "Reader {{ reader: {}, projection: {}, field_id_to_column_idx: {{{}}}, default_priority: {}, file_scheduler: "
      "VimraEncodingsIo({}) }}",
      reader_->debug_string(), projection_->debug_string(), map, default_priority_, file_scheduler_->debug());
}

Result<ReadTaskStream> V2Reader::read(const ReadBatchParams& params, uint32_t batch_size,
                                      const std::shared_ptr<const Schema>& projection,
                                      const std::shared_ptr<FileReader>& reader) const {
  auto columns = VIMRA_TRY(ReaderProjection::by_field_ids(reader->version(), *projection, *field_id_to_column_idx_));
  auto pending = VIMRA_TRY(reader->read_ranges(params, batch_size, std::move(columns)));
  return map_pending(std::move(pending));
}

Result<ReadTaskStream> V2Reader::read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                                  std::shared_ptr<const Schema> projection) const {
  return read(ReadBatchParams::range(start, end), batch_size, projection, reader_);
}

Result<ReadTaskStream> V2Reader::read_ranges_tasks(std::shared_ptr<const std::vector<io::U64Range>> ranges,
                                                   uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return read(ReadBatchParams(ReadBatchParams::Ranges{std::move(ranges)}), batch_size, projection, reader_);
}

Result<ReadTaskStream> V2Reader::read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return read(ReadBatchParams::full(), batch_size, projection, reader_);
}

Result<std::vector<arrow::RecordBatch>> V2Reader::read_all_in_place(uint32_t batch_size,
                                                                    std::shared_ptr<const Schema> projection) const {
  auto columns = VIMRA_TRY(ReaderProjection::by_field_ids(reader_->version(), *projection, *field_id_to_column_idx_));
  auto pending = VIMRA_TRY(reader_->read_ranges(ReadBatchParams::full(), batch_size, std::move(columns)));
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto item = VIMRA_TRY(pending->next());
    if (!item) return out;
    out.push_back(VIMRA_TRY(item->task()));
  }
}

uint64_t V2Reader::take_base_priority(std::optional<uint32_t> priority) const {
  if (!priority) return default_priority_;
  return (static_cast<uint64_t>(*priority) << 32) | default_priority_;
}

Result<ReadTaskStream> V2Reader::take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                                std::shared_ptr<const Schema> projection,
                                                std::optional<uint32_t> priority) const {
  auto indices = arrow::UInt32Array::from_vector(std::vector<uint32_t>(rows.begin(), rows.end()));
  auto params = ReadBatchParams::indices(std::move(indices));
  if (!priority || root_ == nullptr) return read(params, batch_size, projection, reader_);
  // The same file and metadata read through a scheduler of its own base priority; the
  // tasks keep the copy alive.
  auto file = root_->open_reader(file_scheduler_->reader(), take_base_priority(priority));
  auto copy = VIMRA_TRY(FileReader::from_cached_metadata(
      std::make_shared<datafile::VimraEncodingsIo>(std::move(file)), file_scheduler_->reader()->path().as_str(),
      reader_->base_projection(), std::make_shared<const datafile::DecoderPlugins>(), reader_->metadata(),
      VimraCache::no_cache(), datafile::FileReaderOptions{}));
  return read(params, batch_size, projection, copy);
}

void V2Reader::update_storage_stats(std::unordered_map<uint32_t, uint64_t>& field_bytes) const {
  std::unordered_map<uint32_t, uint32_t> column_to_field;
  for (auto [field, column] : *field_id_to_column_idx_) column_to_field[column] = field;
  const auto& columns = reader_->metadata()->column_metadatas;
  for (size_t i = 0; i < columns.size(); ++i) {
    auto f = column_to_field.find(static_cast<uint32_t>(i));
    if (f == column_to_field.end()) continue;
    auto entry = field_bytes.find(f->second);
    if (entry == field_bytes.end()) continue;
    uint64_t sum = 0;
    for (const auto& page : columns[i].pages())
      for (uint64_t size : page.buffer_sizes()) sum += size;
    entry->second += sum;
  }
}

std::unique_ptr<GenericFileReader> V2Reader::clone_box() const {
  return std::make_unique<V2Reader>(reader_, projection_, field_id_to_column_idx_, default_priority_, file_scheduler_,
                                    root_);
}

// ---- NullReader ----

std::string NullReader::debug_string() const {
  return fmt::format("NullReader {{ schema: {}, num_rows: {} }}", schema_->debug_string(), num_rows_);
}

Result<ReadTaskStream> NullReader::read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                                    std::shared_ptr<const Schema> projection) const {
  auto schema = projection_output_schema(*projection);
  if (legacy_batches_ != nullptr) {
    auto pieces = VIMRA_TRY(cut_v1_range(*legacy_batches_, start, end, batch_size));
    std::vector<BatchReadTask> tasks;
    for (const V1BatchPiece& p : pieces) {
      tasks.push_back(BatchReadTask{table_format::BatchFuture::ready(null_batch(schema, p.end - p.start)),
                                    static_cast<uint32_t>(p.end - p.start)});
    }
    return rt::stream_from_vector<BatchReadTask, VimraError>(std::move(tasks));
  }
  return chunked(end > start ? end - start : 0, batch_size,
                 [schema](uint64_t, uint64_t n) { return null_batch(schema, n); });
}

Result<ReadTaskStream> NullReader::read_ranges_tasks(std::shared_ptr<const std::vector<io::U64Range>> ranges,
                                                     uint32_t batch_size,
                                                     std::shared_ptr<const Schema> projection) const {
  return read_range_tasks(0, selection_rows(ReadBatchParams(ReadBatchParams::Ranges{std::move(ranges)})), batch_size,
                          std::move(projection));
}

Result<ReadTaskStream> NullReader::read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return read_range_tasks(0, num_rows_, batch_size, std::move(projection));
}

Result<ReadTaskStream> NullReader::take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                                  std::shared_ptr<const Schema> projection,
                                                  std::optional<uint32_t>) const {
  // A version-1 file's take is one task of all the rows: so is this.
  if (legacy_batches_ != nullptr) batch_size = std::max<uint32_t>(static_cast<uint32_t>(rows.size()), 1);
  auto schema = projection_output_schema(*projection);
  return chunked(rows.size(), batch_size, [schema](uint64_t, uint64_t n) { return null_batch(schema, n); });
}

arrow::SchemaRef projection_output_schema(const Schema& projection) { return projection.to_arrow(); }

// ---- FragmentReader ----

Result<FragmentReader> FragmentReader::make(std::vector<std::unique_ptr<GenericFileReader>> readers,
                                            arrow::SchemaRef output_schema,
                                            std::shared_ptr<const DeletionVector> deletion_vec,
                                            std::shared_ptr<const table_format::RowIdSequence> row_id_sequence,
                                            uint64_t fragment_id, uint64_t num_rows, uint64_t num_physical_rows) {
  if (!readers.empty()) {
    if (const LegacyFileReader* first = readers.front()->try_as_legacy()) {
      for (size_t i = 1; i < readers.size(); ++i) {
        const LegacyFileReader* other = readers[i]->try_as_legacy();
        // Fields no data file holds read as nulls cut along the same batches.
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
  r.num_rows_ = num_rows;
  r.num_physical_rows_ = num_physical_rows;
  return r;
}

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

Result<FragmentReader> FragmentReader::with_special_field(const arrow::FieldRef& field, bool FragmentReader::*flag) && {
  if (output_schema_->index_of(field->name())) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Table already has a column named {}", field->name())));
  }
  auto schema = output_schema_->try_with_column(field);
  if (!schema) return std::unexpected(VimraError::from_arrow_error(schema.error()));
  output_schema_ = std::move(*schema);
  this->*flag = true;
  return std::move(*this);
}

Result<FragmentReader> FragmentReader::with_row_id() && {
  return std::move(*this).with_special_field(row_id_field(), &FragmentReader::with_row_id_);
}

Result<FragmentReader> FragmentReader::with_row_address() && {
  return std::move(*this).with_special_field(row_addr_field(), &FragmentReader::with_row_addr_);
}

FragmentReader& FragmentReader::with_make_deletions_null() {
  make_deletions_null_ = true;
  return *this;
}

bool FragmentReader::has_data_readers() const {
  return std::any_of(readers_.begin(), readers_.end(),
                     [](const auto& r) { return !r->projection()->fields.empty(); });
}

Status FragmentReader::check_selection(const ReadBatchParams& params) const {
  if (params.fits_length(num_physical_rows_)) return {};
  return std::unexpected(VimraError::invalid_input(fmt::format(
      "Invalid read params {} for fragment with {} addressable rows", params.to_string(), num_physical_rows_)));
}

Result<BatchFutureStream> FragmentReader::read_selection(const ReadBatchParams& params, uint32_t batch_size) const {
  VIMRA_TRY(check_selection(params));
  ReadTaskStream merged;
  if (!has_data_readers()) {
    // Only `_rowid`/`_rowaddr`: batches of rows without columns, which the wrapper fills.
    uint64_t count = std::holds_alternative<ReadBatchParams::RangeFull>(params.variant()) ? num_physical_rows_
                                                                                          : selection_rows(params);
    merged = chunked(count, batch_size, [](uint64_t, uint64_t n) {
      return null_batch(arrow::Schema::empty(), n);
    });
  } else {
    std::vector<ReadTaskStream> streams;
    const auto& v = params.variant();
    for (const auto& reader : readers_) {
      const auto& projection = reader->projection();
      if (projection->fields.empty()) continue;
      if (auto* r = std::get_if<ReadBatchParams::Range>(&v)) {
        streams.push_back(VIMRA_TRY(reader->read_range_tasks(r->start, r->end, batch_size, projection)));
      } else if (auto* r = std::get_if<ReadBatchParams::Ranges>(&v)) {
        if (reader->is_legacy()) {
          return std::unexpected(VimraError::internal("Attempt to perform FilteredRead on v1 files"));
        }
        streams.push_back(VIMRA_TRY(reader->read_ranges_tasks(r->ranges, batch_size, projection)));
      } else {
        streams.push_back(VIMRA_TRY(reader->read_all_tasks(batch_size, projection)));
      }
    }
    merged = table_format::merge_read_task_streams(std::move(streams));
  }
  auto wrapped = table_format::wrap_stream_with_row_ids(std::move(merged), static_cast<uint32_t>(fragment_id_),
                                                        wrap_config(params));
  return rt::stream_from_fn<table_format::BatchFuture, VimraError>(
      [s = std::move(wrapped),
       schema = output_schema_]() mutable -> Result<std::optional<table_format::BatchFuture>> {
        auto item = VIMRA_TRY(s->next());
        if (!item) return std::optional<table_format::BatchFuture>();
        return std::optional<table_format::BatchFuture>(std::move(*item).then(
            rt::TaskPool::global(),
            [schema](std::expected<Result<arrow::RecordBatch>, rt::JoinError> outcome) -> Result<arrow::RecordBatch> {
              if (!outcome) return std::unexpected(VimraError::from_join_error(std::move(outcome).error()));
              auto batch = VIMRA_TRY(std::move(*outcome));
              return to_output_order(batch, schema);
            }));
      });
}

table_format::RowIdWrapConfig FragmentReader::wrap_config(const ReadBatchParams& params) const {
  table_format::RowIdWrapConfig config;
  config.selection = params;
  config.with_row_id = with_row_id_;
  config.with_row_addr = with_row_addr_;
  config.deletion_vector = deletion_vec_;
  config.row_id_sequence = row_id_sequence_;
  config.make_deletions_null = make_deletions_null_;
  return config;
}

Result<std::vector<arrow::RecordBatch>> FragmentReader::read_all_in_place(uint32_t batch_size) const {
  const auto params = ReadBatchParams::full();
  // Each file's batches, cut alike; merged batch for batch as the streamed read does.
  std::vector<std::vector<arrow::RecordBatch>> files;
  if (!has_data_readers()) {
    std::vector<arrow::RecordBatch> rows;
    const uint64_t step = std::max<uint32_t>(batch_size, 1);
    for (uint64_t pos = 0; pos < num_physical_rows_; pos += step) {
      rows.push_back(VIMRA_TRY(null_batch(arrow::Schema::empty(), std::min(step, num_physical_rows_ - pos))));
    }
    files.push_back(std::move(rows));
  } else {
    for (const auto& reader : readers_) {
      if (reader->projection()->fields.empty()) continue;
      files.push_back(VIMRA_TRY(reader->read_all_in_place(batch_size, reader->projection())));
    }
  }
  size_t count = files.front().size();
  for (const auto& f : files) count = std::min(count, f.size());
  const auto config = wrap_config(params);
  std::vector<arrow::RecordBatch> out;
  out.reserve(count);
  uint32_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    arrow::RecordBatch batch = std::move(files[0][i]);
    const auto rows = static_cast<uint32_t>(batch.num_rows());
    for (size_t f = 1; f < files.size(); ++f) {
      auto merged = RecordBatchExt::merge(batch, files[f][i]);
      if (!merged) return std::unexpected(VimraError::from_arrow_error(merged.error()));
      batch = std::move(*merged);
    }
    auto finished = VIMRA_TRY(
        table_format::finish_fragment_batch(std::move(batch), offset, static_cast<uint32_t>(fragment_id_), config));
    offset += rows;
    out.push_back(VIMRA_TRY(to_output_order(finished, output_schema_)));
  }
  return out;
}

Result<BatchFutureStream> FragmentReader::read_range(uint32_t start, uint32_t end, uint32_t batch_size) const {
  return read_selection(ReadBatchParams::range(start, end), batch_size);
}

Result<BatchFutureStream> FragmentReader::read_live_range(uint32_t start, uint32_t end, uint32_t batch_size) const {
  if (start >= end || deletion_vec_ == nullptr || deletion_vec_->len() == 0) {
    return read_range(start, end, batch_size);
  }
  if (end > num_rows_) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Invalid read params Range({}..{}) for fragment with {} live rows", start, end, num_rows_)));
  }
  LiveRowMapper mapper(deletion_vec_);
  uint32_t first = mapper.physical_offset(start);
  uint32_t last = mapper.physical_offset(end - 1);
  return read_range(first, last + 1, batch_size);
}

Result<BatchFutureStream> FragmentReader::read_ranges(std::vector<io::U64Range> ranges, uint32_t batch_size) const {
  // The filtered read plans these ranges itself: one past the rows is the engine's fault.
  for (const auto& [start, end] : ranges) {
    if (end > num_physical_rows_) {
      return std::unexpected(VimraError::internal(fmt::format(
          "Invalid read of range {}..{} for fragment {} with {} addressable rows", start, end, fragment_id_,
          num_physical_rows_)));
    }
  }
  return read_selection(ReadBatchParams::ranges(std::move(ranges)), batch_size);
}

Result<BatchFutureStream> FragmentReader::read_all(uint32_t batch_size) const {
  return read_selection(ReadBatchParams::full(), batch_size);
}

Result<arrow::RecordBatch> FragmentReader::take_as_batch(const std::shared_ptr<const FragmentReader>& reader,
                                                         std::span<const uint32_t> offsets,
                                                         std::optional<uint32_t> priority) {
  auto params = ReadBatchParams::indices(
      arrow::UInt32Array::from_vector(std::vector<uint32_t>(offsets.begin(), offsets.end())));
  if (!params.fits_length(reader->num_physical_rows_)) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Invalid read params {} for fragment with {} addressable rows",
                                                                 params.to_string(), reader->num_physical_rows_)));
  }
  ReadTaskStream merged;
  if (!reader->has_data_readers()) {
    merged = chunked(offsets.size(), std::numeric_limits<uint32_t>::max(),
                     [](uint64_t, uint64_t n) { return null_batch(arrow::Schema::empty(), n); });
  } else {
    std::vector<ReadTaskStream> streams;
    for (const auto& r : reader->readers_) {
      if (r->projection()->fields.empty()) continue;
      streams.push_back(VIMRA_TRY(
          r->take_all_tasks(offsets, std::numeric_limits<uint32_t>::max(), r->projection(), priority)));
    }
    merged = table_format::merge_read_task_streams(std::move(streams));
  }
  table_format::RowIdWrapConfig config;
  config.selection = params;
  config.with_row_id = reader->with_row_id_;
  config.with_row_addr = reader->with_row_addr_;
  config.row_id_sequence = reader->row_id_sequence_;
  auto wrapped = table_format::wrap_stream_with_row_ids(std::move(merged),
                                                        static_cast<uint32_t>(reader->fragment_id_), std::move(config));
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
  auto joined = arrow::compute::concat_batches(reader->output_schema_, batches);
  if (!joined) return std::unexpected(VimraError::arrow(joined.error().to_string()));
  return std::move(*joined);
}

Work<arrow::RecordBatch> take_fragment_rows(std::shared_ptr<const FragmentReader> reader,
                                            std::vector<uint32_t> row_offsets, uint32_t priority) {
  return [reader = std::move(reader), offsets = std::move(row_offsets), priority]() {
    return FragmentReader::take_as_batch(reader, offsets, priority);
  };
}

// ---- FileFragment ----

std::vector<FileFragment> Dataset::get_fragments() const {
  auto shared = std::make_shared<const Dataset>(*this);
  std::vector<FileFragment> out;
  for (const auto& f : *manifest->fragments) out.emplace_back(shared, f);
  return out;
}

std::optional<FileFragment> FileFragment::get_by_id(const Dataset& dataset, uint64_t id) {
  for (const auto& f : *dataset.manifest->fragments) {
    if (f.id == id) return FileFragment(std::make_shared<const Dataset>(dataset), f);
  }
  return std::nullopt;
}

Result<uint64_t> FileFragment::physical_rows() const {
  if (metadata_.files.empty()) {
    return std::unexpected(
        VimraError::io_from_message(fmt::format("Fragment {} does not contain any data", metadata_.id)));
  }
  if (dataset_->manifest->writer_version && metadata_.physical_rows) return *metadata_.physical_rows;
  auto reader = VIMRA_TRY(open_data_file(metadata_.files.front(), nullptr, FragmentOpenOptions{}));
  if (reader == nullptr) {
    return std::unexpected(VimraError::internal(fmt::format(
        "The data file {} did not have any fields contained in the dataset schema", metadata_.files.front().path)));
  }
  return reader->len();
}

Result<std::shared_ptr<const DeletionVector>> FileFragment::get_deletion_vector() const {
  if (!metadata_.deletion_file) return std::shared_ptr<const DeletionVector>();
  return table_format::load_deletion_vector(dataset_->metadata_cache, *dataset_->object_store, dataset_->base,
                                            metadata_.id, *metadata_.deletion_file);
}

namespace {

Status damaged_deletions(const Dataset& dataset, const Fragment& fragment, uint64_t deleted, uint64_t physical) {
  auto path = table_format::deletion_file_path(dataset.base, fragment.id, *fragment.deletion_file);
  return std::unexpected(VimraError::corrupt_file(
      path.as_str(), fmt::format("the deletion file of fragment {} deletes {} rows of its {}", fragment.id, deleted,
                                 physical)));
}

}  // namespace

Result<uint64_t> FileFragment::count_rows() const {
  uint64_t physical = VIMRA_TRY(physical_rows());
  if (!metadata_.deletion_file) return physical;
  // The loaded vector counts, not the number its record keeps (loading compares the two).
  auto vector = VIMRA_TRY(get_deletion_vector());
  const uint64_t deleted = vector ? vector->len() : 0;
  if (deleted > physical) return std::unexpected(damaged_deletions(*dataset_, metadata_, deleted, physical).error());
  return physical - deleted;
}

Result<std::unique_ptr<GenericFileReader>> FileFragment::open_data_file(const DataFile& file, const Schema* projection,
                                                                        const FragmentOpenOptions& options) const {
  const Schema& dataset_schema = dataset_->manifest->schema;
  std::vector<int32_t> ids(file.fields.begin(), file.fields.end());
  Schema file_schema = dataset_schema.project_by_ids(ids, false);
  Schema wanted =
      VIMRA_TRY((projection ? *projection : dataset_schema).intersect_with(file_schema.fields, true));
  auto version = VIMRA_TRY(datafile::file_version_from_major_minor(file.file_major_version, file.file_minor_version));
  if (version == encoding::VimraFileVersion::Legacy) {
    if (file.fields.empty()) {
      return std::unexpected(VimraError::corrupt_file(file.path, "a version-1 data file record lists no fields"));
    }
    if (wanted.fields.empty()) return std::unique_ptr<GenericFileReader>();
    return open_legacy_data_file(file, std::move(wanted));
  }
  if (wanted.fields.empty()) return std::unique_ptr<GenericFileReader>();

  auto path = dataset_->base.child("data").child(file.path);
  std::shared_ptr<io::ScanScheduler> root = options.scheduler;
  uint32_t priority = 0;
  if (root != nullptr) {
    priority = options.priority.value_or(0);
  } else {
    auto config = VIMRA_TRY(io::SchedulerConfig::for_store(*dataset_->object_store));
    root = VIMRA_TRY(io::ScanScheduler::make(dataset_->object_store, config));
  }
  std::optional<uint64_t> size;
  if (file.file_size_bytes != 0) size = file.file_size_bytes;
  auto scheduler = VIMRA_TRY(root->open_file(path, priority, size));
  const std::string object_path = scheduler->reader()->path().as_str();
  VimraCache file_cache = dataset_->metadata_cache.with_key_prefix(object_path);
  // A small file is read in one request: its pages then come from memory.
  std::optional<io::Bytes> whole;
  if (size && *size <= options.read_whole_files_up_to) {
    // Read on this thread: the open waits for it anyway, and queued it would cost more
    // hand-offs than the bytes.
    whole = VIMRA_TRY(scheduler->read_in_place({0, *size}));
    if (whole->size() != *size) {
      return std::unexpected(VimraError::corrupt_file(
          object_path, fmt::format("the data file holds {} bytes, its record says {}", whole->size(), *size)));
    }
  }
  auto metadata = whole ? VIMRA_TRY(FileReader::load_cached_metadata(*whole, file_cache))
                        : VIMRA_TRY(FileReader::load_cached_metadata(*scheduler, file_cache));
  if (metadata->num_rows > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::corrupt_file(
        object_path, fmt::format("a data file of a fragment holds {} rows, more than 2^32 - 1", metadata->num_rows)));
  }
  datafile::FileReaderOptions reader_options;
  if (options.file_reader_options) {
    reader_options = *options.file_reader_options;
  } else if (dataset_->file_reader_options) {
    reader_options.decoder_config.cache_repetition_index = dataset_->file_reader_options->cache_repetition_index;
    reader_options.decoder_config.validate_on_decode = dataset_->file_reader_options->validate_on_decode;
  }
  std::shared_ptr<encoding::EncodingsIo> io;
  if (whole) {
    io = std::make_shared<encoding::InMemoryEncodingsIo>(std::move(*whole));
  } else {
    io = std::make_shared<datafile::VimraEncodingsIo>(scheduler);
  }
  auto reader = VIMRA_TRY(FileReader::from_cached_metadata(std::move(io), object_path, std::nullopt,
                                                           std::make_shared<const datafile::DecoderPlugins>(),
                                                           std::move(metadata), file_cache, reader_options));
  auto map = std::make_shared<std::map<uint32_t, uint32_t>>();
  for (size_t i = 0; i < std::min(file.fields.size(), file.column_indices.size()); ++i) {
    if (file.column_indices[i] < 0) continue;
    (*map)[static_cast<uint32_t>(file.fields[i])] = static_cast<uint32_t>(file.column_indices[i]);
  }
  return std::unique_ptr<GenericFileReader>(std::make_unique<V2Reader>(
      std::move(reader), std::make_shared<const Schema>(std::move(wanted)), std::move(map), priority,
      std::move(scheduler), std::move(root)));
}

Result<std::unique_ptr<GenericFileReader>> FileFragment::open_legacy_data_file(const DataFile& file,
                                                                               Schema wanted) const {
  const Schema& dataset_schema = dataset_->manifest->schema;
  // The file's page table spans its fields' ids, smallest to largest paged one.
  std::vector<int32_t> ids(file.fields.begin(), file.fields.end());
  auto range = datafile::v1::page_field_id_range(dataset_schema, ids);
  if (!range) {
    return std::unexpected(VimraError::corrupt_file(
        file.path, "a version-1 data file record lists no field of the dataset schema that has pages"));
  }
  auto path = dataset_->base.child("data").child(file.path);
  VimraCache file_cache = dataset_->metadata_cache.with_key_prefix(path.as_str());
  auto reader = VIMRA_TRY(LegacyFileReader::open(*dataset_->object_store, path, dataset_schema,
                                                 static_cast<uint32_t>(metadata_.id), range->first, range->second,
                                                 &file_cache));
  Schema projected = VIMRA_TRY(reader.schema().project_by_schema(wanted, MissingMode::Fail, true));
  return std::unique_ptr<GenericFileReader>(
      std::make_unique<V1Reader>(std::move(reader), std::make_shared<const Schema>(std::move(projected))));
}

Result<std::vector<std::unique_ptr<GenericFileReader>>> FileFragment::open_data_files(
    const Schema& projection, const FragmentOpenOptions& options) const {
  std::vector<std::unique_ptr<GenericFileReader>> readers;
  std::vector<const DataFile*> files;
  for (const auto& file : metadata_.files) {
    auto reader = VIMRA_TRY(open_data_file(file, &projection, options));
    if (reader != nullptr) {
      readers.push_back(std::move(reader));
      files.push_back(&file);
    }
  }
  uint64_t physical = VIMRA_TRY(physical_rows());
  if (physical > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::corrupt_file(
        metadata_.files.front().path, fmt::format("fragment {} records {} rows", metadata_.id, physical)));
  }
  // Every data file of a fragment holds all its rows: a record that says otherwise would
  // read past a file or give rows the addresses of others.
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i]->len() == physical) continue;
    return std::unexpected(VimraError::corrupt_file(
        files[i]->path, fmt::format("the data file holds {} rows, fragment {} records {}", readers[i]->len(),
                                    metadata_.id, physical)));
  }
  std::set<int32_t> covered;
  for (const auto& r : readers)
    for (int32_t id : pre_order_ids(*r->projection())) covered.insert(id);
  std::vector<int32_t> missing;
  for (int32_t id : pre_order_ids(projection))
    if (!covered.contains(id)) missing.push_back(id);
  if (!missing.empty()) {
    std::shared_ptr<const std::vector<int32_t>> legacy_batches;
    if (!readers.empty()) {
      if (const LegacyFileReader* first = readers.front()->try_as_legacy()) {
        legacy_batches = std::shared_ptr<const std::vector<int32_t>>(first->metadata(), &first->metadata()->batch_offsets);
      }
    }
    readers.push_back(std::make_unique<NullReader>(
        std::make_shared<const Schema>(projection.project_by_ids(missing, true)), static_cast<uint32_t>(physical),
        std::move(legacy_batches)));
  }
  return readers;
}

Result<FragmentReader> FileFragment::open(const Schema& projection, const FragmentOpenOptions& options) const {
  const bool stable = (dataset_->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  std::vector<std::unique_ptr<GenericFileReader>> readers;
  std::shared_ptr<const DeletionVector> deletions;
  std::shared_ptr<const table_format::RowIdSequence> row_ids;
  if (!metadata_.deletion_file && (!stable || !metadata_.row_id_meta || metadata_.row_id_meta->is_inline())) {
    // Only the data files need reading: nothing to overlap them with, and tasks would cost
    // more hand-offs than a small fragment's reads.
    readers = VIMRA_TRY(open_data_files(projection, options));
    if (stable) row_ids = VIMRA_TRY(load_row_id_sequence(*dataset_, metadata_));
  } else {
    // The three loads run at once; each is awaited, whatever the others do.
    auto self = std::make_shared<const FileFragment>(*this);
    auto projection_copy = std::make_shared<const Schema>(projection);
    auto readers_f =
        rt::spawn([self, projection_copy, options] { return self->open_data_files(*projection_copy, options); });
    auto deletions_f = rt::spawn([self] { return self->get_deletion_vector(); });
    auto row_ids_f = rt::spawn([self, stable]() -> Result<std::shared_ptr<const table_format::RowIdSequence>> {
      if (!stable) return nullptr;
      return load_row_id_sequence(*self->dataset_, self->metadata_);
    });
    auto readers_r = join(std::move(readers_f));
    auto deletions_r = join(std::move(deletions_f));
    auto row_ids_r = join(std::move(row_ids_f));
    readers = VIMRA_TRY(std::move(readers_r));
    deletions = VIMRA_TRY(std::move(deletions_r));
    row_ids = VIMRA_TRY(std::move(row_ids_r));
  }

  if (readers.empty() && !options.with_row_id && !options.with_row_address) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("Did not find any data files for schema: {}\nfragment_id={}", schema_display(projection),
                    metadata_.id)));
  }
  uint64_t physical = VIMRA_TRY(physical_rows());
  // Row addresses hold 32-bit offsets, and every data file of a fragment holds its rows: a
  // record that says otherwise would read past a file or address rows of other fragments.
  if (physical > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::corrupt_file(
        metadata_.files.front().path, fmt::format("fragment {} records {} rows", metadata_.id, physical)));
  }
  uint64_t deleted = 0;
  if (deletions != nullptr) {
    deleted = deletions->len();
    // A stored offset past the rows would be read as a row of another fragment's address
    // range, and a count built from it wraps.
    std::optional<uint32_t> max;
    if (const auto* bitmap = deletions->bitmap()) {
      max = bitmap->maximum();
    } else if (const auto* set = deletions->set(); set != nullptr && !set->empty()) {
      max = *std::max_element(set->begin(), set->end());
    }
    if (deleted > physical || (max && *max >= physical)) {
      return std::unexpected(damaged_deletions(*dataset_, metadata_, deleted, physical).error());
    }
  }
  auto reader = VIMRA_TRY(FragmentReader::make(std::move(readers), projection_output_schema(projection),
                                               std::move(deletions), std::move(row_ids), metadata_.id,
                                               physical - deleted, physical));
  if (options.with_row_id) reader = VIMRA_TRY(std::move(reader).with_row_id());
  if (options.with_row_address) reader = VIMRA_TRY(std::move(reader).with_row_address());
  return reader;
}

Result<std::optional<FileFragment>> FileFragment::delete_row_offsets(const RoaringBitmap& offsets) && {
  auto current = VIMRA_TRY(get_deletion_vector());
  DeletionVector merged = current ? *current : DeletionVector();
  merged.extend(offsets.to_vector());
  uint64_t n = VIMRA_TRY(physical_rows());
  uint64_t len = merged.len();
  if (len == n && n <= std::numeric_limits<uint32_t>::max() && merged.contains_range(static_cast<uint32_t>(n))) {
    return std::optional<FileFragment>();
  }
  // Any offset at or past the rows is refused, whatever the count: such an offset would be
  // stored and later counted against the fragment's rows.
  std::vector<uint32_t> beyond;
  uint64_t beyond_count = 0;
  for (auto it = merged.to_sorted_iter(); auto v = it.next();) {
    if (*v >= n) {
      ++beyond_count;
      if (beyond.size() < 5) beyond.push_back(*v);
    }
  }
  if (beyond_count > 0) {
    return std::unexpected(VimraError::internal(fmt::format(
        "Deletion vector includes rows that aren't in the fragment. Num physical rows {}; Deletion vector length: {}; "
        "Examples: [{}]",
        n, len, fmt::join(beyond, ", "))));
  }
  metadata_.deletion_file = VIMRA_TRY(table_format::write_deletion_file(dataset_->base, metadata_.id,
                                                                         dataset_->version(), merged,
                                                                         *dataset_->object_store));
  return std::optional<FileFragment>(std::move(*this));
}

Result<uint64_t> Dataset::count_rows() const {
  auto fragments = get_fragments();
  auto works = rt::stream_from_fn<Work<uint64_t>, VimraError>(
      [fragments = std::move(fragments), i = size_t{0}]() mutable -> Result<std::optional<Work<uint64_t>>> {
        if (i == fragments.size()) return std::optional<Work<uint64_t>>();
        return std::optional<Work<uint64_t>>([f = fragments[i++]]() { return f.count_rows(); });
      });
  auto counts = unordered_window<uint64_t>(std::move(works), 16);
  uint64_t total = 0;
  for (;;) {
    auto c = VIMRA_TRY(counts->next());
    if (!c) return total;
    total += *c;
  }
}

}  // namespace vimra
