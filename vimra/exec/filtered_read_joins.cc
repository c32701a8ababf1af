/*
 * Brings rows that lie in several batches, file pieces or scored parts together into one record
 * batch, copying fixed-width values into blocks of the read buffer pool. Batches already decoded
 * are joined column by column, and a column that does not fit the block copy goes to the generic
 * concat. The two functions that work on a fragment's plain pieces have no such fallback: one
 * column that does not fit makes them return none for the whole batch. The scored part joiner
 * keeps state between calls: for each part a place may be lent, then the part is added, and one
 * finish at the end builds the batch.
 */
#include "vimra/exec/filtered_read_joins.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/arrow/compute/concat.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-encoding/v2_0/plain_views.h"
#include "vimra-io/reader.h"

namespace vimra {

namespace {

// Bytes per value of a type whose arrays hold one buffer of fixed-width values and
// nothing else (those the generic concat joins by copying that buffer); none for others.
std::optional<int64_t> flat_value_width(const arrow::DataType& t) {
  // These are ruled out by id before any width is asked: Arrow packs booleans as bits, so a value
  // has no whole byte of its own, and dictionary keys mean nothing without the dictionary beside
  // them.
  switch (t.id()) {
    case arrow::TypeId::Null:
    case arrow::TypeId::Boolean:
    case arrow::TypeId::Dictionary:
      return std::nullopt;
    default:
      break;
  }
  // A fixed-size list counts as nested and gets none here, so callers pass the type of its items
  // instead. A list of lists therefore has no flat width.
  if (t.is_binary_like() || t.is_nested()) return std::nullopt;
  auto w = t.byte_width();
  if (!w || *w <= 0) return std::nullopt;
  return *w;
}

// One column of a run's batches joined into a block of the read buffer pool. A run joins a
// few MiB per batch, and fresh memory of that size pays a page fault for every page it
// writes; the pool hands out blocks that earlier joins (or reads) have faulted in. Serves
// arrays of fixed-width values, and fixed-size lists of them, without nulls at either
// level; none for any other column, which the generic concat joins.
std::optional<arrow::ArrayRef> join_into_pooled_block(const std::vector<const arrow::Array*>& parts) {
  const arrow::DataTypeRef& type = parts.front()->data_type();
  const bool list = type->id() == arrow::TypeId::FixedSizeList;
  // For lists of four float32 values the width is 4 and the values per row 4, so a row takes 16
  // bytes.
  const auto width = flat_value_width(list ? *type->field()->data_type() : *type);
  if (!width) return std::nullopt;
  const int64_t values_per_row = list ? type->fixed_size() : 1;
  if (values_per_row <= 0) return std::nullopt;
  int64_t rows = 0;
  // All parts are checked before the block is acquired, so a refusal leaves nothing half written,
  // and the copy loop below can repeat the same arithmetic without checks.
  for (const arrow::Array* a : parts) {
    if (!a->data_type()->equals(*type) || a->null_count() > 0) return std::nullopt;
    const arrow::ArrayData& d = a->data();
    const arrow::ArrayData& values = list ? d.children.at(0) : d;
    if (list && values.null_count() > 0) return std::nullopt;
    if (values.buffers.empty()) return std::nullopt;
    // The list's own offset counts rows and its child's offset counts values. With list offset 2,
    // four values per row and child offset 3, the first value is 3 + 2 * 4 = 11, which for float32
    // lies 44 bytes into the buffer.
    const int64_t first = (list ? values.offset + d.offset * values_per_row : d.offset);
    if ((first + a->length() * values_per_row) * *width > values.buffers[0].size()) return std::nullopt;
    rows += a->length();
  }
  const int64_t total = rows * values_per_row * *width;
  objstore::MutableBytes block = io::read_buffer_pool().acquire(static_cast<size_t>(total));
  uint8_t* out = block.data();
  for (const arrow::Array* a : parts) {
    const arrow::ArrayData& d = a->data();
    const arrow::ArrayData& values = list ? d.children[0] : d;
    const int64_t first = (list ? values.offset + d.offset * values_per_row : d.offset);
    const int64_t n = a->length() * values_per_row * *width;
    std::memcpy(out, values.buffers[0].data() + first * *width, static_cast<size_t>(n));
    out += n;
  }
  arrow::ArrayData joined;
  // Only the value buffer is set: the checks above let no part with nulls through, so there is no
  // validity to join.
  joined.buffers = {arrow_buffer_of(std::move(block).freeze())};
  joined.length = rows * values_per_row;
  if (list) {
    // The joined values become the child of one list array, which counts rows while the child
    // counts values: 3 rows of four values give lengths 3 and 12.
    joined.type = parts.front()->data().children[0].type;
    arrow::ArrayData outer;
    outer.type = type;
    outer.length = rows;
    outer.children = {std::move(joined)};
    return arrow::make_array(std::move(outer));
  }
  joined.type = type;
  return arrow::make_array(std::move(joined));
}

// Column `c` (strings or bytes) of a run's fragments as one array: the rows' end positions
// rebased onto one offsets buffer, and their bytes copied once into one block. None when a
// fragment's column is not one end per row over exactly its pieces' bytes, or the bytes pass
// what 32-bit offsets reach.
std::optional<arrow::ArrayRef> join_plain_strings(const FragmentReader::PlainRows& fragments, size_t c,
                                                  const arrow::DataTypeRef& type, uint64_t rows) {
  using Column = FragmentReader::PlainRows::Column;
  const bool large = type->id() == arrow::TypeId::LargeUtf8 || type->id() == arrow::TypeId::LargeBinary;
  // Ends count from the start of their own fragment, so the last one is the fragment's byte count.
  // A fragment without rows has no ends and counts as 0 bytes.
  auto bytes_of = [&](const Column& col) {
    const auto ends = fragments.ends_of(col);
    return ends.empty() ? uint64_t{0} : ends.back();
  };
  uint64_t total = 0;
  for (size_t f = 0; f < fragments.num_fragments(); ++f) {
    const Column& col = fragments.column(f, c);
    // A column with `first` set holds row numbers rather than strings. One end per row is needed
    // because the offsets block below is sized by rows, not by the number of ends.
    if (col.first.has_value() || fragments.ends_of(col).size() != fragments.rows[f]) return std::nullopt;
    uint64_t bytes = 0;
    for (const auto& piece : fragments.pieces_of(col)) bytes += piece.size();
    // The offsets advance by the last end while the copy advances by whole pieces. Were the two to
    // differ, the strings of every later fragment would be shifted against their offsets.
    if (bytes != bytes_of(col)) return std::nullopt;
    total += bytes;
  }
  // The last offset equals the total, so the total itself must fit the offset type: 2147483647
  // bytes still fit 32-bit offsets, one more returns none.
  const uint64_t reach = large ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                               : static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (total > reach) return std::nullopt;
  // Fragments with ends {3, 5} and {2, 6} give the offsets 0, 3, 5, 7, 11: the base is 0 for the
  // first and 5 for the second. The generic parameter lets one body write 32-bit and 64-bit
  // offsets.
  auto write_offsets = [&](auto* out) {
    using Out = std::remove_pointer_t<decltype(out)>;
    uint64_t base = 0;
    *out++ = 0;
    for (size_t f = 0; f < fragments.num_fragments(); ++f) {
      const Column& col = fragments.column(f, c);
      // Each fragment's ends never decrease and stop at its bytes (checked above and by the
      // plan), so every rebased end lies within the block.
      for (uint64_t e : fragments.ends_of(col)) *out++ = static_cast<Out>(base + e);
      base += bytes_of(col);
    }
  };
  // There is one more offset than rows, for the leading 0: 3 rows take 16 bytes with 32-bit
  // offsets. `rows` must be the sum of the fragments' row counts, as join_plain_rows passes it.
  const size_t offset_bytes = static_cast<size_t>(rows + 1) * (large ? sizeof(int64_t) : sizeof(int32_t));
  objstore::MutableBytes offsets = io::read_buffer_pool().acquire(offset_bytes);
  if (large) {
    write_offsets(reinterpret_cast<int64_t*>(offsets.data()));
  } else {
    write_offsets(reinterpret_cast<int32_t*>(offsets.data()));
  }
  // A block of no bytes still gives the array its buffer.
  objstore::MutableBytes values = io::read_buffer_pool().acquire(static_cast<size_t>(std::max<uint64_t>(total, 1)));
  uint8_t* out = values.data();
  // Fragments and pieces are copied in the order in which the offsets were written, which is what
  // ties each string to its bytes.
  for (size_t f = 0; f < fragments.num_fragments(); ++f) {
    for (const auto& piece : fragments.pieces_of(fragments.column(f, c))) {
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    }
  }
  arrow::ArrayData d;
  d.type = type;
  d.length = static_cast<int64_t>(rows);
  // Arrow expects the offsets buffer first and the values second. The values are frozen at
  // `total`, so the spare byte acquired for an empty column does not show in the buffer's length.
  d.buffers = {arrow_buffer_of(std::move(offsets).freeze(offset_bytes)),
               arrow_buffer_of(std::move(values).freeze(static_cast<size_t>(total)))};
  return arrow::make_array(std::move(d));
}

// An array of `rows` rows of `type` (fixed-width values, or a fixed-size list of them)
// over `values`, without nulls.
arrow::ArrayRef flat_array(const arrow::DataTypeRef& type, const objstore::Bytes& values, int64_t rows) {
  const bool list = type->id() == arrow::TypeId::FixedSizeList;
  arrow::ArrayData inner;
  inner.buffers = {arrow_buffer_of(values)};
  inner.length = rows * (list ? type->fixed_size() : 1);
  // Without a list the inner array is the column itself; with one it becomes the child.
  if (!list) {
    inner.type = type;
    return arrow::make_array(std::move(inner));
  }
  inner.type = type->field()->data_type();
  arrow::ArrayData outer;
  outer.type = type;
  outer.length = rows;
  outer.children = {std::move(inner)};
  return arrow::make_array(std::move(outer));
}

}  // namespace

// The choice between block copy and concat falls per column, so one column with nulls does not
// send the others to the generic join. `parts` must not be empty, as the schema comes from its
// first batch.
Result<arrow::RecordBatch> join_run_batches(const std::vector<arrow::RecordBatch>& parts) {
  const arrow::SchemaRef& schema = parts.front().schema();
  std::vector<arrow::ArrayRef> columns;
  int64_t rows = 0;
  for (const auto& b : parts) rows += b.num_rows();
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    std::vector<const arrow::Array*> column;
    column.reserve(parts.size());
    for (const auto& b : parts) column.push_back(b.column(c).get());
    if (auto pooled = join_into_pooled_block(column)) {
      columns.push_back(std::move(*pooled));
      continue;
    }
    columns.push_back(VIMRA_TRY(arrow::compute::concat(column)));
  }
  arrow::RecordBatchOptions options;
  // The row count is given explicitly because a batch without columns has no array to take it
  // from.
  options.row_count = rows;
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options));
}

std::optional<arrow::RecordBatch> join_plain_rows(const FragmentReader::PlainRows& fragments,
                                                  const arrow::SchemaRef& schema,
                                                  std::span<const FragmentReadPlan> plans) {
  // Plans are looked up by fragment index further down, so the two sequences must be equally long.
  if (fragments.num_fragments() != plans.size() || fragments.num_columns != schema->num_fields()) return std::nullopt;
  uint64_t rows = 0;
  for (uint64_t n : fragments.rows) rows += n;
  if (rows == 0 || rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(schema->num_fields());
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    const arrow::DataTypeRef& type = schema->field(c)->data_type();
    if (type->is_binary_like()) {
      auto strings = join_plain_strings(fragments, c, type, rows);
      // Columns joined so far are dropped with the whole attempt; no partly joined batch is
      // returned.
      if (!strings) return std::nullopt;
      columns.push_back(std::move(*strings));
      continue;
    }
    // The first fragment decides whether the column holds row numbers, and every other fragment
    // must agree, since one block is filled in one way.
    const bool row_numbers = fragments.column(0, c).first.has_value();
    // This is the width of the column's own type, hence bytes per row: 10 rows of width 16 need
    // pieces of exactly 160 bytes together.
    const auto width = type->byte_width();
    if (!width || *width <= 0) return std::nullopt;
    if (row_numbers && (type->id() != arrow::TypeId::UInt64)) return std::nullopt;
    for (size_t f = 0; f < fragments.num_fragments(); ++f) {
      const auto& col = fragments.column(f, c);
      if (col.first.has_value() != row_numbers) return std::nullopt;
      uint64_t bytes = 0;
      for (const auto& piece : fragments.pieces_of(col)) bytes += piece.size();
      // Every value of the fragment's rows, no more, no less.
      if (!row_numbers && bytes != fragments.rows[f] * static_cast<uint64_t>(*width)) return std::nullopt;
    }
    const uint64_t total = rows * static_cast<uint64_t>(*width);
    objstore::MutableBytes block = io::read_buffer_pool().acquire(static_cast<size_t>(total));
    uint8_t* out = block.data();
    for (size_t f = 0; f < fragments.num_fragments(); ++f) {
      const auto& col = fragments.column(f, c);
      if (row_numbers) {
        for (const auto& r : plans[f].ranges) {
          const uint64_t n = r.end - r.start;
          for (uint64_t k = 0; k < n; ++k) {
            const uint64_t v = *col.first + r.start + k;
            std::memcpy(out + k * sizeof(uint64_t), &v, sizeof v);
          }
          out += n * sizeof(uint64_t);
        }
        continue;
      }
      // A fragment's values may be spread over several pieces; laid end to end they are exactly
      // its rows, as the size check above made sure.
      for (const auto& piece : fragments.pieces_of(col)) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      }
    }
    columns.push_back(arrow::make_array(
        encoding::v2_0::nest_plain_values(type, static_cast<int64_t>(rows), arrow_buffer_of(std::move(block).freeze()))));
  }
  arrow::RecordBatchOptions options;
  options.row_count = static_cast<int64_t>(rows);
  auto batch = arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options);
  // A failure to build the batch is turned into none, so the caller sees it just like a column
  // that does not fit.
  if (!batch) return std::nullopt;
  return std::move(*batch);
}

std::optional<arrow::RecordBatch> plain_rows_in_place(const FragmentReader::PlainRows& fragments, size_t f,
                                                      const std::shared_ptr<const void>& keep,
                                                      const arrow::SchemaRef& schema, const FragmentReadPlan& plan) {
  const uint64_t rows = fragments.rows[f];
  if (fragments.num_columns != schema->num_fields() || rows == 0 ||
      rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(schema->num_fields());
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    const arrow::DataTypeRef& type = schema->field(c)->data_type();
    const auto& col = fragments.column(f, c);
    const auto width = type->byte_width();
    if (!width || *width <= 0) return std::nullopt;
    arrow::Buffer values;
    if (col.first.has_value()) {
      if (type->id() != arrow::TypeId::UInt64) return std::nullopt;
      std::vector<uint64_t> numbers;
      numbers.reserve(rows);
      // With `first` 1000 and the ranges 2..4 and 7..8 the numbers are 1002, 1003 and 1007. Their
      // count must equal the fragment's rows, or the column would differ in length from the
      // others.
      for (const auto& r : plan.ranges)
        for (uint64_t k = r.start; k < r.end; ++k) numbers.push_back(*col.first + k);
      if (numbers.size() != rows) return std::nullopt;
      values = arrow::Buffer::from_vector(std::move(numbers));
    } else {
      const auto pieces = fragments.pieces_of(col);
      // A view covers one stretch of memory, so values split over several pieces cannot be shown
      // in place.
      if (pieces.size() != 1 || pieces.front().size() != rows * static_cast<uint64_t>(*width)) return std::nullopt;
      const std::span<const uint8_t> piece = pieces.front();
      // Alignment follows the single value, for a list that of its items, and is capped at 8
      // bytes. A float32 piece at address 4098 leaves 2 modulo 4 and is copied; at 4100 it is
      // viewed.
      const auto value_width = flat_value_width(type->id() == arrow::TypeId::FixedSizeList ? *type->field()->data_type() : *type);
      const auto align = static_cast<uintptr_t>(std::min<int64_t>(value_width.value_or(1), 8));
      // The view passes `keep` along because the bytes belong to the image, which must outlive the
      // array. The copy has its own memory and does not need it.
      values = reinterpret_cast<uintptr_t>(piece.data()) % align == 0
                   ? arrow::Buffer::from_foreign(piece.data(), static_cast<int64_t>(piece.size()), keep)
                   : arrow::Buffer::copy_from(piece.data(), static_cast<int64_t>(piece.size()));
    }
    columns.push_back(arrow::make_array(
        encoding::v2_0::nest_plain_values(type, static_cast<int64_t>(rows), std::move(values))));
  }
  arrow::RecordBatchOptions options;
  options.row_count = static_cast<int64_t>(rows);
  auto batch = arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options);
  if (!batch) return std::nullopt;
  return std::move(*batch);
}

// Each flat column gets its block for `max_rows` rows up front, so places handed out later never
// move. With a limit of 0 or less no column is flat and nothing is lent.
ScoredPartJoiner::ScoredPartJoiner(arrow::SchemaRef schema, int64_t max_rows)
    : schema_(std::move(schema)), max_rows_(max_rows) {
  columns_.resize(schema_->num_fields());
  int64_t widest = 0;
  for (size_t c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    col.type = schema_->field(c)->data_type();
    const bool list = col.type->id() == arrow::TypeId::FixedSizeList;
    const auto width = flat_value_width(list ? *col.type->field()->data_type() : *col.type);
    col.values_per_row = list ? col.type->fixed_size() : 1;
    if (!width || col.values_per_row <= 0 || max_rows_ <= 0) continue;
    col.width = *width;
    col.flat = true;
    objstore::MutableBytes block = io::read_buffer_pool().acquire(col.bytes(max_rows_));
    // The writable pointer is taken before the block is moved into its frozen form, which later
    // slices share.
    col.base = block.data();
    // Written only here, through `base`, until finish hands it out.
    col.whole = std::move(block).freeze();
    // The comparison is strict, so among equally wide columns the first is the one lent.
    if (col.values_per_row * col.width > widest) {
      widest = col.values_per_row * col.width;
      lent_ = c;
    }
  }
}

// The step is the smallest row count whose bytes are a multiple of the alignment. For 12-byte rows
// and an alignment of 4096 the gcd is 4 and the step 1024 rows, or 12288 bytes. The answer stays
// the same after the column stops being flat, as its width is kept.
int64_t ScoredPartJoiner::row_step() const {
  if (!lent_) return 1;
  const Column& col = columns_[*lent_];
  return static_cast<int64_t>(objstore::kIoAlignment) /
         std::gcd(col.values_per_row * col.width, static_cast<int64_t>(objstore::kIoAlignment));
}

std::optional<objstore::MutableBytes> ScoredPartJoiner::lend(int64_t rows) {
  if (!lent_ || rows <= 0) return std::nullopt;
  Column& col = columns_[*lent_];
  // Lending does not advance the column's row count, only add does; a second lend before the add
  // gives the same place again.
  if (!col.flat || col.rows + rows > max_rows_) return std::nullopt;
  uint8_t* at = col.base + col.bytes(col.rows);
  if (reinterpret_cast<uintptr_t>(at) % objstore::kIoAlignment != 0) return std::nullopt;
  return objstore::MutableBytes::over_block(col.whole.block(), at, col.bytes(rows));
}

bool ScoredPartJoiner::add(const arrow::RecordBatch& part, bool lend_taken) {
  // Schemas are compared by pointer, so an equal schema held in another object is refused too.
  // This comes before any column is touched, and a refused part leaves the joiner as it was.
  if (part.schema().get() != schema_.get() || part.num_columns() != columns_.size()) return false;
  const int64_t n = part.num_rows();
  for (size_t c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    const arrow::ArrayRef& a = part.column(c);
    // A lent place that was taken holds whatever its taker wrote: it is this part's values
    // only when the part's column lies there, and it is never written here.
    const bool in_place = lend_taken && lent_ == c;
    if (col.flat && !(in_place ? lies_in_place(col, *a, n) : copy_into(col, *a, n))) {
      // The rows joined so far become the first array of the generic join.
      if (col.rows > 0) col.arrays.push_back(flat_array(col.type, col.whole.slice(0, col.bytes(col.rows)), col.rows));
      col.whole = objstore::Bytes();
      col.base = nullptr;
      // A column never becomes flat again: later parts are kept as arrays, and lend gives nothing
      // for it.
      col.flat = false;
    }
    if (!col.flat) col.arrays.push_back(a);
  }
  // This counts the rows of all added parts, while a column's own count stops once it is no longer
  // flat.
  rows_ += n;
  return true;
}

Result<arrow::RecordBatch> ScoredPartJoiner::finish() {
  // Without rows a column that is not flat may have no array at all, which would leave concat
  // nothing to join.
  if (rows_ == 0) return arrow::RecordBatch::new_empty(schema_);
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(columns_.size());
  for (Column& col : columns_) {
    if (col.flat) {
      // The block has room for the maximum, so it is cut to the rows filled: 640 of 1000, say.
      columns.push_back(flat_array(col.type, col.whole.slice(0, col.bytes(col.rows)), col.rows));
    } else if (col.arrays.size() == 1) {
      // A single array is handed on without a copy. It is moved out of the joiner, so finish is
      // meant to be called once.
      columns.push_back(std::move(col.arrays.front()));
    } else {
      std::vector<const arrow::Array*> parts;
      parts.reserve(col.arrays.size());
      for (const auto& a : col.arrays) parts.push_back(a.get());
      columns.push_back(VIMRA_TRY(arrow::compute::concat(parts)));
    }
  }
  arrow::RecordBatchOptions options;
  options.row_count = rows_;
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema_, std::move(columns), options));
}

// Both ways of taking a part go through these checks, including the one that the rows still fit
// below `max_rows_`. The result points into the array's buffer and is valid only as long as that
// buffer.
const uint8_t* ScoredPartJoiner::values_of(const Column& col, const arrow::Array& a, int64_t n) const {
  if (a.length() != n || col.rows + n > max_rows_) return nullptr;
  if (!a.data_type()->equals(*col.type) || a.null_count() > 0) return nullptr;
  const bool list = col.type->id() == arrow::TypeId::FixedSizeList;
  const arrow::ArrayData& d = a.data();
  if (list && d.children.size() != 1) return nullptr;
  const arrow::ArrayData& values = list ? d.children[0] : d;
  if ((list && values.null_count() > 0) || values.buffers.empty() || d.offset < 0 || values.offset < 0) return nullptr;
  const int64_t first = list ? values.offset + d.offset * col.values_per_row : d.offset;
  // Both offsets were found not to be negative, so the casts to unsigned keep the values, and the
  // comparison covers the last value as well as the first.
  if (static_cast<uint64_t>(first * col.width) + col.bytes(n) > static_cast<uint64_t>(values.buffers[0].size())) {
    return nullptr;
  }
  return values.buffers[0].data() + first * col.width;
}

// On refusal neither the block nor the row count changes, so add can still turn the rows joined
// before into an array.
bool ScoredPartJoiner::copy_into(Column& col, const arrow::Array& a, int64_t n) {
  const uint8_t* from = values_of(col, a, n);
  if (from == nullptr) return false;
  std::memcpy(col.base + col.bytes(col.rows), from, col.bytes(n));
  col.rows += n;
  return true;
}

// Only the address is compared: values that start exactly where the next row belongs are already
// in the block, and counting them is all that is left. A null from values_of never matches, as
// `base` is set while the column is flat.
bool ScoredPartJoiner::lies_in_place(Column& col, const arrow::Array& a, int64_t n) {
  if (values_of(col, a, n) != col.base + col.bytes(col.rows)) return false;
  col.rows += n;
  return true;
}

}  // namespace vimra
