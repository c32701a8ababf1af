#include "vimra/reader/file_readers.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/array_base.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-file/in_place_io.h"
#include "vimra/reader/v1_reader.h"

namespace vimra {

using datafile::FileReader;
using datafile::ReaderProjection;
using io::ReadBatchParams;

namespace {
// A take of at most this many rows of a file (of a local store) reads them on the pulling
// thread: the 500 candidates' vectors a search re-ranks, one read each over about a hundred
// pages, took three times as long through the read slots (a request per page, each handed to
// a read thread and back) as read one after another here. Bytes not in memory yet still go
// through the slots, side by side (FileScheduler::read_in_memory_each).
constexpr size_t kInPlaceTakeRows = 1024;
}  // namespace

Result<arrow::RecordBatch> null_batch(const arrow::SchemaRef& schema, uint64_t rows) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : schema->fields()) columns.push_back(arrow::new_null_array(f->data_type(), static_cast<int64_t>(rows)));
  arrow::RecordBatchOptions options;
  options.row_count = static_cast<int64_t>(rows);
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options));
}

ReadTaskStream null_batch_tasks(arrow::SchemaRef schema, uint64_t count, uint32_t batch_size) {
  const uint64_t step = std::max<uint32_t>(batch_size, 1);
  return rt::stream_from_fn<ReadBatchTask, VimraError>(
      [schema = std::move(schema), count, step, pos = uint64_t{0}]() mutable -> Result<std::optional<ReadBatchTask>> {
        if (pos >= count) return std::optional<ReadBatchTask>();
        const uint64_t n = std::min(step, count - pos);
        pos += n;
        return std::optional<ReadBatchTask>(
            ReadBatchTask{[schema, n]() { return null_batch(schema, n); }, static_cast<uint32_t>(n)});
      });
}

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
    out.push_back(VIMRA_TRY(item->task()));
  }
}

// ---- V2Reader ----

V2Reader::V2Reader(std::shared_ptr<FileReader> reader, std::shared_ptr<const Schema> projection,
                   std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx,
                   uint32_t default_priority, std::shared_ptr<io::FileScheduler> file_scheduler,
                   std::shared_ptr<io::ScanScheduler> root,
                   std::shared_ptr<const datafile::ReaderProjection> own_columns)
    : reader_(std::move(reader)),
      projection_(std::move(projection)),
      field_id_to_column_idx_(std::move(field_id_to_column_idx)),
      default_priority_(default_priority),
      file_scheduler_(std::move(file_scheduler)),
      root_(std::move(root)),
      own_columns_(std::move(own_columns)) {}

std::string V2Reader::debug_string() const {
  std::string map;
  for (auto [f, c] : *field_id_to_column_idx_) map += fmt::format("{}{}: {}", map.empty() ? "" : ", ", f, c);
  return fmt::format(
      "Reader {{ reader: {}, projection: {}, field_id_to_column_idx: {{{}}}, default_priority: {}, file_scheduler: {} "
      "}}",
      reader_->debug_string(), projection_->debug_string(), map, default_priority_,
      file_scheduler_ ? file_scheduler_->debug_string() : std::string("in memory"));
}

Result<ReadTaskStream> V2Reader::read(const ReadBatchParams& params, uint32_t batch_size,
                                      const std::shared_ptr<const Schema>& projection,
                                      const std::shared_ptr<FileReader>& reader) const {
  if (own_columns_ != nullptr && projection == projection_) return reader->read_ranges(params, batch_size, *own_columns_);
  auto columns = VIMRA_TRY(ReaderProjection::by_field_ids(reader->version(), *projection, *field_id_to_column_idx_));
  return reader->read_ranges(params, batch_size, std::move(columns));
}

std::optional<datafile::FileReader::PlainImage> V2Reader::plain_image() const {
  if (own_columns_ != nullptr) return reader_->plain_image(*own_columns_);
  auto columns = ReaderProjection::by_field_ids(reader_->version(), *projection_, *field_id_to_column_idx_);
  if (!columns) return std::nullopt;
  return reader_->plain_image(*columns);
}

Result<ReadTaskStream> V2Reader::read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                                  std::shared_ptr<const Schema> projection) const {
  return read(ReadBatchParams::range(start, end), batch_size, projection, reader_);
}

Result<ReadTaskStream> V2Reader::read_ranges_tasks(std::shared_ptr<const std::vector<RowRange>> ranges,
                                                   uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return read(ReadBatchParams(ReadBatchParams::Ranges{std::move(ranges)}), batch_size, projection, reader_);
}

Result<ReadTaskStream> V2Reader::read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return read(ReadBatchParams::full(), batch_size, projection, reader_);
}

uint64_t V2Reader::take_base_priority(std::optional<uint32_t> priority) const {
  if (!priority) return default_priority_;
  return (static_cast<uint64_t>(*priority) << 32) | default_priority_;
}

Result<ReadTaskStream> V2Reader::take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                                std::shared_ptr<const Schema> projection,
                                                std::optional<uint32_t> priority) const {
  return take_all_tasks_under(rows, batch_size, std::move(projection), priority, nullptr);
}

Result<ReadTaskStream> V2Reader::take_all_tasks_under(std::span<const uint32_t> rows, uint32_t batch_size,
                                                      std::shared_ptr<const Schema> projection,
                                                      std::optional<uint32_t> priority,
                                                      const std::shared_ptr<io::ScanScheduler>& via,
                                                      const ReadBatchParams* indices) const {
  // The rows as the read's indices, made here unless the caller made them already: made twice
  // for a fragment's take, they were ~3 of a point lookup's allocations more.
  std::optional<ReadBatchParams> made;
  if (indices == nullptr) {
    made = ReadBatchParams::indices(arrow::UInt32Array::from_vector(std::vector<uint32_t>(rows.begin(), rows.end())));
    indices = &*made;
  }
  const ReadBatchParams& params = *indices;
  // A reader over the file's bytes in memory reads in place already.
  if (file_scheduler_ == nullptr) return read(params, batch_size, projection, reader_);
  const bool elsewhere = via != nullptr && via != root_;
  const std::shared_ptr<io::ScanScheduler>& root = elsewhere ? via : root_;
  // The opened file under `root` at `base`: the file's own scheduler where that is the one.
  auto file_under = [&](uint64_t base) -> std::shared_ptr<io::FileScheduler> {
    if (!elsewhere && base == file_scheduler_->base_priority()) return file_scheduler_;
    return root->open_reader(file_scheduler_->reader(), base);
  };
  if (rows.size() <= kInPlaceTakeRows && (root == nullptr || root->object_store()->reads_locally())) {
    // A few rows: their pages are read and decoded on the thread that pulls the take, which
    // spares the hand-offs to the I/O threads and back; still at the take's priority. A
    // store whose every read is a round trip reads them through its slots, side by side.
    const uint64_t base = priority && root != nullptr ? take_base_priority(priority) : file_scheduler_->base_priority();
    // A reader opened to read in place, under this root at this priority (a take's own
    // open), reads the take itself: no copy of it per take.
    if (!elsewhere && base == file_scheduler_->base_priority() && reader_->io()->completes_at_once()) {
      return read(params, batch_size, projection, reader_);
    }
    auto copy = VIMRA_TRY(reader_over(std::make_shared<datafile::InPlaceEncodingsIo>(file_under(base))));
    return read(params, batch_size, projection, copy);
  }
  if (!elsewhere && (!priority || root_ == nullptr)) return read(params, batch_size, projection, reader_);
  // The same file and metadata read through a scheduler of its own base priority (or of
  // another scan); the tasks keep the copy alive.
  const uint64_t base = priority && root != nullptr ? take_base_priority(priority) : file_scheduler_->base_priority();
  auto copy = VIMRA_TRY(reader_over(std::make_shared<datafile::VimraEncodingsIo>(file_under(base))));
  return read(params, batch_size, projection, copy);
}

Result<std::unique_ptr<V2Reader>> V2Reader::under(const std::shared_ptr<io::ScanScheduler>& root) const {
  if (file_scheduler_ == nullptr) {
    return std::make_unique<V2Reader>(reader_, projection_, field_id_to_column_idx_, default_priority_, nullptr, root_,
                                      own_columns_);
  }
  auto file = root->open_reader(file_scheduler_->reader(), file_scheduler_->base_priority());
  auto copy = VIMRA_TRY(reader_over(std::make_shared<datafile::VimraEncodingsIo>(file)));
  return std::make_unique<V2Reader>(std::move(copy), projection_, field_id_to_column_idx_, default_priority_,
                                    std::move(file), root, own_columns_);
}

Result<std::shared_ptr<datafile::FileReader>> V2Reader::reader_over(std::shared_ptr<encoding::EncodingsIo> io) const {
  // The copy reads the projections it is given (as the reader does): the file's whole schema
  // is made for it only if it was made for the reader already, not at every take (a take's
  // copy of a reader just opened made it for each small lookup).
  std::optional<datafile::ReaderProjection> base;
  if (const datafile::ReaderProjection* made = reader_->base_projection_if_made()) base = *made;
  return FileReader::from_cached_metadata(std::move(io), file_scheduler_->reader()->path().as_str(),
                                          std::move(base), reader_->decoder_plugins(), reader_->metadata(),
                                          reader_->cache(), reader_->options(), reader_->kept_roots());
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
                                    root_, own_columns_);
}

// ---- NullReader ----

std::string NullReader::debug_string() const {
  return fmt::format("NullReader {{ schema: {}, num_rows: {} }}", schema_->debug_string(), num_rows_);
}

Result<ReadTaskStream> NullReader::read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                                    std::shared_ptr<const Schema> projection) const {
  if (legacy_batches_ != nullptr) {
    auto pieces = VIMRA_TRY(cut_v1_range(*legacy_batches_, start, end, batch_size));
    auto schema = projection_output_schema(*projection);
    std::vector<ReadBatchTask> tasks;
    for (const V1BatchPiece& p : pieces) {
      const uint64_t n = p.end - p.start;
      tasks.push_back(ReadBatchTask{[schema, n]() { return null_batch(schema, n); }, static_cast<uint32_t>(n)});
    }
    return rt::stream_from_vector<ReadBatchTask, VimraError>(std::move(tasks));
  }
  return null_batch_tasks(projection_output_schema(*projection), end > start ? end - start : 0, batch_size);
}

Result<ReadTaskStream> NullReader::read_ranges_tasks(std::shared_ptr<const std::vector<RowRange>> ranges,
                                                     uint32_t batch_size,
                                                     std::shared_ptr<const Schema> projection) const {
  uint64_t rows = 0;
  for (auto [start, end] : *ranges) rows += end > start ? end - start : 0;
  return read_range_tasks(0, rows, batch_size, std::move(projection));
}

Result<ReadTaskStream> NullReader::read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const {
  return read_range_tasks(0, num_rows_, batch_size, std::move(projection));
}

Result<ReadTaskStream> NullReader::take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                                  std::shared_ptr<const Schema> projection,
                                                  std::optional<uint32_t>) const {
  // A version-1 file's take is one task of all the rows: so is this.
  if (legacy_batches_ != nullptr) batch_size = std::max<uint32_t>(static_cast<uint32_t>(rows.size()), 1);
  return null_batch_tasks(projection_output_schema(*projection), rows.size(), batch_size);
}

arrow::SchemaRef projection_output_schema(const Schema& projection) { return projection.to_arrow(); }

}  // namespace vimra
