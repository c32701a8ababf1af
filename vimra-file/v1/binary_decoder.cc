/*
 * Turns runs of absolute 64-bit file positions, and the bytes between them, into Arrow binary and
 * string arrays. Every read has two stages: the positions of the wanted rows are fetched and
 * checked, then the value bytes they delimit are fetched and the positions become offsets counted
 * from the start of the result. BinaryDecoder does this for one page, by row range or by row list,
 * while gather_rows handles row lists over many pages in plain loops. Both split a row list with
 * chunk_rows. The value stage indexes and subtracts positions freely, so check_positions has to
 * come before it.
 */
#include "vimra-file/v1/binary_decoder.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/arithmetic.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/objstore_error.h"
#include "vimra-core/tasks.h"
#include "vimra-file/v1/page_io.h"
#include "vimra-file/v1/plain_decoder.h"

namespace vimra::datafile::v1 {
namespace {

VimraError bad_positions(const io::Reader& reader, std::string_view what) {
  return VimraError::corrupt_file(std::string(reader.path().as_str()),
                                  fmt::format("the value positions of a binary page {}", what));
}

// Positions the value reads may trust: none negative, none decreasing, none past the file;
// positions that run backwards would give values of negative length.
Status check_positions(io::Reader& reader, std::span<const int64_t> v) {
  // front() and back() below need at least one element.
  if (v.empty()) return {};
  if (v.front() < 0) return std::unexpected(bad_positions(reader, "start before the file"));
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[i - 1]) return std::unexpected(bad_positions(reader, "decrease"));
  }
  // Once the order is established, the last position is the largest, so it alone is compared with
  // the file size. Being equal to the size is allowed, since a position may mark the end of a
  // value.
  const uint64_t size = VIMRA_TRY(reader.size());
  if (static_cast<uint64_t>(v.back()) > size) return std::unexpected(bad_positions(reader, "run past the end of the file"));
  return {};
}

template <typename O>
Status check_offset_width(uint64_t bytes) {
  // Checking the total is enough, because no single offset exceeds it. With 32-bit offsets
  // 2147483647 bytes pass and one more fails.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<O>::max())) {
    return std::unexpected(VimraError::arrow(fmt::format(
        "Invalid argument error: {} bytes of values do not fit {}-bit offsets", bytes, sizeof(O) * 8)));
  }
  return {};
}

// Empty values as nulls: a bitmap only when at least one value is empty.
template <typename O>
std::optional<arrow::NullBuffer> empties_as_nulls(std::span<const O> offsets) {
  // There is one offset more than there are values, so the span must hold at least one entry or
  // this subtraction wraps. The callers push the leading offset first.
  size_t n = offsets.size() - 1;
  bool any = false;
  for (size_t i = 0; i < n && !any; ++i) any = offsets[i] == offsets[i + 1];
  if (!any) return std::nullopt;
  // A set bit marks a valid value: offsets 0, 3, 3, 5 give the bits 1, 0, 1, so the middle value
  // is null.
  arrow::BooleanBufferBuilder bits(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) bits.append(offsets[i] != offsets[i + 1]);
  return arrow::NullBuffer::from_bits(bits.finish());
}

// try_new checks the parts it is given. BinaryDecoder::take relies on that when it assembles its
// own result from such pieces without checking again.
template <typename O, bool U>
Result<arrow::ArrayRef> build(arrow::Buffer offsets, arrow::Buffer values, std::optional<arrow::NullBuffer> nulls) {
  auto a = VIMRA_TRY((arrow::GenericByteArray<O, U>::try_new(std::move(offsets), std::move(values), std::move(nulls))));
  return arrow::ArrayRef(std::move(a));
}

// The chunks of a take as [begin, end) ranges of `r`, the rows rebased to the first:
// a row that does not follow its predecessor (a repeat never does) starts a new chunk when
// its value begins more than kTakeChunkSpan bytes after the chunk's first value. Whether a
// chunk's rows all follow each other goes to `contiguous` when given.
template <typename R>
std::vector<std::pair<size_t, size_t>> chunk_rows(std::span<const int64_t> p, std::span<const R> r,
                                                  std::vector<bool>* contiguous = nullptr) {
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t s = 0;
  // Starting at -1 makes row 0, which the rebased list begins with, count as following, so the
  // first row neither splits nor clears the run.
  int64_t prev = -1;
  bool run = true;
  for (size_t i = 0; i < r.size(); ++i) {
    const auto c = static_cast<int64_t>(r[i]);
    if (c != prev + 1) {
      // Only a row after a gap or a repeat can split; consecutive rows stay together however large
      // their values. Take rows 0, 1, 2, 9 with row 0 starting at 1000 and row 9 at 67000: the
      // distance 66000 exceeds 65536, giving the ranges [0, 3) and [3, 4), both contiguous. Had
      // row 9 started at 66536, the distance would be exactly 65536 and all four rows would form
      // one chunk that is not contiguous.
      if (p[static_cast<size_t>(c)] - p[static_cast<size_t>(r[s])] > kTakeChunkSpan) {
        chunks.emplace_back(s, i);
        if (contiguous) contiguous->push_back(run);
        s = i;
        run = true;
      } else {
        run = false;
      }
    }
    prev = c;
  }
  // The last chunk has no successor to close it. An empty row list would yield the range [0, 0)
  // here, so callers deal with empty lists beforehand.
  chunks.emplace_back(s, r.size());
  if (contiguous) contiguous->push_back(run);
  return chunks;
}

// Every value of rows [r0, r1] of a chunk read from `base` must be UTF-8, the rows between
// the selected ones too (they are read and checked as one array elsewhere).
Status check_utf8_values(std::span<const int64_t> p, size_t r0, size_t r1, const uint8_t* bytes) {
  // `bytes` begins at the value of row r0, so positions are taken relative to it. r1 is inclusive,
  // which means p needs an entry at r1 + 1. If all the values are empty nothing was read, and
  // every view has length 0.
  const int64_t base = p[r0];
  for (size_t r = r0; r <= r1; ++r) {
    std::string_view v(reinterpret_cast<const char*>(bytes + (p[r] - base)), static_cast<size_t>(p[r + 1] - p[r]));
    if (auto bad = utf8::error_position(v); bad >= 0) {
      return std::unexpected(VimraError::arrow(arrow::Error::invalid_argument(
          fmt::format("Invalid UTF8 sequence at string index {}: invalid byte at {}", r - r0, bad)).to_string()));
    }
  }
  return {};
}

// Appends the selected values of all pages to one offsets buffer and one values buffer. Each page
// goes through the same steps: check its rows, read its positions, split the rows into chunks,
// read each chunk and copy the selected values out of it.
template <typename O, bool U>
Result<arrow::ArrayRef> gather_rows(io::Reader& reader, bool nullable, std::span<const PageRows> pages) {
  using ArrayType = arrow::GenericByteArray<O, U>;
  size_t total = 0;
  for (const PageRows& page : pages) total += page.rows.size();
  // One offset more than rows. If no page selects a row, the single 0 pushed below describes an
  // empty array.
  arrow::MutableBuffer offsets(static_cast<int64_t>((total + 1) * sizeof(O)));
  offsets.push<O>(0);
  arrow::MutableBuffer values;
  // Counts value bytes across all pages, not per page, since the result has a single run of
  // offsets. It is 64 bits wide so that it can pass the limit of O and be caught before the cast.
  uint64_t running = 0;
  std::vector<int64_t> p;
  std::vector<uint32_t> r;
  for (const PageRows& page : pages) {
    if (page.rows.empty()) continue;
    for (size_t i = 1; i < page.rows.size(); ++i) {
      // Equal neighbours pass, as repeats are allowed. Without the order, front and back would not
      // be the smallest and largest row, and the subtraction for n could wrap.
      if (page.rows[i] < page.rows[i - 1]) {
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "the rows of a take must be in ascending order: row {} follows row {}", page.rows[i], page.rows[i - 1])));
      }
    }
    const uint32_t first = page.rows.front();
    const uint64_t last = page.rows.back();
    // The rows ascend, so testing the last one bounds them all.
    if (last >= page.length) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("row {} of a take lies beyond the {} values of its page", last, page.length)));
    }
    // Positions first .. last + 1.
    const size_t n = static_cast<size_t>(last - first + 2);
    // Each position takes 8 bytes. For rows 10 to 12 of a page whose positions begin at 4000, n is
    // 4 and the read covers bytes 4080 to 4112: the starts of the three rows and the end of the
    // last.
    auto start = checked_add(page.position, uint64_t{first} * 8);
    auto end = start ? checked_add(*start, uint64_t{n} * 8) : std::nullopt;
    if (!end) return std::unexpected(VimraError::invalid_input("the positions of a binary page lie beyond 2^64"));
    VIMRA_ASSIGN_OR_RETURN(auto read, read_page_range(reader, *start, *end));
    p.resize(n);
    // memcpy works for any alignment of the bytes read and takes them in the machine's own byte
    // order.
    std::memcpy(p.data(), read.data(), n * 8);
    VIMRA_TRY(check_positions(reader, p));
    r.resize(page.rows.size());
    // Entry k of p belongs to row first + k, so a rebased row indexes p directly.
    for (size_t i = 0; i < r.size(); ++i) r[i] = page.rows[i] - first;
    for (auto [s, e] : chunk_rows<uint32_t>(p, r)) {
      const size_t r0 = r[s], r1 = r[e - 1];
      const int64_t base = p[r0];
      objstore::Bytes bytes;
      // A chunk of only empty values needs no read. Its lengths are all 0, so the copy below never
      // touches the bytes.
      if (base < p[r1 + 1]) {
        VIMRA_ASSIGN_OR_RETURN(bytes, read_page_range(reader, static_cast<uint64_t>(base), static_cast<uint64_t>(p[r1 + 1])));
      }
      if constexpr (U) VIMRA_TRY(check_utf8_values(p, r0, r1, bytes.data()));
      for (size_t k = s; k < e; ++k) {
        const size_t c = r[k];
        const auto len = static_cast<uint64_t>(p[c + 1] - p[c]);
        // Rows that lie in the gaps of a chunk were read with it but are skipped here; a repeated
        // row is copied once for each time it is listed.
        if (len > 0) values.extend(bytes.data() + (p[c] - base), static_cast<int64_t>(len));
        running += len;
        VIMRA_TRY(check_offset_width<O>(running));
        offsets.push<O>(static_cast<O>(running));
      }
    }
  }
  std::optional<arrow::NullBuffer> nulls;
  // Worked out from the finished offsets, so one bitmap covers the rows of every page.
  if (nullable) nulls = empties_as_nulls<O>({offsets.typed_data<O>(), total + 1});
  // Assembled without try_new: the offsets were width-checked as they grew, and string bytes were
  // checked chunk by chunk.
  arrow::ArrayData d;
  d.type = ArrayType::default_type();
  d.length = static_cast<int64_t>(total);
  d.buffers = {std::move(offsets).finish(), std::move(values).finish()};
  d.nulls = std::move(nulls);
  return arrow::make_array(std::move(d));
}

}  // namespace

// The type picks the offset width and whether values must be UTF-8. Another type is refused before
// the rows are looked at.
Result<arrow::ArrayRef> take_binary_rows(io::Reader& reader, const arrow::DataTypeRef& type, bool nullable,
                                         std::span<const PageRows> pages) {
  switch (type->id()) {
    case arrow::TypeId::Binary: return gather_rows<int32_t, false>(reader, nullable, pages);
    case arrow::TypeId::LargeBinary: return gather_rows<int64_t, false>(reader, nullable, pages);
    case arrow::TypeId::Utf8: return gather_rows<int32_t, true>(reader, nullable, pages);
    case arrow::TypeId::LargeUtf8: return gather_rows<int64_t, true>(reader, nullable, pages);
    default:
      return std::unexpected(
          VimraError::io_from_message(fmt::format("Unsupported binary type: {}", type->to_string())));
  }
}

Result<std::vector<TakeChunk>> chunk_take_indices(const arrow::Int64Array& positions, const arrow::UInt32Array& indices) {
  // The rebasing below takes the first row, so there must be one.
  if (indices.length() == 0) return std::unexpected(VimraError::invalid_input("a take needs at least one row"));
  auto first = arrow::UInt32Array::from_vector({indices.value(0)});
  // Rows 7, 8, 20 become 0, 1, 13, which are indices into positions that begin at row 7.
  auto rebased_any = VIMRA_TRY(arrow::compute::sub(indices.slice(0, indices.length()), arrow::compute::scalar(first)));
  auto rebased = arrow::downcast<arrow::UInt32Array>(rebased_any);
  auto r = rebased->values();
  auto p = positions.values();
  for (uint32_t c : r) {
    // chunk_rows indexes the positions by row with no check of its own.
    if (c >= p.size()) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("row {} of a take lies beyond the {} positions read for it", c, p.size())));
    }
  }
  std::vector<bool> contiguous;
  std::vector<TakeChunk> chunks;
  auto ranges = chunk_rows<uint32_t>(p, r, &contiguous);
  for (size_t k = 0; k < ranges.size(); ++k) {
    auto [s, e] = ranges[k];
    // The slice stays rebased to the take's first row, not to the chunk's, so its entries still
    // index the take's positions.
    chunks.push_back({rebased->slice(static_cast<int64_t>(s), static_cast<int64_t>(e - s)), contiguous[k]});
  }
  return chunks;
}

// start and end count positions, not rows, and end is exclusive: reading rows a to b - 1 takes the
// positions a to b, so callers pass b + 1.
template <typename O, bool U>
Result<std::shared_ptr<const arrow::Int64Array>> BinaryDecoder<O, U>::read_positions(uint64_t start,
                                                                                      uint64_t end) const {
  // A page of n values has n + 1 positions, so as a plain page of int64 it is one longer than
  // length_.
  auto count = checked_add(length_, 1);
  if (!count) return std::unexpected(VimraError::invalid_input("a binary page cannot hold that many values"));
  PlainDecoder positions(reader_, arrow::int64(), position_, *count);
  VIMRA_ASSIGN_OR_RETURN(auto read, positions.read_range(start, end));
  auto p = arrow::downcast<arrow::Int64Array>(read);
  VIMRA_CHECK(p != nullptr, "the plain decoder gave another type than asked for");
  VIMRA_TRY(check_positions(*reader_, p->values()));
  return p;
}

// r and s index the positions given, not the page, and select the values r to s - 1. Positions
// 100, 103, 103, 110 with r = 0 and s = 3 give the offsets 0, 3, 3, 10 and one read of bytes 100
// to 110.
template <typename O, bool U>
Result<arrow::ArrayRef> BinaryDecoder<O, U>::read_value_range(const arrow::Int64Array& positions, uint64_t r,
                                                              uint64_t s, bool nullable) const {
  auto p = positions.values();
  VIMRA_CHECK(s < p.size() && r <= s, "a value range beyond the positions read for it");
  int64_t start = p[r];
  int64_t end = p[s];
  // Must precede the casts to O in the loop below, which would otherwise cut off large offsets.
  VIMRA_TRY(check_offset_width<O>(static_cast<uint64_t>(end - start)));
  arrow::MutableBuffer offsets(static_cast<int64_t>((s - r + 1) * sizeof(O)));
  for (uint64_t i = r; i <= s; ++i) offsets.push<O>(static_cast<O>(p[i] - start));
  arrow::Buffer bytes;
  if (start < end) {
    VIMRA_ASSIGN_OR_RETURN(auto block, read_page_range(*reader_, static_cast<uint64_t>(start), static_cast<uint64_t>(end)));
    bytes = arrow_buffer_of(block);
  }
  std::optional<arrow::NullBuffer> nulls;
  // Follows the argument, not nullable_, because take asks for pieces without nulls and derives
  // them once for its whole result.
  if (nullable) nulls = empties_as_nulls<O>({offsets.typed_data<O>(), static_cast<size_t>(s - r + 1)});
  return build<O, U>(std::move(offsets).finish(), std::move(bytes), std::move(nulls));
}

template <typename O, bool U>
Result<arrow::ArrayRef> BinaryDecoder<O, U>::read_row_range(uint64_t start, uint64_t end) const {
  // Guards end - start below, which is unsigned. An equal start and end pass: one position is read
  // and the result is empty.
  if (start > end) {
    return std::unexpected(VimraError::invalid_input(fmt::format("a row range {}..{} ends before it starts", start, end)));
  }
  VIMRA_ASSIGN_OR_RETURN(auto positions, read_positions(start, end + 1));
  return read_value_range(*positions, 0, end - start, nullable_);
}

template <typename O, bool U>
Result<arrow::ArrayRef> BinaryDecoder<O, U>::get(const io::ReadBatchParams& params) const {
  using P = io::ReadBatchParams;
  return std::visit(
      [&](const auto& v) -> Result<arrow::ArrayRef> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, P::Range>) {
          return read_row_range(v.start, v.end);
        } else if constexpr (std::is_same_v<V, P::RangeFull>) {
          return read_row_range(0, length_);
        } else if constexpr (std::is_same_v<V, P::RangeTo>) {
          return read_row_range(0, v.end);
        } else if constexpr (std::is_same_v<V, P::RangeFrom>) {
          // A start past the end gives an empty array here; read_row_range would refuse it as a
          // range that ends before it starts.
          if (v.start >= length_) return arrow::new_empty_array(arrow::GenericByteArray<O, U>::default_type());
          return read_row_range(v.start, length_);
        } else if constexpr (std::is_same_v<V, P::Indices>) {
          if (v.indices == nullptr) return arrow::new_empty_array(arrow::GenericByteArray<O, U>::default_type());
          return take(*v.indices);
        } else {
          return std::unexpected(VimraError::internal("ReadBatchParams::Ranges should not be used in v1 files"));
        }
      },
      params.variant());
}

// Reads all positions from the first to the last listed row, sizes the result from them, then
// reads the values chunk by chunk and appends them in list order.
template <typename O, bool U>
Result<arrow::ArrayRef> BinaryDecoder<O, U>::take(const arrow::UInt32Array& indices) const {
  using ArrayType = arrow::GenericByteArray<O, U>;
  if (indices.length() == 0) return arrow::new_empty_array(ArrayType::default_type());
  // Has to come first, since front and back are used below as the smallest and largest row.
  VIMRA_TRY(check_sorted_rows(indices));
  auto rows = indices.values();
  uint32_t first = rows.front();
  // The end is exclusive and the last row also needs the position after it, hence + 2: rows 5 and
  // 9 read positions 5 to 10. Widening to 64 bits keeps the largest 32-bit row from wrapping.
  VIMRA_ASSIGN_OR_RETURN(auto positions, read_positions(first, uint64_t{rows.back()} + 2));
  auto p = positions->values();

  // The result's size, known before any value is read; the positions are checked, so every
  // length is at least 0 and the sum is bounded by the rows asked for.
  uint64_t capacity = 0;
  for (uint32_t row : rows) capacity += static_cast<uint64_t>(p[row - first + 1] - p[row - first]);
  // `running` below has type O and ends at exactly this sum, so checking here keeps it from
  // overflowing.
  VIMRA_TRY(check_offset_width<O>(capacity));

  VIMRA_ASSIGN_OR_RETURN(auto chunks, chunk_take_indices(*positions, indices));
  // Holds copies of the decoder and of the positions pointer, so it can still run after take has
  // returned.
  auto read_chunk = [decoder = *this, positions](const TakeChunk& chunk) -> Result<arrow::ArrayRef> {
    const auto& c = arrow::as<arrow::UInt32Array>(*chunk.indices);
    return decoder.read_value_range(*positions, c.value(0), uint64_t{c.value(c.length() - 1)} + 1, false);
  };
  arrow::MutableBuffer values(static_cast<int64_t>(capacity));
  arrow::MutableBuffer offsets(static_cast<int64_t>((rows.size() + 1) * sizeof(O)));
  offsets.push<O>(0);
  O running = 0;
  // A piece holds every row from the chunk's first to its last, so row c sits at index c -
  // c_first. For rows 4, 6, 6 the piece holds 4, 5, 6 and the entries 0, 2, 2 are copied. Offsets
  // accumulate from call to call, so chunks must be appended in order.
  auto append = [&](const TakeChunk& chunk, const arrow::Array& read) {
    const auto& c = arrow::as<arrow::UInt32Array>(*chunk.indices);
    const auto& piece = arrow::as<ArrayType>(read);
    uint32_t c_first = c.value(0);
    if (chunk.contiguous) {
      auto o = piece.value_offsets();
      // With no gaps or repeats the bytes are copied in one go; measuring from o.front() also
      // holds for offsets that do not begin at 0.
      values.extend(piece.value_data().data() + o.front(), static_cast<int64_t>(o.back() - o.front()));
      for (int64_t i = 0; i < c.length(); ++i) {
        running += static_cast<O>(piece.value_length(c.value(i) - c_first));
        offsets.push<O>(running);
      }
    } else {
      for (int64_t i = 0; i < c.length(); ++i) {
        auto v = piece.value(c.value(i) - c_first);
        values.extend(v.data(), static_cast<int64_t>(v.size()));
        running += static_cast<O>(v.size());
        offsets.push<O>(running);
      }
    }
  };
  // A chunk's read holds every byte its rows span, gaps included: each is copied into the
  // result once those before it are and then dropped, so at most the reader's I/O
  // parallelism of chunks are read or waiting at a time, never the whole take's.
  if (chunks.size() / kReadsPerTask <= 1) {
    // The division above drops the remainder, so fewer than twice kReadsPerTask chunks are read
    // here, one after another.
    for (const TakeChunk& chunk : chunks) {
      VIMRA_ASSIGN_OR_RETURN(auto piece, read_chunk(chunk));
      append(chunk, *piece);
    }
  } else {
    // The reads may outlive a failed take: they own what they read.
    auto shared = std::make_shared<const std::vector<TakeChunk>>(std::move(chunks));
    std::vector<Work<arrow::ArrayRef>> works;
    works.reserve(shared->size());
    for (size_t k = 0; k < shared->size(); ++k) {
      works.emplace_back([read_chunk, shared, k]() { return read_chunk((*shared)[k]); });
    }
    auto window = ordered_window<arrow::ArrayRef>(
        rt::stream_from_vector<Work<arrow::ArrayRef>, VimraError>(std::move(works)), reader_->io_parallelism());
    // Result k is paired with chunk k, which depends on the window giving results in the order of
    // the works. An empty result marks the end.
    for (size_t k = 0;; ++k) {
      auto piece = VIMRA_TRY(window->next());
      if (!piece.has_value()) break;
      append((*shared)[k], **piece);
    }
  }
  std::optional<arrow::NullBuffer> nulls;
  if (nullable_) nulls = empties_as_nulls<O>({offsets.typed_data<O>(), rows.size() + 1});
  // Whole values of validated pieces, their total checked against the offset width above:
  // nothing is left to validate.
  arrow::ArrayData d;
  d.type = ArrayType::default_type();
  d.length = static_cast<int64_t>(rows.size());
  d.buffers = {std::move(offsets).finish(), std::move(values).finish()};
  d.nulls = std::move(nulls);
  return arrow::make_array(std::move(d));
}

// The member templates are defined in this .cc, so other translation units can link only against
// the instances named here.
template class BinaryDecoder<int32_t, false>;
template class BinaryDecoder<int64_t, false>;
template class BinaryDecoder<int32_t, true>;
template class BinaryDecoder<int64_t, true>;

// Each decoder is a temporary that lasts for this call only; chunk reads that outlive it work on
// their own copy.
Result<arrow::ArrayRef> read_binary_page(const io::ReaderRef& reader, const arrow::DataTypeRef& type, bool nullable,
                                         uint64_t position, uint64_t length, const io::ReadBatchParams& params) {
  switch (type->id()) {
    case arrow::TypeId::Binary: return BinaryPageDecoder(reader, position, length, nullable).get(params);
    case arrow::TypeId::LargeBinary: return LargeBinaryPageDecoder(reader, position, length, nullable).get(params);
    case arrow::TypeId::Utf8: return Utf8PageDecoder(reader, position, length, nullable).get(params);
    case arrow::TypeId::LargeUtf8: return LargeUtf8PageDecoder(reader, position, length, nullable).get(params);
    default:
      return std::unexpected(
          VimraError::io_from_message(fmt::format("Unsupported binary type: {}", type->to_string())));
  }
}

}  // namespace vimra::datafile::v1
