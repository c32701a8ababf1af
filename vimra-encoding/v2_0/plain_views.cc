#include "vimra-encoding/v2_0/plain_views.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/encodings_io.h"
#include "vimra-io/reader.h"
#include "vimra-encoding/joined_arrays.h"
#include "vimra-encoding/vimra_buffer.h"

namespace vimra::encoding::v2_0 {

namespace {

// Types whose arrays are one buffer of values of one width, as the scheduled read's
// fixed-width blocks become.
bool plain_leaf(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id()) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64: case TypeId::UInt8:
    case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64: case TypeId::Float16: case TypeId::Float32:
    case TypeId::Float64: case TypeId::Timestamp: case TypeId::Date32: case TypeId::Date64: case TypeId::Time32:
    case TypeId::Time64: case TypeId::Duration: case TypeId::FixedSizeBinary: case TypeId::Decimal128:
    case TypeId::Decimal256:
      return t.bit_width() > 0 && t.bit_width() % 8 == 0;
    default:
      return false;
  }
}

// The bytes of one row of `type` and the width of its leaf values, when the type is a plain
// leaf or fixed-size lists of one.
std::optional<std::pair<uint64_t, uint64_t>> plain_widths(const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::FixedSizeList) {
    if (!type.field() || type.fixed_size() <= 0) return std::nullopt;
    auto inner = plain_widths(*type.field()->data_type());
    if (!inner) return std::nullopt;
    uint64_t row = 0;
    if (__builtin_mul_overflow(inner->first, static_cast<uint64_t>(type.fixed_size()), &row)) return std::nullopt;
    return std::pair{row, inner->second};
  }
  if (!plain_leaf(type)) return std::nullopt;
  const auto w = static_cast<uint64_t>(type.bit_width() / 8);
  return std::pair{w, w};
}

struct Piece {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Calls `f(page, first, stop)` for the rows [first, stop) of each page (counted from the
// page's first row) that the runs (file rows, ascending) cover, in row order; false when a
// row lies outside the column's pages or `f` refuses one.
template <typename F>
bool for_each_page_run(const PlainViewPlan::Column& c, const std::vector<RowRange>& runs, F f) {
  auto page = c.pages.begin();
  for (const auto& run : runs) {
    uint64_t row = run.start;
    while (row < run.end) {
      while (page != c.pages.end() && page->first_row + page->num_rows <= row) ++page;
      if (page == c.pages.end() || page->first_row > row) return false;
      const uint64_t stop = std::min(run.end, page->first_row + page->num_rows);
      if (!f(*page, row - page->first_row, stop - page->first_row)) return false;
      row = stop;
    }
  }
  return true;
}

// Appends the image's bytes [at, end) to `pieces`, joined to the last one when adjacent.
void add_piece(std::vector<Piece>& pieces, uint64_t at, uint64_t end) {
  if (!pieces.empty() && pieces.back().end == at) {
    pieces.back().end = end;
  } else {
    pieces.push_back({at, end});
  }
}

// The byte ranges of a fixed-width column's rows in `runs` (ascending), adjacent ones joined;
// false when a row lies outside the column's pages.
bool collect_pieces(const PlainViewPlan::Column& c, const std::vector<RowRange>& runs, std::vector<Piece>& pieces) {
  return for_each_page_run(c, runs, [&](const PlainViewPlan::Page& page, uint64_t first, uint64_t stop) {
    const uint64_t at = page.offset + first * c.row_bytes;
    add_piece(pieces, at, at + (stop - first) * c.row_bytes);
    return true;
  });
}

// Appends `part` to the views `out` holds past its first `had`, joined to the last of them when
// it starts where that one ends.
void add_view(std::vector<std::span<const uint8_t>>& out, size_t had, std::span<const uint8_t> part) {
  if (out.size() > had && out.back().data() + out.back().size() == part.data()) {
    out.back() = std::span<const uint8_t>(out.back().data(), out.back().size() + part.size());
  } else {
    out.push_back(part);
  }
}

VimraError rows_outside_pages() {
  return VimraError::internal("a plain read's rows fell outside its column's pages");
}

// The pieces' bytes as one buffer: a view where they lie side by side in the image, else one
// copy into a pooled buffer, as the scheduled read's join makes them.
Result<arrow::Buffer> pieces_buffer(const ByteCursor& image, const std::vector<Piece>& pieces) {
  if (pieces.size() == 1)
    return arrow_buffer_of(VIMRA_TRY(image.slice_shared(pieces[0].start, pieces[0].end - pieces[0].start)));
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(pieces.size());
  uint64_t total = 0;
  for (const auto& p : pieces) {
    parts.push_back(VIMRA_TRY(image.slice_at(p.start, p.end - p.start)));
    total += parts.back().size();
  }
  return pooled_buffer(total, [&](uint8_t* out) {
    for (const auto& part : parts) {
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
  });
}

Result<arrow::Buffer> column_values(const PlainViewPlan::Column& c, const ByteCursor& image,
                                    const std::vector<RowRange>& runs) {
  std::vector<Piece> pieces;
  if (!collect_pieces(c, runs, pieces)) return std::unexpected(rows_outside_pages());
  VIMRA_ASSIGN_OR_RETURN(auto values, VimraBuffer::from_bytes(VIMRA_TRY(pieces_buffer(image, pieces)), c.value_bytes));
  return std::move(values).into_arrow();
}

using Ends = rt::LeValues<uint64_t>;

// Calls `f(page, ends, first, stop)` for the rows [first, stop) of each page of a string column
// that the runs cover, `ends` the page's end positions taken once through the checked reader
// (`num_rows` values: their byte count was checked not to overflow when the plan was made).
// A slice past the image, a row outside the pages, or `f` refusing a run is the error.
template <typename F>
Status for_each_string_run(const PlainViewPlan::Column& c, const ByteCursor& image, const std::vector<RowRange>& runs,
                           F f) {
  std::optional<VimraError> fault;
  const bool ok = for_each_page_run(c, runs, [&](const PlainViewPlan::Page& page, uint64_t first, uint64_t stop) {
    auto ends = image.slice_at(page.offset, page.num_rows * sizeof(uint64_t));
    if (!ends) {
      fault = std::move(ends.error());
      return false;
    }
    return f(page, Ends(*ends), first, stop);
  });
  if (fault) return std::unexpected(std::move(*fault));
  if (!ok) return std::unexpected(rows_outside_pages());
  return {};
}

// The byte span [start, end) within its page of the rows [first, stop) of a string page, when
// they are what the plain read hands out: no null among them (nor before the first), end
// positions that never decrease and stay within the page's bytes. `on_end` sees each row's
// length. An end position at or past the adjustment is a null's, or past the page's bytes (the
// adjustment is their count plus one); both come from the file, so the bytes' count is checked
// too.
template <typename OnLength>
std::optional<std::pair<uint64_t, uint64_t>> plain_string_run(const PlainViewPlan::Page& page, const Ends& ends,
                                                              uint64_t first, uint64_t stop, OnLength&& on_length) {
  const uint64_t lift = page.null_adjustment;
  uint64_t prev = first == 0 ? 0 : ends[first - 1];
  if (prev >= lift || prev > page.num_bytes) return std::nullopt;
  const uint64_t start = prev;
  for (uint64_t k = first; k < stop; ++k) {
    const uint64_t e = ends[k];
    if (e >= lift || e < prev || e > page.num_bytes) return std::nullopt;
    on_length(e - prev);
    prev = e;
  }
  return std::pair{start, prev};
}

// At most 2^31 - 1 bytes in all for 32-bit offsets.
bool fits_offsets(const PlainViewPlan::Column& c, uint64_t total) {
  return c.large_offsets || total <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

// Whether the rows of a string column in `runs` are what the plain read hands out
// (plain_string_run, and offsets that hold them). Anything else is left to the scheduled
// read, which reads the nulls and names the faults.
bool plain_strings(const PlainViewPlan::Column& c, const ByteCursor& image, const std::vector<RowRange>& runs) {
  uint64_t total = 0;
  const auto ok = for_each_string_run(c, image, runs, [&](const PlainViewPlan::Page& page, const Ends& ends,
                                                          uint64_t first, uint64_t stop) {
    const auto span = plain_string_run(page, ends, first, stop, [](uint64_t) {});
    if (!span) return false;
    total += span->second - span->first;
    return true;
  });
  return ok && fits_offsets(c, total);
}

// `n` + 1 offsets of the batch's strings, `Out` wide, from its runs' end positions.
template <typename Out>
Result<arrow::Buffer> string_offsets(const PlainViewPlan::Column& c, const ByteCursor& image,
                                     const std::vector<RowRange>& runs, uint64_t n) {
  std::shared_ptr<Out[]> owner(new Out[n + 1]);
  Out* out = owner.get();
  uint64_t at = 0;
  out[0] = 0;
  size_t i = 1;
  VIMRA_TRY(for_each_string_run(c, image, runs, [&](const PlainViewPlan::Page&, const Ends& ends, uint64_t first,
                                                    uint64_t stop) {
    uint64_t prev = first == 0 ? 0 : ends[first - 1];
    for (uint64_t k = first; k < stop; ++k) {
      at += ends[k] - prev;
      out[i++] = static_cast<Out>(at);
      prev = ends[k];
    }
    return true;
  }));
  return arrow::Buffer::from_foreign(out, static_cast<int64_t>((n + 1) * sizeof(Out)),
                                     std::shared_ptr<const void>(std::move(owner), out));
}

// The batch's string column: its offsets, and its bytes as a view where they lie side by side
// in the image, else one copy. The rows were checked by plain_strings.
Result<arrow::ArrayData> string_values(const PlainViewPlan::Column& c, const ByteCursor& image,
                                       const std::vector<RowRange>& runs, uint64_t n) {
  std::vector<Piece> pieces;
  VIMRA_TRY(for_each_string_run(c, image, runs, [&](const PlainViewPlan::Page& page, const Ends& ends, uint64_t first,
                                                    uint64_t stop) {
    add_piece(pieces, page.bytes_offset + (first == 0 ? 0 : ends[first - 1]), page.bytes_offset + ends[stop - 1]);
    return true;
  }));
  arrow::ArrayData d;
  d.type = c.type;
  d.length = static_cast<int64_t>(n);
  d.buffers = {VIMRA_TRY(c.large_offsets ? string_offsets<int64_t>(c, image, runs, n)
                                         : string_offsets<int32_t>(c, image, runs, n)),
               VIMRA_TRY(pieces_buffer(image, pieces))};
  return d;
}

// The page of column `c` that holds `row`; none outside its pages.
const PlainViewPlan::Page* page_of(const PlainViewPlan::Column& c, uint64_t row) {
  auto page = std::upper_bound(c.pages.begin(), c.pages.end(), row,
                               [](uint64_t r, const PlainViewPlan::Page& p) { return r < p.first_row; });
  if (page == c.pages.begin()) return nullptr;
  --page;
  if (row - page->first_row >= page->num_rows) return nullptr;
  return &*page;
}

// Reads `ranges` straight into `targets` (one each, of its length) through `io`; false unless
// the read completed at once and every range came back in its target (the block `whole`).
bool read_into(EncodingsIo& io, std::vector<io::ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
               const objstore::Bytes& whole, uint64_t priority) {
  const size_t count = ranges.size();
  auto future = io.submit_request_into(std::move(ranges), std::move(targets), priority);
  if (!future.is_ready()) return false;
  auto joined = future.get();
  if (!joined || !*joined) return false;
  const auto& got = **joined;
  if (got.size() != count) return false;
  for (const auto& b : got)
    if (b.block() != whole.block()) return false;
  return true;
}

// A short list kept inside itself, on the heap only past N entries: a take of a row or a few
// needs no heap block for its per-batch lists.
template <typename T, size_t N>
class InlineList {
 public:
  void clear() {
    heap_.clear();
    size_ = 0;
  }
  void resize(size_t n) {
    clear();
    if (n > N) heap_.resize(n);
    size_ = n;
    for (size_t i = 0; i < n; ++i) data()[i] = T{};
  }
  void push_back(const T& v) {
    if (heap_.empty() && size_ < N) {
      inline_[size_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<ptrdiff_t>(size_));
    heap_.push_back(v);
    size_ = heap_.size();
  }
  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  size_t size() const { return size_; }
  T& back() { return data()[size_ - 1]; }
  T& operator[](size_t i) { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  size_t size_ = 0;
};

// Where one column of a take's batch lies in the batch's block: a fixed-width column's values;
// a string column's end positions (its runs' `ends_at` count from `at`), then its offsets.
struct TakePlace {
  uint64_t at = 0;
  uint64_t bytes = 0;
  // A fixed-width column of many bytes has a block of its own (`own`, its values at 0).
  objstore::Bytes own;
  uint8_t* own_base = nullptr;
  uint64_t offsets_at = 0;
  size_t first_run = 0, end_run = 0;  // a string column's runs
  size_t first_bytes = 0, end_bytes = 0;  // and the ranges of its bytes
  uint64_t values_at = 0, values_bytes = 0;  // in the batch's block of string bytes
};

// A run of rows side by side in one page of a string column: rows [first, stop) of the page,
// whose end positions (with the end of the row before it) land at `ends_at` in the column's
// part of the block.
struct StringRun {
  const PlainViewPlan::Page* page = nullptr;
  uint64_t first = 0, stop = 0;
  uint64_t ends_at = 0;
  uint64_t lead() const { return first == 0 ? 0 : first - 1; }
  uint64_t ends_bytes() const { return (stop - lead()) * sizeof(uint64_t); }
};

// A fixed-width column of at least this many bytes in a batch has a block of its own, of
// exactly its values' size: a place lent to the read (BlockPool::Lend, where a scored part's
// vectors are joined) is then taken by it and the values land there with no copy, as the
// scheduled read's page read of those rows lands them; a block shared by the batch's columns
// would not fit the place. Below it (a lookup's few rows) the columns share one block.
constexpr uint64_t kOwnBlockBytes = uint64_t{64} << 10;

// Values of up to 32 bytes find their alignment at every column's start.
constexpr uint64_t kColumnAlign = 64;
uint64_t align_up(uint64_t v) { return (v + kColumnAlign - 1) / kColumnAlign * kColumnAlign; }

// The offsets of a string column's batch from its runs' end positions in the block, and the
// byte ranges of their strings appended to `byte_ranges`; false when the rows are not what
// the plain read hands out (plain_string_run, offsets that hold them).
template <typename Out>
bool string_offsets_of(const PlainViewPlan::Column& c, std::span<const StringRun> runs, const uint8_t* ends_base,
                       Out* offsets, InlineList<io::ByteRange, 16>& byte_ranges, uint64_t& total) {
  offsets[0] = 0;
  size_t i = 1;
  total = 0;
  for (const auto& r : runs) {
    const Ends ends(std::span<const uint8_t>(ends_base + r.ends_at, static_cast<size_t>(r.ends_bytes())));
    // The block holds the page's end positions from row lead() on.
    const uint64_t shift = r.lead();
    const auto span = plain_string_run(*r.page, ends, r.first - shift, r.stop - shift, [&](uint64_t length) {
      total += length;
      offsets[i++] = static_cast<Out>(total);
    });
    if (!span) return false;
    // Within the page's bytes (plain_string_run), and those within the file (the plan).
    if (span->second > span->first)
      byte_ranges.push_back({r.page->bytes_offset + span->first, r.page->bytes_offset + span->second});
  }
  return fits_offsets(c, total);
}

}  // namespace

std::shared_ptr<const PlainViewPlan> PlainViewPlan::of(const SimpleStructScheduler& root) {
  if (root.children_.empty() || root.children_.size() != root.child_fields_.size() || !root.children_schema_)
    return nullptr;
  // Its reads take the image's bytes through the checked reader, which names the file.
  if (!root.origin_) return nullptr;
  auto plan = std::make_shared<PlainViewPlan>();
  plan->origin_ = root.origin_->file();
  plan->schema_ = root.children_schema_;
  plan->num_rows_ = root.num_rows();
  for (const auto& child : root.children_) {
    const auto* primitive = dynamic_cast<const PrimitiveFieldScheduler*>(child.get());
    if (primitive == nullptr || primitive->should_validate_ || !primitive->data_type_) return nullptr;
    if (primitive->num_rows() != plan->num_rows_) return nullptr;
    if (primitive->data_type_->is_binary_like()) {
      const auto id = primitive->data_type_->id();
      Column c{primitive->data_type_, sizeof(uint64_t), sizeof(uint64_t), true,
               id == arrow::TypeId::LargeUtf8 || id == arrow::TypeId::LargeBinary, {}};
      uint64_t first_row = 0;
      for (const auto& page : primitive->pages_) {
        auto layout = page.scheduler ? page.scheduler->plain_binary_layout() : std::nullopt;
        if (!layout) return nullptr;
        uint64_t len = 0, ends_end = 0, bytes_end = 0;
        if (__builtin_mul_overflow(page.num_rows, c.row_bytes, &len) ||
            __builtin_add_overflow(layout->ends_offset, len, &ends_end) ||
            __builtin_add_overflow(layout->bytes_offset, layout->num_bytes, &bytes_end))
          return nullptr;
        plan->bytes_end_ = std::max({plan->bytes_end_, ends_end, bytes_end});
        c.pages.push_back({first_row, page.num_rows, layout->ends_offset, layout->bytes_offset, layout->num_bytes,
                           layout->null_adjustment});
        first_row += page.num_rows;
      }
      plan->strings_ = true;
      plan->columns_.push_back(std::move(c));
      continue;
    }
    auto widths = plain_widths(*primitive->data_type_);
    if (!widths) return nullptr;
    Column c{primitive->data_type_, widths->first, widths->second, false, false, {}};
    uint64_t first_row = 0;
    for (const auto& page : primitive->pages_) {
      auto layout = page.scheduler ? page.scheduler->plain_layout() : std::nullopt;
      // A page whose values are not stored at the type's widths is left to the scheduled
      // read, whose decode names the mismatch.
      if (!layout || layout->row_bytes != c.row_bytes || layout->value_bytes != c.value_bytes) return nullptr;
      uint64_t len = 0, end = 0;
      if (__builtin_mul_overflow(page.num_rows, c.row_bytes, &len) ||
          __builtin_add_overflow(layout->offset, len, &end))
        return nullptr;
      plan->bytes_end_ = std::max(plan->bytes_end_, end);
      c.pages.push_back({first_row, page.num_rows, layout->offset});
      first_row += page.num_rows;
    }
    plan->columns_.push_back(std::move(c));
  }
  return plan;
}

bool PlainViewPlan::column_pieces(const objstore::Bytes& image, const std::vector<RowRange>& ranges, size_t column,
                                  std::vector<std::span<const uint8_t>>& out) const {
  if (column >= columns_.size() || columns_[column].strings || bytes_end_ > image.size()) return false;
  if (!ascending_within(ranges, num_rows_)) return false;
  const Column& c = columns_[column];
  const ByteCursor bytes = cursor_over(image);
  const size_t had = out.size();
  const bool ok = for_each_page_run(c, ranges, [&](const Page& page, uint64_t first, uint64_t stop) {
    auto part = bytes.slice_at(page.offset + first * c.row_bytes, (stop - first) * c.row_bytes);
    if (!part) return false;
    add_view(out, had, *part);
    return true;
  });
  if (!ok) out.resize(had);
  return ok;
}

bool PlainViewPlan::string_pieces(const objstore::Bytes& image, const std::vector<RowRange>& ranges, size_t column,
                                  std::vector<uint64_t>& ends, std::vector<std::span<const uint8_t>>& pieces) const {
  if (column >= columns_.size() || !columns_[column].strings || bytes_end_ > image.size()) return false;
  if (!ascending_within(ranges, num_rows_)) return false;
  const Column& c = columns_[column];
  const ByteCursor bytes = cursor_over(image);
  const size_t had_ends = ends.size();
  const size_t had_pieces = pieces.size();
  uint64_t at = 0;
  // The rows are checked as plain_strings checks them, in the same walk that hands them out.
  const auto found = for_each_string_run(c, bytes, ranges, [&](const PlainViewPlan::Page& page, const Ends& page_ends,
                                                               uint64_t first, uint64_t stop) {
    const auto span = plain_string_run(page, page_ends, first, stop, [&](uint64_t length) {
      at += length;
      ends.push_back(at);
    });
    if (!span) return false;
    if (span->first == span->second) return true;
    // Within the page's bytes (checked above), and the page's within the image (the plan).
    auto part = bytes.slice_at(page.bytes_offset + span->first, span->second - span->first);
    if (!part) return false;
    add_view(pieces, had_pieces, *part);
    return true;
  });
  if (!found || !fits_offsets(c, at)) {
    ends.resize(had_ends);
    pieces.resize(had_pieces);
    return false;
  }
  return true;
}

std::optional<PlainViewPlan::StringBounds> PlainViewPlan::string_bounds(const objstore::Bytes& image,
                                                                      size_t column) const {
  if (num_rows_ == 0) return std::nullopt;
  std::vector<uint64_t> ends;
  std::vector<std::span<const uint8_t>> pieces;
  if (!string_pieces(image, {RowRange{0, num_rows_}}, column, ends, pieces) || ends.size() != num_rows_ ||
      ends.back() > kMaxBoundedBytes) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(ends.back()));
  for (const auto& p : pieces) bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
  if (bytes.size() != ends.back()) return std::nullopt;
  // char_traits<char> orders by unsigned byte values, as the comparison kernels do.
  std::string_view least, greatest;
  uint64_t start = 0;
  for (uint64_t r = 0; r < num_rows_; ++r) {
    const std::string_view v(bytes.data() + start, static_cast<size_t>(ends[r] - start));
    if (r == 0 || v < least) least = v;
    if (r == 0 || v > greatest) greatest = v;
    start = ends[r];
  }
  return StringBounds{std::string(least), std::string(greatest)};
}

std::optional<std::vector<arrow::RecordBatch>> PlainViewPlan::take(EncodingsIo& io, std::span<const uint64_t> rows,
                                                                   uint32_t batch_size, uint64_t priority) const {
  if (batch_size == 0 || rows.empty() || !io.completes_at_once() || !io.reads_into_targets()) return std::nullopt;
  for (uint64_t r : rows)
    if (r >= num_rows_) return std::nullopt;
  std::vector<arrow::RecordBatch> out;
  out.reserve((rows.size() + batch_size - 1) / batch_size);
  // The scheduled read's warning of a large batch, once for the take.
  std::atomic<bool> warned{false};
  InlineList<TakePlace, 8> places;
  places.resize(columns_.size());
  InlineList<StringRun, 16> runs;
  InlineList<io::ByteRange, 16> byte_ranges;
  for (size_t first = 0; first < rows.size(); first += batch_size) {
    const size_t n = std::min<size_t>(batch_size, rows.size() - first);
    const std::span<const uint64_t> batch_rows = rows.subspan(first, n);
    // Every column's part of one block for the batch, in place of a block and a buffer per
    // column: the values of a fixed-width column, the end positions and the offsets of a
    // string column. With the lists below kept inline, peer_queries_bench's point lookup
    // went from 311 to 305 allocations.
    uint64_t block_bytes = 0;
    runs.clear();
    for (size_t ci = 0; ci < columns_.size(); ++ci) {
      const Column& c = columns_[ci];
      TakePlace& place = places[ci];
      place = TakePlace{};
      place.at = block_bytes;
      if (!c.strings) {
        if (__builtin_mul_overflow(static_cast<uint64_t>(n), c.row_bytes, &place.bytes) || place.bytes == 0)
          return std::nullopt;
        if (place.bytes >= kOwnBlockBytes) {
          auto room = io::read_buffer_pool().acquire(static_cast<size_t>(place.bytes));
          place.own_base = room.data();
          // Only the targets carved out below write it, each before the read returns.
          place.own = std::move(room).freeze(static_cast<size_t>(place.bytes));
          place.at = 0;
          continue;
        }
      } else {
        place.first_run = runs.size();
        uint64_t ends_bytes = 0;
        for (uint64_t row : batch_rows) {
          const Page* page = page_of(c, row);
          if (page == nullptr) return std::nullopt;
          const uint64_t k = row - page->first_row;
          if (runs.size() > place.first_run && runs.back().page == page && runs.back().stop == k) {
            ++runs.back().stop;
            ends_bytes += sizeof(uint64_t);
            continue;
          }
          runs.push_back({page, k, k + 1, ends_bytes});
          ends_bytes += runs.back().ends_bytes();
        }
        place.end_run = runs.size();
        place.offsets_at = place.at + ends_bytes;
        place.bytes = ends_bytes + (n + 1) * (c.large_offsets ? sizeof(int64_t) : sizeof(int32_t));
      }
      if (__builtin_add_overflow(place.at, place.bytes, &block_bytes)) return std::nullopt;
      block_bytes = align_up(block_bytes);
    }
    auto fresh = io::read_buffer_pool().acquire(static_cast<size_t>(block_bytes));
    uint8_t* base = fresh.data();
    // Only the targets carved out below and the offsets written after the reads write it.
    objstore::Bytes whole = std::move(fresh).freeze(static_cast<size_t>(block_bytes));
    // One request per column, as the scheduled read makes one per column page: a run of rows
    // side by side in the file as one range.
    for (size_t ci = 0; ci < columns_.size(); ++ci) {
      const Column& c = columns_[ci];
      const TakePlace& place = places[ci];
      std::vector<io::ByteRange> ranges;
      std::vector<objstore::MutableBytes> targets;
      if (c.strings) {
        const std::span<const StringRun> column_runs(runs.data() + place.first_run, place.end_run - place.first_run);
        ranges.reserve(column_runs.size());
        targets.reserve(column_runs.size());
        for (const auto& r : column_runs) {
          // Within the page's end positions, whose end was checked not to overflow with the plan.
          const uint64_t start = r.page->offset + r.lead() * sizeof(uint64_t);
          ranges.push_back({start, start + r.ends_bytes()});
          targets.push_back(objstore::MutableBytes::over_block(whole.block(), base + place.at + r.ends_at,
                                                               static_cast<size_t>(r.ends_bytes())));
        }
      } else {
        ranges.reserve(n);
        targets.reserve(n);
        const objstore::Bytes& into = place.own_base != nullptr ? place.own : whole;
        uint8_t* const column_base = place.own_base != nullptr ? place.own_base : base + place.at;
        uint64_t run_start = 0, run_end = 0, run_at = 0;
        auto close_run = [&]() {
          if (run_end > run_start) {
            ranges.push_back({run_start, run_end});
            targets.push_back(objstore::MutableBytes::over_block(into.block(), column_base + run_at,
                                                                 static_cast<size_t>(run_end - run_start)));
          }
        };
        for (size_t i = 0; i < n; ++i) {
          const Page* page = page_of(c, batch_rows[i]);
          if (page == nullptr) return std::nullopt;
          // Within the page's bytes, whose end was checked not to overflow when the plan was made.
          const uint64_t at = page->offset + (batch_rows[i] - page->first_row) * c.row_bytes;
          if (at == run_end && run_end > run_start) {
            run_end += c.row_bytes;
            continue;
          }
          close_run();
          run_start = at;
          run_end = at + c.row_bytes;
          run_at = i * c.row_bytes;
        }
        close_run();
      }
      if (!read_into(io, std::move(ranges), std::move(targets), place.own_base != nullptr ? place.own : whole,
                     priority))
        return std::nullopt;
    }
    // The string columns' offsets, from their end positions, and their bytes, in a block of
    // their own read once the end positions are in.
    byte_ranges.clear();
    uint64_t values_bytes = 0;
    for (size_t ci = 0; ci < columns_.size(); ++ci) {
      const Column& c = columns_[ci];
      TakePlace& place = places[ci];
      if (!c.strings) continue;
      const std::span<const StringRun> column_runs(runs.data() + place.first_run, place.end_run - place.first_run);
      place.first_bytes = byte_ranges.size();
      uint64_t total = 0;
      const bool ok = c.large_offsets
                          ? string_offsets_of(c, column_runs, base + place.at,
                                              reinterpret_cast<int64_t*>(base + place.offsets_at), byte_ranges, total)
                          : string_offsets_of(c, column_runs, base + place.at,
                                              reinterpret_cast<int32_t*>(base + place.offsets_at), byte_ranges, total);
      if (!ok) return std::nullopt;
      place.end_bytes = byte_ranges.size();
      place.values_at = values_bytes;
      place.values_bytes = total;
      if (__builtin_add_overflow(values_bytes, total, &values_bytes)) return std::nullopt;
    }
    objstore::Bytes values;
    if (values_bytes > 0) {
      auto room = io::read_buffer_pool().acquire(static_cast<size_t>(values_bytes));
      uint8_t* values_base = room.data();
      values = std::move(room).freeze(static_cast<size_t>(values_bytes));
      for (size_t ci = 0; ci < columns_.size(); ++ci) {
        const TakePlace& place = places[ci];
        if (!columns_[ci].strings || place.end_bytes == place.first_bytes) continue;
        std::vector<io::ByteRange> ranges(byte_ranges.begin() + place.first_bytes,
                                          byte_ranges.begin() + place.end_bytes);
        std::vector<objstore::MutableBytes> targets;
        targets.reserve(ranges.size());
        uint8_t* at = values_base + place.values_at;
        for (const auto& b : ranges) {
          targets.push_back(objstore::MutableBytes::over_block(values.block(), at, static_cast<size_t>(b.len())));
          at += b.len();
        }
        if (!read_into(io, std::move(ranges), std::move(targets), values, priority)) return std::nullopt;
      }
    }
    // One buffer over each block, sliced per column.
    const arrow::Buffer block = arrow_buffer_of(whole);
    const arrow::Buffer values_block = values_bytes > 0 ? arrow_buffer_of(values) : arrow::Buffer();
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(columns_.size());
    for (size_t ci = 0; ci < columns_.size(); ++ci) {
      const Column& c = columns_[ci];
      const TakePlace& place = places[ci];
      if (c.strings) {
        arrow::ArrayData d;
        d.type = c.type;
        d.length = static_cast<int64_t>(n);
        const uint64_t offsets_bytes = place.at + place.bytes - place.offsets_at;
        d.buffers = {block.slice(static_cast<int64_t>(place.offsets_at), static_cast<int64_t>(offsets_bytes)),
                     place.values_bytes > 0 ? values_block.slice(static_cast<int64_t>(place.values_at),
                                                                 static_cast<int64_t>(place.values_bytes))
                                            : block.slice(static_cast<int64_t>(place.offsets_at), 0)};
        columns.push_back(arrow::make_array(std::move(d)));
        continue;
      }
      auto column = VimraBuffer::from_bytes(place.own_base != nullptr
                                                ? arrow_buffer_of(place.own)
                                                : block.slice(static_cast<int64_t>(place.at), static_cast<int64_t>(place.bytes)),
                                            c.value_bytes);
      if (!column) return std::nullopt;
      columns.push_back(
          arrow::make_array(nest_plain_values(c.type, static_cast<int64_t>(n), std::move(*column).into_arrow())));
    }
    arrow::RecordBatchOptions options;
    options.row_count = static_cast<int64_t>(n);
    auto batch = arrow::RecordBatch::try_new_with_options(schema_, std::move(columns), options);
    if (!batch) return std::nullopt;
    warn_if_large(*batch, warned);
    out.push_back(std::move(*batch));
  }
  return out;
}

std::optional<ReadTaskStream> PlainViewPlan::read(const objstore::Bytes& image, std::vector<RowRange> ranges,
                                                  uint32_t batch_size) const {
  if (batch_size == 0 || bytes_end_ > image.size()) return std::nullopt;
  uint64_t total = 0;
  if (!ascending_within(ranges, num_rows_)) return std::nullopt;
  for (const auto& r : ranges) total += r.len();
  if (total == 0) return std::nullopt;
  const ByteCursor bytes = cursor_over(image);
  for (const auto& c : columns_)
    if (c.strings && !plain_strings(c, bytes, ranges)) return std::nullopt;
  struct State {
    std::shared_ptr<const PlainViewPlan> plan;
    objstore::Bytes image;
    std::vector<RowRange> ranges;
    size_t range = 0;
    uint64_t at = 0;  // the next row of ranges[range]
  };
  auto state = std::make_shared<State>();
  // Every batch handed out holds the plan, which the kept tree may drop meanwhile.
  state->plan = shared_from_this();
  state->image = image;
  state->ranges = std::move(ranges);
  state->at = state->ranges.front().start;
  return rt::stream_from_fn<ReadBatchTask, VimraError>(
      [state, batch_size]() mutable -> Result<std::optional<ReadBatchTask>> {
        auto& s = *state;
        if (s.range >= s.ranges.size()) return std::optional<ReadBatchTask>();
        std::vector<RowRange> runs;
        uint64_t rows = 0;
        while (rows < batch_size && s.range < s.ranges.size()) {
          const uint64_t stop = std::min(s.ranges[s.range].end, s.at + (batch_size - rows));
          runs.push_back({s.at, stop});
          rows += stop - s.at;
          s.at = stop;
          if (s.at == s.ranges[s.range].end && ++s.range < s.ranges.size()) s.at = s.ranges[s.range].start;
        }
        auto build = [plan = s.plan, image = s.image, runs = std::move(runs), rows]() -> Result<arrow::RecordBatch> {
          const ByteCursor bytes = plan->cursor_over(image);
          std::vector<arrow::ArrayRef> columns;
          columns.reserve(plan->columns_.size());
          for (const auto& c : plan->columns_) {
            if (c.strings) {
              columns.push_back(arrow::make_array(VIMRA_TRY(string_values(c, bytes, runs, rows))));
              continue;
            }
            VIMRA_ASSIGN_OR_RETURN(auto values, column_values(c, bytes, runs));
            columns.push_back(arrow::make_array(nest_plain_values(c.type, static_cast<int64_t>(rows), std::move(values))));
          }
          arrow::RecordBatchOptions options;
          options.row_count = static_cast<int64_t>(rows);
          return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(plan->schema_, std::move(columns), options));
        };
        return std::optional<ReadBatchTask>(ReadBatchTask{std::move(build), static_cast<uint32_t>(rows)});
      });
}

arrow::ArrayData nest_plain_values(const arrow::DataTypeRef& type, int64_t rows, arrow::Buffer values) {
  arrow::ArrayData d;
  d.type = type;
  d.length = rows;
  if (type->id() == arrow::TypeId::FixedSizeList) {
    d.children.push_back(nest_plain_values(type->field()->data_type(), rows * type->fixed_size(), std::move(values)));
  } else {
    d.buffers.push_back(std::move(values));
  }
  return d;
}

}  // namespace vimra::encoding::v2_0
