// FSST pages: a binary page of compressed values and the symbol table they decompress with.
// Each decode decompresses only its window.
#include <fmt/format.h>

#include <cstring>

#include "fsst/fsst.h"
#include "platform/rt/byte_reader.h"
#include "vimra-encoding/v2_0/page_scheduler_internal.h"

namespace vimra::encoding {

namespace {

// A page's symbol table as stored, and laid out for decoding once for every read of the page.
struct PageTable {
  // A table that does not parse is no failure here: the error stays in decoder until a page
  // decoder looks at it.
  explicit PageTable(std::string stored)
      : bytes(std::move(stored)),
        decoder(fsst::FsstDecoder::from_table({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})) {}
  // Must stay declared before decoder: members are initialized in declaration order, and decoder
  // is built from these bytes.
  std::string bytes;
  std::expected<fsst::FsstDecoder, fsst::FsstError> decoder;
};

// Turns the inner decoder's compressed values into strings or binary with the column's own offset
// width. The table is shared with the scheduler, so it outlives the scheduler if need be.
class FsstPageDecoder final : public PrimitivePageDecoder {
 public:
  FsstPageDecoder(PageDecoderPtr inner, std::shared_ptr<const PageTable> table, bool large, FileOrigin origin)
      : inner_(std::move(inner)), table_(std::move(table)), large_(large), origin_(std::move(origin)) {}

  // Gets the compressed window from the inner decoder, decompresses it in one go, then rebuilds
  // the offsets as 64-bit or 32-bit. Nulls pass through untouched, as the window keeps its rows.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    VIMRA_ASSIGN_OR_RETURN(auto block, inner_->decode(rows_to_skip, num_rows));
    NullableDataBlock* nullable = block.get_if<NullableDataBlock>();
    DataBlock& values = nullable ? *nullable->data : block;
    auto* vw = values.get_if<VariableWidthBlock>();
    // n rows need n + 1 offsets of 8 bytes. For 3 rows, 32 bytes hold 4 offsets and pass, while 24
    // bytes hold 3 and are refused; without this the copy below would read past the buffer.
    if (vw == nullptr || vw->bits_per_offset != 64 || num_rows >= vw->offsets.size() / 8)
      return std::unexpected(origin_.corrupt("Received non-variable width data from inner decoder"));
    const rt::LeValues<int64_t> stored(vw->offsets.bytes());
    std::vector<int64_t> in_offsets(num_rows + 1);
    for (uint64_t i = 0; i <= num_rows; ++i) in_offsets[i] = stored[i];
    arrow::MutableBuffer out;
    // Lets the decompressor ask for its output memory once it knows the size, so the Arrow buffer
    // is filled directly with no copy afterwards.
    const fsst::FsstOutput output = [&out](std::size_t total) {
      out.resize_uninitialized(static_cast<int64_t>(total));
      return out.data();
    };
    std::vector<int64_t> out_offsets(num_rows + 1);
    // A damaged table as an IO error read on as an engine fault, hiding the file: CorruptFile names it.
    if (!table_->decoder) return std::unexpected(origin_.corrupt(box_error(table_->decoder.error())));
    VIMRA_TRY(table_->decoder->decompress_into(vw->data.bytes(), std::span<const int64_t>(in_offsets), output,
                                               std::span<int64_t>(out_offsets)));
    // There is at least one offset even for zero rows, so back() is valid. The last offset is the
    // length of the decompressed bytes.
    const uint64_t total = static_cast<uint64_t>(out_offsets.back());
    std::vector<uint8_t> offsets;
    if (large_) {
      offsets.resize(out_offsets.size() * 8);
      std::memcpy(offsets.data(), out_offsets.data(), offsets.size());
    } else {
      // Testing the last offset covers the others, as offsets do not decrease. Past INT32_MAX the
      // casts below would wrap to negative values. This is reported as unsupported and not as
      // corruption, since a smaller batch of the same file can still be read.
      if (total > static_cast<uint64_t>(INT32_MAX))
        return std::unexpected(VimraError::not_supported(
            fmt::format("{} bytes of strings in one batch do not fit 32-bit offsets; read fewer rows at a time", total)));
      offsets.resize(out_offsets.size() * 4);
      for (size_t i = 0; i < out_offsets.size(); ++i) {
        const auto o = static_cast<int32_t>(out_offsets[i]);
        std::memcpy(offsets.data() + i * 4, &o, 4);
      }
    }
    DataBlock result(VariableWidthBlock{VimraBuffer::borrowed(std::move(out).finish()),
                                        VimraBuffer::owned(std::move(offsets)), static_cast<uint8_t>(large_ ? 64 : 32),
                                        num_rows, BlockInfo::create()});
    // nullable still points into block, which stays alive to the end of the function, so its nulls
    // can be moved out here.
    if (!nullable) return result;
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(result)), std::move(nullable->nulls),
                                       BlockInfo::create()});
  }

 private:
  PageDecoderPtr inner_;
  std::shared_ptr<const PageTable> table_;
  bool large_;
  FileOrigin origin_;
};

// Schedules reads through the inner scheduler and adds only the decompression step on top.
class FsstPageScheduler final : public PageScheduler {
 public:
  FsstPageScheduler(PageSchedulerRef inner, std::shared_ptr<const PageTable> table, bool large, FileOrigin origin)
      : inner_(std::move(inner)), table_(std::move(table)), large_(large), origin_(std::move(origin)) {}
  std::string debug_string() const override {
    VimraBuffer table =
        VimraBuffer::copy_of({reinterpret_cast<const uint8_t*>(table_->bytes.data()), table_->bytes.size()});
    return fmt::format("FsstPageScheduler {{ inner_scheduler: {}, symbol_table: {} }}", inner_->debug_string(),
                       table.borrow_and_clone().debug_string());
  }
  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    // from_lazies takes a list of pending decoders; this list has one entry, which is why the
    // callback uses d[0]. The callback copies the table pointer, the width and the origin, so it
    // does not refer back to this scheduler.
    std::vector<PendingPageDecoder> one;
    one.push_back(inner_->schedule_ranges(ranges, io, priority));
    return PendingPageDecoder::from_lazies<PageDecoderPtr>(
        std::move(one), [table = table_, large = large_, origin = origin_](std::vector<PageDecoderPtr> d) -> Result<PageDecoderPtr> {
          return std::make_unique<FsstPageDecoder>(std::move(d[0]), table, large, origin);
        });
  }

 private:
  PageSchedulerRef inner_;
  std::shared_ptr<const PageTable> table_;
  bool large_;
  FileOrigin origin_;
};

}  // namespace

// The inner scheduler is built for large_binary over the same page buffers, which is what makes
// the 64-bit check in FsstPageDecoder::decode hold for a sound page.
Result<PageSchedulerRef> create_fsst_page_scheduler(const ::vimra::encodings::Fsst& f, const arrow::DataTypeRef& data_type,
                                                    uint64_t num_values, const PageBuffers& buffers) {
  if (!f.has_binary()) return std::unexpected(buffers.origin.corrupt("an fsst page encoding has no values"));
  // A damaged table fails each read of the page as the file's damage.
  // The compressed values are read with 64-bit offsets whatever the column's width; the
  // decompressed window gets the column's.
  VIMRA_ASSIGN_OR_RETURN(auto inner, create_primitive_page_scheduler(f.binary(), arrow::large_binary(), num_values, buffers));
  // Utf8 and Binary columns get 32-bit offsets, their Large forms 64-bit ones.
  const auto id = data_type->id();
  const bool large = id == arrow::TypeId::LargeUtf8 || id == arrow::TypeId::LargeBinary;
  return std::make_shared<FsstPageScheduler>(std::move(inner), std::make_shared<const PageTable>(f.symbol_table()),
                                             large, buffers.origin);
}

}  // namespace vimra::encoding
