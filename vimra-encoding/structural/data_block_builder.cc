/*
 * Joins row ranges of decoded blocks into one block of the same shape. The first block given to
 * DataBlockBuilder decides the shape: make_block_builder walks it and builds a matching tree of
 * builders, and later blocks must fit that tree or are reported as corrupt. Nullable, fixed-size
 * list and struct builders pass each range down to their children, the list builder scaling it by
 * its dimension, while the leaves copy values, bits or offsets. Appends come first and finish
 * last, since finish moves the collected buffers out and leaves the builder spent.
 */
#include "vimra-encoding/structural/data_block_builder.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "platform/rt/byte_reader.h"
#include "vimra-encoding/bitmap_builder.h"

namespace vimra::encoding {

namespace {

VimraError bad_range(const DataBlock& block, uint64_t start, uint64_t end, uint64_t have, const FileOrigin& origin) {
  return origin.corrupt(fmt::format("rows {}..{} asked of a decoded {} block of {} values", start, end, block.name(), have));
}

// The block as the shape a builder was made for, or CorruptFile: the blocks of one page all
// decode to one shape unless the page is damaged.
template <typename T>
Result<const T*> as_shape(const DataBlock& block, std::string_view builder, const FileOrigin& origin) {
  // The result points into `block` and is valid no longer than the block is.
  if (const T* p = block.get_if<T>()) return p;
  return std::unexpected(origin.corrupt(fmt::format("a {} block given to a {}", block.name(), builder)));
}

// Collects values of whole bytes. make_block_builder sends 1-bit values elsewhere and refuses 0
// and other widths that are not multiples of 8, so `bytes_per_value_` is at least 1 and safe to
// divide by.
class FixedWidthDataBlockBuilder final : public TypedBlockBuilder {
 public:
  FixedWidthDataBlockBuilder(uint64_t bits_per_value, uint64_t estimate)
      : bits_per_value_(bits_per_value), bytes_per_value_(bits_per_value / 8) {
    values_.reserve(estimate);
  }
  std::string debug_string() const override {
    return fmt::format("FixedWidthDataBlockBuilder {{ bits_per_value: {}, bytes_per_value: {}, values: {} bytes }}",
                       bits_per_value_, bytes_per_value_, values_.size());
  }
  Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) override {
    const auto* fw = VIMRA_TRY(as_shape<FixedWidthDataBlock>(block, "FixedWidthDataBlockBuilder", origin));
    // finish works out the number of values from the bytes collected, which holds just as long as
    // all values have one width.
    if (fw->bits_per_value != bits_per_value_)
      return std::unexpected(origin.corrupt(fmt::format("values of {} bits joined to values of {} bits", fw->bits_per_value, bits_per_value_)));
    // The range has to fit both the count the block states and the bytes it really has: 10 bytes
    // of 4-byte values hold 2 rows, whatever `num_values` says. Dividing the size avoids a product
    // that could overflow.
    if (start > end || end > fw->num_values || end > fw->data.size() / bytes_per_value_)
      return std::unexpected(bad_range(block, start, end, fw->num_values, origin));
    const uint8_t* src = fw->data.data();
    // Rows 2..5 of 4-byte values are bytes 8..20.
    values_.insert(values_.end(), src + start * bytes_per_value_, src + end * bytes_per_value_);
    return {};
  }
  DataBlock finish() && override {
    // Counted before the vector is moved out on the next line.
    const uint64_t n = values_.size() / bytes_per_value_;
    return FixedWidthDataBlock{VimraBuffer::owned(std::move(values_)), bits_per_value_, n, BlockInfo::create()};
  }

 private:
  uint64_t bits_per_value_;
  uint64_t bytes_per_value_;
  std::vector<uint8_t> values_;
};

class BitmapBlockBuilder final : public TypedBlockBuilder {
 public:
  // The estimate is in bytes, while the bitmap builder counts bits.
  explicit BitmapBlockBuilder(uint64_t estimate) : bits_(estimate * 8) {}
  std::string debug_string() const override { return fmt::format("BitmapDataBlockBuilder {{ values: {} bits }}", bits_.len()); }
  Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) override {
    const auto* fw = block.get_if<FixedWidthDataBlock>();
    if (!fw || fw->bits_per_value != 1)
      return std::unexpected(origin.corrupt(fmt::format("a {} block joined to a bitmap", block.name())));
    if (end > fw->num_values) return std::unexpected(bad_range(block, start, end, fw->num_values, origin));
    return bits_.append(block, start, end, origin);
  }
  DataBlock finish() && override { return std::move(bits_).finish(); }

 private:
  BitmapDataBlockBuilder bits_;
};

// Keeps validity bits and values in step by appending the same rows to both. The bits go in first,
// so an error from the inner builder leaves the two at different lengths; after a failed append
// the builder must not be finished.
class NullableDataBlockBuilder final : public TypedBlockBuilder {
 public:
  NullableDataBlockBuilder(std::unique_ptr<TypedBlockBuilder> inner, uint64_t estimate)
      : inner_(std::move(inner)), validity_(estimate * 8) {}
  std::string debug_string() const override {
    return fmt::format("NullableDataBlockBuilder {{ inner: {}, validity: {} bits }}", inner_->debug_string(),
                       validity_.len());
  }
  Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) override {
    const auto* nb = VIMRA_TRY(as_shape<NullableDataBlock>(block, "NullableDataBlockBuilder", origin));
    const uint64_t n = nb->data ? nb->data->num_values() : 0;
    if (start > end || end > n) return std::unexpected(bad_range(block, start, end, n, origin));
    // The null bits are wrapped as a block of 1-bit values so the bitmap builder can take them.
    // Its count is rounded up to whole bytes and may include padding, which is why the range was
    // checked against the number of values above.
    VIMRA_TRY(validity_.append(FixedWidthDataBlock{nb->nulls, 1, nb->nulls.size() * 8, BlockInfo()}, start, end, origin));
    return inner_->append(*nb->data, start, end, origin);
  }
  DataBlock finish() && override {
    auto data = std::make_unique<DataBlock>(std::move(*inner_).finish());
    auto bits = std::move(validity_).finish();
    // Just the bytes of the finished bitmap are kept; the block around them is dropped.
    return NullableDataBlock{std::move(data), std::move(bits.as<FixedWidthDataBlock>().data), BlockInfo::create()};
  }

 private:
  std::unique_ptr<TypedBlockBuilder> inner_;
  BitmapDataBlockBuilder validity_;
};

class FixedSizeListBlockBuilder final : public TypedBlockBuilder {
 public:
  FixedSizeListBlockBuilder(std::unique_ptr<TypedBlockBuilder> inner, uint64_t dimension)
      : inner_(std::move(inner)), dimension_(dimension) {}
  std::string debug_string() const override {
    return fmt::format("FixedSizeListBlockBuilder {{ inner: {}, dimension: {} }}", inner_->debug_string(), dimension_);
  }
  Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) override {
    const auto* fsl = VIMRA_TRY(as_shape<FixedSizeListBlock>(block, "FixedSizeListBlockBuilder", origin));
    if (fsl->dimension != dimension_)
      return std::unexpected(origin.corrupt(fmt::format("lists of {} items joined to lists of {} items", fsl->dimension, dimension_)));
    // Ensures that `end * dimension_` below cannot overflow. The `max` keeps a dimension of 0 from
    // dividing by zero. Whether the items exist is left to the inner builder, which sees the
    // scaled range.
    if (start > end || end > std::numeric_limits<uint64_t>::max() / std::max<uint64_t>(dimension_, 1))
      return std::unexpected(bad_range(block, start, end, 0, origin));
    // With lists of 4 items, rows 2..5 are items 8..20.
    return inner_->append(*fsl->child, start * dimension_, end * dimension_, origin);
  }
  DataBlock finish() && override {
    return FixedSizeListBlock{std::make_unique<DataBlock>(std::move(*inner_).finish()), dimension_};
  }

 private:
  std::unique_ptr<TypedBlockBuilder> inner_;
  uint64_t dimension_;
};

// Joins strings or byte values by rebasing their offsets onto the bytes collected so far.
// `offsets_` starts with a 0 and then gets one end offset per value, so it holds one entry more
// than there are values, and a builder that got no rows finishes as a valid empty block.
template <typename O>
class VariableWidthDataBlockBuilder final : public TypedBlockBuilder {
 public:
  VariableWidthDataBlockBuilder(uint64_t estimate, uint64_t items) {
    offsets_.reserve(items + 1);
    offsets_.push_back(0);
    bytes_.reserve(estimate);
  }
  std::string debug_string() const override {
    return fmt::format("VariableWidthDataBlockBuilder {{ offsets: {} entries, bytes: {} }}", offsets_.size(),
                       bytes_.size());
  }
  Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) override {
    const auto* vw = VIMRA_TRY(as_shape<VariableWidthBlock>(block, "VariableWidthDataBlockBuilder", origin));
    if (vw->bits_per_offset != sizeof(O) * 8)
      return std::unexpected(origin.corrupt(fmt::format("{}-bit offsets joined to {}-bit offsets", vw->bits_per_offset, sizeof(O) * 8)));
    const rt::LeValues<O> offsets(vw->offsets.bytes());
    // Row `end - 1` needs the offset at `end`, so `end` must be a valid index: three values come
    // with four offsets.
    if (start > end || end > vw->num_values || end >= offsets.size())
      return std::unexpected(bad_range(block, start, end, vw->num_values, origin));
    // An empty range adds nothing, and its offsets are not examined.
    if (start == end) return {};
    // A negative offset turns into a huge unsigned number and so fails the bounds check that
    // follows.
    const uint64_t from = static_cast<uint64_t>(offsets[start]), to = static_cast<uint64_t>(offsets[end]);
    if (from > to || to > vw->data.size())
      return std::unexpected(origin.corrupt(fmt::format("value bytes {}..{} of a decoded block of {} bytes", from, to, vw->data.size())));
    // The limit applies to the joined total, not to one piece: two pieces of 1.5 GB each fit alone
    // but not together. This is reported as invalid input rather than corruption, because the
    // blocks themselves can be sound.
    if constexpr (sizeof(O) == 4) {
      // 32-bit offsets cannot address more: the reader must ask for a large container type.
      if (bytes_.size() + (to - from) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return std::unexpected(VimraError::invalid_input(
            "A single batch had more than i32::MAX bytes of values and so a large container type is required"));
    }
    // Rebased in one pass; a decrease anywhere shows as a wrap that the last check catches.
    const uint64_t base = bytes_.size();
    // Remembers the old length, so that a failure can cut the list back to it.
    const size_t at = offsets_.size();
    // Say 10 bytes are collected and the piece's offsets are 5, 8, 12. Then `from` is 5, `base` is
    // 10, and the new end offsets are 13 and 17.
    offsets_.resize(at + (end - start));
    O* out = offsets_.data() + at;
    bool monotonic = true;
    uint64_t prev = from;
    for (uint64_t i = 0; i < end - start; ++i) {
      const uint64_t cur = static_cast<uint64_t>(offsets[start + 1 + i]);
      // The flag is gathered without leaving the loop and tested once after it. The last offset
      // read is `to`, so a run that does not decrease stays within `from`..`to`, which was checked
      // against the data.
      monotonic &= cur >= prev;
      prev = cur;
      out[i] = static_cast<O>(base + (cur - from));
    }
    if (!monotonic) {
      // The value bytes have not been added yet, so cutting the offsets back restores the builder
      // to its state before the call.
      offsets_.resize(at);
      return std::unexpected(origin.corrupt("the offsets of a decoded block decrease"));
    }
    bytes_.insert(bytes_.end(), vw->data.data() + from, vw->data.data() + to);
    return {};
  }
  DataBlock finish() && override {
    const uint64_t n = offsets_.size() - 1;
    // The offsets are copied because a vector of `O` cannot give its memory to a vector of bytes;
    // the value bytes are moved without a copy.
    std::vector<uint8_t> offsets(offsets_.size() * sizeof(O));
    std::memcpy(offsets.data(), offsets_.data(), offsets.size());
    return VariableWidthBlock{VimraBuffer::owned(std::move(bytes_)), VimraBuffer::owned(std::move(offsets)),
                              static_cast<uint8_t>(sizeof(O) * 8), n, BlockInfo::create()};
  }

 private:
  std::vector<O> offsets_;
  std::vector<uint8_t> bytes_;
};

// Joins packed structs field by field. Fields are matched by position, and each child gets the
// same row range, so the children stay equally long as long as no append fails.
class StructDataBlockBuilder final : public TypedBlockBuilder {
 public:
  explicit StructDataBlockBuilder(std::vector<std::unique_ptr<TypedBlockBuilder>> children)
      : children_(std::move(children)) {}
  std::string debug_string() const override {
    return fmt::format("StructDataBlockBuilder {{ children: {} }}", children_.size());
  }
  Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) override {
    const auto* sb = VIMRA_TRY(as_shape<StructDataBlock>(block, "StructDataBlockBuilder", origin));
    if (sb->children.size() < children_.size())
      return std::unexpected(origin.corrupt(fmt::format("a struct of {} fields joined to one of {}", sb->children.size(), children_.size())));
    for (size_t k = 0; k < children_.size(); ++k) VIMRA_TRY(children_[k]->append(sb->children[k], start, end, origin));
    return {};
  }
  DataBlock finish() && override {
    StructDataBlock out;
    for (auto& c : children_) out.children.push_back(std::move(*c).finish());
    out.block_info = BlockInfo::create();
    return out;
  }

 private:
  std::vector<std::unique_ptr<TypedBlockBuilder>> children_;
};

}  // namespace

// Builds the builder for a block's shape, recursing into nullable and list blocks. `estimate` is
// the expected size in bytes and `items` the expected number of values at this level; blocks
// appended later may exceed both.
Result<std::unique_ptr<TypedBlockBuilder>> make_block_builder(const DataBlock& block, const FileOrigin& origin,
                                                              uint64_t estimate, uint64_t items) {
  if (const auto* nb = block.get_if<NullableDataBlock>()) {
    if (!nb->data) return std::unexpected(origin.corrupt("a nullable block without data"));
    // One sixteenth of the estimate goes to the validity bits and the rest to the values, so 1600
    // bytes split into 100 and 1500.
    VIMRA_ASSIGN_OR_RETURN(auto inner, make_block_builder(*nb->data, origin, estimate - estimate / 16, items));
    return std::unique_ptr<TypedBlockBuilder>(std::make_unique<NullableDataBlockBuilder>(std::move(inner), estimate / 16));
  }
  if (const auto* fw = block.get_if<FixedWidthDataBlock>()) {
    // Must come before the whole-byte check, which would refuse a width of 1.
    if (fw->bits_per_value == 1) return std::unique_ptr<TypedBlockBuilder>(std::make_unique<BitmapBlockBuilder>(estimate));
    if (fw->bits_per_value == 0 || fw->bits_per_value % 8 != 0)
      return std::unexpected(origin.corrupt(fmt::format("decoded values of {} bits are not whole bytes", fw->bits_per_value)));
    return std::unique_ptr<TypedBlockBuilder>(std::make_unique<FixedWidthDataBlockBuilder>(fw->bits_per_value, estimate));
  }
  if (const auto* fsl = block.get_if<FixedSizeListBlock>()) {
    if (!fsl->child) return std::unexpected(origin.corrupt("a fixed-size list block without items"));
    // The bytes stay the same one level down but the count grows: 100 lists of 8 items are 800
    // items.
    VIMRA_ASSIGN_OR_RETURN(auto inner, make_block_builder(*fsl->child, origin, estimate, items * fsl->dimension));
    return std::unique_ptr<TypedBlockBuilder>(std::make_unique<FixedSizeListBlockBuilder>(std::move(inner), fsl->dimension));
  }
  if (const auto* vw = block.get_if<VariableWidthBlock>()) {
    // The first block's offset width picks the builder type, and append refuses pieces with the
    // other width.
    if (vw->bits_per_offset == 32)
      return std::unique_ptr<TypedBlockBuilder>(std::make_unique<VariableWidthDataBlockBuilder<int32_t>>(estimate, items));
    if (vw->bits_per_offset == 64)
      return std::unique_ptr<TypedBlockBuilder>(std::make_unique<VariableWidthDataBlockBuilder<int64_t>>(estimate, items));
    return std::unexpected(origin.corrupt(fmt::format("decoded offsets of {} bits", static_cast<int>(vw->bits_per_offset))));
  }
  if (const auto* sb = block.get_if<StructDataBlock>()) {
    uint64_t total_bits = 0;
    // Checks every field before any builder is made; the second loop relies on this when it takes
    // each child as fixed-width without asking.
    for (const auto& c : sb->children) {
      const auto* fw = c.get_if<FixedWidthDataBlock>();
      if (!fw)
        return std::unexpected(VimraError::not_supported(
            "Currently StructDataBlockBuilder is only used in packed-struct encoding, and currently in packed-struct "
            "encoding, only fixed-width fields are supported."));
      if (fw->bits_per_value == 0 || fw->bits_per_value % 8 != 0)
        return std::unexpected(origin.corrupt(fmt::format("packed fields of {} bits are not whole bytes", fw->bits_per_value)));
      total_bits += fw->bits_per_value;
    }
    // Spreads the estimate over the fields by width. Fields of 32 and 64 bits make 12-byte rows,
    // so 1200 bytes are 100 rows, and the fields reserve 400 and 800 bytes. A struct without
    // fields has 0 bits and would otherwise divide by zero.
    const uint64_t rows = total_bits >= 8 ? estimate / (total_bits / 8) : 0;
    std::vector<std::unique_ptr<TypedBlockBuilder>> children;
    for (const auto& c : sb->children) {
      const uint64_t bits = c.as<FixedWidthDataBlock>().bits_per_value;
      children.push_back(std::make_unique<FixedWidthDataBlockBuilder>(bits, rows * bits / 8));
    }
    return std::unique_ptr<TypedBlockBuilder>(std::make_unique<StructDataBlockBuilder>(std::move(children)));
  }
  return std::unexpected(
      VimraError::not_supported(fmt::format("a decoded {} block cannot be joined with others", block.name())));
}

// The builder is made on the first call, when a block is there to show the shape. The range plays
// no part in that, so even an empty range fixes the shape for later calls.
Status DataBlockBuilder::append(const DataBlock& block, uint64_t start, uint64_t end) {
  if (!builder_) {
    VIMRA_ASSIGN_OR_RETURN(builder_, make_block_builder(block, origin_, estimated_size_bytes_, estimated_items_));
  }
  return builder_->append(block, start, end, origin_);
}

Result<DataBlock> DataBlockBuilder::finish() && {
  // Without a block no shape is known, so not even an empty result can be made. One append of an
  // empty range is enough to get an empty block.
  if (!builder_) return std::unexpected(VimraError::internal("DataBlockBuilder didn't see any data"));
  auto out = std::move(*builder_).finish();
  builder_.reset();
  return out;
}

}  // namespace vimra::encoding
