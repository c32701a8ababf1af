// Fixed-size lists (the items of all rows back to back, `dimension` per row) and
// fixed-size binary values (one width, no offsets stored).
#include <fmt/format.h>

#include "vimra-encoding/v2_0/page_scheduler_internal.h"

namespace vimra::encoding {

namespace {

// Handles two page kinds whose rows all have one size, so that a row's place follows from
// multiplication. List pages turn row ranges into item ranges, let the inner scheduler read the
// items, and wrap the decoded items in a list block. Binary pages pass row ranges on unchanged
// and, at decode time, generate the offsets that variable-width Arrow types need. In both, the
// scheduler starts the read and a callback then wraps the inner decoder. The two create functions
// at the end check the encoding first, and the later arithmetic relies on those checks.
class FixedListDecoder final : public PrimitivePageDecoder {
 public:
  FixedListDecoder(PageDecoderPtr items, uint64_t dimension) : items_(std::move(items)), dimension_(dimension) {}
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // With a dimension of 4, skipping 2 rows and reading 3 becomes skipping 8 items and reading
    // 12.
    VIMRA_ASSIGN_OR_RETURN(auto items, items_->decode(rows_to_skip * dimension_, num_rows * dimension_));
    return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(items)), dimension_});
  }

 private:
  PageDecoderPtr items_;
  uint64_t dimension_;
};

// Scales rows to items on the way down. The inner scheduler may itself be one for lists, in which
// case the dimensions multiply level by level.
class FixedListScheduler final : public PageScheduler {
 public:
  FixedListScheduler(PageSchedulerRef items, uint32_t dimension) : items_(std::move(items)), dimension_(dimension) {}
  std::string debug_string() const override {
    return fmt::format("FixedListScheduler {{ items_scheduler: {}, dimension: {} }}", items_->debug_string(),
                       dimension_);
  }
  // Variant of schedule_ranges that also passes a landing for the values down to the inner
  // scheduler. An empty result means that this page cannot be scheduled in that way.
  std::optional<PendingPageDecoder> schedule_landed(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                                    uint64_t priority, ValueLanding& landing,
                                                    uint64_t items_per_row) const override {
    uint64_t per_row = 0;
    // Items per outermost row: called with 1, a list of 2 over a list of 3 passes 2 down, and the
    // inner list passes 6. An overflow is turned down before anything has been scheduled.
    if (__builtin_mul_overflow(items_per_row, uint64_t{dimension_}, &per_row)) return std::nullopt;
    std::vector<RowRange> items;
    items.reserve(ranges.size());
    // Range ends scale like starts: rows 5 to 7 at a dimension of 4 become items 20 to 28.
    for (const auto& r : ranges) items.push_back({r.start * dimension_, r.end * dimension_});
    auto inner_pending = items_->schedule_landed(items, io, priority, landing, per_row);
    // The inner scheduler has the last word; its refusal is passed up as it is.
    if (!inner_pending) return std::nullopt;
    std::vector<PendingPageDecoder> inner;
    inner.push_back(std::move(*inner_pending));
    return PendingPageDecoder::from_lazies<PageDecoderPtr>(
        std::move(inner), [d = dimension_](std::vector<PageDecoderPtr> v) -> Result<PageDecoderPtr> {
          return std::make_unique<FixedListDecoder>(std::move(v[0]), d);
        });
  }

  // A list page has a plain layout exactly when its items have one and the row size fits 64 bits.
  // Only row_bytes changes: items of 4 bytes at a dimension of 128 make rows of 512.
  std::optional<PlainPageLayout> plain_layout() const override {
    auto items = items_->plain_layout();
    if (!items) return std::nullopt;
    // The product is written in place; on overflow the wrapped value is dropped along with the
    // local layout.
    if (__builtin_mul_overflow(items->row_bytes, uint64_t{dimension_}, &items->row_bytes)) return std::nullopt;
    return items;
  }

  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    // Row counts were checked against the items at construction, so these products fit.
    std::vector<RowRange> items;
    items.reserve(ranges.size());
    for (const auto& r : ranges) items.push_back({r.start * dimension_, r.end * dimension_});
    std::vector<PendingPageDecoder> inner;
    // One inner decoder goes in, so the callback below finds it at v[0].
    inner.push_back(items_->schedule_ranges(items, io, priority));
    return PendingPageDecoder::from_lazies<PageDecoderPtr>(
        std::move(inner), [d = dimension_](std::vector<PageDecoderPtr> v) -> Result<PageDecoderPtr> {
          return std::make_unique<FixedListDecoder>(std::move(v[0]), d);
        });
  }

 private:
  PageSchedulerRef items_;
  uint32_t dimension_;
};

// Presents equal-width values as a variable-width block. The value bytes are moved over as
// decoded, and only the offsets are made anew.
class FixedSizeBinaryDecoder final : public PrimitivePageDecoder {
 public:
  FixedSizeBinaryDecoder(PageDecoderPtr bytes, uint64_t width, bool large, FileOrigin origin)
      : bytes_(std::move(bytes)), width_(width), large_(large), origin_(std::move(origin)) {}
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    VIMRA_ASSIGN_OR_RETURN(auto block, bytes_->decode(rows_to_skip, num_rows));
    auto* fw = block.get_if<FixedWidthDataBlock>();
    // A block that still carries a null wrapper fails here too, since the offsets below assume
    // width_ bytes for every row.
    if (fw == nullptr || fw->bits_per_value != width_ * 8)
      return std::unexpected(origin_.corrupt("the values of a fixed-size binary page are not of its width"));
    const uint64_t total = num_rows * width_;
    // total is also the last and largest offset, so this one test covers each 32-bit cast in the
    // loop.
    if (!large_ && total > static_cast<uint64_t>(INT32_MAX))
      return std::unexpected(VimraError::not_supported(
          fmt::format("{} bytes of values in one batch do not fit 32-bit offsets", total)));
    std::vector<uint8_t> offsets((num_rows + 1) * (large_ ? 8 : 4));
    // Runs to num_rows inclusive, because the end of the last value is stored too: 3 values of
    // width 16 give 0, 16, 32, 48. No rows give the single offset 0.
    for (uint64_t i = 0; i <= num_rows; ++i) {
      if (large_) {
        const int64_t o = static_cast<int64_t>(i * width_);
        std::memcpy(offsets.data() + i * 8, &o, 8);
      } else {
        const int32_t o = static_cast<int32_t>(i * width_);
        std::memcpy(offsets.data() + i * 4, &o, 4);
      }
    }
    return DataBlock(VariableWidthBlock{std::move(fw->data), VimraBuffer::owned(std::move(offsets)),
                                        static_cast<uint8_t>(large_ ? 64 : 32), num_rows, BlockInfo::create()});
  }

 private:
  PageDecoderPtr bytes_;
  uint64_t width_;
  bool large_;
  FileOrigin origin_;
};

// One row is one value here, so the ranges go to the inner scheduler unscaled, unlike those of a
// list.
class FixedSizeBinaryScheduler final : public PageScheduler {
 public:
  FixedSizeBinaryScheduler(PageSchedulerRef bytes, uint32_t width, bool large, FileOrigin origin)
      : bytes_(std::move(bytes)), width_(width), large_(large), origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return fmt::format("FixedSizeBinaryPageScheduler {{ bytes_scheduler: {}, byte_width: {}, bytes_per_offset: {} }}",
                       bytes_->debug_string(), width_, large_ ? 8 : 4);
  }
  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    std::vector<PendingPageDecoder> inner;
    inner.push_back(bytes_->schedule_ranges(ranges, io, priority));
    return PendingPageDecoder::from_lazies<PageDecoderPtr>(
        std::move(inner),
        [w = width_, large = large_, origin = origin_](std::vector<PageDecoderPtr> v) -> Result<PageDecoderPtr> {
          return std::make_unique<FixedSizeBinaryDecoder>(std::move(v[0]), w, large, origin);
        });
  }

 private:
  PageSchedulerRef bytes_;
  uint32_t width_;
  bool large_;
  FileOrigin origin_;
};

}  // namespace

// Builds the item scheduler for num_values * dimension items and wraps it. For nested lists the
// item type is a list again, and the inner call sees that level's own type.
Result<PageSchedulerRef> create_fixed_size_list_page_scheduler(const ::vimra::encodings::FixedSizeList& fsl,
                                                               const arrow::DataTypeRef& data_type,
                                                               uint64_t num_values, const PageBuffers& buffers) {
  if (!fsl.has_items()) return std::unexpected(buffers.origin.corrupt("a fixed-size list page encoding has no items"));
  const uint32_t dimension = fsl.dimension();
  if (dimension == 0)
    return std::unexpected(VimraError::not_supported("fixed-size lists of dimension 0 cannot be read"));
  // Kept as it is when the column is not a fixed-size list; otherwise replaced below by the list's
  // item type.
  arrow::DataTypeRef item_type = data_type;
  if (data_type->id() == arrow::TypeId::FixedSizeList) {
    // Both sides are widened to 64 signed bits, so that a large unsigned dimension cannot match a
    // negative size.
    if (static_cast<int64_t>(data_type->fixed_size()) != static_cast<int64_t>(dimension))
      return std::unexpected(buffers.origin.corrupt(fmt::format("a fixed-size list page of dimension {} in a column of {}",
                                                      dimension, data_type->to_string())));
    item_type = data_type->field()->data_type();
  }
  uint64_t items = 0;
  // This bound is what lets the scheduler and decoder multiply without checks: a row range within
  // num_values stays within items.
  if (__builtin_mul_overflow(num_values, uint64_t{dimension}, &items))
    return std::unexpected(buffers.origin.corrupt("a fixed-size list page's item count overflows"));
  VIMRA_ASSIGN_OR_RETURN(auto inner, create_primitive_page_scheduler(fsl.items(), item_type, items, buffers));
  return std::make_shared<FixedListScheduler>(std::move(inner), dimension);
}

// Accepts the encoding only for string and binary columns, whose Arrow form needs the offsets that
// the decoder generates. The checks run from the column type to the stored width before any inner
// scheduler is made.
Result<PageSchedulerRef> create_fixed_size_binary_page_scheduler(const ::vimra::encodings::FixedSizeBinary& fsb,
                                                                 const arrow::DataTypeRef& data_type,
                                                                 uint64_t num_values, const PageBuffers& buffers) {
  const auto id = data_type->id();
  if (id != arrow::TypeId::Binary && id != arrow::TypeId::LargeBinary && id != arrow::TypeId::Utf8 &&
      id != arrow::TypeId::LargeUtf8)
    return std::unexpected(buffers.origin.corrupt("FixedSizeBinary only supports binary and utf8 types"));
  if (!fsb.has_bytes()) return std::unexpected(buffers.origin.corrupt("a fixed-size binary page encoding has no bytes"));
  // A width of 0 would give every value no bytes at all, so it is refused as corrupt.
  if (fsb.byte_width() == 0) return std::unexpected(buffers.origin.corrupt("a fixed-size binary page of width 0"));
  const auto& bytes = fsb.bytes();
  // The values must be stored as one run of the page's width, bare or as the values of a
  // page without nulls (the encoder's own form).
  const pb::Flat* flat = nullptr;
  if (bytes.has_flat()) flat = &bytes.flat();
  // Each level is tested for presence before it is read, so any other nesting leaves flat as it
  // was.
  if (bytes.has_nullable() && bytes.nullable().has_no_nulls() && bytes.nullable().no_nulls().has_values() &&
      bytes.nullable().no_nulls().values().has_flat())
    flat = &bytes.nullable().no_nulls().values().flat();
  // The width is widened before it is multiplied, as 8 times a large 32-bit width would wrap. A
  // width of 16 must be stored at 128 bits per value.
  if (flat == nullptr || flat->bits_per_value() != uint64_t{fsb.byte_width()} * 8)
    return std::unexpected(buffers.origin.corrupt("the values of a fixed-size binary page are not stored at its width"));
  // Gets the whole bytes encoding and not just flat, so a no-nulls wrapper is handled by the inner
  // scheduler. The type states the stored width, not the column's string type.
  VIMRA_ASSIGN_OR_RETURN(auto inner,
                         create_primitive_page_scheduler(bytes, arrow::fixed_size_binary(static_cast<int32_t>(fsb.byte_width())),
                                                         num_values, buffers));
  // The column type alone sets the offset width: Utf8 and Binary get 32 bits, their large forms
  // 64.
  const bool large = id == arrow::TypeId::LargeUtf8 || id == arrow::TypeId::LargeBinary;
  return std::make_shared<FixedSizeBinaryScheduler>(std::move(inner), fsb.byte_width(), large, buffers.origin);
}

}  // namespace vimra::encoding
