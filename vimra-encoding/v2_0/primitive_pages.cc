// Flat values, dense bitmaps and the nullable wrapper, and the choice of a page's scheduler
// from its encoding.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/arrow/buffer.h"
#include "vimra-core/byte_cursor.h"
#include "platform/rt/byte_reader.h"
#include "vimra-encoding/block_compression.h"
#include "vimra-encoding/joined_arrays.h"
#include "vimra-encoding/v2_0/page_scheduler_internal.h"
#include "vimra-io/proto_debug.h"
#include "vimra-io/reader.h"

namespace vimra::encoding {

namespace pb = ::vimra::encodings;

namespace {

using rt::checked_add;
using rt::checked_mul;

// The subtraction runs only once rows_to_skip is known to be within the window, so it cannot wrap,
// which adding the two counts could. With a window of 10, skipping 8 and taking 2 passes; taking 3
// fails, because 3 is more than the 2 rows left.
Status check_window(uint64_t rows_to_skip, uint64_t num_rows, uint64_t window) {
  if (rows_to_skip > window || num_rows > window - rows_to_skip)
    return std::unexpected(VimraError::internal(
        fmt::format("decode of rows [{}, +{}) past a page window of {} rows", rows_to_skip, num_rows, window)));
  return {};
}

arrow::Buffer arrow_of(const objstore::Bytes& b) { return arrow_buffer_of(b); }

// ---- flat values ----

constexpr uint64_t kMinLandedRead = uint64_t{64} << 10;

// Decodes rows out of the buffers read for one page of fixed-width values. Raw buffers are sliced
// directly; a compressed page is decompressed whole on its first decode, and the scheduled parts
// are kept for later calls.
class ValuePageDecoder final : public PrimitivePageDecoder {
 public:
  ValuePageDecoder(uint64_t bytes_per_value, ReadBuffers data, std::vector<RowRange> uncompressed_ranges,
                   CompressionConfig config, uint64_t page_values, FileOrigin origin, uint64_t scheduled_rows = 0)
      : origin_(std::move(origin)),
        w_(bytes_per_value),
        data_(std::move(data)),
        uncompressed_ranges_(std::move(uncompressed_ranges)),
        config_(config),
        page_values_(page_values) {
    // Values of no bytes take no bytes: the window is the rows scheduled.
    if (w_ == 0) window_ = scheduled_rows;
    // This counts rows buffer by buffer and rounds down, so a buffer is expected to hold whole
    // values: 40 bytes of 4-byte values add 10 rows.
    for (const auto& b : data_) window_ += w_ == 0 ? 0 : b.size() / w_;
    // Ranges are given only for a compressed page. Its buffer sizes count compressed bytes and say
    // nothing about rows, so the sum above is thrown away and the window is the total length of
    // the ranges.
    if (!uncompressed_ranges_.empty()) {
      window_ = 0;
      for (const auto& r : uncompressed_ranges_) window_ += r.len();
    }
  }

  // rows_to_skip counts from the first scheduled row, not from the start of the page. After
  // scheduling rows [10, 15) and [40, 50), skipping 5 lands on row 40 of the page.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    VIMRA_TRY(check_window(rows_to_skip, num_rows, window_));
    if (uncompressed_ranges_.empty()) {
      std::vector<arrow::Buffer> bufs;
      bufs.reserve(data_.size());
      for (const auto& b : data_) bufs.push_back(arrow_of(b));
      return walk(bufs, rows_to_skip, num_rows);
    }
    // decode is const and fills a cache, so the lock covers both the emptiness test and the
    // filling. Two threads decoding the same page decompress it once.
    std::lock_guard lock(mu_);
    // An empty list can stand for "not done yet" because this path has at least one range, and a
    // successful decompress stores one part per range. After a failure the list stays empty, so
    // the next decode tries again.
    if (uncompressed_.empty()) VIMRA_TRY(decompress());
    return walk(uncompressed_, rows_to_skip, num_rows);
  }

 private:
  // Called with mu_ held.
  Status decompress() const {
    VIMRA_ASSIGN_OR_RETURN(auto compressor, compressor_for_config(config_));
    const uint64_t expected = page_values_ * w_;  // checked at construction of the scheduler
    std::vector<uint8_t> out;
    // Only the first buffer is looked at: for a compressed page the scheduler asks for the whole
    // buffer as one byte range.
    VIMRA_TRY(compressor->decompress({data_[0].data(), data_[0].size()}, out, expected));
    // The slices below depend on this exact size. The scheduler has checked that the ranges end
    // within page_values_, so with the size confirmed no slice can reach past the output.
    if (out.size() != expected)
      return std::unexpected(origin_.corrupt(fmt::format(
          "a compressed value page decompressed to {} bytes where its {} values take {}", out.size(), page_values_,
          expected)));
    // The parts are slices of one decompressed buffer, cut at value positions in the page: with
    // 4-byte values, range [10, 15) is 20 bytes from byte 40.
    arrow::Buffer whole = arrow::Buffer::from_vector(std::move(out));
    std::vector<arrow::Buffer> parts;
    for (const auto& r : uncompressed_ranges_)
      parts.push_back(whole.slice(static_cast<int64_t>(r.start * w_), static_cast<int64_t>(r.len() * w_)));
    // The cache is set last, so an early return on an error cannot leave it half filled.
    uncompressed_ = std::move(parts);
    return {};
  }

  // Treats the buffers as one run of bytes and collects the slices that cover the wanted rows.
  // With 4-byte values, two 40-byte buffers, 8 rows to skip and 5 to take, it skips 32 bytes,
  // takes 8 from the end of the first buffer and 12 from the start of the second.
  Result<DataBlock> walk(const std::vector<arrow::Buffer>& bufs, uint64_t rows_to_skip, uint64_t num_rows) const {
    uint64_t bytes_to_skip = rows_to_skip * w_;
    uint64_t bytes_to_take = num_rows * w_;
    const uint64_t total = bytes_to_take;
    std::vector<arrow::Buffer> slices;
    for (const auto& b : bufs) {
      if (bytes_to_take == 0) break;
      const auto len = static_cast<uint64_t>(b.size());
      // An empty buffer also meets this test when nothing is left to skip, so no slice of zero
      // length is made.
      if (bytes_to_skip >= len) {
        bytes_to_skip -= len;
        continue;
      }
      const uint64_t take = std::min(len - bytes_to_skip, bytes_to_take);
      bytes_to_take -= take;
      slices.push_back(b.slice(static_cast<int64_t>(bytes_to_skip), static_cast<int64_t>(take)));
      // The skip is used up inside the first buffer that gives bytes; later buffers are read from
      // their start.
      bytes_to_skip = 0;
    }
    if (bytes_to_take != 0) return std::unexpected(origin_.corrupt("a value page holds fewer bytes than its rows"));
    // Rows that lie within one buffer need no join: the slice itself becomes the block's data.
    if (slices.size() == 1) {
      VIMRA_ASSIGN_OR_RETURN(auto data, VimraBuffer::from_bytes(std::move(slices[0]), w_));
      return fixed(std::move(data), num_rows);
    }
    // Rows across read parts: shared where the parts adjoin, else joined in a pooled buffer.
    std::vector<BufferPiece> pieces;
    for (const auto& sl : slices)
      pieces.push_back({&sl, std::span<const uint8_t>(sl.data(), static_cast<size_t>(sl.size()))});
    if (auto view = adjoining_view(pieces)) {
      VIMRA_ASSIGN_OR_RETURN(auto data, VimraBuffer::from_bytes(std::move(*view), w_));
      return fixed(std::move(data), num_rows);
    }
    // The slices add up to exactly total bytes, since the loop above ran until bytes_to_take was
    // 0, so the copies fill the buffer to its end.
    arrow::Buffer joined = pooled_buffer(total, [&](uint8_t* out) {
      for (const auto& sl : slices) {
        std::memcpy(out, sl.data(), static_cast<size_t>(sl.size()));
        out += sl.size();
      }
    });
    VIMRA_ASSIGN_OR_RETURN(auto data, VimraBuffer::from_bytes(std::move(joined), w_));
    return fixed(std::move(data), num_rows);
  }

  // The block's width is in bits while w_ is in bytes: 4-byte values give a width of 32.
  DataBlock fixed(VimraBuffer data, uint64_t n) const {
    return DataBlock(FixedWidthDataBlock{std::move(data), w_ * 8, n, BlockInfo::create()});
  }

  FileOrigin origin_;
  uint64_t w_;
  ReadBuffers data_;
  // Positions are in values from the start of the page, not from the first scheduled row.
  std::vector<RowRange> uncompressed_ranges_;
  CompressionConfig config_;
  uint64_t page_values_;
  // The number of rows that decode can reach, fixed at construction.
  uint64_t window_ = 0;
  mutable std::mutex mu_;
  // Guarded by mu_. Holds one buffer per entry of uncompressed_ranges_, in the same order, so that
  // walk sees the scheduled rows end to end.
  mutable std::vector<arrow::Buffer> uncompressed_;
};

// Turns row ranges of a flat page into byte reads and a ValuePageDecoder. Uncompressed values are
// read by exact position; a compressed buffer has to be read whole, and its ranges are cut out
// after decompression.
class ValuePageScheduler final : public PageScheduler {
 public:
  ValuePageScheduler(uint64_t bytes_per_value, uint64_t buffer_offset, uint64_t buffer_size,
                     CompressionConfig config, uint64_t num_values, FileOrigin origin)
      : w_(bytes_per_value),
        offset_(buffer_offset),
        size_(buffer_size),
        config_(config),
        num_values_(num_values),
        origin_(std::move(origin)) {}

  std::string debug_string() const override {
    return fmt::format(
        "ValuePageScheduler {{ bytes_per_value: {}, buffer_offset: {}, buffer_size: {}, compression_config: {} }}",
        w_, offset_, size_, compression_config_debug(config_));
  }

  // Reads a page so that rows of batches shared with neighbouring pages go straight into the
  // batch's block. The nullopt returns all come before landing is changed, so a caller can still
  // use schedule_ranges and the landing's position stays right.
  std::optional<PendingPageDecoder> schedule_landed(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                                    uint64_t priority, ValueLanding& landing,
                                                    uint64_t items_per_row) const override {
    // Byte positions of rows are unknown inside a compressed buffer, and zero items per row would
    // divide by zero below.
    if (config_.scheme != CompressionScheme::None || items_per_row == 0) return std::nullopt;
    uint64_t row_bytes = 0;
    // From here on, a row is items_per_row values. Six 4-byte items make row_bytes 24, and a range
    // of values [60, 120) is rows [10, 20).
    if (__builtin_mul_overflow(w_, items_per_row, &row_bytes) || !landing.accepts(row_bytes)) return std::nullopt;
    // Scattered rows (a take) keep their merged reads: each range here is a read of its own.
    for (const auto& r : ranges)
      if (r.end > num_values_ || r.start > r.end || r.start % items_per_row != 0 || r.end % items_per_row != 0 ||
          (ranges.size() > 1 && r.len() * w_ < kMinLandedRead))
        return std::nullopt;
    // Only the rows of batches that cross an end of the page land; a batch inside the page
    // is a view of the page's own buffers, as before.
    uint64_t rows = 0;
    // The divisions are exact, because ranges that begin or end inside a row were turned away
    // above.
    for (const auto& r : ranges) rows += r.len() / items_per_row;
    // head and tail together are at most rows, so rows - tail below cannot wrap or fall inside the
    // head.
    const auto [head, tail] = landing.crossing(rows);
    // The page's bytes in row order, cut where the head ends and the tail begins.
    struct Part {
      ByteRange bytes;
      uint64_t rows;
    };
    std::vector<Part> heads, middles, tails;
    // Counts scheduled rows across all ranges, while first is a position in the page. The head and
    // tail limits apply to seen, so they hold when the ranges have gaps between them.
    uint64_t seen = 0;
    for (const auto& r : ranges) {
      uint64_t first = r.start / items_per_row;
      const uint64_t end = r.end / items_per_row;
      // Splits one range where it crosses the head's end or the tail's start. For 100 rows in one
      // range with head 10 and tail 20, the parts are rows 0 to 10, 10 to 80 and 80 to 100. Each
      // pass moves first forward, and an empty range makes no part.
      while (first < end) {
        uint64_t stop = end;
        auto* into = &middles;
        if (seen < head) {
          stop = std::min(end, first + (head - seen));
          into = &heads;
        } else if (seen >= rows - tail) {
          into = &tails;
        } else {
          stop = std::min(end, first + (rows - tail - seen));
        }
        // first and stop are in rows, so they are scaled by row_bytes. The end stays within the
        // page's buffer, whose size was checked against num_values_ when the scheduler was made.
        into->push_back({{offset_ + first * row_bytes, offset_ + stop * row_bytes}, stop - first});
        seen += stop - first;
        first = stop;
      }
    }
    // One request for the page, its ranges in row order: the head's and the tail's rows go
    // into their batch blocks, the rows between into buffers the I/O takes when it reads
    // them (an empty target), so that no page's memory is taken before its read may go.
    std::vector<ByteRange> bytes;
    // Runs in step with bytes: entry i is where byte range i goes, and both must be extended
    // together.
    std::vector<objstore::MutableBytes> targets;
    auto land = [&](const std::vector<Part>& parts) {
      for (const auto& part : parts) {
        uint64_t at = part.bytes.start;
        // One part may come back as several rooms when it reaches past the end of a block. The
        // rooms are in row order, so at moves through the part without gaps.
        for (auto& room : landing.take(part.rows, row_bytes)) {
          const uint64_t len = room.rows * row_bytes;
          bytes.push_back({at, at + len});
          targets.push_back(std::move(room.bytes));
          at += len;
        }
      }
    };
    // Heads, middles and tails must be handled in this order. take and pass both move the
    // landing's position, and the decoder later reads the buffers in request order as row order.
    land(heads);
    if (!middles.empty()) {
      std::vector<ByteRange> middle;
      uint64_t middle_rows = 0;
      for (const auto& part : middles) {
        middle.push_back(part.bytes);
        middle_rows += part.rows;
      }
      // The middle rows get no block, but the landing must still count them; otherwise the tail
      // would be placed as if it followed the head directly.
      landing.pass(middle_rows);
      // Whole batches per part, so that none of them is cut between two buffers.
      for (const auto& part : read_parts(middle, landing.batch_rows() * row_bytes)) {
        bytes.push_back(part);
        targets.emplace_back();
      }
    }
    land(tails);
    std::vector<io::ReadFuture> reads;
    reads.push_back(io->submit_request_into(std::move(bytes), std::move(targets), priority));
    return from_reads<PageDecoderPtr>(
        std::move(reads), [w = w_, config = config_, n = num_values_,
                           origin = origin_](std::vector<ReadBuffers> bufs) mutable -> Result<PageDecoderPtr> {
          // No ranges are passed, so the decoder treats the buffers as raw values and works out
          // its window from their sizes.
          return std::make_unique<ValuePageDecoder>(w, std::move(bufs[0]), std::vector<RowRange>{}, config, n,
                                                    std::move(origin));
        });
  }

  std::optional<PlainPageLayout> plain_layout() const override {
    // Compressed values have no fixed position in the buffer, and values of no bytes have no
    // stride to step by.
    if (config_.scheme != CompressionScheme::None || w_ == 0) return std::nullopt;
    return PlainPageLayout{offset_, w_, w_};
  }

  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    std::vector<ByteRange> bytes;
    std::vector<RowRange> uncompressed;
    if (config_.scheme == CompressionScheme::None) {
      for (const auto& r : ranges) {
        if (r.end > num_values_ || r.start > r.end)
          return PendingPageDecoder::ready(std::unexpected(VimraError::internal("rows scheduled past a value page")));
        // With a buffer at offset 1000 and 4-byte values, rows [10, 20) are bytes [1040, 1080).
        bytes.push_back({offset_ + r.start * w_, offset_ + r.end * w_});
      }
    } else {
      // The buffer is asked for once, however many ranges there are; the ranges go to the decoder,
      // which cuts them from the decompressed bytes.
      bytes.push_back({offset_, offset_ + size_});
      for (const auto& r : ranges) {
        if (r.end > num_values_ || r.start > r.end)
          return PendingPageDecoder::ready(std::unexpected(VimraError::internal("rows scheduled past a value page")));
        uncompressed.push_back(r);
      }
    }
    std::vector<io::ReadFuture> reads;
    reads.push_back(io->submit_request(std::move(bytes), priority));
    // The decoder uses this count only when w_ is 0, where the buffer sizes cannot tell how many
    // rows were scheduled.
    uint64_t scheduled = 0;
    for (const auto& r : ranges) scheduled += r.len();
    return from_reads<PageDecoderPtr>(
        std::move(reads), [w = w_, uncompressed = std::move(uncompressed), config = config_, n = num_values_,
                           origin = origin_, scheduled](std::vector<ReadBuffers> bufs) mutable -> Result<PageDecoderPtr> {
          ReadBuffers all = std::move(bufs[0]);
          for (size_t i = 1; i < bufs.size(); ++i)
            for (auto& b : bufs[i]) all.push_back(std::move(b));
          return std::make_unique<ValuePageDecoder>(w, std::move(all), std::move(uncompressed), config, n,
                                                    std::move(origin), scheduled);
        });
  }

 private:
  // The rows of batches inside a landed page as ranges of at most kReadPart bytes each (a
  // page of at most that many stays as it is), cut at multiples of `unit` bytes (a whole
  // batch of values) from the first, so that no batch is cut between two buffers; ranges
  // that adjoin within one part are one range.
  static constexpr uint64_t kReadPart = uint64_t{16} << 20;
  // unit must not be 0, since it is a divisor. With a unit of 5 MiB and 40 MiB in all, cap is 15
  // MiB and adjoining input is cut into 15, 15 and 10 MiB. When unit is larger than kReadPart the
  // division gives 0, and cap becomes one whole unit.
  static std::vector<ByteRange> read_parts(const std::vector<ByteRange>& bytes, uint64_t unit) {
    uint64_t total = 0;
    for (const auto& b : bytes) total += b.end - b.start;
    // One buffer per large page was fresh memory that page-faulted on every read.
    const uint64_t cap = total <= kReadPart ? total : std::max<uint64_t>(unit, kReadPart / unit * unit);
    std::vector<ByteRange> parts;
    // The bytes left before the next cut. It carries over from one range to the next, so cuts fall
    // at multiples of cap counted over all the bytes, gaps left out.
    uint64_t room = cap;
    for (ByteRange b : bytes) {
      while (b.end > b.start) {
        const uint64_t take = std::min(room, b.end - b.start);
        // room below cap means the last part is still open. A full part is not extended even if
        // the next bytes adjoin it, and a gap starts a new part without resetting room.
        if (room < cap && !parts.empty() && parts.back().end == b.start)
          parts.back().end += take;
        else
          parts.push_back({b.start, b.start + take});
        b.start += take;
        room -= take;
        if (room == 0) room = cap;
      }
    }
    return parts;
  }

  uint64_t w_, offset_, size_;
  CompressionConfig config_;
  uint64_t num_values_;
  FileOrigin origin_;
};

}  // namespace

// Batches outside these sizes read into page buffers as before: below, a join costs little
// and a block per batch would be a small allocation per few rows; above, a block is far
// past what the read pool keeps.
constexpr uint64_t kMinLandingBlock = uint64_t{64} << 10;
constexpr uint64_t kMaxLandingBlock = uint64_t{64} << 20;

// A batch of 8192 rows passes at 8 bytes per row, which is exactly 64 KiB, and fails at 4. Once
// take has set row_bytes_, rows of another width are refused, because a block under way is laid
// out for the first width.
bool ValueLanding::accepts(uint64_t row_bytes) const {
  if (row_bytes == 0 || batch_rows_ == 0 || (row_bytes_ != 0 && row_bytes != row_bytes_)) return false;
  uint64_t block = 0;
  return !__builtin_mul_overflow(batch_rows_, row_bytes, &block) && block >= kMinLandingBlock &&
         block <= kMaxLandingBlock;
}

// Hands out room for the next rows, opening a new block whenever none is under way. With batches
// of 35 rows and position 25 in an open block, 20 rows give two rooms: 10 rows that finish this
// block and 10 at the start of the next. row_bytes should have passed accepts.
std::vector<ValueLanding::Room> ValueLanding::take(uint64_t rows, uint64_t row_bytes) {
  row_bytes_ = row_bytes;
  std::vector<Room> out;
  while (rows > 0) {
    // at_ may be above 0 here, when pass stopped inside a batch. The block is still sized from the
    // batch's start, so the rooms keep their row positions in it.
    if (block_ == nullptr) {
      // The last batch is only as long as the rows left.
      block_rows_ = std::min(batch_rows_, at_ + std::max(rows_left_, rows));
      auto fresh = io::read_buffer_pool().acquire(static_cast<size_t>(block_rows_ * row_bytes));
      // The address is read before fresh is moved from. The rooms are computed from it, so it is
      // kept and cleared together with block_.
      base_ = fresh.data();
      // Only the parts carved out below ever write it, each before it is frozen.
      block_ = std::move(fresh).freeze().block();
    }
    // Above 0 in every round, since block_rows_ is larger than at_ while rows remain, so the loop
    // ends.
    const uint64_t step = std::min(rows, block_rows_ - at_);
    out.push_back({step, objstore::MutableBytes::over_block(block_, base_ + at_ * row_bytes,
                                                            static_cast<size_t>(step * row_bytes))});
    // This has to follow the making of the room: when the block is full, it clears block_ and
    // base_ and sets at_ back to 0.
    advance(step);
    rows -= step;
  }
  return out;
}

// Says how many of a page's rows belong to batches that began before it and to batches that go on
// after it, without moving the position. With batches of 35, an open block at position 25 and a
// page of 100 rows with more to come, head is 10 and tail is 90 % 35 = 20, which leaves two whole
// batches between.
std::pair<uint64_t, uint64_t> ValueLanding::crossing(uint64_t rows) const {
  // The batch under way began in an earlier page: its rest here lands, unless its start
  // was read elsewhere (then it is joined anyway, and a block for its rest is waste).
  const uint64_t head = at_ == 0 || block_ == nullptr ? 0 : std::min(rows, batch_rows_ - at_);
  // Rows still wanted after this page. When there are none, the last batch ends in this page even
  // if it is short, so tail is 0 and its rows stay in the page's buffers.
  const uint64_t after = rows_left_ > rows ? rows_left_ - rows : 0;
  // The last batch begun here goes on in a later page: its rows here land.
  const uint64_t tail = after == 0 ? 0 : (rows - head) % batch_rows_;
  return {head, tail};
}

// Moves the position over rows that are read elsewhere, without opening a block. If it stops
// inside a batch, at_ is above 0 while block_ is null, which is how crossing recognises a batch
// whose start did not land.
void ValueLanding::pass(uint64_t rows) {
  while (rows > 0) {
    const uint64_t step = std::min(rows, batch_rows_ - at_);
    advance(step);
    rows -= step;
  }
}

void ValueLanding::advance(uint64_t rows) {
  at_ += rows;
  // Clamped because the count is unsigned: passing more rows than are left gives 0 instead of
  // wrapping.
  rows_left_ -= std::min(rows, rows_left_);
  // The second test is for a last block shorter than a batch: a block of 20 rows is finished at
  // 20, though batch_rows_ may be 35.
  if (at_ >= batch_rows_ || (block_ != nullptr && at_ >= block_rows_)) {
    at_ = 0;
    block_.reset();
    base_ = nullptr;
  }
}

namespace {

// ---- dense bitmaps ----

struct BitmapChunk {
  objstore::Bytes bytes;
  // The place of the chunk's first row within its first byte, 0 to 7, as reads start on whole
  // bytes.
  uint64_t bit_offset;
  uint64_t length;
};

// Joins the bits of several byte-aligned reads into one bitmap that starts at the first wanted
// row.
class DenseBitmapDecoder final : public PrimitivePageDecoder {
 public:
  explicit DenseBitmapDecoder(std::vector<BitmapChunk> chunks) : chunks_(std::move(chunks)) {
    for (const auto& c : chunks_) window_ += c.length;
  }

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    VIMRA_TRY(check_window(rows_to_skip, num_rows, window_));
    // The chunks may start at different bits of a byte, so the rows are copied bit by bit position
    // into a new buffer rather than shared.
    arrow::BooleanBufferBuilder builder(static_cast<int64_t>(num_rows));
    uint64_t remaining = num_rows;
    for (const auto& c : chunks_) {
      if (remaining == 0) break;
      if (c.length <= rows_to_skip) {
        rows_to_skip -= c.length;
        continue;
      }
      // rows_to_skip is still the distance into this chunk. A chunk of 20 rows with 5 to skip
      // gives at most 15, and with bit_offset 3 they start at bit 8 of its bytes.
      const uint64_t take = std::min(c.length - rows_to_skip, remaining);
      builder.append_bits(c.bytes.data(), static_cast<int64_t>(rows_to_skip + c.bit_offset),
                          static_cast<int64_t>(take));
      rows_to_skip = 0;
      remaining -= take;
    }
    auto bits = builder.finish();
    // BasicPageDecoder checks for this width of 1 before it accepts a block as validity.
    return DataBlock(FixedWidthDataBlock{VimraBuffer::borrowed(bits.inner()), 1, num_rows, BlockInfo::create()});
  }

 private:
  std::vector<BitmapChunk> chunks_;
  uint64_t window_ = 0;
};

class DenseBitmapScheduler final : public PageScheduler {
 public:
  DenseBitmapScheduler(uint64_t buffer_offset, uint64_t num_values, FileOrigin origin)
      : offset_(buffer_offset), num_values_(num_values), origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return fmt::format("DenseBitmapScheduler {{ buffer_offset: {} }}", offset_);
  }

  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    std::vector<ByteRange> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> layout;
    for (const auto& r : ranges) {
      if (r.end > num_values_ || r.start > r.end)
        return PendingPageDecoder::ready(std::unexpected(VimraError::internal("rows scheduled past a bitmap page")));
      // The start is rounded down to a byte and the end rounded up. Rows [10, 21) read bytes 1 and
      // 2 of the bitmap, and the layout entry is bit 2 with 11 rows.
      bytes.push_back({offset_ + r.start / 8, offset_ + (r.end + 7) / 8});
      layout.emplace_back(r.start % 8, r.len());
    }
    std::vector<io::ReadFuture> reads;
    reads.push_back(io->submit_request(std::move(bytes), priority));
    return from_reads<PageDecoderPtr>(
        std::move(reads),
        [layout = std::move(layout), origin = origin_](std::vector<ReadBuffers> bufs) -> Result<PageDecoderPtr> {
          std::vector<BitmapChunk> chunks;
          // Buffer i belongs to range i, because the byte ranges were submitted in the order of
          // layout and in one request.
          for (size_t i = 0; i < layout.size(); ++i) {
            // The read service hands back exactly the requested lengths; a short one would
            // make the bit walk read past it.
            if (bufs[0].size() <= i || bufs[0][i].size() * 8 < layout[i].first + layout[i].second)
              return std::unexpected(origin.corrupt("a bitmap read came back shorter than its rows"));
            chunks.push_back({bufs[0][i], layout[i].first, layout[i].second});
          }
          return std::make_unique<DenseBitmapDecoder>(std::move(chunks));
        });
  }

 private:
  uint64_t offset_;
  uint64_t num_values_;
  FileOrigin origin_;
};

// ---- nullable wrapper ----

enum class NullMode { None, Some, All };

// Puts validity and values together for one page. Both child decoders get the same skip and count,
// so bit i of the validity speaks for value i. A child is null where the mode does not use it.
class BasicPageDecoder final : public PrimitivePageDecoder {
 public:
  BasicPageDecoder(NullMode mode, PageDecoderPtr validity, PageDecoderPtr values, FileOrigin origin)
      : mode_(mode), validity_(std::move(validity)), values_(std::move(values)), origin_(std::move(origin)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    switch (mode_) {
      case NullMode::All:
        // Nothing was read for such a page, so the row count alone makes the block.
        return DataBlock(AllNullDataBlock{num_rows});
      case NullMode::None:
        return values_->decode(rows_to_skip, num_rows);
      case NullMode::Some: {
        VIMRA_ASSIGN_OR_RETURN(auto validity, validity_->decode(rows_to_skip, num_rows));
        auto* bits = validity.get_if<FixedWidthDataBlock>();
        // The bitmap is used as it is, so a child that decodes to another kind or width of block
        // is refused here instead of being misread as bits.
        if (bits == nullptr || bits->bits_per_value != 1)
          return std::unexpected(
              origin_.corrupt(fmt::format("the validity of a nullable page decoded to a {} block", validity.name())));
        VIMRA_ASSIGN_OR_RETURN(auto values, values_->decode(rows_to_skip, num_rows));
        return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(values)), std::move(bits->data),
                                           BlockInfo::create()});
      }
    }
    return std::unexpected(VimraError::internal("unknown nullability mode"));
  }

 private:
  NullMode mode_;
  PageDecoderPtr validity_;
  PageDecoderPtr values_;
  FileOrigin origin_;
};

// Schedules the children that the mode calls for and wraps their decoders in a BasicPageDecoder.
// validity_ is set only for Some, and values_ for None and Some.
class BasicPageScheduler final : public PageScheduler {
 public:
  BasicPageScheduler(NullMode mode, PageSchedulerRef validity, PageSchedulerRef values, FileOrigin origin)
      : mode_(mode), validity_(std::move(validity)), values_(std::move(values)), origin_(std::move(origin)) {}

  std::string debug_string() const override {
    std::string mode = "All";
    if (mode_ == NullMode::None) {
      mode = fmt::format("None({})", values_->debug_string());
    } else if (mode_ == NullMode::Some) {
      // Doubled braces are how fmt writes a single brace as text.
      mode = fmt::format("Some(DataSchedulers {{ validity: {}, values: {} }})", validity_->debug_string(),
                         values_->debug_string());
    }
    return fmt::format("BasicPageScheduler {{ mode: {} }}", mode);
  }

  std::optional<PendingPageDecoder> schedule_landed(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                                    uint64_t priority, ValueLanding& landing,
                                                    uint64_t items_per_row) const override {
    // Pages with a validity or with no values at all are turned down before landing is touched,
    // which leaves the caller free to use schedule_ranges.
    if (mode_ != NullMode::None) return std::nullopt;
    auto values = values_->schedule_landed(ranges, io, priority, landing, items_per_row);
    if (!values) return std::nullopt;
    std::vector<PendingPageDecoder> inner;
    inner.push_back(std::move(*values));
    return PendingPageDecoder::from_lazies<PageDecoderPtr>(
        std::move(inner), [origin = origin_](std::vector<PageDecoderPtr> d) -> Result<PageDecoderPtr> {
          // The wrapper is the same as on the schedule_ranges path, so decoding does not depend on
          // which way the page was read.
          return std::make_unique<BasicPageDecoder>(NullMode::None, nullptr, std::move(d[0]), origin);
        });
  }

  std::optional<PlainPageLayout> plain_layout() const override {
    // A page with nulls cannot be described by the position of its values alone.
    if (mode_ != NullMode::None) return std::nullopt;
    return values_->plain_layout();
  }

  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    if (mode_ == NullMode::All)
      return PendingPageDecoder::ready(
          PageDecoderPtr(std::make_unique<BasicPageDecoder>(NullMode::All, nullptr, nullptr, origin_)));
    // The validity's reads go out first (it is the page's first buffer); the values are
    // awaited first, so a page whose two loads both fail gives the values' error.
    std::optional<PendingPageDecoder> validity;
    if (mode_ == NullMode::Some) validity = validity_->schedule_ranges(ranges, io, priority);
    std::vector<PendingPageDecoder> inner;
    // The order here fixes the meaning of the results: values are d[0] and the validity, if
    // present, is d[1].
    inner.push_back(values_->schedule_ranges(ranges, io, priority));
    if (validity) inner.push_back(std::move(*validity));
    return PendingPageDecoder::from_lazies<PageDecoderPtr>(
        std::move(inner), [mode = mode_, origin = origin_](std::vector<PageDecoderPtr> d) -> Result<PageDecoderPtr> {
          if (mode == NullMode::Some)
            return std::make_unique<BasicPageDecoder>(mode, std::move(d[1]), std::move(d[0]), origin);
          return std::make_unique<BasicPageDecoder>(mode, nullptr, std::move(d[0]), origin);
        });
  }

 private:
  NullMode mode_;
  PageSchedulerRef validity_;
  PageSchedulerRef values_;
  FileOrigin origin_;
};

Result<CompressionConfig> parse_compression(const pb::Flat& flat, const FileOrigin& origin) {
  if (!flat.has_compression()) return CompressionConfig{};
  auto scheme = parse_compression_scheme(flat.compression().scheme());
  if (!scheme)
    return std::unexpected(origin.corrupt(fmt::format("Unknown compression scheme: {}", flat.compression().scheme())));
  CompressionConfig c{*scheme, std::nullopt};
  // A missing level stays nullopt, so it can be told apart from a level that was written as 0.
  if (flat.compression().has_level()) c.level = flat.compression().level();
  return c;
}

}  // namespace

// Looks up a buffer reference in the page, column or file table and gives its entry, which the
// flat page code uses as offset and size. Unknown tables and indexes past the end come back as
// corruption errors that name the file's origin.
Result<std::pair<uint64_t, uint64_t>> resolve_buffer(const pb::Buffer& buffer, const PageBuffers& buffers) {
  BufferTable table;
  switch (buffer.buffer_type()) {
    case pb::Buffer::Page: table = buffers.page; break;
    case pb::Buffer::Column: table = buffers.column; break;
    case pb::Buffer::File: table = buffers.file; break;
    default:
      return std::unexpected(
          buffers.origin.corrupt(fmt::format("unknown buffer table {}", static_cast<int>(buffer.buffer_type()))));
  }
  if (buffer.buffer_index() >= table.size())
    return std::unexpected(buffers.origin.corrupt(
        fmt::format("buffer index {} past a table of {} buffers", buffer.buffer_index(), table.size())));
  return table[buffer.buffer_index()];
}

// Builds the scheduler tree for an encoding, calling itself for nested encodings. Sizes are
// checked here against the page's row count, so the schedulers can compute positions without
// checking again.
Result<PageSchedulerRef> create_primitive_page_scheduler(const pb::ArrayEncoding& encoding,
                                                         const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                         const PageBuffers& buffers) {
  switch (encoding.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat: {
      const auto& flat = encoding.flat();
      if (!flat.has_buffer()) return std::unexpected(buffers.origin.corrupt("a flat page encoding has no buffer"));
      VIMRA_ASSIGN_OR_RETURN(auto pos, resolve_buffer(flat.buffer(), buffers));
      // The scheme is parsed before the width is looked at: an unknown name fails any page.
      VIMRA_ASSIGN_OR_RETURN(auto config, parse_compression(flat, buffers.origin));
      const uint64_t bits = flat.bits_per_value();
      if (bits == 1) {
        // Rounded up to whole bytes: 17 values need 3.
        if (pos.second < (num_values + 7) / 8)
          return std::unexpected(buffers.origin.corrupt(fmt::format("a bitmap buffer of {} bytes cannot hold {} values",
                                                          pos.second, num_values)));
        return std::make_shared<DenseBitmapScheduler>(pos.first, num_values, buffers.origin);
      }
      // A width of 12 is refused here, while 0 passes and gives w = 0, the case of values that
      // take no bytes.
      if (bits % 8 != 0)
        return std::unexpected(VimraError::not_supported(
            fmt::format("not yet implemented: bits_per_value ({}) that is not a multiple of 8", bits)));
      if (config.scheme == CompressionScheme::Fsst)
        return std::unexpected(VimraError::not_supported("a flat page compressed with fsst has no buffer decompressor"));
      const uint64_t w = bits / 8;
      // The decoder multiplies the same two numbers without a check, so a page whose product does
      // not fit in 64 bits has to stop here.
      auto need = checked_mul(num_values, w);
      if (!need) return std::unexpected(buffers.origin.corrupt("a value page's size overflows"));
      // A compressed buffer is bounded by its decompressed size instead (checked on decode).
      if (config.scheme == CompressionScheme::None && pos.second < *need)
        return std::unexpected(buffers.origin.corrupt(fmt::format("a value buffer of {} bytes cannot hold {} values of {} bytes",
                                                        pos.second, num_values, w)));
      // Keeps offset plus size from wrapping when the schedulers turn rows into file positions.
      if (!checked_add(pos.first, pos.second)) return std::unexpected(buffers.origin.corrupt("a buffer's end overflows"));
      return std::make_shared<ValuePageScheduler>(w, pos.first, pos.second, config, num_values, buffers.origin);
    }
    case pb::ArrayEncoding::kNullable: {
      const auto& n = encoding.nullable();
      switch (n.nullability_case()) {
        case pb::Nullable::kNoNulls: {
          if (!n.no_nulls().has_values()) return std::unexpected(buffers.origin.corrupt("a nullable page has no values"));
          VIMRA_ASSIGN_OR_RETURN(auto values,
                                 create_primitive_page_scheduler(n.no_nulls().values(), data_type, num_values, buffers));
          return std::make_shared<BasicPageScheduler>(NullMode::None, nullptr, std::move(values), buffers.origin);
        }
        case pb::Nullable::kSomeNulls: {
          const auto& s = n.some_nulls();
          if (!s.has_values() || !s.has_validity())
            return std::unexpected(buffers.origin.corrupt("a nullable page lacks its validity or values"));
          // The validity is built as an ordinary page of booleans with the same num_values, so
          // that one row range can be scheduled on both children.
          VIMRA_ASSIGN_OR_RETURN(auto validity,
                                 create_primitive_page_scheduler(s.validity(), arrow::boolean(), num_values, buffers));
          VIMRA_ASSIGN_OR_RETURN(auto values, create_primitive_page_scheduler(s.values(), data_type, num_values, buffers));
          return std::make_shared<BasicPageScheduler>(NullMode::Some, std::move(validity), std::move(values),
                                                      buffers.origin);
        }
        case pb::Nullable::kAllNulls:
          // This mode has no children and needs no buffers, so none are resolved.
          return std::make_shared<BasicPageScheduler>(NullMode::All, nullptr, nullptr, buffers.origin);
        default:
          return std::unexpected(buffers.origin.corrupt("a nullable page encoding has no nullability"));
      }
    }
    case pb::ArrayEncoding::kList:
      // A list page is read through its offsets.
      if (!encoding.list().has_offsets()) return std::unexpected(buffers.origin.corrupt("a list page encoding has no offsets"));
      return create_primitive_page_scheduler(encoding.list().offsets(), data_type, num_values, buffers);
    case pb::ArrayEncoding::kFixedSizeList:
      return create_fixed_size_list_page_scheduler(encoding.fixed_size_list(), data_type, num_values, buffers);
    case pb::ArrayEncoding::kFixedSizeBinary:
      return create_fixed_size_binary_page_scheduler(encoding.fixed_size_binary(), data_type, num_values, buffers);
    case pb::ArrayEncoding::kDictionary:
      return create_dictionary_page_scheduler(encoding.dictionary(), data_type, num_values, buffers);
    case pb::ArrayEncoding::kBitpackedForNonNeg:
      return create_bitpacked_for_non_neg_page_scheduler(encoding.bitpacked_for_non_neg(), num_values, buffers);
    case pb::ArrayEncoding::kPackedStruct:
      return create_packed_struct_page_scheduler(encoding.packed_struct(), data_type, num_values, buffers);
    case pb::ArrayEncoding::kFsst:
      return create_fsst_page_scheduler(encoding.fsst(), data_type, num_values, buffers);
    case pb::ArrayEncoding::kBitpacked:
      return create_bitpacked_page_scheduler(encoding.bitpacked(), num_values, buffers);
    case pb::ArrayEncoding::kBinary:
      return create_binary_page_scheduler(encoding.binary(), data_type, num_values, buffers);
    // An encoding left unset is taken as damage to the file, whereas the kinds below are reported
    // as not supported.
    case pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET:
      return std::unexpected(buffers.origin.corrupt("a page encoding is missing"));
    case pb::ArrayEncoding::kStruct:
      return std::unexpected(VimraError::not_supported("internal error: entered unreachable code"));
    default:
      return std::unexpected(VimraError::not_supported(fmt::format(
          "internal error: entered unreachable code: Unsupported array encoding: {}", io::record_debug_text(encoding))));
  }
}

std::string array_encoding_text(const pb::ArrayEncoding& encoding) {
  // Protobuf numbers a oneof's cases by their field numbers and uses 0 when none is set. No field
  // has number 0, so the lookup gives null for an unset encoding.
  const auto* f = pb::ArrayEncoding::descriptor()->FindFieldByNumber(encoding.array_encoding_case());
  if (f == nullptr) return "ArrayEncoding { array_encoding: None }";
  // The variant's name is its field's, in upper camel case ("fixed_size_list" is FixedSizeList).
  std::string name;
  bool upper = true;
  for (char c : f->name()) {
    if (c == '_') {
      upper = true;
    } else {
      // The cast to unsigned char is needed because std::toupper is undefined for negative values,
      // which a plain char may hold.
      name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  // For a flat encoding this gives ArrayEncoding { array_encoding: Some(Flat(..)) }; the variant's
  // contents are left out.
  return fmt::format("ArrayEncoding {{ array_encoding: Some({}(..)) }}", name);
}

}  // namespace vimra::encoding
