// Packed-struct pages: every row holds its fixed-width children's values side by side. The
// fetched rows are joined by a spawned step; decoding cuts a window back into one column per
// child.
#include <fmt/format.h>

#include <cstring>

#include "platform/rt/pool.h"
#include "vimra-core/debug_format.h"
#include "vimra-encoding/v2_0/page_scheduler_internal.h"

namespace vimra::encoding {

namespace {

// Nested fixed-size lists over flat values, as the type describes them.
DataBlock from_flat(FixedWidthDataBlock block, const arrow::DataType& type) {
  // A nested list type is peeled one level per call, dividing the width and multiplying the count
  // while the bytes stay as they are. Ten values of a 2-list of 4-lists of 32-bit floats enter as
  // 10 of 256 bits, become 20 of 128 bits, then 80 of 32 bits, where the leaf type ends the
  // recursion.
  if (type.id() != arrow::TypeId::FixedSizeList) return DataBlock(std::move(block));
  const auto dim = static_cast<uint64_t>(type.fixed_size());
  FixedWidthDataBlock inner{std::move(block.data), block.bits_per_value / dim, block.num_values * dim,
                            BlockInfo::create()};
  return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(from_flat(std::move(inner), *type.field()->data_type())),
                                      dim});
}

// Owns the joined bytes of the scheduled rows. decode reads the members and writes to buffers of
// its own call, which is what lets several decode tasks share one decoder.
class PackedStructPageDecoder final : public PrimitivePageDecoder {
 public:
  PackedStructPageDecoder(std::vector<uint8_t> data, arrow::Fields fields, std::vector<uint64_t> widths, uint64_t row,
                          uint64_t rows)
      : data_(std::move(data)), fields_(std::move(fields)), widths_(std::move(widths)), bytes_per_row_(row), rows_(rows) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const uint64_t rows = rows_;
    // Comparing with the rows left avoids a sum that could wrap, and the first test keeps the
    // subtraction from going below zero. With 10 rows, skipping 8 and asking for 3 fails because 3
    // > 2.
    if (rows_to_skip > rows || num_rows > rows - rows_to_skip)
      return std::unexpected(VimraError::internal("decode past the rows of a packed-struct page"));
    StructDataBlock out;
    // Byte position of the current child within a row; children of widths 4 and 8 start at 0 and
    // 4.
    uint64_t p = 0;
    for (size_t f = 0; f < fields_.size(); ++f) {
      const uint64_t w = widths_[f];
      std::vector<uint8_t> column(num_rows * w);
      // Points at the child's value in the first wanted row; each further value lies one whole row
      // on. With 12-byte rows, 2 rows skipped and p = 4, the copies start at bytes 28, 40, 52.
      const uint8_t* src = data_.data() + rows_to_skip * bytes_per_row_ + p;
      for (uint64_t i = 0; i < num_rows; ++i) std::memcpy(column.data() + i * w, src + i * bytes_per_row_, w);
      // The block is first described with the child's full width per row, so a list child counts
      // as one wide value until from_flat splits it.
      out.children.push_back(from_flat(
          FixedWidthDataBlock{VimraBuffer::owned(std::move(column)), w * 8, num_rows, BlockInfo::create()},
          *fields_[f]->data_type()));
      p += w;
    }
    return DataBlock(std::move(out));
  }

 private:
  std::vector<uint8_t> data_;
  arrow::Fields fields_;
  std::vector<uint64_t> widths_;
  uint64_t bytes_per_row_;
  // Counts the rows of the requested ranges together, not the rows of the page.
  uint64_t rows_;  // scheduled
};

class PackedStructPageScheduler final : public PageScheduler {
 public:
  PackedStructPageScheduler(std::vector<PageSchedulerRef> inner, arrow::Fields fields, std::vector<uint64_t> widths,
                            uint64_t bytes_per_row, uint64_t offset, uint64_t num_rows, FileOrigin origin)
      : inner_schedulers_(std::move(inner)),
        fields_(std::move(fields)),
        widths_(std::move(widths)),
        bytes_per_row_(bytes_per_row),
        offset_(offset),
        num_rows_(num_rows),
        origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return debug::Struct("PackedStructPageScheduler")
        .field_text("_inner_schedulers",
                    debug::list(inner_schedulers_, [](const PageSchedulerRef& s) { return s->debug_string(); }))
        .field_text("fields", debug::list(fields_, [](const arrow::FieldRef& f) { return f->debug_string(); }))
        .field("buffer_offset", offset_)
        .finish();
  }
  // Issues one request with a byte range per row range, then returns a decoder that becomes ready
  // when the join has fulfilled the promise. A failed read or join surfaces through that pending
  // decoder.
  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    std::vector<ByteRange> bytes;
    uint64_t rows = 0;
    for (const auto& r : ranges) {
      // Checked before anything is submitted. It also keeps the byte positions computed below
      // inside the buffer extent that was verified when the scheduler was made.
      if (r.start > r.end || r.end > num_rows_)
        return PendingPageDecoder::ready(std::unexpected(VimraError::internal("rows scheduled past a packed-struct page")));
      // With the buffer at 100 and 12-byte rows, rows 2 to 5 become bytes 124 to 160.
      bytes.push_back({offset_ + r.start * bytes_per_row_, offset_ + r.end * bytes_per_row_});
      rows += r.end - r.start;
    }
    // The callback outlives this call, so it shares ownership of the read and the promise and
    // takes copies of the members it needs instead of using this.
    auto read = std::make_shared<io::ReadFuture>(io->submit_request(std::move(bytes), priority));
    auto promise = std::make_shared<rt::Promise<Result<PageDecoderPtr>>>();
    auto future = promise->future();
    // The join runs as its own task once the bytes are in; it never waits.
    read->on_complete(after_read(*io, [read, promise, fields = fields_, widths = widths_, row = bytes_per_row_,
                                       origin = origin_, rows] {
      auto run = [&]() -> Result<PageDecoderPtr> {
        VIMRA_ASSIGN_OR_RETURN(auto bufs, join(std::move(*read)));
        std::vector<uint8_t> joined;
        size_t total = 0;
        for (const auto& b : bufs) total += b.size();
        joined.reserve(total);
        for (const auto& b : bufs) joined.insert(joined.end(), b.begin(), b.end());
        // decode copies by row arithmetic without looking at the buffer's size, so this equality
        // is what keeps its copies in bounds.
        if (joined.size() != rows * row) return std::unexpected(origin.corrupt("a packed-struct read is not whole rows"));
        // Joining in range order gives the row window: ranges 2 to 5 and 8 to 10 make 5 rows, and
        // window row 3 is page row 8.
        return std::make_unique<PackedStructPageDecoder>(std::move(joined), fields, widths, row, rows);
      };
      promise->set_value(run());
    }));
    std::vector<rt::Future<Result<PageDecoderPtr>>> step;
    step.push_back(std::move(future));
    return PendingPageDecoder::from_futures<PageDecoderPtr>(
        std::move(step), join_error_map(), [](std::vector<PageDecoderPtr> d) -> Result<PageDecoderPtr> { return std::move(d[0]); });
  }

 private:
  // The children's own page schedulers: the rows are read whole, so these only describe.
  std::vector<PageSchedulerRef> inner_schedulers_;
  arrow::Fields fields_;
  // Parallel to fields_, in bytes; the widths add up to bytes_per_row_.
  std::vector<uint64_t> widths_;
  uint64_t bytes_per_row_, offset_, num_rows_;
  FileOrigin origin_;
};

}  // namespace

Result<PageSchedulerRef> create_packed_struct_page_scheduler(const ::vimra::encodings::PackedStruct& ps,
                                                             const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                             const PageBuffers& buffers) {
  if (data_type->id() != arrow::TypeId::Struct)
    return std::unexpected(buffers.origin.corrupt("Struct datatype expected"));
  if (static_cast<size_t>(ps.inner_size()) < data_type->fields().size())
    return std::unexpected(buffers.origin.corrupt(fmt::format("a packed-struct page describes {} of its struct's {} children",
                                                    ps.inner_size(), data_type->fields().size())));
  // Child i is entry i of `inner` read as child i's type; entries past the children are not used.
  std::vector<PageSchedulerRef> inner;
  for (size_t i = 0; i < data_type->fields().size(); ++i) {
    // Building a child's scheduler also checks its encoding, so a child that cannot be built fails
    // the whole page even though its scheduler is never asked to read.
    VIMRA_ASSIGN_OR_RETURN(auto child, create_primitive_page_scheduler(ps.inner(static_cast<int>(i)),
                                                                      data_type->fields()[i]->data_type(), num_values,
                                                                      buffers));
    inner.push_back(std::move(child));
  }
  if (!ps.has_buffer()) return std::unexpected(buffers.origin.corrupt("a packed-struct page encoding has no buffer"));
  std::vector<uint64_t> widths;
  uint64_t row = 0;
  for (const auto& f : data_type->fields()) {
    // Widths come from the data types, not from the child encodings. A type without a positive
    // fixed width is refused, since the children after it would have no constant position in the
    // row.
    auto w = f->data_type()->byte_width();
    if (!w || *w <= 0)
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Expecting fixed stride data type, found {}", f->data_type()->debug_string())));
    widths.push_back(static_cast<uint64_t>(*w));
    row += static_cast<uint64_t>(*w);
  }
  // A struct without children reads empty byte ranges and decodes to a struct of no columns.
  VIMRA_ASSIGN_OR_RETURN(auto pos, resolve_buffer(ps.buffer(), buffers));
  uint64_t need = 0, end = 0;
  // The size needed is compared only if the product did not overflow: 1000 rows of 12 bytes need
  // 12000, so a longer buffer passes and 11999 bytes fail. The end position is computed just to
  // prove that it fits in 64 bits, which keeps the sums in schedule_ranges from wrapping.
  if (__builtin_mul_overflow(num_values, row, &need) || pos.second < need ||
      __builtin_add_overflow(pos.first, pos.second, &end))
    return std::unexpected(buffers.origin.corrupt(fmt::format("a packed-struct buffer of {} bytes cannot hold {} rows of {} bytes",
                                                    pos.second, num_values, row)));
  return std::make_shared<PackedStructPageScheduler>(std::move(inner), data_type->fields(), std::move(widths), row,
                                                     pos.first, num_values, buffers.origin);
}

}  // namespace vimra::encoding
