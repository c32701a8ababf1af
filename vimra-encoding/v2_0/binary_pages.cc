// Binary pages: 64-bit end positions per row (null rows lifted by the page's adjustment) and
// the values' bytes. The indices of the requested rows are read first; once they are
// decoded, a spawned step reads exactly the bytes those rows occupy.
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/arrow/buffer.h"
#include "platform/rt/pool.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-encoding/v2_0/page_scheduler_internal.h"

namespace vimra::encoding {

namespace {

struct LoadedIndices {
  // R + 1 offsets into the requested bytes: 32-bit ones when the page's strings take
  // 32-bit offsets and the requested bytes fit them, else 64-bit ones.
  std::vector<uint64_t> indices;
  std::vector<uint32_t> narrow;
  arrow::BooleanBuffer validity;
  uint64_t null_count = 0;
  // One range of rows without nulls (a scan's common case) keeps the end positions as read,
  // checked but not copied: each batch's offsets are made from them in one pass, and no
  // page-sized buffer is written (and faulted in) first. `raw` then holds the rows' end
  // positions, after the end of the row before the first when `leading_zero` is false.
  std::optional<TypedSlice<uint64_t>> raw;
  bool leading_zero = false;
  uint64_t first_byte = 0;  // where the requested bytes start in the page
  uint64_t rows() const {
    if (raw) return leading_zero ? raw->size() : raw->size() - 1;
    return (narrow.empty() ? indices.size() : narrow.size()) - 1;
  }
  // End position (in the page) of row k - 1 of the requested rows; first_byte for k = 0.
  uint64_t raw_at(uint64_t k) const {
    if (leading_zero) return k == 0 ? 0 : raw->values[k - 1];
    return raw->values[k];
  }
};

// The passes over every end position of a page (its check, each batch's offsets) run in
// blocks of a fixed length, which the compiler turns into vector code, and in 32-byte vectors
// where the processor has them: one value at a time, they were a tenth of a full scan's
// compute.
constexpr size_t kEndsBlock = 16;

// Whether any of v[1 .. n) is at or past `limit` or below the value before it.
[[gnu::always_inline]] inline uint64_t ends_fault_body(const uint64_t* v, size_t n, uint64_t limit) {
  uint64_t over = 0;
  size_t k = 1;
  for (; k + kEndsBlock <= n; k += kEndsBlock) {
    for (size_t j = 0; j < kEndsBlock; ++j)
      over |= static_cast<uint64_t>(v[k + j] >= limit) | static_cast<uint64_t>(v[k + j] < v[k + j - 1]);
  }
  for (; k < n; ++k) over |= static_cast<uint64_t>(v[k] >= limit) | static_cast<uint64_t>(v[k] < v[k - 1]);
  return over;
}

// out[i] = p[i] - first for i < n.
template <typename Out>
[[gnu::always_inline]] inline void offsets_body(const uint64_t* p, size_t n, uint64_t first, Out* out) {
  size_t i = 0;
  for (; i + kEndsBlock <= n; i += kEndsBlock) {
    for (size_t j = 0; j < kEndsBlock; ++j) out[i + j] = static_cast<Out>(p[i + j] - first);
  }
  for (; i < n; ++i) out[i] = static_cast<Out>(p[i] - first);
}

uint64_t ends_fault_plain(const uint64_t* v, size_t n, uint64_t limit) { return ends_fault_body(v, n, limit); }
template <typename Out>
void offsets_plain(const uint64_t* p, size_t n, uint64_t first, Out* out) {
  offsets_body(p, n, first, out);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t ends_fault_avx2(const uint64_t* v, size_t n, uint64_t limit) {
  return ends_fault_body(v, n, limit);
}
template <typename Out>
__attribute__((target("avx2"))) void offsets_avx2(const uint64_t* p, size_t n, uint64_t first, Out* out) {
  offsets_body(p, n, first, out);
}

bool has_avx2() { return simd_support() != SimdSupport::None; }
#endif

uint64_t ends_fault(const uint64_t* v, size_t n, uint64_t limit) {
#if defined(__x86_64__)
  if (has_avx2()) return ends_fault_avx2(v, n, limit);
#endif
  return ends_fault_plain(v, n, limit);
}

template <typename Out>
void offsets_from_ends(const uint64_t* p, size_t n, uint64_t first, Out* out) {
#if defined(__x86_64__)
  if (has_avx2()) return offsets_avx2(p, n, first, out);
#endif
  offsets_plain(p, n, first, out);
}

// n + 1 offsets of a batch from the end positions as read: row k's end less the batch's
// first byte.
template <typename Out>
VimraBuffer batch_offsets_from_raw(const LoadedIndices& loaded, uint64_t skip, uint64_t n, uint64_t first) {
  std::shared_ptr<Out[]> owner(new Out[n + 1]);
  Out* out = owner.get();
  uint64_t i = 0;
  if (loaded.leading_zero && skip == 0) out[i++] = 0;
  // p[i] is raw_at(skip + i) for every i from here on.
  const uint64_t* p = loaded.raw->values.data() + skip - (loaded.leading_zero ? 1 : 0);
  offsets_from_ends(p + i, n + 1 - i, first, out + i);
  return VimraBuffer::borrowed(arrow::Buffer::from_foreign(out, static_cast<int64_t>((n + 1) * sizeof(Out)),
                                                           std::shared_ptr<const void>(std::move(owner), out)));
}

// n + 1 offsets of a batch, each `idx[i] - first`, in a buffer not zeroed first.
template <typename Out, typename In>
VimraBuffer batch_offsets(const In* idx, uint64_t n, uint64_t first) {
  std::shared_ptr<Out[]> owner(new Out[n + 1]);
  Out* out = owner.get();
  for (uint64_t i = 0; i <= n; ++i) out[i] = static_cast<Out>(idx[i] - first);
  return VimraBuffer::borrowed(arrow::Buffer::from_foreign(out, static_cast<int64_t>((n + 1) * sizeof(Out)),
                                                           std::shared_ptr<const void>(std::move(owner), out)));
}

class VariableBinaryPageDecoder final : public PrimitivePageDecoder {
 public:
  VariableBinaryPageDecoder(LoadedIndices loaded, bool large, PageDecoderPtr bytes)
      : loaded_(std::move(loaded)), large_(large), bytes_(std::move(bytes)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const uint64_t rows = loaded_.rows();
    if (rows_to_skip > rows || num_rows > rows - rows_to_skip)
      return std::unexpected(VimraError::internal(
          fmt::format("decode of rows [{}, +{}) past a binary page window of {} rows", rows_to_skip, num_rows, rows)));
    const bool narrow = !loaded_.narrow.empty();
    const bool raw = loaded_.raw.has_value();
    const uint64_t first = raw      ? loaded_.raw_at(rows_to_skip)
                           : narrow ? loaded_.narrow[rows_to_skip]
                                    : loaded_.indices[rows_to_skip];
    const uint64_t last = raw      ? loaded_.raw_at(rows_to_skip + num_rows)
                          : narrow ? loaded_.narrow[rows_to_skip + num_rows]
                                   : loaded_.indices[rows_to_skip + num_rows];
    const uint64_t num_bytes = last - first;
    // Refused: more than 2^31-1 bytes in one batch of 32-bit offsets would overflow them.
    if (!large_ && num_bytes > static_cast<uint64_t>(INT32_MAX))
      return std::unexpected(VimraError::not_supported(fmt::format(
          "{} bytes of strings in one batch do not fit 32-bit offsets; read fewer rows at a time", num_bytes)));
    VimraBuffer offsets =
        raw      ? (large_ ? batch_offsets_from_raw<int64_t>(loaded_, rows_to_skip, num_rows, first)
                           : batch_offsets_from_raw<int32_t>(loaded_, rows_to_skip, num_rows, first))
        : narrow ? batch_offsets<int32_t>(loaded_.narrow.data() + rows_to_skip, num_rows, first)
        : large_ ? batch_offsets<int64_t>(loaded_.indices.data() + rows_to_skip, num_rows, first)
                 : batch_offsets<int32_t>(loaded_.indices.data() + rows_to_skip, num_rows, first);
    // The bytes decoder holds the requested bytes only, from first_byte on.
    VIMRA_ASSIGN_OR_RETURN(auto bytes, bytes_->decode(first - loaded_.first_byte, num_bytes));
    auto* fw = bytes.get_if<FixedWidthDataBlock>();
    if (fw == nullptr || fw->bits_per_value != 8 || fw->data.size() != num_bytes)
      return std::unexpected(VimraError::internal("the bytes of a binary page did not decode to plain bytes"));
    DataBlock values(VariableWidthBlock{std::move(fw->data), std::move(offsets),
                                        static_cast<uint8_t>(large_ ? 64 : 32), num_rows, BlockInfo::create()});
    const auto& v = loaded_.validity;
    if (loaded_.null_count == 0) return values;
    arrow::BooleanBufferBuilder bits(static_cast<int64_t>(num_rows));
    bits.append_bits(v.inner().data(), v.offset() + static_cast<int64_t>(rows_to_skip), static_cast<int64_t>(num_rows));
    auto finished = bits.finish();
    if (finished.count_set_bits() == static_cast<int64_t>(num_rows)) return values;
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(values)),
                                       VimraBuffer::borrowed(finished.inner()), BlockInfo::create()});
  }

 private:
  LoadedIndices loaded_;
  bool large_;
  PageDecoderPtr bytes_;
};

struct StepOut {
  LoadedIndices loaded;
  PendingPageDecoder bytes;
};

// Normalises the indices of the requested rows into offsets over the requested bytes and
// finds the byte ranges they occupy. Every value comes from the file: an end before its
// row's start or past the page's bytes is refused, never subtracted blindly.
// With 32-bit indices, an offset past 2^32 - 1 gives nullopt (the caller then takes 64-bit ones).
template <typename Index>
Result<std::optional<std::pair<LoadedIndices, std::vector<RowRange>>>> normalise_into(
    const std::vector<RowRange>& ranges, std::span<const uint64_t> values, uint64_t null_adjustment,
    uint64_t num_bytes, const FileOrigin& origin) {
  LoadedIndices out;
  std::vector<RowRange> byte_ranges;
  uint64_t rows = 0;
  for (const auto& r : ranges) rows += r.len();
  // One pass per value over a full page: the loop keeps to plain stores, and the validity
  // bits are only built from the first null on (most pages have none).
  std::vector<Index>& target = [&]() -> std::vector<Index>& {
    if constexpr (std::is_same_v<Index, uint32_t>) {
      return out.narrow;
    } else {
      return out.indices;
    }
  }();
  target.resize(rows + 1);
  Index* dst = target.data();
  size_t written = 0;
  dst[0] = 0;
  std::optional<arrow::BooleanBufferBuilder> validity;
  auto past_end = [&](uint64_t end) {
    return std::unexpected(
        origin.corrupt(fmt::format("a binary page's end position {} is past its {} bytes", end, num_bytes)));
  };
  size_t cursor = 0;
  for (const auto& r : ranges) {
    const uint64_t n = r.len();
    // The cursor moves on past each range's values, also for a range from row 0: with several
    // such ranges (a repeated index) setting it to n would give the repeat an empty string and
    // shift every later range.
    const size_t count = r.start == 0 ? n : n + 1;
    if (cursor + count > values.size())
      return std::unexpected(VimraError::internal("a binary page's indices came back short"));
    auto span = values.subspan(cursor, count);
    cursor += count;
    // A range from the page's first row starts at byte 0; any other starts where the row
    // before it ends, which is read but not returned.
    uint64_t prev = 0;
    size_t i = 0;
    if (r.start != 0) {
      const uint64_t v = span[0];
      prev = v < null_adjustment ? v : v - null_adjustment;
      if (prev > num_bytes) return past_end(prev);
      i = 1;
    }
    const uint64_t first_byte = prev;
    uint64_t last_out = dst[written];
    // Within a range the offsets only grow: one check after it tells whether they all fit.
    const uint64_t range_bound = last_out + (num_bytes - first_byte);
    if constexpr (std::is_same_v<Index, uint32_t>) {
      if (range_bound > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    // Most ranges hold no null and are well formed: checked in one pass that vectorises
    // (no value at or past the adjustment, none below the one before it), their offsets
    // are the end positions shifted by one subtraction. Anything else, and every range
    // after a null (whose rows the validity bits must count), takes the walk below, which
    // finds the first fault.
    if (!validity && i < span.size()) {
      const uint64_t* v = span.data();
      uint64_t over = v[i] >= null_adjustment || v[i] < prev;
      over |= ends_fault(v + i, span.size() - i, null_adjustment);
      if (over == 0) {
        const uint64_t base = last_out - prev;
        Index* out_at = dst + written + 1;
        for (size_t k = i; k < span.size(); ++k) out_at[k - i] = static_cast<Index>(base + v[k]);
        written += span.size() - i;
        prev = v[span.size() - 1];
        if (prev != first_byte) byte_ranges.push_back({first_byte, prev});
        continue;
      }
    }
    for (; i < span.size(); ++i) {
      const uint64_t v = span[i];
      const bool valid = v < null_adjustment;
      const uint64_t end = valid ? v : v - null_adjustment;
      if (end > num_bytes) [[unlikely]]
        return past_end(end);
      if (end < prev) [[unlikely]]
        return std::unexpected(
            origin.corrupt(fmt::format("a binary page's end positions decrease ({} after {})", end, prev)));
      last_out += end - prev;
      dst[++written] = static_cast<Index>(last_out);
      if (!valid) [[unlikely]] {
        if (!validity) {
          validity.emplace(static_cast<int64_t>(rows));
          validity->append_n(static_cast<int64_t>(written - 1), true);
        }
        validity->append(false);
        ++out.null_count;
      } else if (validity) {
        validity->append(true);
      }
      prev = end;
    }
    if (prev != first_byte) byte_ranges.push_back({first_byte, prev});
  }
  if (validity) out.validity = validity->finish();
  return std::optional(std::pair{std::move(out), std::move(byte_ranges)});
}

// One range without nulls whose end positions only grow and stay within the page: those end
// positions as they are, with the bytes they span. Nullopt for anything else (several ranges,
// a null, a fault), which normalise_into then handles or refuses.
std::optional<std::pair<LoadedIndices, std::vector<RowRange>>> raw_indices(const std::vector<RowRange>& ranges,
                                                                          const TypedSlice<uint64_t>& typed,
                                                                          uint64_t null_adjustment) {
  if (ranges.size() != 1) return std::nullopt;
  const RowRange& r = ranges.front();
  const std::span<const uint64_t> v = typed.values;
  const size_t count = r.start == 0 ? r.len() : r.len() + 1;
  if (r.len() == 0 || v.size() != count) return std::nullopt;
  // An end at or past the adjustment is a null's (or past the page's bytes: the adjustment
  // is their count plus one); an end below the one before it is a fault.
  const uint64_t over = static_cast<uint64_t>(v[0] >= null_adjustment) | ends_fault(v.data(), v.size(), null_adjustment);
  if (over != 0) return std::nullopt;
  LoadedIndices out;
  out.leading_zero = r.start == 0;
  out.first_byte = out.leading_zero ? 0 : v[0];
  const uint64_t last = v[v.size() - 1];
  out.raw = typed;
  std::vector<RowRange> byte_ranges;
  if (last != out.first_byte) byte_ranges.push_back({out.first_byte, last});
  return std::pair{std::move(out), std::move(byte_ranges)};
}

Result<std::pair<LoadedIndices, std::vector<RowRange>>> normalise(const std::vector<RowRange>& ranges,
                                                                   const TypedSlice<uint64_t>& typed,
                                                                   uint64_t null_adjustment, uint64_t num_bytes,
                                                                   bool large, const FileOrigin& origin) {
  if (auto raw = raw_indices(ranges, typed, null_adjustment)) return std::move(*raw);
  const std::span<const uint64_t> values = typed.values;
  if (!large) {
    auto narrow = VIMRA_TRY(normalise_into<uint32_t>(ranges, values, null_adjustment, num_bytes, origin));
    if (narrow) return std::move(*narrow);
  }
  return std::move(*VIMRA_TRY(normalise_into<uint64_t>(ranges, values, null_adjustment, num_bytes, origin)));
}

class BinaryPageScheduler final : public PageScheduler {
 public:
  BinaryPageScheduler(PageSchedulerRef indices, PageSchedulerRef bytes, bool large, uint64_t null_adjustment,
                      uint64_t num_bytes, FileOrigin origin)
      : indices_(std::move(indices)),
        bytes_(std::move(bytes)),
        large_(large),
        null_adjustment_(null_adjustment),
        num_bytes_(num_bytes),
        origin_(std::move(origin)) {}

  std::string debug_string() const override {
    return fmt::format(
        "BinaryPageScheduler {{ indices_scheduler: {}, bytes_scheduler: {}, offsets_type: {}, null_adjustment: {} }}",
        indices_->debug_string(), bytes_->debug_string(), large_ ? "Int64" : "Int32", null_adjustment_);
  }

  std::optional<PlainBinaryLayout> plain_binary_layout() const override {
    auto ends = indices_->plain_layout();
    auto bytes = bytes_->plain_layout();
    if (!ends || !bytes || ends->row_bytes != 8 || ends->value_bytes != 8 || bytes->row_bytes != 1 ||
        bytes->value_bytes != 1)
      return std::nullopt;
    return PlainBinaryLayout{ends->offset, bytes->offset, num_bytes_, null_adjustment_};
  }

  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    std::vector<RowRange> index_ranges;
    uint64_t num_indices = 0;
    for (const auto& r : ranges) {
      index_ranges.push_back({r.start == 0 ? 0 : r.start - 1, r.end});
      num_indices += index_ranges.back().len();
    }
    auto indices = std::make_shared<PendingPageDecoder>(indices_->schedule_ranges(index_ranges, io, priority));
    auto promise = std::make_shared<rt::Promise<Result<StepOut>>>();
    auto step_future = std::make_shared<rt::Future<Result<StepOut>>>(promise->future());
    // Once the indices are in, a spawned step decodes them and sends the bytes read out;
    // it never waits.
    indices->on_ready(after_read(*io, [indices, promise, bytes = bytes_, io, priority, num_indices,
                                       ranges = std::vector<RowRange>(ranges.begin(), ranges.end()),
                                       adj = null_adjustment_, num_bytes = num_bytes_, large = large_,
                                       origin = origin_] {
      auto run = [&]() -> Result<StepOut> {
        VIMRA_ASSIGN_OR_RETURN(auto decoder, indices->get());
        VIMRA_ASSIGN_OR_RETURN(auto block, decoder->decode(0, num_indices));
        auto* fw = block.get_if<FixedWidthDataBlock>();
        if (fw == nullptr || fw->bits_per_value != 64 || fw->data.size() != num_indices * 8)
          return std::unexpected(origin.corrupt("the indices of a binary page are not 64-bit values"));
        VIMRA_ASSIGN_OR_RETURN(auto typed, fw->data.borrow_to_typed_slice<uint64_t>());
        VIMRA_ASSIGN_OR_RETURN(auto norm, normalise(ranges, typed, adj, num_bytes, large, origin));
        auto pending_bytes = bytes->schedule_ranges(norm.second, io, priority);
        return StepOut{std::move(norm.first), std::move(pending_bytes)};
      };
      promise->set_value(run());
    }));
    return PendingPageDecoder::then<StepOut>(
        std::move(*step_future), join_error_map(), [large = large_](Result<StepOut> step) -> PendingPageDecoder {
          if (!step.has_value()) return PendingPageDecoder::ready(std::unexpected(std::move(step).error()));
          auto loaded = std::make_shared<LoadedIndices>(std::move(step->loaded));
          std::vector<PendingPageDecoder> one;
          one.push_back(std::move(step->bytes));
          return PendingPageDecoder::from_lazies<PageDecoderPtr>(
              std::move(one), [loaded, large](std::vector<PageDecoderPtr> d) -> Result<PageDecoderPtr> {
                return std::make_unique<VariableBinaryPageDecoder>(std::move(*loaded), large, std::move(d[0]));
              });
        });
  }

 private:
  PageSchedulerRef indices_;
  PageSchedulerRef bytes_;
  bool large_;
  uint64_t null_adjustment_;
  uint64_t num_bytes_;
  FileOrigin origin_;
};

}  // namespace

Result<PageSchedulerRef> create_binary_page_scheduler(const ::vimra::encodings::Binary& binary,
                                                      const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                      const PageBuffers& buffers) {
  if (!binary.has_indices() || !binary.has_bytes())
    return std::unexpected(buffers.origin.corrupt("a binary page encoding lacks its indices or bytes"));
  // The adjustment is the page's byte count plus one; a page without rows has no bytes to
  // count, and its writer stores 0.
  if (binary.null_adjustment() == 0 && num_values != 0)
    return std::unexpected(buffers.origin.corrupt("a binary page of rows has a null adjustment of 0"));
  const uint64_t num_bytes = binary.null_adjustment() == 0 ? 0 : binary.null_adjustment() - 1;
  VIMRA_ASSIGN_OR_RETURN(auto indices,
                         create_primitive_page_scheduler(binary.indices(), arrow::uint64(), num_values, buffers));
  VIMRA_ASSIGN_OR_RETURN(auto bytes, create_primitive_page_scheduler(binary.bytes(), arrow::uint8(), num_bytes, buffers));
  const auto id = data_type->id();
  const bool large = id == arrow::TypeId::LargeUtf8 || id == arrow::TypeId::LargeBinary;
  return std::make_shared<BinaryPageScheduler>(std::move(indices), std::move(bytes), large, binary.null_adjustment(),
                                               num_bytes, buffers.origin);
}

}  // namespace vimra::encoding
