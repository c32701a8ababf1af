// The three page layouts of format 2.1: mini-block chunks with a repetition index, full-zip
// rows of control words and values, and the all-null forms.
#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-encoding/bytepacked.h"
#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/structural/control_word.h"
#include "vimra-encoding/structural/page_encoder.h"

namespace vimra::encoding {

namespace {

namespace pb21 = ::vimra::encodings21;

// Chunk sizes are stored in 12 bits of 8 bytes and read with 16-bit counts.
constexpr uint64_t kMaxChunkBytes = 16384;
// Upper bound for level counts and level byte sizes, which the chunk header stores through
// put_u16; anything larger would lose its high bits there.
constexpr uint64_t kMaxU16 = 65535;

// Shared by the mini-block, full-zip and all-null layouts. The stored layer is the numeric value
// of the interpretation plus one, so renumbering either enum changes what pages say about their
// levels.
template <typename Layout>
void set_layers(Layout* layout, const std::vector<DefinitionInterpretation>& meaning) {
  for (auto m : meaning) layout->add_layers(static_cast<pb21::RepDefLayer>(static_cast<int>(m) + 1));
}

// The bounds count levels, not bytes: 100 to 150 gives 100 bytes starting at byte 200. Nothing is
// copied here; the shared pointer goes along with the bytes because the page is returned after the
// caller's SerializedRepDefs has gone. A missing stream or an empty range gives an empty buffer.
VimraBuffer levels_buffer(const std::shared_ptr<const std::vector<uint16_t>>& levels, size_t begin, size_t end) {
  if (!levels || begin == end) return VimraBuffer();
  const auto* p = reinterpret_cast<const uint8_t*>(levels->data() + begin);
  return VimraBuffer::borrowed(
      arrow::Buffer::from_foreign(p, static_cast<int64_t>((end - begin) * sizeof(uint16_t)), levels));
}

DataBlock level_block(const std::shared_ptr<const std::vector<uint16_t>>& levels, size_t begin, size_t end) {
  FixedWidthDataBlock b;
  b.data = levels_buffer(levels, begin, end);
  b.bits_per_value = 16;
  b.num_values = end - begin;
  return b;
}

// A nameless uint16 field, built on first use and kept, since the compression strategy wants a
// field and levels have none of their own.
const Field& levels_field() {
  static const Field f = *Field::try_from_arrow(*arrow::field("", arrow::uint16()));
  return f;
}

std::string column_name(const Field& field, uint32_t column_idx) {
  return fmt::format("column {} ({})", column_idx, field.name);
}

// One compressed piece of a level stream. num_levels counts the levels before compression and is
// known to fit 16 bits because compress_levels checks it first.
struct CompressedLevelsChunk {
  VimraBuffer data;
  uint16_t num_levels = 0;
};

// One whole level stream. chunks runs parallel to the value chunks, so the same position in both
// belongs to the same page chunk; repetition_index is set only for a stream compressed with
// max_rep above 0 and at least one chunk.
struct CompressedLevels {
  std::vector<CompressedLevelsChunk> chunks;
  pb21::CompressiveEncoding compression;
  std::optional<VimraBuffer> repetition_index;
};

// Cuts one level stream at the value chunks' bounds (counted on the definition levels, so
// both streams cut alike) and compresses every piece.
Result<CompressedLevels> compress_levels(const std::shared_ptr<const std::vector<uint16_t>>& levels,
                                         const SerializedRepDefs& repdefs, uint64_t num_items,
                                         const std::vector<EncodedChunk>& chunks, uint16_t max_rep,
                                         const CompressionStrategy& strategy, const std::string& column) {
  CompressedLevels out;
  // The compressor is chosen once from the whole stream and reused for every piece, because the
  // layout has room for a single compression description per stream.
  VIMRA_ASSIGN_OR_RETURN(auto choice,
                         strategy.create_block_compressor(levels_field(), level_block(levels, 0, levels->size())));
  out.compression = std::move(choice.encoding);
  const auto& def = repdefs.definition_levels;
  std::vector<uint64_t> index;
  uint64_t values_seen = 0;
  size_t cursor = 0;
  for (size_t k = 0; k < chunks.size(); ++k) {
    const bool last = k + 1 == chunks.size();
    // A values_log2 of 0 means "whatever is left". For 2500 items in chunks of log2 10, 10 and 0,
    // the counts are 1024, 1024 and 2500 - 2048 = 452.
    const uint64_t n = chunks[k].values_log2 > 0 ? (uint64_t{1} << chunks[k].values_log2) : num_items - values_seen;
    values_seen += n;
    size_t end;
    // The last chunk takes every remaining level, so empty or null lists after the final value are
    // not dropped.
    if (last) {
      end = levels->size();
    } else if (def && repdefs.max_visible_level) {
      // A level above max_visible_level marks an empty or null list and has no value behind it, so
      // only the others count towards n. With max_visible_level 1, n = 2 and definition levels 0,
      // 2, 1, the cut falls after all three. It stops right at the n-th visible level; invisible
      // ones that follow open the next chunk.
      end = cursor;
      uint64_t visible = 0;
      while (visible < n && end < def->size()) {
        if ((*def)[end] <= *repdefs.max_visible_level) ++visible;
        ++end;
      }
    } else {
      // Here each value has exactly one level, so the cut is a plain offset, held to the end of
      // the stream.
      end = std::min(levels->size(), cursor + static_cast<size_t>(n));
    }
    const size_t m = end - cursor;
    if (m > kMaxU16) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "{}: a mini-block chunk would hold {} levels, more than 65535 (too many empty or null lists between "
          "values)",
          column, m)));
    }
    // Each chunk adds two numbers to the index: rows that end in it, and levels at its tail
    // belonging to a row not known to be finished. With max_rep 1 and levels 1, 0, 1, 0, 0 in a
    // chunk that is not the last, one row ends and the trailer is 3.
    if (max_rep > 0) {
      const uint16_t* r = levels->data() + cursor;
      // No later row start closes the final row of the page, so the last chunk counts it up front.
      uint64_t rows_ended = last ? 1 : 0;
      std::optional<size_t> last_start;
      for (size_t i = 0; i < m; ++i) {
        if (r[i] == max_rep) {
          // A start at position 0 ends a row of the previous chunk, not of this one; the
          // correction further down credits it there.
          if (i >= 1) ++rows_ended;
          last_start = i;
        }
      }
      // Without any row start the whole chunk is the middle of one long row, so all m levels are
      // trailer.
      const uint64_t trailer = last ? 0 : (last_start ? m - *last_start : m);
      // Only the next chunk shows whether a trailer was complete. If it opens with a row start,
      // the earlier row had ended exactly at the cut: the pair (1, 3) becomes (2, 0).
      if (k > 0 && m > 0 && r[0] == max_rep && index.back() != 0) {
        index[index.size() - 2] += 1;
        index.back() = 0;
      }
      index.push_back(rows_ended);
      index.push_back(trailer);
    }
    VIMRA_ASSIGN_OR_RETURN(auto bytes, choice.compressor->compress_block(level_block(levels, cursor, end)));
    out.chunks.push_back({std::move(bytes), static_cast<uint16_t>(m)});
    cursor = end;
  }
  if (max_rep > 0 && !chunks.empty()) {
    // Two numbers of 8 bytes per chunk, so 3 chunks take 48 bytes. Shifting the bytes out makes
    // them little-endian on every host.
    std::vector<uint8_t> bytes(index.size() * 8);
    for (size_t i = 0; i < index.size(); ++i) {
      for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<uint8_t>(index[i] >> (8 * b));
    }
    out.repetition_index = VimraBuffer::owned(std::move(bytes));
  }
  return out;
}

// Padding is counted from the chunk's start: 13 bytes get 3 more, 16 get none. Since every part
// ends padded, each chunk's length is a multiple of 8, which its metadata word depends on.
void pad8(std::vector<uint8_t>& out, size_t chunk_start) {
  while ((out.size() - chunk_start) % 8 != 0) out.push_back(0xFE);
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

// Values are compressed first because their chunk bounds decide where the levels are cut. Each
// chunk is then written as a header, the repetition levels, the definition levels and its slice of
// every value buffer, each padded to 8 bytes, while a 2-byte metadata word per chunk goes to a
// separate buffer.
Result<EncodedPage> encode_miniblock_page(uint32_t column_idx, const Field& field,
                                          const CompressionStrategy& compression_strategy, DataBlock block,
                                          std::optional<DataBlock> dictionary,
                                          const std::vector<RepDefBuilder>& repdefs, uint64_t row_number,
                                          uint64_t num_rows) {
  const std::string column = column_name(field, column_idx);
  const SerializedRepDefs levels = RepDefBuilder::serialize(repdefs);
  // Read before the block is moved into the compressor.
  const uint64_t num_items = block.num_values();
  VIMRA_ASSIGN_OR_RETURN(auto compressor, compression_strategy.create_miniblock_compressor(field, block));
  VIMRA_ASSIGN_OR_RETURN(auto compressed, compressor->compress_mini_block(std::move(block)));
  const auto& chunks = compressed.data.chunks;
  const uint16_t max_rep = levels.max_rep();

  std::optional<CompressedLevels> rep, def;
  if (levels.repetition_levels) {
    VIMRA_ASSIGN_OR_RETURN(rep, compress_levels(levels.repetition_levels, levels, num_items, chunks, max_rep,
                                                compression_strategy, column));
  }
  if (levels.definition_levels) {
    // The 0 in place of max_rep turns off index building: only the repetition stream shows where
    // rows start.
    VIMRA_ASSIGN_OR_RETURN(def, compress_levels(levels.definition_levels, levels, num_items, chunks, 0,
                                                compression_strategy, column));
  }

  const auto& values = compressed.data.buffers;
  size_t reserve = 0;
  // The 9 is a 2-byte size field plus at most 7 bytes of padding. This is only a capacity hint;
  // the vector can still grow.
  for (const auto& b : values) reserve += b.size() + 9 * chunks.size();
  for (const auto* l : {&rep, &def}) {
    if (*l) {
      for (const auto& c : (*l)->chunks) reserve += c.data.size() + 9;
    }
  }
  std::vector<uint8_t> data;
  data.reserve(reserve);
  std::vector<uint8_t> meta;
  meta.reserve(chunks.size() * 2);
  // Chunks list sizes but no offsets, so each value buffer needs its own read position carried
  // from chunk to chunk.
  std::vector<size_t> read(values.size(), 0);
  for (size_t k = 0; k < chunks.size(); ++k) {
    const size_t start = data.size();
    const auto& chunk = chunks[k];
    if (chunk.buffer_sizes.size() != values.size()) {
      return std::unexpected(VimraError::internal(fmt::format(
          "{}: a mini-block chunk lists {} buffer sizes for {} buffers", column, chunk.buffer_sizes.size(),
          values.size())));
    }
    // Both streams are cut at the same places, so one count serves for either; 0 stands for a page
    // without levels.
    const uint16_t num_levels = rep ? rep->chunks[k].num_levels : def ? def->chunks[k].num_levels : 0;
    put_u16(data, num_levels);
    // Header order is level count, repetition size, definition size, then value buffer sizes, and
    // an absent stream has no size field. With definition levels and one value buffer that is 2 +
    // 2 + 2 = 6 bytes, padded to 8.
    for (const auto* l : {&rep, &def}) {
      if (!*l) continue;
      const size_t size = (*l)->chunks[k].data.size();
      if (size > kMaxU16) {
        return std::unexpected(VimraError::invalid_input(
            fmt::format("{}: a mini-block chunk's levels take {} bytes, more than 65535", column, size)));
      }
      put_u16(data, static_cast<uint16_t>(size));
    }
    for (auto s : chunk.buffer_sizes) put_u16(data, s);
    pad8(data, start);
    for (const auto* l : {&rep, &def}) {
      if (!*l) continue;
      const auto& bytes = (*l)->chunks[k].data;
      data.insert(data.end(), bytes.data(), bytes.data() + bytes.size());
      pad8(data, start);
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t size = chunk.buffer_sizes[i];
      if (read[i] + size > values[i].size()) {
        return std::unexpected(VimraError::internal(
            fmt::format("{}: mini-block chunk {} runs past value buffer {}", column, k, i)));
      }
      data.insert(data.end(), values[i].data() + read[i], values[i].data() + read[i] + size);
      read[i] += size;
      pad8(data, start);
    }
    const size_t chunk_bytes = data.size() - start;
    if (chunk_bytes == 0 || chunk_bytes > kMaxChunkBytes) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "{}: a mini-block chunk of {} bytes exceeds the 16384 bytes a chunk may hold", column, chunk_bytes)));
    }
    // The upper 12 bits hold the length in 8-byte words minus one, the lower 4 the log2 of the
    // value count. A chunk of 4096 bytes with 1024 values gives 511 << 4 | 10 = 8186; the largest
    // chunk, 16384 bytes, gives a length field of 2047.
    put_u16(meta, static_cast<uint16_t>(((chunk_bytes / 8 - 1) << 4) | (chunk.values_log2 & 0xF)));
  }

  pb21::PageLayout layout;
  auto* mb = layout.mutable_mini_block_layout();
  EncodedPage page;
  // Buffer order is fixed: chunk metadata, chunk data, then the dictionary and the repetition
  // index if present. Which optional ones exist is told by the dictionary and index fields set in
  // the layout.
  page.data.push_back(VimraBuffer::owned(std::move(meta)));
  page.data.push_back(VimraBuffer::owned(std::move(data)));
  if (rep) *mb->mutable_rep_compression() = rep->compression;
  if (def) *mb->mutable_def_compression() = def->compression;
  *mb->mutable_value_compression() = std::move(compressed.encoding);
  if (dictionary) {
    // The count is taken before the dictionary is moved into its compressor.
    mb->set_num_dictionary_items(dictionary->num_values());
    VIMRA_ASSIGN_OR_RETURN(auto choice, compression_strategy.create_block_compressor(levels_field(), *dictionary));
    VIMRA_ASSIGN_OR_RETURN(auto dict_bytes, choice.compressor->compress_block(std::move(*dictionary)));
    *mb->mutable_dictionary() = std::move(choice.encoding);
    page.data.push_back(std::move(dict_bytes));
  }
  if (rep && rep->repetition_index) {
    page.data.push_back(std::move(*rep->repetition_index));
    mb->set_repetition_index_depth(1);
  }
  set_layers(mb, levels.def_meaning);
  // Counts the value buffers inside a chunk, without the level streams.
  mb->set_num_buffers(values.size());
  mb->set_num_items(num_items);
  page.description = PageEncoding::Structural(std::move(layout));
  page.num_rows = num_rows;
  page.row_number = row_number;
  page.column_idx = column_idx;
  return page;
}

// Writes items one after another, each a control word followed by its value if it has one.
// Fixed-width values are copied at a constant width; variable-width ones are preceded by their
// length. An index of row start offsets is kept for lists and for variable-width values.
Result<EncodedPage> encode_fullzip_page(uint32_t column_idx, const Field& field,
                                        const CompressionStrategy& compression_strategy, DataBlock block,
                                        const std::vector<RepDefBuilder>& repdefs, uint64_t row_number,
                                        uint64_t num_rows) {
  const std::string column = column_name(field, column_idx);
  const SerializedRepDefs levels = RepDefBuilder::serialize(repdefs);
  const uint64_t num_visible_items = block.num_values();
  // With repetition levels, empty and null lists are items too, so this can exceed the number of
  // values.
  const uint64_t num_items = levels.repetition_levels ? levels.repetition_levels->size() : num_visible_items;
  if (num_items > UINT32_MAX) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("{}: a full-zip page of {} items exceeds the 32-bit item count of its layout", column, num_items)));
  }
  VIMRA_ASSIGN_OR_RETURN(auto compressor, compression_strategy.create_per_value(field, block));
  VIMRA_ASSIGN_OR_RETURN(auto compressed, compressor->compress_per_value(std::move(block)));

  auto span_of = [&](const std::shared_ptr<const std::vector<uint16_t>>& l)
      -> std::optional<std::span<const uint16_t>> {
    if (!l) return std::nullopt;
    return std::span<const uint16_t>(*l);
  };
  // The spans only point into the level vectors, so levels must outlive this iterator.
  ControlWordIterator words(span_of(levels.repetition_levels), span_of(levels.definition_levels),
                            levels.max_visible_level, num_items);
  const uint64_t word_bytes = words.bytes_per_word();

  pb21::PageLayout layout;
  auto* fz = layout.mutable_full_zip_layout();
  std::vector<uint8_t> zipped;
  std::optional<BytepackedIntegerEncoder> index;
  uint64_t value = 0;
  if (const auto* fw = compressed.data.get_if<FixedWidthDataBlock>()) {
    if (fw->bits_per_value == 0 || fw->bits_per_value % 8 != 0) {
      return std::unexpected(VimraError::not_supported(
          fmt::format("{}: Non-byte aligned full-zip compression not yet supported", column)));
    }
    const uint64_t width = fw->bits_per_value / 8;
    if (fw->num_values != num_visible_items || fw->data.size() < width * fw->num_values) {
      return std::unexpected(VimraError::internal(fmt::format(
          "{}: the per-value compressor gave {} values for {} visible items", column, fw->num_values,
          num_visible_items)));
    }
    // Every value plus one control word per item: 1000 items of 16 bytes with 1-byte words need at
    // most 17000 bytes. The index receives the same bound because no offset it stores may exceed
    // it.
    const uint64_t bound = fw->data.size() + num_items * word_bytes;
    if (levels.repetition_levels) index.emplace(num_rows + 1, bound);
    zipped.reserve(bound);
    const uint8_t* src = fw->data.data();
    while (true) {
      // Taken before the control word is appended, so a row's index entry points at the word and
      // not at the value behind it.
      const size_t at = zipped.size();
      auto desc = words.append_next(zipped);
      if (!desc) break;
      if (index && desc->is_new_row) index->append(at);
      // A visible null still copies its full width here, so value advances once per visible item;
      // an invisible item leaves only its control word.
      if (desc->is_visible) {
        if (value >= fw->num_values) {
          return std::unexpected(VimraError::internal(fmt::format("{}: more visible items than values", column)));
        }
        zipped.insert(zipped.end(), src + value * width, src + (value + 1) * width);
        ++value;
      }
    }
    fz->set_bits_per_value(static_cast<uint32_t>(fw->bits_per_value));
  } else if (const auto* vw = compressed.data.get_if<VariableWidthBlock>()) {
    if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
      return std::unexpected(VimraError::internal(
          fmt::format("{}: Unsupported offset size {}", column, vw->bits_per_offset)));
    }
    const uint64_t ow = vw->bits_per_offset / 8;
    // Dividing gives the number of offsets, which must be at least one more than the number of
    // values.
    if (vw->num_values != num_visible_items || vw->num_values >= vw->offsets.size() / ow) {
      return std::unexpected(VimraError::internal(fmt::format(
          "{}: the per-value compressor gave {} values for {} visible items", column, vw->num_values,
          num_visible_items)));
    }
    // Both views are set up, but the offset lambda reads only the one that matches the offset
    // width.
    const rt::LeValues<uint32_t> offsets32(vw->offsets.bytes());
    const rt::LeValues<uint64_t> offsets64(vw->offsets.bytes());
    auto offset = [&](uint64_t i) -> uint64_t { return ow == 4 ? offsets32[i] : offsets64[i]; };
    // Measured from the first offset, which need not be 0 when the block is a slice of a larger
    // buffer.
    const uint64_t data_bytes = offset(vw->num_values) - offset(0);
    const uint64_t bound = num_items * word_bytes + data_bytes + vw->num_values * ow;
    // Rows differ in length even without lists, so the index is made unconditionally in this
    // branch.
    index.emplace(num_rows + 1, bound);
    zipped.reserve(bound);
    while (true) {
      const size_t at = zipped.size();
      auto desc = words.append_next(zipped);
      if (!desc) break;
      if (desc->is_new_row) index->append(at);
      if (!desc->is_visible) continue;
      if (value >= vw->num_values) {
        return std::unexpected(VimraError::internal(fmt::format("{}: more visible items than values", column)));
      }
      const uint64_t begin = offset(value), end = offset(value + 1);
      ++value;
      // A null consumes its slot but writes neither length nor bytes, which is why value was
      // advanced first. With 32-bit offsets and 1-byte control words, "abc" takes 1 + 4 + 3 = 8
      // bytes and a following null 1, giving index entries 0, 8 and the closing 9.
      if (!desc->is_valid_item) continue;
      if (end < begin || end > vw->data.size()) {
        return std::unexpected(VimraError::internal(fmt::format("{}: value offsets out of order", column)));
      }
      const uint64_t len = end - begin;
      // The length prefix is little-endian and as wide as the block's offsets.
      for (uint64_t b = 0; b < ow; ++b) zipped.push_back(static_cast<uint8_t>(len >> (8 * b)));
      zipped.insert(zipped.end(), vw->data.data() + begin, vw->data.data() + end);
    }
    fz->set_bits_per_offset(vw->bits_per_offset);
  } else {
    return std::unexpected(VimraError::not_supported(fmt::format(
        "{}: full-zip pages cannot store a {} block", column, compressed.data.name())));
  }
  // The closing entry is the end of the last row, which makes num_rows + 1 entries and lets each
  // row's length be found by subtracting neighbours.
  if (index) index->append(zipped.size());

  fz->set_bits_rep(words.bits_rep());
  fz->set_bits_def(words.bits_def());
  fz->set_num_items(static_cast<uint32_t>(num_items));
  fz->set_num_visible_items(static_cast<uint32_t>(num_visible_items));
  *fz->mutable_value_compression() = std::move(compressed.encoding);
  set_layers(fz, levels.def_meaning);

  EncodedPage page;
  page.data.push_back(VimraBuffer::owned(std::move(zipped)));
  if (index) {
    auto bytes = std::move(*index).into_data();
    // Fixed-width values without lists need no index; variable-width ones always carry it.
    if (!bytes.empty() || compressed.data.is<VariableWidthBlock>()) page.data.push_back(VimraBuffer::owned(std::move(bytes)));
  }
  page.description = PageEncoding::Structural(std::move(layout));
  page.num_rows = num_rows;
  page.row_number = row_number;
  page.column_idx = column_idx;
  return page;
}

// The page has no buffers at all: one nullable-item layer and the row count say everything. Rows
// equal values because this form is chosen only when every builder is plain validity, with no
// lists.
EncodedPage encode_simple_all_null_page(uint64_t num_values, uint64_t row_number, uint32_t column_idx) {
  pb21::PageLayout layout;
  layout.mutable_all_null_layout()->add_layers(pb21::RepdefNullableItem);
  EncodedPage page;
  page.description = PageEncoding::Structural(std::move(layout));
  page.num_rows = num_values;
  page.row_number = row_number;
  page.column_idx = column_idx;
  return page;
}

EncodedPage encode_complex_all_null_page(const std::vector<RepDefBuilder>& repdefs, uint64_t row_number,
                                         uint64_t num_rows, uint32_t column_idx) {
  const SerializedRepDefs levels = RepDefBuilder::serialize(repdefs);
  pb21::PageLayout layout;
  set_layers(layout.mutable_all_null_layout(), levels.def_meaning);
  EncodedPage page;
  // A stream that is absent counts as length 0, which levels_buffer turns into an empty buffer.
  const auto all = [](const auto& l) { return l ? l->size() : size_t{0}; };
  // Both buffers are pushed even when empty, so repetition levels are found first and definition
  // levels second. They are stored as raw 16-bit levels, without the compression the mini-block
  // layout applies.
  page.data.push_back(levels_buffer(levels.repetition_levels, 0, all(levels.repetition_levels)));
  page.data.push_back(levels_buffer(levels.definition_levels, 0, all(levels.definition_levels)));
  page.description = PageEncoding::Structural(std::move(layout));
  page.num_rows = num_rows;
  page.row_number = row_number;
  page.column_idx = column_idx;
  return page;
}

}  // namespace vimra::encoding
