/*
 * Turns ranges or row lists of a plain page, whose values lie back to back from one position, into
 * Arrow arrays. Ranges go straight to read_range; row lists are first cut into runs, by distance
 * in take_indices or by block in take_boolean, and read_runs reads each run as one block and picks
 * its rows from it. read_range handles FixedSizeBinary and FixedSizeList by calling itself on the
 * bytes or items, and for other types fetches the bytes and hands them to array_from_page_bytes.
 */
#include "vimra-file/v1/plain_decoder.h"

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/compute/arithmetic.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/list_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/tasks.h"
#include "vimra-file/v1/page_io.h"

namespace vimra::datafile::v1 {
namespace {

using arrow::TypeId;

// FixedSizeList is left to the default branch: its values sit in a child array, so read_range
// assembles it instead of wrapping page bytes.
bool is_one_buffer_type(const arrow::DataType& t) {
  switch (t.id()) {
    case TypeId::Boolean:
    case TypeId::FixedSizeBinary: return true;
    default: return t.is_primitive();
  }
}

VimraError out_of_range(uint64_t start, uint64_t end, uint64_t length) {
  return VimraError::io_from_message(
      fmt::format("PlainDecoder: request([{}..{}]) out of range: [0..{}]", start, end, length));
}

VimraError page_too_large(const io::Reader& reader, uint64_t rows, uint64_t width) {
  return VimraError::corrupt_file(std::string(reader.path().as_str()),
                                  fmt::format("a plain page of {} values of {} bytes cannot lie in a file", rows, width));
}

}  // namespace

// A FixedSizeList passes whatever its items are. read_range tests the item type itself, so a list
// of strings gets through here and is refused there.
bool is_fixed_stride(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::FixedSizeBinary:
    case TypeId::FixedSizeList:
    case TypeId::Decimal128:
    case TypeId::Decimal256: return true;
    default: return false;
  }
}

// `offset` counts values, not bytes, and the block must cover len + offset of them. Booleans
// 10..13 arrive as the page's byte 1 with offset 2 and len 3, so 5 bits of the block are needed.
Result<arrow::ArrayRef> array_from_page_bytes(const arrow::DataTypeRef& type, const objstore::Bytes& block, int64_t len,
                                              int64_t offset) {
  if (!is_one_buffer_type(*type)) {
    return std::unexpected(VimraError::internal(
        fmt::format("Can only convert datatypes that require one buffer, found {}", type->to_string())));
  }
  arrow::Buffer buffer;
  if (type->id() == TypeId::Boolean) {
    int64_t need = arrow::bit_util::ceil8(len + offset);
    // The bitmap an Arrow array would refuse as too short.
    if (static_cast<int64_t>(block.size()) < need) {
      return std::unexpected(VimraError::arrow(fmt::format(
          "Invalid argument error: {} bytes hold fewer than the {} Boolean values asked for", block.size(), len + offset)));
    }
    buffer = arrow::Buffer::copy_from(block.data(), static_cast<int64_t>(block.size()));
  } else {
    auto width = static_cast<uint64_t>(type->byte_width().value_or(0));
    auto need = checked_mul(static_cast<uint64_t>(len + offset), width);
    // Refused, not padded with zero bytes: padding would make up values the page does not hold.
    if (!need || block.size() < *need) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("{} bytes hold fewer than the {} values of {} bytes asked for", block.size(), len + offset, width)));
    }
    // A page may begin at any file position, so its block can be misaligned for its type and is
    // then copied. The alignment asked for is the value width up to 16, so a 32-byte Decimal256
    // needs 16, while FixedSizeBinary is plain bytes and fits anywhere. The test for 0 keeps a
    // zero-width type from dividing by zero.
    uint64_t align = type->id() == TypeId::FixedSizeBinary ? 1 : std::min<uint64_t>(width, 16);
    if (align == 0 || reinterpret_cast<uintptr_t>(block.data()) % align == 0) {
      buffer = arrow_buffer_of(block);
    } else {
      buffer = arrow::Buffer::copy_from(block.data(), static_cast<int64_t>(block.size()));
    }
  }
  arrow::ArrayData d;
  d.type = type;
  d.length = len;
  d.offset = offset;
  d.buffers.push_back(std::move(buffer));
  return arrow::make_array(std::move(d));
}

// The pairs are half-open positions in `rows`, not row numbers, and together they cover the list
// in order. With width 4 and a block of 4096 bytes, rows [0, 1, 1000, 2000] give (0, 3) and (3,
// 4): row 1000 begins at byte 4000, within reach of row 0, and row 2000 at byte 8000 is not.
std::vector<std::pair<size_t, size_t>> plan_take_runs(std::span<const uint32_t> rows, uint64_t width,
                                                      uint64_t block_size) {
  std::vector<std::pair<size_t, size_t>> runs;
  if (rows.empty()) return runs;
  size_t s = 0;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    // Adjacent rows never start a new run, so a dense stretch may grow past block_size and is
    // still read in one piece.
    if (rows[i + 1] == rows[i] + 1u) continue;
    // 32-bit rows times a width that fits a page: the products stay far below 2^64 for any
    // width a type can have; the sum saturates rather than wraps.
    uint64_t next = uint64_t{rows[i + 1]} * width;
    uint64_t first = uint64_t{rows[s]} * width;
    uint64_t reach = checked_add(first, block_size).value_or(UINT64_MAX);
    // The distance is taken from the run's first row, not from the row before, so many small gaps
    // cannot add up to an ever longer read.
    if (next > reach) {
      runs.emplace_back(s, i + 1);
      s = i + 1;
    }
  }
  runs.emplace_back(s, rows.size());
  return runs;
}

// values() shows the raw numbers without the validity bits, so a null row would be read as
// whatever number its slot holds.
static Status check_no_null_rows(const arrow::UInt32Array& rows) {
  if (rows.null_count() > 0) return std::unexpected(VimraError::invalid_input("the rows of a take must not be null"));
  return {};
}

// Repeated rows are in order: [3, 3, 7] passes, [7, 3] does not.
Status check_sorted_rows(const arrow::UInt32Array& rows) {
  VIMRA_TRY(check_no_null_rows(rows));
  auto v = rows.values();
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[i - 1]) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("the rows of a take must be in ascending order: row {} follows row {}", v[i], v[i - 1])));
    }
  }
  return {};
}

// An empty or reversed range returns before any bound is looked at, so 12..12 of a page of 10
// values is no error.
Result<arrow::ArrayRef> PlainDecoder::read_range(uint64_t start, uint64_t end) const {
  if (start >= end) return arrow::new_empty_array(data_type_);
  switch (data_type_->id()) {
    case TypeId::FixedSizeBinary: {
      int32_t w = data_type_->fixed_size();
      if (w <= 0) {
        return std::unexpected(VimraError::invalid_input(fmt::format("a FixedSizeBinary width of {} holds no values", w)));
      }
      // The page is read as bytes: with width 3, rows 2..4 of 10 become bytes 6..12 of 30. The
      // page's own length is multiplied first, so an overflow there is reported as a corrupt file,
      // while one in start or end alone means the request lies outside the page.
      auto rows = checked_mul(length_, static_cast<uint64_t>(w));
      if (!rows) return std::unexpected(page_too_large(*reader_, length_, static_cast<uint64_t>(w)));
      auto a = checked_mul(start, static_cast<uint64_t>(w));
      auto b = checked_mul(end, static_cast<uint64_t>(w));
      if (!a || !b) return std::unexpected(out_of_range(start, end, length_));
      PlainDecoder bytes(reader_, arrow::uint8(), position_, *rows);
      VIMRA_ASSIGN_OR_RETURN(auto raw, bytes.read_range(*a, *b));
      auto u8 = arrow::downcast<arrow::UInt8Array>(raw);
      if (u8 == nullptr) return std::unexpected(VimraError::schema("Could not cast to UInt8Array for FixedSizeBinary"));
      // No row count is passed on, so the buffer handed over must hold just the bytes of the rows
      // asked for.
      auto values = u8->data().buffers[0].slice(u8->offset(), u8->length());
      auto fsb = VIMRA_TRY(arrow::FixedSizeBinaryArray::try_new(w, std::move(values), std::nullopt));
      return arrow::ArrayRef(std::move(fsb));
    }
    case TypeId::FixedSizeList: {
      const auto& item = data_type_->field();
      // An item may itself be a FixedSizeList; the nested read then comes back to this case one
      // level down.
      if (!is_fixed_stride(*item->data_type())) {
        return std::unexpected(VimraError::schema(fmt::format("Items for fixed size list should be primitives but found {}",
                                                              item->data_type()->to_string())));
      }
      int32_t n = data_type_->fixed_size();
      if (n < 0) return std::unexpected(VimraError::invalid_input(fmt::format("a FixedSizeList size of {} holds no values", n)));
      auto size = static_cast<uint64_t>(n);
      auto rows = checked_mul(length_, size);
      if (!rows) return std::unexpected(page_too_large(*reader_, length_, size));
      auto a = checked_mul(start, size);
      auto b = checked_mul(end, size);
      if (!a || !b) return std::unexpected(out_of_range(start, end, length_));
      // Items of size-0 lists take no bytes: the nested read cannot see the page's end.
      if (n == 0 && end > length_) return std::unexpected(out_of_range(start, end, length_));
      // Rows scale to items as they do to bytes above: lists of 4, rows 1..3, become items 4..12.
      PlainDecoder items(reader_, item->data_type(), position_, *rows);
      VIMRA_ASSIGN_OR_RETURN(auto values, items.read_range(*a, *b));
      // The number of lists is given explicitly because lists of size 0 leave no items to count it
      // from.
      auto list = VIMRA_TRY(arrow::FixedSizeListArray::try_new(item, n, std::move(values), std::nullopt,
                                                     static_cast<int64_t>(end - start)));
      return arrow::ArrayRef(std::move(list));
    }
    default: break;
  }
  // This also bounds the nested reads, since end and length were scaled by the same factor; the
  // message then counts bytes or items instead of rows.
  if (end > length_) return std::unexpected(out_of_range(start, end, length_));
  uint64_t first, last;
  int64_t offset = 0;
  // Bits are fetched by whole bytes and the remainder becomes the array's offset: values 10..21
  // need bytes 1..3, starting 2 bits in.
  if (data_type_->id() == TypeId::Boolean) {
    first = start / 8;
    last = (end + 7) / 8;
    offset = static_cast<int64_t>(start % 8);
  } else {
    auto width = data_type_->byte_width();
    if (!width) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Expecting fixed stride data type, found {}", data_type_->debug_string())));
    }
    auto w = static_cast<uint64_t>(*width);
    auto a = checked_mul(start, w);
    auto b = checked_mul(end, w);
    // `end` is already known to be within length_, so an overflow here means the page's length is
    // impossible, not the request.
    if (!a || !b) return std::unexpected(page_too_large(*reader_, length_, w));
    first = *a;
    last = *b;
  }
  auto from = checked_add(position_, first);
  auto to = checked_add(position_, last);
  if (!from || !to) return std::unexpected(page_too_large(*reader_, length_, last - first));
  // Only the bytes of this range are held against the file size, so a length_ that overstates the
  // page shows up when a read reaches past the end of the file.
  VIMRA_ASSIGN_OR_RETURN(auto block, read_page_range(*reader_, *from, *to));
  return array_from_page_bytes(data_type_, block, static_cast<int64_t>(end - start), offset);
}

Result<arrow::ArrayRef> PlainDecoder::take(const io::ReadBatchParams& params) const {
  using P = io::ReadBatchParams;
  return std::visit(
      [&](const auto& v) -> Result<arrow::ArrayRef> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, P::Range>) {
          return read_range(v.start, v.end);
        } else if constexpr (std::is_same_v<V, P::RangeFull>) {
          return read_range(0, length_);
        } else if constexpr (std::is_same_v<V, P::RangeTo>) {
          return read_range(0, v.end);
        } else if constexpr (std::is_same_v<V, P::RangeFrom>) {
          // A start at or past the end of the page gives an empty array, while a RangeTo that
          // passes the end is refused by read_range.
          return read_range(v.start, length_);
        } else if constexpr (std::is_same_v<V, P::Indices>) {
          if (v.indices == nullptr) return arrow::new_empty_array(data_type_);
          return take_indices(*v.indices);
        } else {
          return std::unexpected(VimraError::not_supported("not implemented"));
        }
      },
      params.variant());
}

Result<arrow::ArrayRef> PlainDecoder::take_indices(const arrow::UInt32Array& rows) const {
  if (rows.length() == 0) return arrow::new_empty_array(data_type_);
  VIMRA_TRY(check_no_null_rows(rows));
  // Booleans have no whole-byte width for plan_take_runs to measure distances with, so they are
  // grouped by block instead.
  if (data_type_->id() == TypeId::Boolean) return take_boolean(rows);
  auto width = data_type_->byte_width();
  if (!width) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Expecting fixed stride data type, found {}", data_type_->debug_string())));
  }
  auto runs = plan_take_runs(rows.values(), static_cast<uint64_t>(*width), reader_->block_size());
  return read_runs(rows, runs);
}

Result<arrow::ArrayRef> PlainDecoder::take_boolean(const arrow::UInt32Array& rows) const {
  if (rows.length() == 0) return arrow::new_empty_array(data_type_);
  VIMRA_TRY(check_no_null_rows(rows));
  // Counted in rows, eight to a byte: a block of 4096 bytes holds 32768 Boolean rows. It is the
  // divisor below and so must not be 0.
  auto block = static_cast<uint32_t>(reader_->block_size() * 8);
  if (block == 0) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("a block size of {} bytes leaves no Boolean block to group rows by", reader_->block_size())));
  }
  auto v = rows.values();
  std::vector<std::pair<size_t, size_t>> runs;
  size_t s = 0;
  for (size_t j = 0; j + 1 < v.size(); ++j) {
    // Blocks are counted from the start of the page, and a boundary cuts even adjacent rows: with
    // 32768 rows to a block, 32767 and 32768 fall into different runs. A row that steps back to an
    // earlier block stays in the run, where read_run refuses it.
    if (v[j + 1] / block > v[s] / block) {
      runs.emplace_back(s, j + 1);
      s = j + 1;
    }
  }
  runs.emplace_back(s, v.size());
  return read_runs(rows, runs);
}

// Each run must hold at least one row, as front() and back() are taken from it. The runs must
// follow the order of `rows`, because the pieces are joined in run order to form the result.
Result<arrow::ArrayRef> PlainDecoder::read_runs(const arrow::UInt32Array& rows,
                                                const std::vector<std::pair<size_t, size_t>>& runs) const {
  // The decoder is captured by value, so a task works on its own copy and does not depend on this
  // object.
  auto read_run = [decoder = *this](arrow::ArrayRef slice) -> Result<arrow::ArrayRef> {
    const auto& run = arrow::as<arrow::UInt32Array>(*slice);
    auto v = run.values();
    uint32_t first = v.front();
    // Widened before adding 1, so that row 4294967295 gives the end 4294967296 and not 0.
    uint64_t last = uint64_t{v.back()} + 1;
    VIMRA_ASSIGN_OR_RETURN(auto block, decoder.read_range(first, last));
    // A run of consecutive rows without repeats is the block itself.
    bool consecutive = true;
    // In 64 bits: [4294967295, 0] is no run of consecutive rows, whatever 32 bits wrap to.
    for (size_t i = 1; i < v.size() && consecutive; ++i) consecutive = uint64_t{v[i]} == uint64_t{v[i - 1]} + 1;
    if (consecutive) return block;
    // A row below the run's first cannot be placed in the block (an overflow error); one
    // above its last lies outside the block, which the take refuses.
    auto places = VIMRA_TRY(arrow::compute::sub(slice, arrow::compute::scalar(arrow::UInt32Array::from_vector({first}))));
    // Rows [5, 7, 7] read the block 5..8 and take places [0, 2, 2] from it, which keeps repeats
    // and drops row 6.
    return VIMRA_TRY(arrow::compute::take(*block, *places));
  };
  auto slice_of = [&](const std::pair<size_t, size_t>& run) {
    return rows.slice(static_cast<int64_t>(run.first), static_cast<int64_t>(run.second - run.first));
  };
  // A single run is read directly, with no tasks to hand out and nothing to join.
  if (runs.size() == 1) return read_run(slice_of(runs.front()));
  // The runs in up to io_parallelism contiguous slices of at least kReadsPerTask, each slice
  // one task, in place of a window of io_parallelism tasks of one run each: the same pieces
  // in the same order. legacy_file_bench's take of 1,000 rows ran at 0.69-0.74x the time of
  // as many 4 KiB preads this way, 0.72-0.81x with the window.
  auto slices = std::make_shared<std::vector<arrow::ArrayRef>>();
  slices->reserve(runs.size());
  for (const auto& run : runs) slices->push_back(slice_of(run));
  // The lambda shares ownership of the slices, so they live as long as a task may still index
  // them.
  VIMRA_ASSIGN_OR_RETURN(auto pieces, map_in_slices<arrow::ArrayRef>(
                                          slices->size(), reader_->io_parallelism(), kReadsPerTask,
                                          [read_run, slices](size_t i) { return read_run((*slices)[i]); }));
  return VIMRA_TRY(arrow::compute::concat(pieces));
}

// `length` is the page's number of values, not of bytes, and `params` counts rows from the start
// of the page. The type is checked before anything is read, even for an empty request.
Result<arrow::ArrayRef> read_fixed_stride_page(const io::ReaderRef& reader, const arrow::DataTypeRef& type,
                                               uint64_t position, uint64_t length, const io::ReadBatchParams& params) {
  if (!is_fixed_stride(*type)) {
    return std::unexpected(VimraError::schema(fmt::format("{} is not a fixed stride type", type->to_string())));
  }
  return PlainDecoder(reader, type, position, length).take(params);
}

}  // namespace vimra::datafile::v1
