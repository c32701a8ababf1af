// Run-length encoding (runs of equal values with a one-byte length) and byte-stream-split
// (the byte planes of floating-point values, for a general compressor to work on).
#include <fmt/format.h>

#include <bit>

#include "vimra-encoding/compression/internal.h"

namespace vimra::encoding {

using namespace detail21;

namespace {

// The most values one chunk scans. As a power of two, a window consumed whole is already a legal
// count for a chunk that others follow.
constexpr uint64_t kRleWindow = 2048;

// Cuts the block into chunks of runs, values in one buffer and one-byte lengths in the other. A
// chunk that others follow records its count as a log, so that count must be a power of two; the
// last chunk may hold any number. The scan therefore notes checkpoints at powers of two and falls
// back to the latest one when it stops at an awkward count.
template <typename T>
Result<MiniBlockCompressed> rle_compress(const FixedWidthDataBlock& fw) {
  constexpr uint64_t w = sizeof(T);
  const uint64_t n = fw.num_values;
  pb21::CompressiveEncoding e;
  *e.mutable_rle()->mutable_values() = flat_encoding(w * 8);
  *e.mutable_rle()->mutable_run_lengths() = flat_encoding(8);
  ChunkedBuffers out;
  out.num_values = n;
  if (n == 0) return MiniBlockCompressed{std::move(out), std::move(e)};
  // Dividing the size keeps the test free of overflow, and it makes n * w below fit as well.
  if (n > fw.data.size() / w) return std::unexpected(VimraError::invalid_input("a fixed-width block is shorter than its values"));
  const rt::LeValues<T> src(fw.data.bytes().first(n * w));
  auto value = [&](uint64_t i) { return src[i]; };
  std::vector<uint8_t> values, lengths;
  // Room for an average of ten values per run; a block with more runs just makes the vectors grow.
  values.reserve(n / 10 * w);
  lengths.reserve(n / 10);
  const uint64_t first_checkpoint = w == 1 ? 256 : w == 2 ? 128 : 64;
  uint64_t offset = 0, remaining = n;
  while (remaining > 0) {
    const uint64_t window = std::min(remaining, kRleWindow);
    std::vector<uint64_t> checkpoints;
    for (uint64_t c = first_checkpoint; c <= MAX_MINIBLOCK_VALUES && c <= remaining; c *= 2) checkpoints.push_back(c);
    const size_t values_start = values.size(), lengths_start = lengths.size();
    // Buffer lengths to cut back to, and the count then claimed. The kept runs may cover more than
    // count: after 32-bit runs of 60 and 10, checkpoint 64 keeps both but claims 64. The decoder
    // clips the surplus, and the next chunk starts again at the 65th value.
    struct Checkpoint {
      size_t values_len, lengths_len;
      uint64_t count;
    };
    std::optional<Checkpoint> recorded;
    size_t next_checkpoint = 0;
    T pending = value(offset);
    // pending_len is the run still growing. covered and used count the values and bytes of runs
    // already written, so the pending run is in neither.
    uint64_t pending_len = 1, covered = 0, used = 0;
    bool limit = false, ended_on_limit = false;
    auto write_pending = [&] {
      uint64_t left = pending_len;
      while (left > 0) {
        // A length must fit one byte, so a run of 300 becomes two entries of the same value, 255
        // and 45.
        const uint64_t run = std::min<uint64_t>(left, 255);
        append_le<T>(values, pending);
        lengths.push_back(static_cast<uint8_t>(run));
        used += w + 1;
        left -= run;
      }
      covered += pending_len;
    };
    for (uint64_t j = 1; j < window; ++j) {
      const T x = value(offset + j);
      // The chunk's size if the pending run were written now. 300 equal 32-bit values need two
      // entries of 5 bytes, so 10 bytes on top of used.
      limit = used + ceil_div(pending_len, 255) * (w + 1) > MAX_MINIBLOCK_BYTES;
      if (x == pending) {
        ++pending_len;
      } else {
        if (limit) {
          // The pending run stays unwritten and uncovered; since offset moves by count, the next
          // chunk reads its values again.
          ended_on_limit = true;
          break;
        }
        write_pending();
        pending = x;
        pending_len = 1;
      }
      // One checkpoint at most is taken per step, so a run that passes several has them noted on
      // the following values. Runs written meanwhile do no harm, as the decoder stops at the
      // claimed count.
      if (next_checkpoint < checkpoints.size() && covered >= checkpoints[next_checkpoint]) {
        recorded = Checkpoint{values.size(), lengths.size(), checkpoints[next_checkpoint]};
        ++next_checkpoint;
      }
    }
    // The final run has no differing value after it to flush it, so it is written here, unless the
    // last size test found it too big.
    if (!ended_on_limit && !limit) write_pending();
    uint64_t count = 0;
    bool rollback = false;
    if (!ended_on_limit) {
      // Everything left may end at any count, and a power of two can stand as it is. Other counts
      // need a checkpoint.
      if (covered == remaining || std::has_single_bit(covered)) count = covered;
      else rollback = recorded.has_value();
    } else if (recorded) {
      rollback = true;
    } else if (std::has_single_bit(covered) || covered == remaining) {
      count = covered;
    }
    if (rollback) {
      values.resize(recorded->values_len);
      lengths.resize(recorded->lengths_len);
      count = recorded->count;
    }
    // A zero count would leave offset where it is and repeat the loop without end.
    if (count == 0) return std::unexpected(VimraError::internal("a run-length chunk ended without values"));
    uint8_t log = 0;
    if (count != remaining) {
      if (!std::has_single_bit(count)) {
        return std::unexpected(VimraError::internal("Non-last chunk must have power-of-2 values"));
      }
      // 1024 values give 10. The chunk that finishes the block keeps 0.
      log = static_cast<uint8_t>(std::countr_zero(count));
    }
    out.chunks.push_back({{static_cast<uint16_t>(values.size() - values_start),
                           static_cast<uint16_t>(lengths.size() - lengths_start)},
                          log});
    offset += count;
    remaining -= count;
  }
  out.buffers.push_back(VimraBuffer::owned(std::move(values)));
  out.buffers.push_back(VimraBuffer::owned(std::move(lengths)));
  return MiniBlockCompressed{std::move(out), std::move(e)};
}

// Expands one chunk back to num_values values. The caller has dealt with zero values already, so
// an empty buffer here is an error.
template <typename T>
Result<DataBlock> rle_decompress(const VimraBuffer& values, const VimraBuffer& lengths, uint64_t num_values,
                                 const FileOrigin& origin) {
  constexpr uint64_t w = sizeof(T);
  if (values.empty() || lengths.empty()) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Empty buffers but expected {} values", num_values)));
  }
  if (values.size() % w != 0) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Invalid buffer sizes for RLE u{} decoding: values {} bytes (not divisible by {}), lengths {} bytes", w * 8,
        values.size(), w, lengths.size())));
  }
  const uint64_t runs = values.size() / w;
  if (runs != lengths.size()) {
    return std::unexpected(origin.corrupt(
        fmt::format("Inconsistent RLE buffers: {} runs but {} length entries", runs, lengths.size())));
  }
  // Both tests come before the allocation, so a false count cannot ask for more than 255 values
  // per run.
  auto total = checked_mul(num_values, w);
  // A run is at most 255 values, so the runs bound what a chunk can claim.
  if (!total || num_values > runs * 255) {
    // The runs fall short of the values claimed: what they hold is what a decode would give.
    uint64_t held = 0;
    for (uint64_t r = 0; r < runs; ++r) held += lengths.data()[r];
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "RLE decoding produced {} bytes, expected {}", std::min(held, num_values) * w, num_values * w)));
  }
  std::vector<uint8_t> out(*total);
  uint64_t produced = 0;
  for (uint64_t r = 0; r < runs && produced < num_values; ++r) {
    // Clips a last run that reaches past the claimed count, as one cut at a checkpoint may. A zero
    // length adds nothing.
    const uint64_t take = std::min<uint64_t>(lengths.data()[r], num_values - produced);
    const uint8_t* v = values.data() + r * w;
    for (uint64_t k = 0; k < take; ++k) std::memcpy(out.data() + (produced + k) * w, v, w);
    produced += take;
  }
  // The earlier bound assumed full runs; shorter ones can still fall short, as two runs of 10 do
  // for 100 values.
  if (produced != num_values) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("RLE decoding produced {} bytes, expected {}", produced * w, num_values * w)));
  }
  return DataBlock(fixed_width(VimraBuffer::owned(std::move(out)), w * 8, num_values));
}

}  // namespace

Result<MiniBlockCompressed> RleMiniBlockEncoder::compress_mini_block(DataBlock block) const {
  auto* fw = block.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) return std::unexpected(VimraError::invalid_input("RLE encoding only supports FixedWidth data blocks"));
  // Values are compared as unsigned integers of their width, so floats form runs by bit pattern:
  // 0.0 and -0.0 differ, while identical NaNs match.
  switch (fw->bits_per_value) {
    case 8: return rle_compress<uint8_t>(*fw);
    case 16: return rle_compress<uint16_t>(*fw);
    case 32: return rle_compress<uint32_t>(*fw);
    case 64: return rle_compress<uint64_t>(*fw);
    default:
      return std::unexpected(VimraError::invalid_input("RLE encoding bits_per_value must be 8, 16, 32 or 64"));
  }
}

std::string RleMiniBlockDecompressor::debug_string() const {
  return fmt::format("RleMiniBlockDecompressor {{ bits_per_value: {} }}", bits_per_value_);
}

Result<DataBlock> RleMiniBlockDecompressor::decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                                       const FileOrigin& origin) const {
  // Answered before the buffers are looked at, so an empty page may come with any number of them.
  if (num_values == 0) return DataBlock(fixed_width(VimraBuffer(), bits_per_value_, 0));
  if (buffers.size() != 2) {
    return std::unexpected(origin.corrupt(fmt::format("RLE decompressor expects exactly 2 buffers, got {}", buffers.size())));
  }
  switch (bits_per_value_) {
    case 8: return rle_decompress<uint8_t>(buffers[0], buffers[1], num_values, origin);
    case 16: return rle_decompress<uint16_t>(buffers[0], buffers[1], num_values, origin);
    case 32: return rle_decompress<uint32_t>(buffers[0], buffers[1], num_values, origin);
    case 64: return rle_decompress<uint64_t>(buffers[0], buffers[1], num_values, origin);
    default: return std::unexpected(origin.corrupt("RLE decoding bits_per_value must be 8, 16, 32 or 64"));
  }
}

// ---- byte-stream-split ----

std::string ByteStreamSplitEncoder::debug_string() const {
  return fmt::format("ByteStreamSplitEncoder {{ bits_per_value: {} }}", bits_per_value_);
}

Result<MiniBlockCompressed> ByteStreamSplitEncoder::compress_mini_block(DataBlock block) const {
  auto* fw = block.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return std::unexpected(VimraError::invalid_input("ByteStreamSplit encoding only supports FixedWidth data blocks"));
  }
  if ((bits_per_value_ != 32 && bits_per_value_ != 64) || fw->bits_per_value != bits_per_value_) {
    return std::unexpected(VimraError::invalid_input("ByteStreamSplit only supports 32 or 64 bit values"));
  }
  const uint64_t d = bits_per_value_ / 8;
  const uint64_t n = fw->num_values;
  // Either width gives chunks of 4096 bytes: 1024 * 4 or 512 * 8.
  const uint64_t chunk = bits_per_value_ == 32 ? 1024 : 512;
  pb21::CompressiveEncoding e;
  *e.mutable_byte_stream_split()->mutable_values() = flat_encoding(bits_per_value_);
  ChunkedBuffers out;
  out.num_values = n;
  if (n == 0) return MiniBlockCompressed{std::move(out), std::move(e)};
  if (fw->data.size() < n * d) return std::unexpected(VimraError::invalid_input("a fixed-width block is shorter than its values"));
  std::vector<uint8_t> bytes(n * d);
  const uint8_t* src = fw->data.data();
  for (uint64_t g = 0; g < n; g += chunk) {
    const uint64_t m = std::min(chunk, n - g);
    uint8_t* dst = bytes.data() + g * d;
    for (uint64_t j = 0; j < m; ++j) {
      // Byte k of each value goes to plane k. With m = 1024, byte 2 of value 5 lands at 2 * 1024 +
      // 5 = 2053. A short last chunk uses its own m as the plane length.
      for (uint64_t k = 0; k < d; ++k) dst[k * m + j] = src[(g + j) * d + k];
    }
    out.chunks.push_back({{static_cast<uint16_t>(m * d)},
                          static_cast<uint8_t>(g + m == n ? 0 : std::countr_zero(chunk))});
  }
  out.buffers.push_back(VimraBuffer::owned(std::move(bytes)));
  return MiniBlockCompressed{std::move(out), std::move(e)};
}

std::string ByteStreamSplitDecompressor::debug_string() const {
  return fmt::format("ByteStreamSplitDecompressor {{ bits_per_value: {} }}", bits_per_value_);
}

Result<DataBlock> ByteStreamSplitDecompressor::decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                                          const FileOrigin&) const {
  if (num_values == 0) return DataBlock(fixed_width(VimraBuffer(), bits_per_value_, 0));
  if (buffers.size() != 1) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("ByteStreamSplit decompression expects 1 buffer, but got {}", buffers.size())));
  }
  const uint64_t d = bits_per_value_ / 8;
  auto total = checked_mul(num_values, d);
  // The size must match exactly, because num_values is also the distance between planes. The call
  // must therefore cover one whole chunk, not part of one or several joined.
  if (!total || buffers[0].size() != *total) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Expected {} bytes for decompression, but got {}", total.value_or(UINT64_MAX), buffers[0].size())));
  }
  std::vector<uint8_t> out(*total);
  const uint8_t* src = buffers[0].data();
  for (uint64_t i = 0; i < num_values; ++i) {
    // The inverse of the encoder's loop: byte k of value i is read from plane k at position i.
    for (uint64_t k = 0; k < d; ++k) out[i * d + k] = src[k * num_values + i];
  }
  return DataBlock(fixed_width(VimraBuffer::owned(std::move(out)), bits_per_value_, num_values));
}

}  // namespace vimra::encoding
