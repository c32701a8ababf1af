// Bit-packed pages: values of b bits packed back to back (least significant bit first),
// widened to u bits on decode, sign-extended when the page says so.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vimra-encoding/v2_0/page_scheduler_internal.h"

namespace vimra::encoding {

namespace {

// The bytes of one scheduled row range. Reads begin on a whole byte while values may not, so the
// first value can start up to 7 bits into the buffer.
struct PackedRange {
  objstore::Bytes bytes;
  uint64_t start_bit;  // of the range's first value within `bytes`
  uint64_t rows;
};

class BitpackedPageDecoder final : public PrimitivePageDecoder {
 public:
  BitpackedPageDecoder(std::vector<PackedRange> ranges, uint64_t b, uint64_t u, bool is_signed)
      : ranges_(std::move(ranges)), b_(b), u_(u), signed_(is_signed) {}

  // Treats the ranges as one concatenated run of rows: the skip is used up range by range, then
  // rows are copied until num_rows are out. No member changes, so the same decoder can serve
  // overlapping or repeated windows.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const uint64_t w = u_ / 8;
    // Zero-filled on construction, which matters for values wider than 8 bytes: their upper bytes
    // are written only when the value is negative.
    std::vector<uint8_t> dest(w * num_rows);
    uint64_t out = 0;
    for (const auto& r : ranges_) {
      if (out == num_rows) break;
      if (rows_to_skip >= r.rows) {
        rows_to_skip -= r.rows;
        continue;
      }
      const uint64_t take = std::min(r.rows - rows_to_skip, num_rows - out);
      for (uint64_t k = 0; k < take; ++k) {
        const uint64_t bit = r.start_bit + (rows_to_skip + k) * b_;
        uint64_t v = 0;
        for (uint64_t j = 0; j < b_;) {  // at most 8 bits per step
          const uint64_t at = bit + j;
          // A step ends at the byte's edge or the value's end, whichever comes first. With b_ = 10
          // and bit = 6, the first step takes 2 bits from byte 0 and the second takes 8 bits from
          // byte 1, placed at j = 2. As n stays within 1 to 8, the mask never exceeds 0xFF.
          const uint64_t n = std::min<uint64_t>(8 - at % 8, b_ - j);
          const uint64_t part = (static_cast<uint64_t>(r.bytes[at / 8]) >> (at % 8)) & ((1u << n) - 1);
          v |= part << j;
          j += n;
        }
        const bool negative = signed_ && ((v >> (b_ - 1)) & 1);
        // Fills everything above the stored bits with the sign: at b_ = 3 the stored 101 is 5 and
        // becomes -3. At 64 bits there is nothing to fill, and a shift by 64 would be undefined.
        if (negative && b_ < 64) v |= ~uint64_t{0} << b_;
        uint8_t* at = dest.data() + (out + k) * w;
        std::memcpy(at, &v, std::min<uint64_t>(w, 8));  // little-endian: the low bytes
        if (w > 8 && negative) std::memset(at + 8, 0xFF, w - 8);
      }
      out += take;
      // The skip applies only to the first range that yields rows; later ranges are read from
      // their first value.
      rows_to_skip = 0;
    }
    if (out != num_rows)
      return std::unexpected(VimraError::internal(fmt::format("decode of {} rows past a bit-packed page window", num_rows)));
    return DataBlock(FixedWidthDataBlock{VimraBuffer::owned(std::move(dest)), u_, num_rows, BlockInfo::create()});
  }

 private:
  std::vector<PackedRange> ranges_;
  uint64_t b_, u_;
  bool signed_;
};

class BitpackedScheduler final : public PageScheduler {
 public:
  BitpackedScheduler(uint64_t b, uint64_t u, uint64_t offset, bool is_signed, uint64_t num_values, FileOrigin origin)
      : b_(b), u_(u), offset_(offset), signed_(is_signed), num_values_(num_values), origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return fmt::format(
        "BitpackedScheduler {{ bits_per_value: {}, uncompressed_bits_per_value: {}, buffer_offset: {}, signed: {} }}",
        b_, u_, offset_, signed_);
  }
  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    std::vector<ByteRange> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> layout;  // start bit, rows
    for (const auto& r : ranges) {
      if (r.start > r.end || r.end > num_values_)
        return PendingPageDecoder::ready(std::unexpected(VimraError::internal("rows scheduled past a bit-packed page")));
      // With b_ = 3, rows 5 to 9 (end excluded) cover bits 15 to 27, so bytes 1 to 4 are read, the
      // start bit is 7 and the row count is 4.
      const uint64_t s = r.start * b_, e = r.end * b_;  // fit: checked against the buffer at construction
      bytes.push_back({offset_ + s / 8, offset_ + (e + 7) / 8});
      layout.emplace_back(s % 8, r.len());
    }
    std::vector<io::ReadFuture> reads;
    // All ranges go out as a single request, so its result is bufs[0], and buffer i there belongs
    // to layout[i].
    reads.push_back(io->submit_request(std::move(bytes), priority));
    // The continuation captures its own copies of the widths, sign flag and origin, so it does not
    // reach back into the scheduler when the read completes.
    return from_reads<PageDecoderPtr>(
        std::move(reads), [layout = std::move(layout), b = b_, u = u_, s = signed_,
                           origin = origin_](std::vector<ReadBuffers> bufs) -> Result<PageDecoderPtr> {
          std::vector<PackedRange> ranges;
          for (size_t i = 0; i < layout.size(); ++i) {
            // The decoder indexes bytes without bounds checks and depends on this test: each
            // buffer must hold the leading bits plus all of its rows.
            if (bufs[0].size() <= i || bufs[0][i].size() * 8 < layout[i].first + layout[i].second * b)
              return std::unexpected(origin.corrupt("a bit-packed read came back shorter than its rows"));
            ranges.push_back({bufs[0][i], layout[i].first, layout[i].second});
          }
          return std::make_unique<BitpackedPageDecoder>(std::move(ranges), b, u, s);
        });
  }

 private:
  uint64_t b_, u_, offset_;
  bool signed_;
  uint64_t num_values_;
  FileOrigin origin_;
};

}  // namespace

// Establishes what the decoder takes for granted: b of at least 1 keeps the sign-bit shift valid,
// and u as a multiple of 8 gives whole output bytes.
Result<PageSchedulerRef> create_bitpacked_page_scheduler(const ::vimra::encodings::Bitpacked& bp, uint64_t num_values,
                                                         const PageBuffers& buffers) {
  const uint64_t b = bp.compressed_bits_per_value(), u = bp.uncompressed_bits_per_value();
  // Any whole number of bytes; no value type is wider than 256 bits, and a damaged width past
  // that would size each decode's output from it.
  if (u == 0 || u % 8 != 0 || u > 256)
    return std::unexpected(buffers.origin.corrupt(fmt::format("a bit-packed page decodes to {}-bit values", u)));
  // A stored value is gathered into 64 bits: a wider one is no page this reader can decode.
  if (b == 0 || b > u || b > 64)
    return std::unexpected(buffers.origin.corrupt(fmt::format("a bit-packed page of {}-bit values packed at width {}", u, b)));
  if (!bp.has_buffer()) return std::unexpected(buffers.origin.corrupt("a bit-packed page encoding has no buffer"));
  VIMRA_ASSIGN_OR_RETURN(auto pos, resolve_buffer(bp.buffer(), buffers));
  // The byte count is rounded up without adding 7 first, which could wrap: 10 values of 3 bits are
  // 30 bits, so 3 + 1 = 4 bytes. The sum in `end` is computed only to prove that file offsets
  // inside the buffer cannot overflow.
  uint64_t bits = 0, end = 0;
  if (__builtin_mul_overflow(num_values, b, &bits) || pos.second < bits / 8 + (bits % 8 != 0) ||
      __builtin_add_overflow(pos.first, pos.second, &end))
    return std::unexpected(buffers.origin.corrupt(fmt::format("a bit-packed buffer of {} bytes cannot hold {} values of {} bits",
                                                    pos.second, num_values, b)));
  return std::make_shared<BitpackedScheduler>(b, u, pos.first, bp.signed_(), num_values, buffers.origin);
}

}  // namespace vimra::encoding
