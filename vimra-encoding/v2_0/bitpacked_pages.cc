// Pages of non-negative integers bit-packed in FastLanes chunks of 1024 values. A read
// fetches the whole chunks its rows fall in; the lazy decoder unpacks exactly the requested
// rows when the page is first needed.
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "vimra-core/byte_cursor.h"
#include "vimra-encoding/fastlanes/fastlanes.h"
#include "vimra-encoding/v2_0/page_scheduler_internal.h"

namespace vimra::encoding {

namespace {

// Each call writes all 1024 output values, even if the caller wants a few, so out must have room
// for a full chunk.
template <typename T>
Result<void> unpack(uint64_t width, std::span<const T> packed, std::span<T, ELEMS_PER_CHUNK> out) {
  if constexpr (sizeof(T) == 1) return fastlanes_unpack_u8(width, packed, out);
  if constexpr (sizeof(T) == 2) return fastlanes_unpack_u16(width, packed, out);
  if constexpr (sizeof(T) == 4) return fastlanes_unpack_u32(width, packed, out);
  if constexpr (sizeof(T) == 8) return fastlanes_unpack_u64(width, packed, out);
}

// Serves rows from values that are already unpacked. They hold just the scheduled ranges, back to
// back, so row 0 here is the first requested row and not the first row of the page.
class BitpackedForNonNegPageDecoder final : public PrimitivePageDecoder {
 public:
  BitpackedForNonNegPageDecoder(VimraBuffer values, uint64_t bits) : values_(std::move(values)), bits_(bits) {}
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    if (bits_ != 8 && bits_ != 16 && bits_ != 32 && bits_ != 64) {
      return std::unexpected(VimraError::invalid_input(
          "BitpackedForNonNegPageDecoder should only has uncompressed_bits_per_value of 8, 16, 32, or 64"));
    }
    const uint64_t w = bits_ / 8;
    // With 32-bit words, skipping 10 rows and taking 5 slices 20 bytes from byte 40.
    VIMRA_ASSIGN_OR_RETURN(auto slice, values_.slice_with_length(rows_to_skip * w, num_rows * w));
    return DataBlock(FixedWidthDataBlock{std::move(slice), bits_, num_rows, BlockInfo::create()});
  }

 private:
  VimraBuffer values_;
  uint64_t bits_;
};

// The row ranges one read serves: consecutive ranges that share a chunk share its bytes.
struct RangeGroup {
  // The page chunk found at byte 0 of this group's read; chunk numbers are made relative to it.
  uint64_t first_chunk;
  // Row numbers counted from the start of the page, in the order they were requested.
  std::vector<RowRange> ranges;
};

// Unpacks the requested rows into one buffer in request order. bufs[i] must hold the bytes read
// for groups[i].
template <typename T>
Result<VimraBuffer> unpack_ranges(uint64_t width, const ReadBuffers& bufs, const std::vector<RangeGroup>& groups,
                                  const FileOrigin& origin) {
  // 1024 values of width bits take 1024 * width / 8 bytes, so width 5 gives 640 bytes per chunk.
  const uint64_t chunk_bytes = 128 * width;
  uint64_t rows = 0;
  for (const auto& g : groups)
    for (const auto& r : g.ranges) rows += r.len();
  std::vector<uint8_t> bytes(rows * sizeof(T));
  T* out = reinterpret_cast<T*>(bytes.data());  // operator new aligns for any word
  uint64_t pos = 0;
  std::vector<T> words(chunk_bytes / sizeof(T));
  std::array<T, ELEMS_PER_CHUNK> chunk{};
  for (size_t i = 0; i < groups.size(); ++i) {
    const ByteCursor b(std::span<const uint8_t>(bufs[i].data(), bufs[i].size()), origin);
    for (const auto& r : groups[i].ranges) {
      uint64_t row = r.start;
      while (row < r.end) {
        // If the group starts at chunk 1, row 3000 lies in page chunk 2, which is chunk 1 of this
        // read and starts at byte 640 for width 5.
        const uint64_t c = row / ELEMS_PER_CHUNK - groups[i].first_chunk;
        const std::span<const uint8_t> packed = VIMRA_TRY(b.slice_at(c * chunk_bytes, chunk_bytes));
        const uint8_t* src = packed.data();
        std::span<const T> in;
        // A read buffer may start at any address, so the words are used in place when aligned for
        // T and copied otherwise.
        if (reinterpret_cast<uintptr_t>(src) % alignof(T) == 0) {
          in = std::span<const T>(reinterpret_cast<const T*>(src), words.size());
        } else {
          std::memcpy(words.data(), src, chunk_bytes);  // the kernel reads aligned words
          in = std::span<const T>(words);
        }
        const uint64_t off = row % ELEMS_PER_CHUNK;
        // Rows 1000 to 2100 take three steps: 24 rows from offset 1000, a whole chunk of 1024,
        // then 52 rows.
        const uint64_t take = std::min<uint64_t>(ELEMS_PER_CHUNK - off, r.end - row);
        if (take == ELEMS_PER_CHUNK) {
          VIMRA_TRY(unpack<T>(width, in, std::span<T, ELEMS_PER_CHUNK>(out + pos, ELEMS_PER_CHUNK)));
        } else {
          // A partly wanted chunk is unpacked aside and the wanted rows copied out. Unpacking it
          // directly would write 1024 values where fewer have room.
          VIMRA_TRY(unpack<T>(width, in, std::span<T, ELEMS_PER_CHUNK>(chunk)));
          std::memcpy(out + pos, chunk.data() + off, take * sizeof(T));
        }
        pos += take;
        row += take;
      }
    }
  }
  return VimraBuffer::owned(std::move(bytes)).borrow_and_clone();
}

// Turns row ranges into chunk-aligned byte ranges of one buffer. It holds no state that changes
// between calls.
class BitpackedForNonNegScheduler final : public PageScheduler {
 public:
  BitpackedForNonNegScheduler(uint64_t width, uint64_t bits, uint64_t offset, uint64_t num_values, FileOrigin origin)
      : width_(width), bits_(bits), offset_(offset), num_values_(num_values), origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return fmt::format(
        "BitpackedForNonNegScheduler {{ compressed_bit_width: {}, uncompressed_bits_per_value: {}, buffer_offset: {} }}",
        width_, bits_, offset_);
  }
  // The list of ranges must not be empty. A bad range is reported through the returned decoder as
  // an error that is ready at once, before any read is submitted.
  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    VIMRA_CHECK(!ranges.empty(), "assertion failed: !ranges.is_empty()");
    const uint64_t chunk_bytes = 128 * width_;
    std::vector<ByteRange> bytes;
    std::vector<RangeGroup> groups;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const RowRange& r = ranges[i];
      // Refusing empty ranges also keeps r.end - 1 below from wrapping when end is 0.
      if (r.start >= r.end || r.end > num_values_)
        return PendingPageDecoder::ready(std::unexpected(VimraError::internal("rows scheduled past a bit-packed page")));
      // c1 is exclusive: rows 1000 to 2100 give c0 = 0 and c1 = 3.
      const uint64_t c0 = r.start / ELEMS_PER_CHUNK, c1 = (r.end - 1) / ELEMS_PER_CHUNK + 1;
      // A range that begins in the chunk where the one before it ends reads on from there,
      // so that chunk is read once. Offsets are compared, so at width 0 every range joins.
      if (i > 0 && c0 * chunk_bytes == (ranges[i - 1].end - 1) / ELEMS_PER_CHUNK * chunk_bytes) {
        // The range starts in the last chunk already covered, so the end can stay or grow but not
        // shrink. At width 5, rows 0 to 10 read bytes 0 to 640 past offset_, and adding rows 1000
        // to 1500 extends that to 1280.
        bytes.back().end = offset_ + c1 * chunk_bytes;
        groups.back().ranges.push_back(r);
        continue;
      }
      // bytes and groups grow together, so entry i of one describes entry i of the other;
      // unpack_ranges depends on this pairing.
      bytes.push_back({offset_ + c0 * chunk_bytes, offset_ + c1 * chunk_bytes});
      groups.push_back({c0, {r}});
    }
    std::vector<io::ReadFuture> reads;
    // All byte ranges go in a single request, which is why the continuation finds every group's
    // buffer in bufs[0].
    reads.push_back(io->submit_request(std::move(bytes), priority));
    // The continuation captures copies rather than this, so it does not need the scheduler to
    // outlive the read.
    return from_reads<PageDecoderPtr>(
        std::move(reads), [width = width_, bits = bits_, groups = std::move(groups),
                           origin = origin_](std::vector<ReadBuffers> bufs) -> Result<PageDecoderPtr> {
          Result<VimraBuffer> values;
          switch (bits) {
            case 8: values = unpack_ranges<uint8_t>(width, bufs[0], groups, origin); break;
            case 16: values = unpack_ranges<uint16_t>(width, bufs[0], groups, origin); break;
            case 32: values = unpack_ranges<uint32_t>(width, bufs[0], groups, origin); break;
            case 64: values = unpack_ranges<uint64_t>(width, bufs[0], groups, origin); break;
            // The factory compares the width with the word size but does not check the word size
            // itself, so one such as 12 is turned away here, after the read.
            default:
              return std::unexpected(VimraError::invalid_input(
                  "bitpacked_for_non_neg_decode only supports 8, 16, 32, 64 uncompressed_bits_per_value"));
          }
          VimraBuffer unpacked = VIMRA_TRY(std::move(values));
          return std::make_unique<BitpackedForNonNegPageDecoder>(std::move(unpacked), bits);
        });
  }

 private:
  uint64_t width_, bits_, offset_, num_values_;
  FileOrigin origin_;
};

}  // namespace

// Checks the page description against its buffer before building the scheduler, so that later
// offset arithmetic stays inside the buffer.
Result<PageSchedulerRef> create_bitpacked_for_non_neg_page_scheduler(const ::vimra::encodings::BitpackedForNonNeg& bp,
                                                                     uint64_t num_values, const PageBuffers& buffers) {
  const uint64_t bits = bp.uncompressed_bits_per_value();
  const uint64_t width = bp.compressed_bits_per_value();
  // Width 0 is scheduled (one empty read) and refused by the unpacking, as another width is.
  if (width > bits)
    return std::unexpected(buffers.origin.corrupt(fmt::format("a bit-packed page of {}-bit values packed at width {}", bits, width)));
  if (!bp.has_buffer()) return std::unexpected(buffers.origin.corrupt("a bit-packed page encoding has no buffer"));
  VIMRA_ASSIGN_OR_RETURN(auto pos, resolve_buffer(bp.buffer(), buffers));
  // Rounds up without adding to num_values first, which could wrap for a huge count. 2500 values
  // make 3 chunks, needing 1920 bytes at width 5.
  const uint64_t chunks = num_values / ELEMS_PER_CHUNK + (num_values % ELEMS_PER_CHUNK != 0);
  uint64_t need = 0;
  if (__builtin_mul_overflow(chunks, 128 * width, &need) || pos.second < need)
    return std::unexpected(buffers.origin.corrupt(fmt::format("a bit-packed buffer of {} bytes cannot hold {} values at width {}",
                                                    pos.second, num_values, width)));
  uint64_t end = 0;
  // Once the buffer's end is known to fit in 64 bits, so does each offset_ + c1 * chunk_bytes, as
  // c1 is at most chunks.
  if (__builtin_add_overflow(pos.first, pos.second, &end)) return std::unexpected(buffers.origin.corrupt("a buffer's end overflows"));
  return std::make_shared<BitpackedForNonNegScheduler>(width, bits, pos.first, num_values, buffers.origin);
}

}  // namespace vimra::encoding
