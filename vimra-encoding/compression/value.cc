// The flat value encoding of format 2.1 (fixed-width values and fixed-size lists of them) and
// the constant block.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/compression/internal.h"

namespace vimra::encoding {

using namespace detail21;

// Sizes 1 and 12 with log 0 print as {[1, 12], 0}. The outer braces are doubled because fmt reads
// single ones as placeholders.
void PrintTo(const EncodedChunk& c, std::ostream* os) {
  *os << fmt::format("{{[{}], {}}}", fmt::join(c.buffer_sizes, ", "), c.values_log2);
}

namespace detail21 {

// Picks how many values a full chunk holds, as a power of two. With whole_bytes the width is in
// bytes and the search starts at 2 values. Without it the width is in bits and the search starts
// at 8, so a full chunk ends on a byte boundary whatever the width. `log` goes up with each
// doubling, which keeps n equal to 1 << log.
Result<FlatChunkSize> flat_chunk_size(uint64_t word_bytes, bool whole_bytes) {
  uint64_t n = whole_bytes ? 2 : 8;
  uint8_t log = whole_bytes ? 1 : 3;
  auto s0 = checked_mul(word_bytes, 2);
  // Refused, not asserted: a user's column of values (or rows) this wide would otherwise stop the process.
  if (!s0 || *s0 >= MAX_MINIBLOCK_BYTES) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "a value (or row) of {} bytes is too wide for a mini-block chunk (below {} bytes per two values)",
        whole_bytes ? word_bytes : word_bytes / 8, MAX_MINIBLOCK_BYTES)));
  }
  uint64_t s = *s0;
  // The test looks one doubling ahead, so s stays below MAX_MINIBLOCK_BYTES. For 4-byte values (n,
  // s) runs (2, 8), (4, 16), (8, 32) until the byte or the value limit ends it.
  while (2 * s < MAX_MINIBLOCK_BYTES && n < MAX_MINIBLOCK_VALUES) {
    n *= 2;
    s *= 2;
    ++log;
  }
  // For bit widths the division leaves no remainder, since n is a multiple of 8: 8 values of 12
  // bits give 12 bytes.
  return FlatChunkSize{n, log, whole_bytes ? word_bytes * n : word_bytes * n / 8};
}

}  // namespace detail21

namespace {

// The levels of a fixed-size list block, outermost first, and the items beneath them.
struct ListShape {
  struct Layer {
    uint64_t dimension;
    // Points into the block that list_shape walked, so that block must outlive the shape.
    const VimraBuffer* validity;  // null when the level's items carry none
    uint64_t cum;                 // bits of this level's validity per top-level row
  };
  std::vector<Layer> layers;
  FixedWidthDataBlock* items = nullptr;
  uint64_t items_per_value = 1;
  // Validity bytes of one row, with each level's bits padded to whole bytes. It is 0 exactly when
  // no level has validity, because dimensions are at least 1.
  uint64_t vbytes = 0;
};

// Walks down the nested lists and gathers dimensions, bitmaps and the leaf block without copying
// data. For a list of 3 over a list of 2, both with nullable items, the cum values are 3 and 6,
// items_per_value is 6 and vbytes is 1 + 1 = 2.
Result<ListShape> list_shape(FixedSizeListBlock& top) {
  ListShape shape;
  DataBlock* level = nullptr;
  FixedSizeListBlock* list = &top;
  while (list != nullptr) {
    // Refusing 0 here keeps items_per_value above 0, so callers can divide by it.
    if (list->dimension == 0) return std::unexpected(VimraError::not_supported("a fixed-size list of dimension 0"));
    auto items = checked_mul(shape.items_per_value, list->dimension);
    if (!items) return std::unexpected(VimraError::invalid_input("fixed-size list dimensions overflow"));
    shape.items_per_value = *items;
    DataBlock* child = list->child.get();
    const VimraBuffer* validity = nullptr;
    // A nullable wrapper describes the items of the list above it, so its bitmap is recorded with
    // that layer and the walk goes on with the data beneath.
    if (auto* nb = child->get_if<NullableDataBlock>()) {
      validity = &nb->nulls;
      child = nb->data.get();
      shape.vbytes += ceil_div(shape.items_per_value, 8);
    }
    shape.layers.push_back({list->dimension, validity, shape.items_per_value});
    level = child;
    list = child->get_if<FixedSizeListBlock>();
  }
  shape.items = level->get_if<FixedWidthDataBlock>();
  if (shape.items == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("a fixed-size list over a {} block cannot be stored as flat values", level->name())));
  }
  return shape;
}

pb21::CompressiveEncoding list_encoding(const ListShape& shape) {
  auto e = flat_encoding(shape.items->bits_per_value);
  // Wraps from the leaf outwards, innermost list first, so the record nests in the same order as
  // the blocks. ValueDecompressor::from_fsl reads it from the outside in.
  for (auto it = shape.layers.rbegin(); it != shape.layers.rend(); ++it) {
    pb21::CompressiveEncoding outer;
    auto* fsl = outer.mutable_fixed_size_list();
    fsl->set_items_per_value(it->dimension);
    fsl->set_has_validity(it->validity != nullptr);
    *fsl->mutable_values() = std::move(e);
    e = std::move(outer);
  }
  return e;
}

// Nothing is rearranged: the chunks describe consecutive stretches of one buffer, which is moved
// to the output at the end. Full chunks share one size and log, and the bytes behind them go to
// the closing chunk.
Result<MiniBlockCompressed> compress_flat_mini_block(FixedWidthDataBlock& fw) {
  const uint64_t w = fw.bits_per_value;
  VIMRA_ASSIGN_OR_RETURN(auto size, w % 8 == 0 ? flat_chunk_size(w / 8, true) : flat_chunk_size(w, false));
  // Chunk sizes are stored in 16 bits, so a larger one would be cut off by the casts below.
  VIMRA_CHECK(size.bytes <= 0xFFFF);
  ChunkedBuffers out;
  uint64_t chunked = 0, full_bytes = 0;
  while (chunked + size.values <= fw.num_values) {
    out.chunks.push_back({{static_cast<uint16_t>(size.bytes)}, size.log});
    chunked += size.values;
    full_bytes += size.bytes;
  }
  // The shorter-than test has to come first, as the unsigned subtraction would otherwise wrap. The
  // second test keeps the closing chunk's size within 16 bits.
  if (fw.data.size() < full_bytes || fw.data.size() - full_bytes > 0xFFFF) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "a flat block of {} values of {} bits has {} data bytes", fw.num_values, w, fw.data.size())));
  }
  out.chunks.push_back({{static_cast<uint16_t>(fw.data.size() - full_bytes)}, 0});
  out.num_values = fw.num_values;
  out.buffers.push_back(std::move(fw.data));
  return MiniBlockCompressed{std::move(out), flat_encoding(w)};
}

// Cuts the rows into chunks that hold one validity piece per nullable level, outermost first, and
// then the items. The items buffer is moved over unchanged, while validity is copied because a
// chunk's piece has to begin on a byte boundary.
Result<MiniBlockCompressed> compress_list_mini_block(FixedSizeListBlock& list) {
  VIMRA_ASSIGN_OR_RETURN(ListShape shape, list_shape(list));
  const uint64_t bits_per_item = shape.items->bits_per_value;
  auto row_bits_opt = checked_mul(shape.items_per_value, bits_per_item);
  if (!row_bits_opt) return std::unexpected(VimraError::invalid_input("fixed-size list rows overflow"));
  const uint64_t row_bits = *row_bits_opt;
  const bool whole = row_bits % 8 == 0;
  // The width passed in is a row plus its padded validity. Inside a chunk the validity bits of the
  // rows are packed without that padding, so this is an upper estimate: 8 rows of 3 bits take 3
  // bytes, not 8.
  VIMRA_ASSIGN_OR_RETURN(auto size, whole ? flat_chunk_size(row_bits / 8 + shape.vbytes, true)
                                          : flat_chunk_size(row_bits + 8 * shape.vbytes, false));
  const uint64_t rows = shape.items_per_value == 0 ? 0 : shape.items->num_values / shape.items_per_value;
  if (shape.items->data.size() < ceil_div(rows * row_bits, 8)) {
    return std::unexpected(VimraError::invalid_input("a fixed-size list's items are shorter than its rows"));
  }
  std::vector<std::vector<uint8_t>> validity;
  for (const auto& l : shape.layers) {
    if (l.validity != nullptr) validity.emplace_back();
  }
  ChunkedBuffers out;
  for (uint64_t r = 0; r < rows;) {
    const uint64_t count = std::min(size.values, rows - r);
    EncodedChunk chunk;
    size_t v = 0;
    for (const auto& l : shape.layers) {
      if (l.validity == nullptr) continue;
      // The offset need not fall on a byte. With 2 rows per chunk and cum 3, the second chunk
      // starts at bit 6, and bit_slice moves that bit down to bit 0.
      VIMRA_ASSIGN_OR_RETURN(VimraBuffer piece, bit_slice(*l.validity, r * l.cum, count * l.cum));
      auto bytes = piece.bytes();
      const uint64_t want = ceil_div(count * l.cum, 8);
      if (want > 0xFFFF) return std::unexpected(VimraError::invalid_input("a validity piece overflows its chunk"));
      validity[v].insert(validity[v].end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(want));
      chunk.buffer_sizes.push_back(static_cast<uint16_t>(want));
      ++v;
    }
    // A full chunk has whole-byte rows or a multiple of 8 rows, so it ends on a byte boundary and
    // the next chunk's items start cleanly. Rounding up can matter for a short last chunk only.
    const uint64_t values_bytes = ceil_div(count * row_bits, 8);
    if (values_bytes > 0xFFFF) return std::unexpected(VimraError::invalid_input("a values piece overflows its chunk"));
    chunk.buffer_sizes.push_back(static_cast<uint16_t>(values_bytes));
    // Log 0 takes the place of a count in a short last chunk; its rows are what num_values leaves
    // after the full ones.
    chunk.values_log2 = count == size.values ? size.log : 0;
    out.chunks.push_back(std::move(chunk));
    r += count;
  }
  auto encoding = list_encoding(shape);
  // Validity goes before the values, in the order of buffer_sizes. ValueDecompressor::decompress
  // relies on the values being last.
  for (auto& bytes : validity) out.buffers.push_back(VimraBuffer::owned(std::move(bytes)));
  // The items block is owned by `list`, which the caller consumed.
  out.buffers.push_back(std::move(shape.items->data));
  out.num_values = rows;
  return MiniBlockCompressed{std::move(out), std::move(encoding)};
}

// Makes one fixed-width value of each row. Without validity the items buffer is kept and just
// described with a larger width. With validity the rows are zipped: a padded bitmap piece for each
// nullable level, outermost first, then the row's items. Dimensions 3 and 2 over 16-bit items,
// nullable at both levels, give 1 + 1 + 12 = 14 bytes, or 112 bits.
Result<PerValueCompressed> compress_list_per_value(FixedSizeListBlock& list) {
  VIMRA_ASSIGN_OR_RETURN(ListShape shape, list_shape(list));
  const uint64_t bits_per_item = shape.items->bits_per_value;
  const uint64_t rows = shape.items->num_values / shape.items_per_value;
  auto encoding = list_encoding(shape);
  auto row_bits = checked_mul(shape.items_per_value, bits_per_item);
  if (!row_bits) return std::unexpected(VimraError::invalid_input("fixed-size list rows overflow"));
  if (shape.vbytes == 0) {
    // Rows that are not whole bytes come back as they are: the full-zip writer refuses them.
    return PerValueCompressed{DataBlock(fixed_width(std::move(shape.items->data), *row_bits, rows)), std::move(encoding)};
  }
  // item_bytes divides the width by 8 and memcpy moves whole bytes, so a 12-bit item would lose
  // its upper part.
  if (bits_per_item % 8 != 0) {
    return std::unexpected(VimraError::not_supported(fmt::format(
        "full-zip rows with validity need items of whole bytes, not {} bits", bits_per_item)));
  }
  const uint64_t item_bytes = shape.items_per_value * (bits_per_item / 8);
  const uint64_t row_bytes = shape.vbytes + item_bytes;
  auto total = checked_mul(rows, row_bytes);
  // Testing total first also covers rows * item_bytes: item_bytes is no larger than row_bytes, so
  // that product cannot overflow when total fits.
  if (!total || shape.items->data.size() < rows * item_bytes) {
    return std::unexpected(VimraError::invalid_input("a fixed-size list's items are shorter than its rows"));
  }
  for (const auto& l : shape.layers) {
    // The copy loop reads the bitmaps without bounds checks, so their length is settled here.
    if (l.validity != nullptr && l.validity->size() < ceil_div(rows * l.cum, 8)) {
      return std::unexpected(VimraError::invalid_input("a fixed-size list's validity is shorter than its items"));
    }
  }
  // Zeroed because the loop below only sets bits; cleared bits and padding are left as they are.
  std::vector<uint8_t> out(*total, 0);
  const uint8_t* items = shape.items->data.data();
  uint8_t* p = out.data();
  for (uint64_t row = 0; row < rows; ++row) {
    for (const auto& l : shape.layers) {
      if (l.validity == nullptr) continue;
      const uint8_t* src = l.validity->data();
      const uint64_t base = row * l.cum;
      for (uint64_t j = 0; j < l.cum; ++j) {
        const uint64_t bit = base + j;
        if ((src[bit / 8] >> (bit % 8)) & 1) p[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
      }
      p += ceil_div(l.cum, 8);
    }
    if (item_bytes > 0) std::memcpy(p, items + row * item_bytes, item_bytes);
    p += item_bytes;
  }
  return PerValueCompressed{DataBlock(fixed_width(VimraBuffer::owned(std::move(out)), 8 * row_bytes, rows)),
                            std::move(encoding)};
}

}  // namespace

// The helpers move buffers out of `block`, which this method holds by value, so the block is used
// up by the call.
Result<MiniBlockCompressed> ValueEncoder::compress_mini_block(DataBlock block) const {
  if (auto* fw = block.get_if<FixedWidthDataBlock>()) return compress_flat_mini_block(*fw);
  if (auto* list = block.get_if<FixedSizeListBlock>()) return compress_list_mini_block(*list);
  return std::unexpected(VimraError::invalid_input(
      fmt::format("Cannot compress a data block of type {} with ValueEncoder", block.name())));
}

Result<PerValueCompressed> ValueEncoder::compress_per_value(DataBlock block) const {
  if (auto* fw = block.get_if<FixedWidthDataBlock>()) {
    // Values that are not whole bytes come back as they are: the full-zip writer refuses them.
    auto encoding = flat_encoding(fw->bits_per_value);
    // `fw` points into `block`, so the encoding has to be built before the block is moved.
    return PerValueCompressed{std::move(block), std::move(encoding)};
  }
  if (auto* list = block.get_if<FixedSizeListBlock>()) return compress_list_per_value(*list);
  return std::unexpected(VimraError::invalid_input(
      fmt::format("not implemented: Cannot compress block of type {} with ValueEncoder", block.name())));
}

// Returns the bare data buffer. Width and count do not travel with it, so the reader has to supply
// them.
Result<VimraBuffer> ValueEncoder::compress_block(DataBlock block) const {
  auto* fw = block.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Cannot compress a data block of type {} with ValueEncoder", block.name())));
  }
  return std::move(fw->data);
}

// ---- decompression ----

ValueDecompressor ValueDecompressor::from_flat(const pb21::Flat& flat) {
  // One item per value and no layers: the loops over layers_ in the decompress overloads then do
  // nothing, and a plain fixed-width block comes out.
  return ValueDecompressor(flat.bits_per_value(), flat.bits_per_value(), 1, {});
}

// Recovers from the stored record what list_shape found in the blocks. Dimensions 3 and 2 with
// validity at both levels over 16-bit items give 6 items and 2 validity bytes, so bits_per_value
// is 96 + 16 = 112, the row width that compress_list_per_value writes.
Result<ValueDecompressor> ValueDecompressor::from_fsl(const pb21::FixedSizeList& top, const FileOrigin& origin) {
  std::vector<ValueFslDesc> layers;
  uint64_t items = 1, vbytes = 0;
  const pb21::FixedSizeList* fsl = &top;
  while (true) {
    // Decompression divides by the dimensions, so a stored 0 must be stopped here.
    if (fsl->items_per_value() == 0) return std::unexpected(origin.corrupt("a fixed-size list of dimension 0"));
    auto next = checked_mul(items, fsl->items_per_value());
    if (!next || *next > (uint64_t{1} << 32)) {
      return std::unexpected(origin.corrupt("fixed-size list dimensions overflow"));
    }
    items = *next;
    layers.push_back({fsl->items_per_value(), fsl->has_validity()});
    if (fsl->has_validity()) vbytes += ceil_div(items, 8);
    if (!fsl->has_values()) return std::unexpected(origin.corrupt("a fixed-size list record without its values"));
    const auto& v = fsl->values();
    if (v.has_fixed_size_list()) {
      fsl = &v.fixed_size_list();
      continue;
    }
    if (!v.has_flat()) {
      return std::unexpected(origin.corrupt("a fixed-size list record must end in flat values"));
    }
    const uint64_t bits = v.flat().bits_per_value();
    auto row = checked_mul(items, bits);
    if (bits > 64 * 1024 || !row || *row > (uint64_t{1} << 40)) {
      return std::unexpected(origin.corrupt("fixed-size list rows overflow"));
    }
    return ValueDecompressor(bits, *row + 8 * vbytes, items, std::move(layers));
  }
}

std::string ValueDecompressor::debug_string() const {
  std::string layers;
  for (const auto& l : layers_) {
    if (!layers.empty()) layers += ", ";
    layers += fmt::format("ValueFslDesc {{ dimension: {}, has_validity: {} }}", l.dimension, l.has_validity);
  }
  return fmt::format("ValueDecompressor {{ bits_per_item: {}, bits_per_value: {}, items_per_value: {}, layers: [{}] }}",
                     bits_per_item_, bits_per_value_, items_per_value_, layers);
}

namespace {

// Bytes of `count` items of `bits`, refusing a buffer that holds fewer.
Status check_holds(const VimraBuffer& buf, uint64_t count, uint64_t bits, std::string_view what,
                   const FileOrigin& origin) {
  // A longer buffer passes. A bit count for which no byte size can be given is treated as corrupt
  // too.
  auto need = bytes_for_bits(count, bits);
  if (!need || buf.size() < *need) {
    return std::unexpected(origin.corrupt(fmt::format("a chunk's {} buffer holds {} bytes, short of {} values of {} bits",
                                                        what, buf.size(), count, bits)));
  }
  return {};
}

}  // namespace

Result<DataBlock> ValueDecompressor::decompress(std::vector<VimraBuffer> buffers, uint64_t num_values,
                                                const FileOrigin& origin) const {
  size_t validity_layers = 0;
  for (const auto& l : layers_) validity_layers += l.has_validity ? 1 : 0;
  if (buffers.size() < 1 + validity_layers) {
    return std::unexpected(origin.corrupt(fmt::format(
        "a flat chunk has {} buffers, fewer than the {} its layers need", buffers.size(), 1 + validity_layers)));
  }
  auto items = checked_mul(num_values, items_per_value_);
  if (!items) return std::unexpected(origin.corrupt("a flat chunk's value count overflows"));
  // Buffers are taken from the back: the values first, then validity from the innermost layer
  // outwards. Surplus buffers at the front would go unread.
  size_t next = buffers.size() - 1;
  VIMRA_TRY(check_holds(buffers[next], *items, bits_per_item_, "values", origin));
  DataBlock block(fixed_width(std::move(buffers[next]), bits_per_item_, *items));
  // The number of items at the level in hand. For 4 rows of dimensions 3 and 2 it starts at 24,
  // the bits the inner validity needs, drops to 12 for the outer one and ends at 4.
  uint64_t count = *items;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (it->has_validity) {
      --next;
      VIMRA_TRY(check_holds(buffers[next], count, 1, "validity", origin));
      block = DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(block)), std::move(buffers[next]),
                                          BlockInfo::create()});
    }
    block = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(block)), it->dimension});
    count /= it->dimension;
  }
  return block;
}

// Here num_values counts leaf items: layers_ and items_per_value_ play no part, which matches
// compress_block taking fixed-width data alone.
Result<DataBlock> ValueDecompressor::decompress(VimraBuffer data, uint64_t num_values, const FileOrigin& origin) const {
  VIMRA_TRY(check_holds(data, num_values, bits_per_item_, "block", origin));
  return DataBlock(fixed_width(std::move(data), bits_per_item_, num_values));
}

// Reverses compress_list_per_value. Rows without validity are plain items already and keep their
// buffer; zipped rows are split into one bitmap per nullable level and one values buffer, which
// are then wrapped layer by layer.
Result<DataBlock> ValueDecompressor::decompress(FixedWidthDataBlock data, uint64_t num_values,
                                                const FileOrigin& origin) const {
  auto items = checked_mul(num_values, items_per_value_);
  if (!items) return std::unexpected(origin.corrupt("a per-value block's value count overflows"));
  bool any_validity = false;
  for (const auto& l : layers_) any_validity |= l.has_validity;
  if (!any_validity) {
    VIMRA_TRY(check_holds(data.data, *items, bits_per_item_, "per-value", origin));
    DataBlock block(fixed_width(std::move(data.data), bits_per_item_, *items));
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      block = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(block)), it->dimension});
    }
    return block;
  }
  if (bits_per_item_ % 8 != 0) {
    return std::unexpected(origin.corrupt(fmt::format(
        "zipped rows with validity need items of whole bytes, not {} bits", bits_per_item_)));
  }
  const uint64_t b = bits_per_item_ / 8;
  struct Bits {
    uint64_t cum;
    std::vector<uint8_t> bytes;
  };
  std::vector<Bits> bitmaps;
  uint64_t c = 1, vbytes = 0;
  for (const auto& l : layers_) {
    c *= l.dimension;
    if (!l.has_validity) continue;
    vbytes += ceil_div(c, 8);
    // The length is not kept. The call is there to refuse a num_values * c without a valid size,
    // as the allocation further down multiplies unchecked.
    auto len = bytes_for_bits(num_values, c);
    if (!len) return std::unexpected(origin.corrupt("a per-value block's value count overflows"));
    bitmaps.push_back({c, {}});
  }
  const uint64_t d = c * b;
  auto record = checked_add(d, vbytes);
  auto expected = record ? checked_mul(num_values, *record) : std::nullopt;
  // Zipped rows must fill the buffer exactly. Since the bitmaps and values allocated below add up
  // to no more than the zipped data, a corrupt row count cannot ask for memory out of proportion
  // to the bytes present.
  if (!expected || data.data.size() != *expected) {
    return std::unexpected(origin.corrupt(fmt::format(
        "zipped rows hold {} bytes, not {} rows of {} bytes", data.data.size(), num_values, record.value_or(0))));
  }
  for (auto& bm : bitmaps) bm.bytes.assign(ceil_div(num_values * bm.cum, 8), 0);
  std::vector<uint8_t> values(num_values * d);
  const uint8_t* p = data.data.data();
  for (uint64_t row = 0; row < num_values; ++row) {
    for (auto& bm : bitmaps) {
      const uint64_t base = row * bm.cum;
      for (uint64_t j = 0; j < bm.cum; ++j) {
        // Each row's bits are padded to whole bytes, but a bitmap runs on without gaps, so the
        // padding is dropped: with cum 3, bits 0 to 2 of row 1 go to bits 3 to 5.
        if ((p[j / 8] >> (j % 8)) & 1) {
          const uint64_t bit = base + j;
          bm.bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
      }
      p += ceil_div(bm.cum, 8);
    }
    if (d > 0) std::memcpy(values.data() + row * d, p, d);
    p += d;
  }
  DataBlock block(fixed_width(VimraBuffer::owned(std::move(values)), bits_per_item_, *items));
  // The bitmaps were gathered outermost first, so a walk from the innermost layer takes them from
  // the back.
  size_t next = bitmaps.size();
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (it->has_validity) {
      --next;
      block = DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(block)),
                                          VimraBuffer::owned(std::move(bitmaps[next].bytes)), BlockInfo::create()});
    }
    block = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(block)), it->dimension});
  }
  return block;
}

// ---- constant ----

ConstantDecompressor::ConstantDecompressor(VimraBuffer scalar) : scalar_(std::move(scalar)) {
  (void)scalar_.borrow_and_clone();
}

std::string ConstantDecompressor::debug_string() const {
  return fmt::format("ConstantDecompressor {{ scalar: {} }}", scalar_.debug_string());
}

// The passed buffer is not read. The result carries the scalar once together with a count, so the
// value is not repeated num_values times in memory.
Result<DataBlock> ConstantDecompressor::decompress(VimraBuffer, uint64_t num_values, const FileOrigin&) const {
  return DataBlock(ConstantDataBlock{scalar_, num_values});
}

// ---- bitmaps ----

Result<VimraBuffer> bit_slice(const VimraBuffer& bitmap, uint64_t offset, uint64_t length) {
  auto end = checked_add(offset, length);
  if (!end || ceil_div(*end, 8) > bitmap.size()) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("bits [{}, {}) lie past a bitmap of {} bytes", offset, offset + length, bitmap.size())));
  }
  const uint64_t out_len = ceil_div(length, 8);
  // A byte-aligned start needs no shifting. Bits past `length` in the last byte stay as the bitmap
  // has them, unlike in the shifted path below.
  if (offset % 8 == 0) return bitmap.slice_with_length(offset / 8, out_len);
  std::vector<uint8_t> out(out_len, 0);
  const uint8_t* src = bitmap.data();
  const unsigned shift = offset % 8;
  const uint64_t first = offset / 8;
  const uint64_t last_byte = ceil_div(*end, 8);  // exclusive
  // Joins the upper bits of one source byte with the lower bits of the next. For offset 3 and
  // length 6, shift is 3 and the single output byte is src[0] >> 3 | src[1] << 5, masked to 6 bits
  // afterwards.
  for (uint64_t i = 0; i < out_len; ++i) {
    const uint64_t at = first + i;
    uint16_t v = src[at] >> shift;
    // The range may end within the current byte, and the bitmap may end there too, so the
    // neighbour is read only when the range reaches it.
    if (at + 1 < last_byte) v |= static_cast<uint16_t>(src[at + 1] << (8 - shift));
    out[i] = static_cast<uint8_t>(v);
  }
  // A length of 0 leaves `out` empty, and this test then also keeps back() from being called on
  // it.
  if (length % 8 != 0) out.back() &= static_cast<uint8_t>((1u << (length % 8)) - 1);
  return VimraBuffer::owned(std::move(out));
}

// Looks through lists and structs, so a list counts as nullable when its items are. Opaque and
// dictionary blocks give an error rather than a guess, also when met as a child.
Result<bool> is_nullable(const DataBlock& block) {
  if (block.is<AllNullDataBlock>() || block.is<NullableDataBlock>()) return true;
  if (auto* l = block.get_if<FixedSizeListBlock>()) return is_nullable(*l->child);
  if (auto* s = block.get_if<StructDataBlock>()) {
    for (const auto& c : s->children) {
      VIMRA_ASSIGN_OR_RETURN(bool n, is_nullable(c));
      // Returns at the first nullable child, so a later child that would give an error is not
      // reached.
      if (n) return true;
    }
    return false;
  }
  if (block.is<OpaqueBlock>()) {
    return std::unexpected(VimraError::internal("Does not make sense to ask if an Opaque block is nullable"));
  }
  if (block.is<DictionaryDataBlock>()) {
    return std::unexpected(
        VimraError::internal("not yet implemented: is_nullable for DictionaryDataBlock is not implemented yet"));
  }
  return false;
}

}  // namespace vimra::encoding
