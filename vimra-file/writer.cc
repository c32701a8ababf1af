/*
 * Turns record batches into a 2.x data file on a sequential sink; the offsets it records are the
 * sink's position taken just before the bytes go out. A batch passes the null and column checks,
 * then the per-field encoders, whose side buffers reach the sink ahead of their pages, and each
 * page leaves its offsets in the record of its column. Finishing drains the encoders, then writes
 * the collected records behind the data they describe, with the footer last. The column numbers
 * handed out when the encoders are created tie pages, records and the footer's column count
 * together. Finishing moves the encoders and records out, so it can be done once.
 */
#include "vimra-file/writer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-core/join_error.h"
#include "vimra-encoding/structural/field_encoders.h"
#include "vimra-file/schema_message.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::datafile {
namespace {

constexpr uint64_t kDefaultCacheBytes = 8 * 1024 * 1024;
// A file whose input holds at most this many bytes is encoded on the writer's thread: its
// pages cost less to encode than to hand to the CPU pool and back.
constexpr uint64_t kInlineEncodeBytes = 256 * 1024;

// The full names of the encoding records a file's pages and columns carry: named here, the
// first file a process writes builds no descriptors for them. A reader refuses a record whose
// type URL names another type, so a wrong name here fails every read-back.
constexpr std::string_view kArrayEncodingName = "vimra.encodings.ArrayEncoding";
constexpr std::string_view kPageLayoutName = "vimra.encodings21.PageLayout";
constexpr std::string_view kColumnEncodingName = "vimra.encodings.ColumnEncoding";

Status write_all(io::Writer& w, std::span<const uint8_t> data) {
  VIMRA_TRY(w.write_all(data));
  return {};
}

Status write_all(io::Writer& w, const std::string& data) {
  return write_all(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Copies the value in memory order, which is little-endian on a little-endian host. The size of T
// is the width in the file, so callers name the type: uint16_t takes 2 bytes, uint64_t takes 8.
template <typename T>
Status write_le(io::Writer& w, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  return write_all(w, std::span<const uint8_t>(b, sizeof(T)));
}

// Nulls in a non-nullable field, at any depth. Children are found by name, as the
// encoders find columns, so a batch whose columns come in another order is judged by
// the right field.
Status check_non_null(const Field& field, const arrow::Array& array) {
  // The has_value test comes first, so an array that carries no null information passes without
  // being asked for a count.
  if (!field.nullable && array.nulls().has_value() && array.null_count() > 0) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the schema", field.name)));
  }
  // A field without children is fully judged by the test above, which ends the recursion.
  if (field.children.empty()) return {};
  if (auto* s = dynamic_cast<const arrow::StructArray*>(&array)) {
    for (const auto& child : field.children) {
      auto column = s->column_by_name(child.name);
      // A child column the struct lacks is passed over: this function judges nulls, not presence.
      if (column) VIMRA_TRY(check_non_null(child, *column));
    }
    return {};
  }
  // Stays null unless the array is one of the three list kinds. A list's values are judged by the
  // field's first child, which describes the items.
  const arrow::Array* values = nullptr;
  if (auto* l = dynamic_cast<const arrow::ListArray*>(&array)) values = l->values().get();
  if (auto* l = dynamic_cast<const arrow::LargeListArray*>(&array)) values = l->values().get();
  if (auto* l = dynamic_cast<const arrow::FixedSizeListArray*>(&array)) values = l->values().get();
  if (values != nullptr) return check_non_null(field.children.front(), *values);
  return {};
}

// The bytes of the array's rows: a slice of a wide batch counts its rows' values, not the
// whole buffers it shares, so that small slices stay small inputs.
uint64_t rows_bytes(const arrow::Array& array) {
  const auto whole = static_cast<uint64_t>(array.memory_size());
  const auto width = array.data_type()->byte_width();
  // Without a fixed positive width the rows cannot be priced one by one, so the whole memory size
  // stands in.
  if (!width || *width <= 0) return whole;
  const auto rows = static_cast<uint64_t>(array.length());
  // Values plus one validity bit per row, rounded up to bytes: 10 rows of 4 bytes count 40 + 2 =
  // 42, even when they are a slice of buffers holding megabytes. The minimum keeps the estimate
  // from exceeding what the array reports.
  return std::min(whole, rows * static_cast<uint64_t>(*width) + (rows + 7) / 8);
}

std::string encode(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace

Status write_aligned_buffer(io::Writer& writer, std::span<const uint8_t> data) {
  // Built once, on the first call, and long enough for the largest padding, which is one byte less
  // than the alignment.
  static const std::array<uint8_t, kPageBufferAlignment> kPad = [] {
    std::array<uint8_t, kPageBufferAlignment> a;
    a.fill(kPaddingByte);
    return a;
  }();
  VIMRA_TRY(write_all(writer, data));
  // The outer modulo turns a full block of padding into none. With an alignment of 64, 100 bytes
  // leave 36 over and get 28 of padding; 128 bytes leave 0, and 64 % 64 gives 0. Empty data also
  // gets no padding. The length alone is considered, so buffers start aligned only if the position
  // before them was aligned.
  const uint64_t pad = (kPageBufferAlignment - data.size() % kPageBufferAlignment) % kPageBufferAlignment;
  if (pad > 0) VIMRA_TRY(write_all(writer, std::span<const uint8_t>(kPad.data(), pad)));
  return {};
}

// Destruction does not finish the file: without a call to finish no footer is written.
V2FileWriter::~V2FileWriter() = default;

Result<std::unique_ptr<V2FileWriter>> V2FileWriter::try_new(std::unique_ptr<io::ObjectWriter> object_writer,
                                                            Schema schema, V2FileWriterOptions options,
                                                            const DataFileSettings& settings) {
  // Taken before the move, which leaves object_writer null. Ownership goes to the writer_ member;
  // this plain pointer is only there so that finish calls shutdown rather than close.
  io::ObjectWriter* raw = object_writer.get();
  auto w = VIMRA_TRY(try_new_with_writer(std::move(object_writer), std::move(schema), std::move(options), settings));
  w->object_writer_ = raw;
  return w;
}

Result<std::unique_ptr<V2FileWriter>> V2FileWriter::try_new_with_writer(std::unique_ptr<io::Writer> writer,
                                                                        Schema schema, V2FileWriterOptions options,
                                                                        const DataFileSettings& settings) {
  // An unset version compares unequal to Legacy and passes; file_version then reads it as V2_0.
  if (options.format_version == VimraFileVersion::Legacy) {
    return std::unexpected(VimraError::invalid_input(
        "Version 0.1 data files are written by the version-1 writer, not the 2.x data file writer"));
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<V2FileWriter> w(new V2FileWriter());
  w->options_ = std::move(options);
  w->writer_ = std::move(writer);
  // Runs after options_ is in place, because it reads the cache, page size, strategy and version
  // from there. On failure the half-built writer is dropped and the caller gets only the error.
  VIMRA_TRY(w->init_column_writers(std::move(schema), settings));
  return w;
}

Status V2FileWriter::init_column_writers(Schema schema, const DataFileSettings& settings) {
  const size_t num_fields = schema.fields.size();
  // Whole division, with a guard against dividing by zero for a schema without fields: 64 MiB over
  // 4 fields gives each 16 MiB, while a total smaller than the number of fields gives each 0.
  const uint64_t cache_bytes = options_.data_cache_bytes
                                   ? (num_fields == 0 ? *options_.data_cache_bytes
                                                      : *options_.data_cache_bytes / num_fields)
                                   : kDefaultCacheBytes;
  const uint64_t max_page_bytes = options_.max_page_bytes.value_or(settings.max_page_bytes());
  VIMRA_TRY(schema.validate());

  // A strategy from the options wins whatever the version; the version chooses only when none was
  // given.
  std::shared_ptr<const encoding::FieldEncodingStrategy> strategy = options_.encoding_strategy;
  if (!strategy) {
    const VimraFileVersion v = file_version();
    if (encoding::is_v2_1_or_later(v)) {
      strategy =
          std::make_shared<encoding::StructuralEncodingStrategy>(encoding::StructuralEncodingStrategy::for_v2_1());
    } else {
      strategy =
          std::make_shared<encoding::CoreFieldEncodingStrategy>(encoding::CoreFieldEncodingStrategy::for_v2_0());
    }
  }

  encoding::EncodingOptions eo;
  eo.cache_bytes_per_column = cache_bytes;
  eo.max_page_bytes = max_page_bytes;
  eo.buffer_alignment = kPageBufferAlignment;
  eo.keep_input_arrays = options_.share_input_arrays.value_or(false);
  // One sequence serves every field, so column numbers run on from field to field instead of
  // restarting. Its mapping becomes field_column_pairs_ once all encoders exist.
  encoding::ColumnIndexSequence columns;
  uint32_t total = 0;
  std::vector<std::unique_ptr<encoding::FieldEncoder>> encoders;
  for (const auto& field : schema.fields) {
    auto enc = VIMRA_TRY(strategy->create_field_encoder(*strategy, field, columns, eo));
    total += enc->num_columns();
    encoders.push_back(std::move(enc));
  }
  column_encoders_ = std::move(encoders);
  column_count_ = total;
  // One empty record per column, indexed by column number. store_page fills in pages as they
  // arrive, and finish adds the column buffers and encoding.
  column_records_.assign(total, vimra::file::ColumnMetadata());
  field_column_pairs_ = std::move(columns.mapping);
  // The metadata waits outside the schema so that put_schema_metadata can add to it until finish
  // puts it back. The clear that follows gives the moved-from map a known state.
  pending_metadata_ = std::move(schema.metadata);
  schema.metadata.clear();
  schema_ = std::move(schema);
  return {};
}

Status V2FileWriter::write_side_buffers(encoding::OutOfLineBuffers& side) {
  // The buffers go out in list order with the same padding that the OutOfLineBuffers object was
  // told of, beginning at the position it was given.
  for (const auto& b : side.buffers) VIMRA_TRY(write_aligned_buffer(*writer_, b.bytes()));
  return {};
}

Status V2FileWriter::write_batch(const arrow::RecordBatch& batch) {
  // Columns are paired with fields by name, as the write finds them: paired by position, a
  // batch in another column order would have the wrong column checked, letting nulls into a
  // non-null field. Every column is found before any is encoded: a batch refused half-way
  // would leave the earlier columns a batch longer than the later ones.
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(schema_.fields.size());
  // An absent column is only noted here and leaves a null entry in columns. The error waits until
  // the row count is known, so a batch of zero rows is accepted even without the column. When
  // several are absent, the first in schema order is named.
  const Field* missing = nullptr;
  for (const auto& field : schema_.fields) {
    auto column = batch.column_by_name(field.name);
    if (column) {
      VIMRA_TRY(check_non_null(field, *column));
    } else if (missing == nullptr) {
      missing = &field;
    }
    columns.push_back(std::move(column));
  }
  const auto n = static_cast<uint64_t>(batch.num_rows());
  if (n == 0) return {};
  // The limit applies to one batch: 4294967295 rows pass, 4294967296 are refused.
  if (n >= (uint64_t{1} << 32))
    return std::unexpected(VimraError::invalid_input("cannot write Vimra files with more than 2^32 rows"));
  if (missing != nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Cannot write batch.  The batch was missing the column `{}`", missing->name)));
  }
  // No entry is null from here on. The sum runs over all batches, not just this one: after two
  // batches of 200 KiB it stands at 400 KiB, so the first is encoded inline and the second is not.
  for (const auto& column : columns) input_bytes_ += rows_bytes(*column);
  encoding::InlineEncodes small(input_bytes_ <= kInlineEncodeBytes);
  // Starts at the current position, so nothing else may be written to the sink until
  // write_side_buffers has run.
  encoding::OutOfLineBuffers side(tell(), kPageBufferAlignment);
  std::vector<encoding::EncodeTask> tasks;
  for (size_t i = 0; i < schema_.fields.size(); ++i) {
    const auto& column = columns[i];
    // row_count_ is still the number of this batch's first row. It is raised only after the loop,
    // so every field's encoder sees the same starting row.
    auto t = VIMRA_TRY(column_encoders_[i]->maybe_encode(column, side, encoding::RepDefBuilder{}, row_count_,
                                                         static_cast<uint64_t>(column->length())));
    for (auto& task : t) tasks.push_back(std::move(task));
  }
  VIMRA_TRY(write_side_buffers(side));
  uint64_t total;
  if (__builtin_add_overflow(row_count_, n, &total)) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "cannot write batch with {} rows because {} rows have already been written and Vimra files cannot contain "
        "more than 2^64 rows",
        n, row_count_)));
  }
  row_count_ = total;
  return store_pages(std::move(tasks));
}

Status V2FileWriter::store_pages(std::vector<encoding::EncodeTask> tasks) {
  // Every task is already running; the pages go to the file in task order.
  for (size_t i = 0; i < tasks.size(); ++i) {
    // The lambda confines the early return of VIMRA_TRY, so that a failed task or a failed write
    // lands in stored and the loop can still wait for the remaining tasks.
    Status stored = [&]() -> Status { return store_page(VIMRA_TRY(tasks[i].get())); }();
    if (!stored.has_value()) {
      // The tasks after it still run on the pool: they end before the writer goes on.
      for (size_t j = i + 1; j < tasks.size(); ++j) (void)tasks[j].get();
      return stored;
    }
  }
  VIMRA_TRY(writer_->flush());
  return {};
}

Status V2FileWriter::store_page(encoding::EncodedPage page) {
  // column_idx indexes column_records_ below, so an unknown number has to stop here.
  VIMRA_CHECK(page.column_idx < column_count_, "a page names a column the encoders never allocated");
  vimra::file::Page record;
  for (const auto& buffer : page.data) {
    // The offset is read before the write, and the size is the unpadded one: a 100-byte buffer is
    // recorded as 100 although the next one starts 128 bytes further on.
    record.add_buffer_offsets(tell());
    record.add_buffer_sizes(buffer.size());
    VIMRA_TRY(write_aligned_buffer(*writer_, buffer.bytes()));
  }
  // The name must match the message that is encoded, so both are picked by the same test.
  std::string any = page.description.is_v2_0() ? io::encode_any(page.description.v2_0_encoding(), kArrayEncodingName)
                                                   : io::encode_any(page.description.structural(), kPageLayoutName);
  record.mutable_encoding()->mutable_direct()->set_encoding(std::move(any));
  record.set_length(page.num_rows);
  record.set_priority(page.row_number);
  *column_records_[page.column_idx].add_pages() = std::move(record);
  return {};
}

// Buffers added here lie among the pages in the file; only their position and size are kept for
// the table that finish writes. Numbers start at 1 because entry 0 is the file descriptor, hence
// the size after the insertion is the answer.
Result<uint32_t> V2FileWriter::append_global_buffer(std::span<const uint8_t> data) {
  const uint64_t position = tell();
  VIMRA_TRY(write_aligned_buffer(*writer_, data));
  extra_global_buffers_.emplace_back(position, data.size());
  return static_cast<uint32_t>(extra_global_buffers_.size());
}

// A key that is already present, from the schema or an earlier call, takes the new value. The call
// must come before finish, which writes the metadata out.
void V2FileWriter::put_schema_metadata(std::string key, std::string value) {
  pending_metadata_[std::move(key)] = std::move(value);
}

// The order of the steps matters: column records must be complete before they are serialized, and
// each table can be written only once the positions it lists are known. An error part-way leaves
// the file without a footer.
Result<uint64_t> V2FileWriter::finish() {
  encoding::InlineEncodes small(input_bytes_ <= kInlineEncodeBytes);
  // 1. What the encoders still hold.
  {
    encoding::OutOfLineBuffers side(tell(), kPageBufferAlignment);
    std::vector<encoding::EncodeTask> tasks;
    for (auto& enc : column_encoders_) {
      auto t = VIMRA_TRY(enc->flush(side));
      for (auto& task : t) tasks.push_back(std::move(task));
    }
    VIMRA_TRY(write_side_buffers(side));
    VIMRA_TRY(store_pages(std::move(tasks)));
  }
  // 2. Each encoder's last pages, column buffers and column encoding, one encoder at a time.
  auto encoders = std::move(column_encoders_);
  // The encoders now live in the local vector, where each can be released as soon as it is done.
  column_encoders_.clear();
  size_t i = 0;
  for (auto& enc : encoders) {
    encoding::OutOfLineBuffers side(tell(), kPageBufferAlignment);
    // Two layers of result are opened: the first belongs to waiting for the task, the second to
    // the encoder's own work.
    auto joined = VIMRA_TRY(enc->finish(side).get());
    auto columns = VIMRA_TRY(std::move(joined));
    VIMRA_TRY(write_side_buffers(side));
    for (auto& column : columns) {
      // A final page finds its record by its own column_idx, whereas the column buffers and
      // encoding below go to record i. The two agree only if encoders return their columns in the
      // order in which the numbers were allocated.
      for (auto& page : column.final_pages) VIMRA_TRY(store_page(std::move(page)));
      VIMRA_CHECK(i < column_records_.size(), "the encoders finished more columns than they allocated");
      auto& r = column_records_[i];
      for (const auto& buffer : column.column_buffers) {
        r.add_buffer_offsets(tell());
        VIMRA_TRY(write_aligned_buffer(*writer_, buffer.bytes()));
        r.add_buffer_sizes(buffer.size());
      }
      r.mutable_encoding()->mutable_direct()->set_encoding(io::encode_any(column.encoding, kColumnEncodingName));
      ++i;
    }
    // Frees this encoder before the next one finishes, so their memory is not all held to the end.
    enc.reset();
  }
  // With fewer columns than allocated, the last records would go out without an encoding.
  VIMRA_CHECK(i == column_records_.size(),
              fmt::format("Column writers finished with {} columns but we expected {}", i, column_records_.size()));

  // 3. The file descriptor: global buffer 0.
  schema_.metadata = std::move(pending_metadata_);
  pending_metadata_.clear();
  vimra::file::FileDescriptor fd;
  *fd.mutable_schema() = schema_to_message(schema_);
  fd.set_length(row_count_);
  const std::string fd_bytes = encode(fd);
  std::vector<std::pair<uint64_t, uint64_t>> table;
  // Entry 0 is the descriptor even though the added buffers were written earlier in the file: the
  // table's order gives the numbers, not the position. The extras follow in the order they were
  // added, matching what append_global_buffer returned.
  table.emplace_back(tell(), fd_bytes.size());
  VIMRA_TRY(write_all(*writer_, fd_bytes));
  for (const auto& b : extra_global_buffers_) table.push_back(b);
  extra_global_buffers_.clear();

  // 4-6. Column metadata and both offset tables.
  const uint64_t column_meta_start = tell();
  auto records = std::move(column_records_);
  column_records_.clear();
  std::vector<std::pair<uint64_t, uint64_t>> column_positions;
  column_positions.reserve(records.size());
  // Records are written back to back without padding, so a reader depends on the exact positions
  // and sizes collected here.
  for (const auto& r : records) {
    const std::string bytes = encode(r);
    column_positions.emplace_back(tell(), bytes.size());
    VIMRA_TRY(write_all(*writer_, bytes));
  }
  const uint64_t column_meta_offsets_start = tell();
  // Each entry takes 16 bytes, position then size, so the entry of column 3 starts 48 bytes into
  // the table.
  for (const auto& [pos, size] : column_positions) {
    VIMRA_TRY(write_le<uint64_t>(*writer_, pos));
    VIMRA_TRY(write_le<uint64_t>(*writer_, size));
  }
  const uint64_t global_buff_offsets_start = tell();
  for (const auto& [pos, size] : table) {
    VIMRA_TRY(write_le<uint64_t>(*writer_, pos));
    VIMRA_TRY(write_le<uint64_t>(*writer_, size));
  }

  // 7. The footer.
  auto version = file_version_to_major_minor(options_.format_version);
  VIMRA_CHECK(version.has_value(), fmt::format("Unsupported version: {}", encoding::version_display(file_version())));
  // The footer has a fixed length of 40 bytes: three 8-byte offsets, two 4-byte counts, two 2-byte
  // version numbers and the 4-byte magic. It can therefore be found from the end of the file, and
  // a changed width or order here changes the format.
  VIMRA_TRY(write_le<uint64_t>(*writer_, column_meta_start));
  VIMRA_TRY(write_le<uint64_t>(*writer_, column_meta_offsets_start));
  VIMRA_TRY(write_le<uint64_t>(*writer_, global_buff_offsets_start));
  VIMRA_TRY(write_le<uint32_t>(*writer_, static_cast<uint32_t>(table.size())));
  VIMRA_TRY(write_le<uint32_t>(*writer_, column_count_));
  VIMRA_TRY(write_le<uint16_t>(*writer_, version->first));
  VIMRA_TRY(write_le<uint16_t>(*writer_, version->second));
  VIMRA_TRY(write_all(*writer_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMagic), 4)));

  // 8. Complete the object.
  if (object_writer_ != nullptr) {
    VIMRA_TRY(object_writer_->shutdown());
  } else {
    VIMRA_TRY(writer_->close());
  }
  return row_count_;
}

}  // namespace vimra::datafile
