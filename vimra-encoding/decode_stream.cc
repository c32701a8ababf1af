// The scheduler tree of a format 2.0 read, its scheduling task and the batch stream.
#include <fmt/format.h>

#include "platform/arrow/struct_array.h"
#include "platform/rt/channel.h"
#include "platform/rt/pool.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/warnings.h"
#include "vimra-encoding/v2_0/blob_field.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/v2_0/list_field.h"
#include "vimra-encoding/v2_0/plain_views.h"
#include "vimra-encoding/structural/structural_stream.h"

namespace vimra::encoding {

namespace {

class ColumnInfoCursor {
 public:
  ColumnInfoCursor(const std::vector<ColumnInfoRef>& infos, const std::vector<uint32_t>& indices)
      : infos_(infos), indices_(indices), info_pos_(indices.empty() ? infos.size() : indices[0]) {}

  Result<ColumnInfoRef> next_column() {
    if (info_pos_ >= infos_.size() || !infos_[info_pos_])
      return std::unexpected(
          VimraError::invalid_input("there were more fields in the schema than provided column indices / infos"));
    return infos_[info_pos_++];
  }
  void advance_field() {
    ++index_pos_;
    info_pos_ = index_pos_ < indices_.size() ? indices_[index_pos_] : infos_.size();
  }

 private:
  const std::vector<ColumnInfoRef>& infos_;
  const std::vector<uint32_t>& indices_;
  size_t info_pos_;
  size_t index_pos_ = 0;
};

bool is_binary_like(arrow::TypeId id);

bool is_primitive(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id()) {
    case TypeId::Null: case TypeId::Boolean: case TypeId::Int8: case TypeId::Int16: case TypeId::Int32:
    case TypeId::Int64: case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
    case TypeId::Float16: case TypeId::Float32: case TypeId::Float64: case TypeId::Timestamp: case TypeId::Date32:
    case TypeId::Date64: case TypeId::Time32: case TypeId::Time64: case TypeId::Duration: case TypeId::Interval:
    case TypeId::FixedSizeBinary: case TypeId::Decimal128: case TypeId::Decimal256:
      return true;
    case TypeId::FixedSizeList: {
      // The format 2.0 writer stores fixed-size lists of strings too (their items are a binary
      // page): refusing them would leave such columns of its own files unreadable.
      const auto& item = *t.field()->data_type();
      return is_primitive(item) || item.id() == TypeId::Binary || item.id() == TypeId::LargeBinary ||
             item.id() == TypeId::Utf8 || item.id() == TypeId::LargeUtf8;
    }
    default:
      return false;
  }
}

bool is_binary_like(arrow::TypeId id) {
  return id == arrow::TypeId::Binary || id == arrow::TypeId::LargeBinary || id == arrow::TypeId::Utf8 ||
         id == arrow::TypeId::LargeUtf8;
}

std::string column_encoding_text(const ::vimra::encodings::ColumnEncoding& e);

std::string page_encoding_text(const PageEncoding& e) {
  if (e.is_v2_0()) return fmt::format("Legacy({})", array_encoding_text(e.v2_0_encoding()));
  return "Structural(PageLayout { .. })";
}

std::string buffer_text(const ::vimra::encodings::Buffer& b) {
  static constexpr const char* kTypes[] = {"Page", "Column", "File"};
  const int t = static_cast<int>(b.buffer_type());
  return fmt::format("Buffer {{ buffer_index: {}, buffer_type: {} }}", b.buffer_index(),
                     t >= 0 && t < 3 ? std::string(kTypes[t]) : std::to_string(t));
}

std::string column_encoding_text(const ::vimra::encodings::ColumnEncoding& e) {
  using CE = ::vimra::encodings::ColumnEncoding;
  switch (e.column_encoding_case()) {
    case CE::kValues: return "Values(())";
    case CE::kZoneIndex: {
      const auto& z = e.zone_index();
      return fmt::format("ZoneIndex(ZoneIndex {{ inner: {}, rows_per_zone: {}, zone_map_buffer: {} }})",
                         z.has_inner() ? "Some(" + column_encoding_text(z.inner()) + ")" : std::string("None"),
                         z.rows_per_zone(),
                         z.has_zone_map_buffer() ? "Some(" + buffer_text(z.zone_map_buffer()) + ")" : std::string("None"));
    }
    case CE::kBlob: {
      const auto& b = e.blob();
      return fmt::format("Blob(Blob {{ inner: {} }})",
                         b.has_inner() ? "Some(" + column_encoding_text(b.inner()) + ")" : std::string("None"));
    }
    default: return "None";
  }
}

// Only plain values have a reader here; a column-level index or wrapper this build does not
// know must not be read as if its pages were the values.
Status check_column_encoding(const ColumnInfo& column, const arrow::Field& field) {
  switch (column.encoding.column_encoding_case()) {
    case ::vimra::encodings::ColumnEncoding::kValues:
      return {};
    case ::vimra::encodings::ColumnEncoding::COLUMN_ENCODING_NOT_SET:
      return std::unexpected(
          VimraError::invalid_input(fmt::format("the column at index {} was missing a ColumnEncoding", column.index)));
    default:
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "the column at index {} mapping to the input field {} has column encoding {} and no decoder is registered "
          "to handle it",
          column.index, field.name(), column_encoding_text(column.encoding))));
  }
}

// A struct that is not stored packed or as a blob has one column of one struct page.
Status check_struct_column(const ColumnInfo& column, const arrow::Field& field) {
  VIMRA_TRY(check_column_encoding(column, field));
  const size_t pages = column.page_infos ? column.page_infos->size() : 0;
  if (pages != 1) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Due to schema we expected a struct column but we received a column with {} pages and right now we "
                    "only support struct columns with 1 page",
                    pages)));
  }
  const PageEncoding& encoding = column.page_infos->front().encoding;
  if (!encoding.is_v2_0() || !encoding.v2_0_encoding().has_struct_()) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Expected a struct encoding because we have a struct field in the schema but got the encoding {}",
                    page_encoding_text(encoding))));
  }
  return {};
}

Result<FieldSchedulerRef> primitive_over(const arrow::Field& field, const ColumnInfo& column, BufferTable file_buffers,
                                         const FieldSchedulerSettings& settings) {
  if (column.encoding.has_blob()) {
    if (!column.encoding.blob().has_inner())
      return std::unexpected(column.origin.corrupt(fmt::format("the blob column of field {} has no inner encoding", field.name())));
    // Only binary-like and struct fields unwrap a blob column; for any other the blob
    // encoding is one no decoder handles.
    if (!is_binary_like(field.data_type()->id()) && field.data_type()->id() != arrow::TypeId::Struct)
      return std::unexpected(check_column_encoding(column, field).error());
    ColumnInfo inner = column;
    inner.encoding = column.encoding.blob().inner();
    // A struct over a blob column is the description itself, read as the field's own type.
    if (field.data_type()->id() == arrow::TypeId::Struct) {
      VIMRA_TRY(check_column_encoding(inner, field));
      VIMRA_ASSIGN_OR_RETURN(
          auto d, PrimitiveFieldScheduler::try_new(field.data_type(), inner, file_buffers, settings.validate_on_decode));
      return FieldSchedulerRef(std::move(d));
    }
    // The bytes' column holds their descriptions: a refusal names the description field.
    VIMRA_TRY(check_column_encoding(inner, *blob_description_arrow_field()));
    VIMRA_ASSIGN_OR_RETURN(auto d, PrimitiveFieldScheduler::try_new(blob_description_arrow_field()->data_type(), inner,
                                                                    file_buffers, settings.validate_on_decode));
    return FieldSchedulerRef(std::make_shared<BlobFieldScheduler>(std::move(d), column.origin));
  }
  VIMRA_TRY(check_column_encoding(column, field));
  VIMRA_ASSIGN_OR_RETURN(
      auto s, PrimitiveFieldScheduler::try_new(field.data_type(), column, file_buffers, settings.validate_on_decode));
  return FieldSchedulerRef(std::move(s));
}

Result<FieldSchedulerRef> create_legacy_field_scheduler(const arrow::Field& field, ColumnInfoCursor& cursor,
                                                        BufferTable file_buffers,
                                                        const FieldSchedulerSettings& settings);

// The list's own column, then its child's columns. The item field of a list has an entry of
// its own (`item_has_entry`); the bytes of a binary column stored as a list have none and
// are the column right after the offsets.
Result<std::shared_ptr<ListFieldScheduler>> list_over(const arrow::Field& list_field, ColumnInfoCursor& cursor,
                                                     BufferTable file_buffers, const FieldSchedulerSettings& settings,
                                                     bool item_has_entry = true) {
  VIMRA_ASSIGN_OR_RETURN(auto column, cursor.next_column());
  VIMRA_TRY(check_column_encoding(*column, list_field));
  const auto& type = list_field.data_type();
  if (!type->field())
    return std::unexpected(column->origin.corrupt(fmt::format("list field {} has no child", list_field.name())));
  if (item_has_entry) cursor.advance_field();
  VIMRA_ASSIGN_OR_RETURN(auto items, create_legacy_field_scheduler(*type->field(), cursor, file_buffers, settings));
  return ListFieldScheduler::try_new(type, *column, std::move(items), file_buffers, settings.validate_on_decode);
}

Result<FieldSchedulerRef> create_legacy_field_scheduler(const arrow::Field& field, ColumnInfoCursor& cursor,
                                                        BufferTable file_buffers,
                                                        const FieldSchedulerSettings& settings) {
  const auto& type = *field.data_type();
  if (is_binary_like(type.id())) {
    ColumnInfoCursor peek = cursor;
    VIMRA_ASSIGN_OR_RETURN(auto column, peek.next_column());
    if (!column->encoding.has_blob() && column->page_infos && !column->page_infos->empty() &&
        !column->page_infos->front().encoding.is_v2_0()) {
      return std::unexpected(VimraError::invalid_input("Expected a legacy encoding"));
    }
    // Bytes written as a list of UInt8 values read through the list decoders.
    if (column->is_v2_0_binary_list()) {
      arrow::Field as_list(field.name(), binary_as_list_type(type), field.is_nullable());
      VIMRA_ASSIGN_OR_RETURN(auto list, list_over(as_list, cursor, file_buffers, settings, /*item_has_entry=*/false));
      return FieldSchedulerRef(std::make_shared<BinaryFieldScheduler>(std::move(list), field.data_type()));
    }
  }
  if (type.id() == arrow::TypeId::Dictionary) {
    const auto& values = *type.dictionary_value();
    if (!is_primitive(values) && !is_binary_like(values.id())) {
      return std::unexpected(VimraError::not_supported(
          fmt::format("No way to decode into a dictionary field of type {}", values.to_string())));
    }
  }
  if (is_primitive(type) || is_binary_like(type.id()) || type.id() == arrow::TypeId::Dictionary) {
    VIMRA_ASSIGN_OR_RETURN(auto column, cursor.next_column());
    return primitive_over(field, *column, file_buffers, settings);
  }
  if (type.id() == arrow::TypeId::List || type.id() == arrow::TypeId::LargeList) {
    VIMRA_ASSIGN_OR_RETURN(auto list, list_over(field, cursor, file_buffers, settings));
    return FieldSchedulerRef(std::move(list));
  }
  if (type.id() == arrow::TypeId::Struct) {
    VIMRA_ASSIGN_OR_RETURN(auto column, cursor.next_column());
    if (column->encoding.has_blob()) return primitive_over(field, *column, file_buffers, settings);
    const auto& pages = column->page_infos;
    // A packed struct is one column of whole rows.
    if (pages && !pages->empty() && pages->front().encoding.is_v2_0() &&
        pages->front().encoding.v2_0_encoding().has_packed_struct())
      return primitive_over(field, *column, file_buffers, settings);
    VIMRA_TRY(check_struct_column(*column, field));
    const uint64_t rows = pages->front().num_rows;
    std::vector<FieldSchedulerRef> children;
    for (const auto& child : type.fields()) {
      cursor.advance_field();
      VIMRA_ASSIGN_OR_RETURN(auto c, create_legacy_field_scheduler(*child, cursor, file_buffers, settings));
      children.push_back(std::move(c));
    }
    return FieldSchedulerRef(std::make_shared<SimpleStructScheduler>(std::move(children), type.fields(), rows,
                                                                     column->origin));
  }
  return std::unexpected(VimraError::not_supported("not yet implemented"));
}

struct SchedulerMessage {
  std::vector<DecoderReady> decoders;
  uint64_t scheduled_so_far = 0;
};
using Message = Result<SchedulerMessage>;

// One pass over the requested rows, sending each step's decoders; ends early when the
// stream is gone.
Status schedule_rows(const arrow::SchemaRef& schema, const std::vector<uint32_t>& column_indices,
                     const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings,
                     std::shared_ptr<const SimpleStructScheduler> root, const std::vector<RowRange>& ranges,
                     const FilterExpression& filter, EncodingsIoRef io, std::shared_ptr<const VimraCache> cache,
                     uint32_t batch_rows, rt::Sender<Message>& tx) {
  if (root == nullptr) root = VIMRA_TRY(create_v2_0_root_scheduler(*schema, column_indices, column_infos, settings));
  SchedulingContext context{std::move(io), {}, {}, std::move(cache)};
  context.batch_rows = batch_rows;
  // Format 2.0 schedulers load nothing: their initialize is complete at once.
  {
    auto initialized = root->initialize(filter, context).get();
    if (!initialized.has_value()) return std::unexpected(VimraError::from_join_error(std::move(initialized).error()));
    VIMRA_TRY(std::move(*initialized));
  }
  std::unique_ptr<SchedulingJob> job = VIMRA_TRY(root->schedule_ranges(ranges, filter));
  SimplePriorityRange priority(0);
  uint64_t remaining = job->num_rows();
  uint64_t total = 0;
  while (remaining > 0) {
    ScheduledScanLine line = VIMRA_TRY(job->schedule_next(context, priority));
    if (line.rows_scheduled == 0 || line.rows_scheduled > remaining) {
      return std::unexpected(VimraError::internal(
          fmt::format("a scheduling step covered {} rows with {} left", line.rows_scheduled, remaining)));
    }
    priority.advance(line.rows_scheduled);
    total += line.rows_scheduled;
    remaining -= line.rows_scheduled;
    if (!tx.send(SchedulerMessage{std::move(line.decoders), total}).has_value()) return {};
  }
  return {};
}

// The pass's first error is the stream's last message.
void run_scheduling(const arrow::SchemaRef& schema, const std::vector<uint32_t>& column_indices,
                    const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings,
                    std::shared_ptr<const SimpleStructScheduler> root, const std::vector<RowRange>& ranges,
                    const FilterExpression& filter, EncodingsIoRef io, std::shared_ptr<const VimraCache> cache,
                    uint32_t batch_rows, rt::Sender<Message>& tx) {
  Status st = schedule_rows(schema, column_indices, column_infos, settings, std::move(root), ranges, filter, std::move(io),
                            std::move(cache), batch_rows, tx);
  if (!st.has_value()) (void)tx.send(std::unexpected(std::move(st).error()));
}

// The reads of one decode stream over a file: the file's own, with every step that follows
// a read counted, so the stream can wait for the last of its steps when it goes.
class StreamIo final : public EncodingsIo {
 public:
  explicit StreamIo(EncodingsIoRef file) : file_(std::move(file)) {}
  io::ReadFuture submit_request(std::vector<ByteRange> ranges, uint64_t priority) override {
    return file_->submit_request(std::move(ranges), priority);
  }
  io::ReadFuture submit_request_into(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                     uint64_t priority) override {
    return file_->submit_request_into(std::move(ranges), std::move(targets), priority);
  }
  bool reads_into_targets() const override { return file_->reads_into_targets(); }
  bool completes_at_once() const override { return file_->completes_at_once(); }
  rt::WaitGroup::Token step_token() const override { return steps_.add(); }
  void wait_for_steps() const { steps_.wait(); }

 private:
  EncodingsIoRef file_;
  mutable rt::WaitGroup steps_;
};

class DecodeBatchStream final : public Stream<ReadBatchTask> {
 public:
  // The root decoder comes with the scheduling pass's first message (the root job's own).
  DecodeBatchStream(rt::Receiver<Message> rx, uint64_t rows, uint32_t batch_size, rt::Future<void> scheduler,
                    std::shared_ptr<const StreamIo> io)
      : rx_(std::move(rx)),
        rows_remaining_(rows),
        batch_size_(batch_size),
        scheduler_(std::move(scheduler)),
        io_(std::move(io)) {}
  // Waits for its scheduling task and page steps: one left running at exit uses torn-down statics (a crash).
  ~DecodeBatchStream() override {
    rx_.close();
    root_.reset();
    if (scheduler_.valid()) (void)scheduler_.get();
    if (io_) io_->wait_for_steps();
  }

 protected:
  result_type pull() override {
    if (rows_remaining_ == 0) return finish();
    // A batch size of 0 would end the read with none of its rows and no error.
    if (batch_size_ == 0) {
      rows_remaining_ = 0;
      return item(VimraError::invalid_input("a decode stream's batch size must be at least 1"));
    }
    uint64_t take = std::min<uint64_t>(rows_remaining_, batch_size_);
    rows_remaining_ -= take;
    if (broken_) return item(*broken_);
    const uint64_t need = rows_drained_ + take;
    while (rows_scheduled_ < need && !exhausted_) {
      auto msg = rx_.recv();
      if (!msg) {
        exhausted_ = true;
        break;
      }
      // The scheduling pass ends with its error: what it scheduled before is still drained.
      if (!msg->has_value()) return item(std::move(*msg).error());
      rows_scheduled_ = (*msg)->scheduled_so_far;
      for (auto& d : (*msg)->decoders) {
        // The root job's first line holds the root's own decoder: the stream's from then on.
        if (d.path.empty()) {
          if (root_ == nullptr) root_ = std::move(d.decoder);
          continue;
        }
        if (root_ == nullptr) return break_with(VimraError::internal("a decoder was scheduled before the root's"));
        if (auto st = root_->accept_child(std::move(d)); !st.has_value()) return break_with(std::move(st).error());
      }
    }
    if (rows_scheduled_ < need) take -= std::min(take, need - rows_scheduled_);
    if (take == 0) return finish();
    if (root_ == nullptr) return break_with(VimraError::internal("rows were scheduled without the root's decoder"));
    if (auto st = root_->wait_for_loaded(rows_drained_ + take - 1); !st.has_value()) return break_with(std::move(st).error());
    auto next = root_->drain(take);
    if (!next.has_value()) return break_with(std::move(next).error());
    rows_drained_ += take;
    auto batch = std::make_shared<NextDecodeTask>(std::move(*next));
    return std::optional<ReadBatchTask>(
        ReadBatchTask{[batch, warned = warned_]() { return into_batch(std::move(*batch), warned); },
                      static_cast<uint32_t>(take)});
  }

  void on_end() override {
    rx_.close();  // lets the scheduling task stop at its next send
    root_.reset();
  }

 private:
  // A failed batch is an item; the stream goes on with the next batch.
  result_type item(VimraError e) { return std::optional<ReadBatchTask>(failed_read_task(std::move(e))); }
  // The root decoder has lost a page or a child's decoder: every later batch would take the
  // next page's rows in that column, so each of them fails the same way.
  result_type break_with(VimraError e) {
    broken_ = e;
    return item(std::move(e));
  }
  // Joins the scheduling task; one that died is reported as a last failed batch.
  result_type finish() {
    if (scheduler_.valid()) {
      auto r = scheduler_.get();
      if (!r.has_value()) return item(VimraError::from_join_error(std::move(r).error()));
    }
    return std::optional<ReadBatchTask>();
  }

  rt::Receiver<Message> rx_;
  std::unique_ptr<LogicalPageDecoder> root_;
  uint64_t rows_remaining_;
  uint32_t batch_size_;
  uint64_t rows_scheduled_ = 0;
  uint64_t rows_drained_ = 0;
  bool exhausted_ = false;
  std::optional<VimraError> broken_;
  // The large-batch warning fires once per stream.
  std::shared_ptr<std::atomic<bool>> warned_ = std::make_shared<std::atomic<bool>>(false);
  rt::Future<void> scheduler_;
  std::shared_ptr<const StreamIo> io_;
};

}  // namespace

const VimraCache& SchedulingContext::cache_or_none() const {
  static const VimraCache none = VimraCache::no_cache();
  return cache ? *cache : none;
}

namespace {

// The bytes a batch's buffers show (not the blocks they may be views of: pages are read
// into blocks larger than a batch).
uint64_t buffer_bytes(const arrow::ArrayData& d) {
  uint64_t n = 0;
  for (const auto& b : d.buffers) n += static_cast<uint64_t>(b.size());
  if (d.nulls) n += static_cast<uint64_t>(d.nulls->buffer().size());
  for (const auto& c : d.children) n += buffer_bytes(c);
  return n;
}

arrow::RecordBatch warn_if_large(arrow::RecordBatch batch, const std::shared_ptr<std::atomic<bool>>& warned) {
  if (warned == nullptr) return batch;
  encoding::warn_if_large(batch, *warned);
  return batch;
}

// A batch's decode failure: Internal, "Error decoding batch: " and the error's display. A
// damaged file's error keeps its kind and path with those words, so that a corrupt data
// file is not reported as an engine fault.
VimraError decode_failure(VimraError e, std::source_location loc = std::source_location::current()) {
  if (e.kind() == VimraError::Kind::CorruptFile) return std::move(e).with_context("Error decoding batch");
  // error text kept as a display: every other decode failure is Internal with the error's display
  return VimraError::internal(fmt::format("Error decoding batch: {}", e.to_string()), loc);
}

}  // namespace

void warn_if_large(const arrow::RecordBatch& batch, std::atomic<bool>& warned) {
  uint64_t bytes = 0;
  for (const auto& c : batch.columns()) bytes += buffer_bytes(c->data());
  if (bytes > kLargeBatchBytes && !warned.exchange(true)) {
    warn(fmt::format("a decoded batch of {} rows holds {} bytes (more than 10 MiB); a smaller batch size would read "
                     "with less memory",
                     batch.num_rows(), bytes));
  }
}

Result<arrow::RecordBatch> into_batch(NextDecodeTask next, const std::shared_ptr<std::atomic<bool>>& warned) {
  auto columns = std::move(*next.task).decode_columns();
  if (!columns.has_value()) return std::unexpected(decode_failure(std::move(columns).error()));
  if (columns->has_value()) {
    arrow::RecordBatchOptions options;
    options.row_count = (*columns)->num_rows;
    auto batch = VIMRA_TRY(arrow::RecordBatch::try_new_with_options(std::move((*columns)->schema),
                                                                    std::move((*columns)->columns), options));
    return warn_if_large(std::move(batch), warned);
  }
  auto array = std::move(*next.task).decode();
  if (!array.has_value()) return std::unexpected(decode_failure(std::move(array).error()));
  const auto& s = static_cast<const arrow::StructArray&>(**array);
  auto batch = VIMRA_TRY(arrow::RecordBatch::from_struct_array(s));
  return warn_if_large(std::move(batch), warned);
}

Result<std::shared_ptr<SimpleStructScheduler>> create_v2_0_root_scheduler(
    const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings) {
  // No synthetic struct column heads the file's: its pages of at most 2^32 - 1 rows would fail
  // the one-page struct check for a read of 2^32 rows or more.
  ColumnInfoCursor cursor(column_infos, column_indices);
  // The file's own buffers are not handed down: a page that names one is refused as damaged.
  const BufferTable no_file_buffers;
  std::vector<FieldSchedulerRef> children;
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) cursor.advance_field();
    VIMRA_ASSIGN_OR_RETURN(auto c, create_legacy_field_scheduler(*schema.field(i), cursor, no_file_buffers, settings));
    children.push_back(std::move(c));
  }
  // The top-level fields' columns are the file's: a disagreement between them names the file.
  std::optional<FileOrigin> origin;
  if (!column_infos.empty()) origin = column_infos.front()->origin.file();
  return std::make_shared<SimpleStructScheduler>(std::move(children), schema.fields(), 0, std::move(origin));
}

// ---- kept trees ----

namespace {
// Counted per column and per page of a tree: a field or page scheduler with its shared
// block, the page's entry and the smaller nodes nested in it, rounded up.
constexpr uint64_t kColumnNodeBytes = 256;
constexpr uint64_t kPageNodeBytes = 256;
constexpr uint64_t kTreeBytes = 512;  // the root, its child lists and the kept entry
}  // namespace

uint64_t KeptRootSchedulers::tree_bytes(const std::vector<ColumnInfoRef>& column_infos,
                                        const std::vector<uint32_t>& column_indices) {
  uint64_t total = kTreeBytes;
  for (uint32_t i : column_indices) {
    total += kColumnNodeBytes + 16;
    if (i < column_infos.size() && column_infos[i] && column_infos[i]->page_infos)
      total += kPageNodeBytes * column_infos[i]->page_infos->size();
  }
  return total;
}

KeptRootSchedulers::KeptRootSchedulers(const std::vector<ColumnInfoRef>& column_infos)
    : first_column_(column_infos.empty() ? nullptr : column_infos.front().get()), num_columns_(column_infos.size()) {
  std::vector<uint32_t> all(column_infos.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
  budget_ = 2 * tree_bytes(column_infos, all);
}

uint64_t KeptRootSchedulers::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

uint64_t KeptRootSchedulers::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

Result<std::shared_ptr<const SimpleStructScheduler>> KeptRootSchedulers::get_or_build(
    const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings) {
  return get_or_build(std::make_shared<const arrow::Schema>(schema), column_indices, column_infos, settings);
}

Result<std::shared_ptr<const SimpleStructScheduler>> KeptRootSchedulers::get_or_build(
    const arrow::SchemaRef& schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings) {
  VIMRA_ASSIGN_OR_RETURN(auto tree, get_or_build_tree(schema, column_indices, column_infos, settings));
  return std::move(tree.root);
}

Result<KeptRootSchedulers::Tree> KeptRootSchedulers::get_or_build_tree(
    const arrow::SchemaRef& schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings) {
  const bool own_columns = column_infos.size() == num_columns_ &&
                           (column_infos.empty() ? nullptr : column_infos.front().get()) == first_column_;
  auto same = [&](const Kept& k) {
    return k.validate == settings.validate_on_decode && k.column_indices == column_indices &&
           (k.schema == schema || *k.schema == *schema);
  };
  // `plain`: the plan when it holds no strings.
  auto tree_of = [](std::shared_ptr<const SimpleStructScheduler> root, std::shared_ptr<const v2_0::PlainViewPlan> views) {
    auto plain = views != nullptr && !views->holds_strings() ? views : nullptr;
    return Tree{std::move(root), std::move(views), std::move(plain)};
  };
  if (own_columns) {
    std::lock_guard lock(mu_);
    for (const auto& k : kept_)
      if (same(k)) return tree_of(k.root, k.views);
  }
  {
    std::lock_guard lock(mu_);
    ++builds_;
  }
  VIMRA_ASSIGN_OR_RETURN(auto built, create_v2_0_root_scheduler(*schema, column_indices, column_infos, settings));
  std::shared_ptr<const SimpleStructScheduler> root = std::move(built);
  auto views = v2_0::PlainViewPlan::of(*root);
  if (!own_columns) return tree_of(std::move(root), std::move(views));
  const uint64_t weight = tree_bytes(column_infos, column_indices) + 64 * schema->num_fields();
  std::lock_guard lock(mu_);
  for (const auto& k : kept_)
    if (same(k)) return tree_of(k.root, k.views);
  if (kept_.size() < kMaxTrees && kept_bytes_ + weight <= budget_) {
    kept_.push_back(Kept{schema, column_indices, settings.validate_on_decode, root, views});
    kept_bytes_ += weight;
  }
  return tree_of(std::move(root), std::move(views));
}

std::vector<RowRange> ranges_from_indices(const std::vector<uint64_t>& indices) {
  std::vector<RowRange> out;
  for (uint64_t i : indices) {
    if (!out.empty() && out.back().end == i && i != UINT64_MAX) {
      out.back().end = i + 1;
    } else {
      out.push_back({i, i + 1});
    }
  }
  return out;
}

ReadTaskStream create_decode_stream(const std::vector<ColumnInfoRef>& column_infos, RowRequest rows,
                                    const std::vector<uint32_t>& column_indices, const arrow::SchemaRef& schema,
                                    DecodeSettings settings) {
  return create_decode_stream(column_infos, std::move(rows), FilterExpression::no_filter(), column_indices, schema,
                              std::move(settings));
}


// The column lists are copied only where the scheduling runs on another task: a read that
// schedules in place (a file in memory, for every small fragment of a scan) uses them as given.
ReadTaskStream create_decode_stream(const std::vector<ColumnInfoRef>& column_infos, RowRequest rows,
                                    FilterExpression filter, const std::vector<uint32_t>& column_indices,
                                    const arrow::SchemaRef& schema, DecodeSettings settings) {
  std::vector<RowRange> ranges;
  uint64_t num_rows = 0;
  if (auto* r = std::get_if<std::vector<RowRange>>(&rows.rows)) {
    for (const auto& x : *r)
      if (x.start < x.end) ranges.push_back(x);
    for (const auto& x : ranges) num_rows += x.len();
  } else {
    const auto& indices = std::get<std::vector<uint64_t>>(rows.rows);
    ranges = ranges_from_indices(indices);
    // One row per index, 2^64-1 included: its range's end wraps to 0, and the schedulers
    // refuse it as past the column like any other such index, where a count of its length
    // would have ended the read with no rows and no error.
    num_rows = indices.size();
  }
  if (num_rows == 0) return rt::stream_from_vector<ReadBatchTask, VimraError>({});
  if (!column_infos.empty() && column_infos.front() && column_infos.front()->is_structural())
    return create_structural_decode_stream(column_infos, std::move(ranges), num_rows, std::move(filter), column_indices, schema,
                                           std::move(settings));
  FieldSchedulerSettings fs{settings.decoder_config.validate_on_decode};
  std::shared_ptr<const SimpleStructScheduler> root;
  if (settings.kept_roots != nullptr) {
    auto tree = settings.kept_roots->get_or_build_tree(schema, column_indices, column_infos, fs);
    // What the scheduling pass gives for a tree that fails to build: one failed batch.
    if (!tree.has_value()) {
      std::vector<ReadBatchTask> failed;
      failed.push_back(failed_read_task(std::move(tree).error()));
      return rt::stream_from_vector<ReadBatchTask, VimraError>(std::move(failed));
    }
    // A file image held in memory (a small fragment's file) whose columns are plain values
    // or plain strings:
    // its batches are views of the image, with nothing to schedule (a scheduled read of the
    // image gives the same batches; a tree kept for the file is not built again). Whatever
    // the plan does not cover takes the scheduled read, which reports it. scanner_bench's
    // per-file lookup over small fragments: 3.2 ms through the query beside DuckDB's 2.7 ms.
    if (tree->views != nullptr && settings.io != nullptr) {
      if (const auto* image = dynamic_cast<const InMemoryEncodingsIo*>(settings.io.get())) {
        if (auto views = tree->views->read(image->data(), ranges, settings.batch_size)) return std::move(*views);
      }
    }
    root = std::move(tree->root);
  }
  auto [tx, rx] = rt::unbounded<Message>();
  std::shared_ptr<const VimraCache> cache = std::move(settings.cache);
  rt::Future<void> scheduler;
  std::shared_ptr<StreamIo> stream_io;
  if (settings.io && settings.io->completes_at_once()) {
    // Nothing to wait for: scheduling here spares two hand-offs, and the channel takes
    // every message without blocking. (The pass on a task of its own, as below, gives the
    // same batches. decode_bench, this way beside that way: 0.70-0.78 ms beside 0.79-0.83 ms
    // for 64 MiB of Int32 built on the calling thread, 3.5-4.1 ms beside 4.1-4.6 ms for 1,000
    // columns; but 2.3-2.7 ms beside 1.6-1.7 ms for short strings decoded in a window.)
    auto sender = std::move(tx);  // gone at the end of the pass, which ends the stream
    run_scheduling(schema, column_indices, column_infos, fs, std::move(root), ranges, filter, settings.io,
                   std::move(cache), settings.batch_size, sender);
    scheduler = rt::Future<void>::ready();
  } else if (InlineDecodes::active()) {
    // The caller waits for this read's one batch at once: the pass runs here, and the batch
    // waits for its pages when it is pulled.
    if (settings.io) stream_io = std::make_shared<StreamIo>(settings.io);
    auto sender = std::move(tx);
    run_scheduling(schema, column_indices, column_infos, fs, std::move(root), ranges, filter,
                   stream_io ? EncodingsIoRef(stream_io) : settings.io, std::move(cache), settings.batch_size, sender);
    scheduler = rt::Future<void>::ready();
  } else {
    if (settings.io) stream_io = std::make_shared<StreamIo>(settings.io);
    scheduler = rt::spawn([schema, column_indices, column_infos,
                           fs, root = std::move(root), ranges = std::move(ranges),
                           filter = std::move(filter), io = stream_io ? EncodingsIoRef(stream_io) : settings.io,
                           cache = std::move(cache), batch_rows = settings.batch_size, tx = std::move(tx)]() mutable {
      run_scheduling(schema, column_indices, column_infos, fs, std::move(root), ranges, filter, std::move(io),
                     std::move(cache), batch_rows, tx);
    });
  }
  return std::make_unique<DecodeBatchStream>(std::move(rx), num_rows, settings.batch_size,
                                             std::move(scheduler), std::move(stream_io));
}

}  // namespace vimra::encoding
