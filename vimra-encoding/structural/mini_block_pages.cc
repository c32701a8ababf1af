/*
 * Plans, reads and decodes pages that are cut into small, separately compressed chunks. The
 * scheduler's initialize turns the chunk metadata, dictionary and repetition index into a
 * cacheable state, which load must install before schedule_ranges can map rows to chunks and read
 * them. The resulting decoder hands out tasks through drain, and a task's decode parses,
 * decompresses and slices its chunks. A row may spread over several chunks: the part carried into
 * a chunk is its preamble, and a last row that does not end there is its trailer. Planning and
 * draining both pass the need for the next preamble on from chunk to chunk.
 */
#include "vimra-encoding/structural/mini_block_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "vimra-core/byte_cursor.h"
#include "vimra-encoding/structural/data_block_builder.h"

namespace vimra::encoding {

namespace pb21 = ::vimra::encodings21;

namespace {

// The number of list layers is also the repetition level that marks the start of a new row, which
// is how map_chunk_range uses it.
uint16_t max_rep_of(const std::vector<DefinitionInterpretation>& meaning) {
  uint16_t n = 0;
  for (auto d : meaning) n += is_list_layer(d);
  return n;
}

// Adds up the levels of the layers inside the innermost list. An entry above the result is a null
// or empty list and has no value stored for it. A nullable item in a nullable list gives 1: a null
// item (1) has a value slot, a null list (2) has none.
uint16_t max_visible_of(const std::vector<DefinitionInterpretation>& meaning) {
  uint16_t level = 0;
  for (auto d : meaning) {
    if (is_list_layer(d)) break;
    level += num_def_levels(d);
  }
  return level;
}

// Equal neighbours pass, as they are empty items, and the first offset need not be 0. The order
// matters because gather_variable subtracts neighbouring offsets without looking at their sign.
template <typename O>
bool offsets_in_order(const VimraBuffer& bytes, uint64_t count, uint64_t data_size) {
  const rt::LeValues<O> offsets(bytes.bytes());
  uint64_t prev = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t v = offsets[i];
    if (v < prev || v > data_size) return false;
    prev = v;
  }
  return true;
}

// Decode tasks gather dictionary values without further checks: the layout is checked once.
Status check_dictionary(const DataBlock& dict, uint64_t page_index, const FileOrigin& origin) {
  auto bad = [&](std::string_view what) {
    return std::unexpected(origin.corrupt(fmt::format("mini-block page {}: dictionary {}", page_index, what)));
  };
  if (const auto* vw = dict.get_if<VariableWidthBlock>()) {
    const uint64_t w = vw->bits_per_offset / 8;
    if (w != 4 && w != 8) return bad("offsets are neither 32 nor 64 bits");
    // Offsets from the file: the count of them must not wrap, nor their bytes.
    if (vw->num_values >= vw->offsets.size() / w) return bad("offsets are shorter than its items");
    // n items have n + 1 offsets, the last one closing the final item. 12 bytes of 32-bit offsets
    // hold 3 offsets, enough for 2 items, so a count of 3 was refused above.
    const uint64_t count = vw->num_values + 1;
    const bool in_order = w == 4 ? offsets_in_order<uint32_t>(vw->offsets, count, vw->data.size())
                                 : offsets_in_order<uint64_t>(vw->offsets, count, vw->data.size());
    if (!in_order) return bad("offsets decrease or run past its bytes");
  } else if (const auto* fw = dict.get_if<FixedWidthDataBlock>()) {
    const uint64_t w = fw->bits_per_value / 8;
    // Dividing the size avoids a product that could wrap. Widths that are not whole bytes are not
    // measured here; resolve_dictionary sends them through the builder instead of copying bytes
    // directly.
    if (fw->bits_per_value % 8 == 0 && w > 0 && fw->num_values > fw->data.size() / w)
      return bad("values are shorter than its items");
  }
  return {};
}

// `data` stays empty from planning until the read completes; the other two fields are set when the
// chunk is scheduled.
struct LoadedChunk {
  VimraBuffer data;
  uint64_t items_in_chunk = 0;
  uint64_t chunk_idx = 0;
};

// The share of one scheduled instruction that goes to one task. `rows_to_skip` counts rows that
// earlier drains took from the instruction, so it comes on top of the instruction's own skip.
// `rows_to_take` includes the trailer row once the drain gets that far.
struct ChunkDrainInstructions {
  ChunkInstructions chunk_instructions;
  uint64_t rows_to_skip = 0;
  uint64_t rows_to_take = 0;
  PreambleAction preamble_action = PreambleAction::Absent;
};

// One chunk's pieces: views of its bytes.
struct ChunkPieces {
  uint16_t num_levels = 0;
  std::optional<VimraBuffer> rep, def;
  std::vector<VimraBuffer> values;
};

// The chunk opens with 16-bit words: the level count, the sizes of the repetition and definition
// pieces if present, then one size per value buffer. The pieces follow in the same order. With
// both levels and one value buffer the header takes 8 bytes; a 10-byte repetition piece then
// covers 8..18 and the definition piece starts at 24.
Result<ChunkPieces> parse_chunk(const VimraBuffer& chunk, bool has_rep, bool has_def, uint64_t num_buffers,
                                const FileOrigin& origin) {
  ByteCursor reader(chunk.bytes(), origin);
  const rt::LeValues<uint16_t> header = VIMRA_TRY(reader.take_values<uint16_t>(1 + has_rep + has_def + num_buffers));
  ChunkPieces p;
  p.num_levels = header[0];
  uint64_t next_word = 1;
  // Every piece starts on an 8-byte boundary of the chunk.
  auto take = [&](uint64_t size) -> Result<VimraBuffer> {
    // Rounds up to the next multiple of 8 and leaves an aligned position alone. The cursor is
    // moved over the piece first, so a failed move returns its error before the slice is made.
    const uint64_t at = (reader.position() + 7) / 8 * 8;
    VIMRA_TRY(reader.seek(at));
    VIMRA_TRY(reader.skip(size));
    return chunk.slice_with_length(at, size);
  };
  // All sizes are taken from the header before the first piece, because the position of each piece
  // depends on the sizes before it.
  uint16_t rep_size = 0, def_size = 0;
  if (has_rep) rep_size = header[next_word++];
  if (has_def) def_size = header[next_word++];
  std::vector<uint16_t> value_sizes;
  for (uint64_t i = 0; i < num_buffers; ++i) value_sizes.push_back(header[next_word++]);
  if (has_rep) {
    VIMRA_ASSIGN_OR_RETURN(p.rep, take(rep_size));
  }
  if (has_def) {
    VIMRA_ASSIGN_OR_RETURN(p.def, take(def_size));
  }
  for (uint16_t s : value_sizes) {
    VIMRA_ASSIGN_OR_RETURN(auto v, take(s));
    p.values.push_back(std::move(v));
  }
  return p;
}

Result<std::vector<uint16_t>> decode_levels(const BlockDecompressor& d, VimraBuffer bytes, uint64_t num_levels,
                                            const FileOrigin& origin) {
  VIMRA_ASSIGN_OR_RETURN(auto block, d.decompress(std::move(bytes), num_levels, origin));
  const auto* fw = block.get_if<FixedWidthDataBlock>();
  // The byte count is compared by division so that a large level count cannot wrap. A longer
  // buffer is accepted, and just its first num_levels values are read.
  if (!fw || fw->bits_per_value != 16 || fw->num_values != num_levels || num_levels > fw->data.size() / 2)
    return std::unexpected(origin.corrupt(fmt::format(
        "the levels of a mini-block chunk decoded to a {} block, not {} 16-bit levels", block.name(), num_levels)));
  const rt::LeValues<uint16_t> levels(fw->data.bytes().first(num_levels * 2));
  std::vector<uint16_t> out(num_levels);
  for (uint64_t i = 0; i < num_levels; ++i) out[i] = levels[i];
  return out;
}

// Holds its chunks and decompressors itself, so it needs nothing from the decoder that made it.
// decode is rvalue-qualified and uses the task up: the value pieces and output levels are moved
// along the way.
class DecodeMiniBlockTask final : public PageDecodeTask {
 public:
  DecodeMiniBlockTask(MiniBlockDecompressors d, std::shared_ptr<const DataBlock> dictionary, DefMeaning def_meaning,
                      uint64_t num_buffers, std::vector<std::pair<ChunkDrainInstructions, LoadedChunk>> instructions,
                      FileOrigin origin)
      : origin_(std::move(origin)),
        d_(std::move(d)),
        dictionary_(std::move(dictionary)),
        def_meaning_(std::move(def_meaning)),
        num_buffers_(num_buffers),
        max_rep_(max_rep_of(*def_meaning_)),
        max_visible_level_(max_visible_of(*def_meaning_)),
        instructions_(std::move(instructions)) {}

  std::string debug_string() const override {
    return fmt::format("DecodeMiniBlockTask {{ num_buffers: {}, max_visible_level: {}, instructions: {} }}",
                       num_buffers_, max_visible_level_, instructions_.size());
  }

  Result<DecodedPageData> decode() && override {
    // The builder is sized once the first chunk shows how wide a decoded item is.
    uint64_t items = 0, last_idx = UINT64_MAX;
    // Sums the items of the distinct chunks for the size estimate. Comparing with the previous
    // index is enough because pieces of one chunk that share a load follow each other.
    for (const auto& [_, c] : instructions_) {
      if (c.chunk_idx != last_idx) items += c.items_in_chunk;
      last_idx = c.chunk_idx;
    }
    std::optional<DataBlockBuilder> builder;
    uint64_t level_offset = 0;
    std::optional<std::vector<uint16_t>> rep_out, def_out;
    // A chunk visited twice in one task (two row runs) is decoded once, not once per visit,
    // and dictionary values are gathered directly below rather than appended one key at a
    // time through the builder: the same items. format21_bench decodes mini-block pages so at
    // 0.73 GB/s (strings, plain), 0.69 GB/s (FSST) and 1.1-1.5 GB/s (Int32) beside memcpy's
    // 20-24 GB/s.
    uint64_t decoded_idx = UINT64_MAX;
    std::vector<uint16_t> rep, def;
    bool chunk_has_rep = false, chunk_has_def = false;
    DataBlock values;
    for (const auto& [d, chunk] : instructions_) {
      if (chunk.chunk_idx != decoded_idx) {
        VIMRA_ASSIGN_OR_RETURN(auto pieces,
                               parse_chunk(chunk.data, d_.rep != nullptr, d_.def != nullptr, num_buffers_, origin_));
        // The vectors are reused between chunks. Without the clear, a chunk that lacks a level
        // piece would be sliced by the levels of the chunk before it.
        rep.clear();
        def.clear();
        chunk_has_rep = pieces.rep.has_value();
        chunk_has_def = pieces.def.has_value();
        if (pieces.rep) {
          VIMRA_ASSIGN_OR_RETURN(rep, decode_levels(*d_.rep, std::move(*pieces.rep), pieces.num_levels, origin_));
        }
        if (pieces.def) {
          VIMRA_ASSIGN_OR_RETURN(def, decode_levels(*d_.def, std::move(*pieces.def), pieces.num_levels, origin_));
        }
        VIMRA_ASSIGN_OR_RETURN(values, d_.values->decompress(std::move(pieces.values), chunk.items_in_chunk, origin_));
        decoded_idx = chunk.chunk_idx;
      }
      // Both skips count row starts in the chunk: the instruction's skip leads to the first
      // scheduled row, the drain's skip to the first row not yet handed out. An instruction that
      // skips 5 rows and has 3 drained starts at row 8.
      const uint64_t start = d.rows_to_skip + d.chunk_instructions.rows_to_skip;
      const uint64_t end = start + d.rows_to_take;
      VIMRA_ASSIGN_OR_RETURN(auto r, map_chunk_range(start, end, rep, def, d.preamble_action, max_rep_,
                                                     max_visible_level_, chunk.items_in_chunk, origin_));
      const uint64_t n_levels = r.levels_end - r.levels_start;
      auto append_levels = [&](std::optional<std::vector<uint16_t>>& out, bool has, const std::vector<uint16_t>& src) {
        if (has) {
          // Levels missing from one chunk are written as zeros as soon as another chunk has them,
          // so that each list covers all entries. If the first chunk adds 100 entries without
          // levels and the second has some, the list starts with 100 zeros. If no chunk has levels
          // the list stays unset.
          if (!out) out.emplace(level_offset, 0);
          out->insert(out->end(), src.begin() + r.levels_start, src.begin() + r.levels_end);
        } else if (out) {
          out->insert(out->end(), n_levels, 0);
        }
      };
      append_levels(rep_out, chunk_has_rep && !rep.empty(), rep);
      append_levels(def_out, chunk_has_def && !def.empty(), def);
      level_offset += n_levels;
      if (!builder) {
        // Scales the first chunk's average item size to all items. 4100 bytes for 1024 values and
        // 2048 items in all reserve 4 * 2048 + 4 + 64 = 8260 bytes. A chunk without values counts
        // as one to keep the division defined.
        const uint64_t n = std::max<uint64_t>(values.num_values(), 1);
        builder.emplace(origin_, values.data_size() / n * items + values.data_size() % n + 64, items);
      }
      // Items and levels have separate ranges: null and empty lists take a level but no item, so
      // the level range may be the longer one.
      VIMRA_TRY(builder->append(values, r.items_start, r.items_end));
    }
    // A task without pieces, as drain(0) makes, has no chunk to take the block's shape from and
    // ends here.
    if (!builder) return std::unexpected(VimraError::internal("DataBlockBuilder didn't see any data"));
    VIMRA_ASSIGN_OR_RETURN(auto data, std::move(*builder).finish());
    VIMRA_ASSIGN_OR_RETURN(auto repdef, LevelUnraveler::try_new(std::move(rep_out), std::move(def_out), def_meaning_,
                                                                level_offset, origin_, "mini-block page"));
    // Up to this point the items are keys into the dictionary. They are replaced once, after all
    // chunks are joined, so the keys of the whole task are gathered into one output.
    if (dictionary_ && data.is<FixedWidthDataBlock>()) {
      VIMRA_ASSIGN_OR_RETURN(data, resolve_dictionary(data.as<FixedWidthDataBlock>()));
    }
    return DecodedPageData{std::move(data), std::move(repdef)};
  }

 private:
  // Reads and checks all keys first, then gathers the values by the dictionary's layout. The
  // gather loops index the dictionary directly and depend on that check. An empty dictionary is
  // refused up front, since no key could be valid and the size estimate below divides by the item
  // count.
  Result<DataBlock> resolve_dictionary(const FixedWidthDataBlock& indices) {
    const uint64_t items = dictionary_->num_values();
    if (items == 0) return std::unexpected(origin_.corrupt("a mini-block page has an empty dictionary"));
    const uint64_t n = indices.num_values;
    std::vector<uint64_t> keys(n);
    // The argument serves only to carry the key type; its value is not used.
    auto read_keys = [&](auto width) -> Status {
      using T = decltype(width);
      ByteCursor reader(indices.data.bytes(), origin_);
      const rt::LeValues<T> stored = VIMRA_TRY(reader.take_values<T>(n));
      // The loop collects failures in one flag instead of branching on each key. The second pass,
      // which finds the first offending key for the message, runs only when something failed.
      uint64_t bad = 0;
      for (uint64_t i = 0; i < n; ++i) {
        keys[i] = static_cast<uint64_t>(stored[i]);
        bad |= keys[i] >= items;
      }
      if (bad) {
        for (uint64_t k : keys)
          if (k >= items)
            return std::unexpected(origin_.corrupt(fmt::format("dictionary index {} with {} dictionary items", k, items)));
      }
      return {};
    };
    if (indices.bits_per_value == 32) {
      VIMRA_TRY(read_keys(uint32_t{}));
    } else if (indices.bits_per_value == 64) {
      VIMRA_TRY(read_keys(uint64_t{}));
    } else {
      return std::unexpected(
          VimraError::internal(fmt::format("Unsupported dictionary index bit width: {}", indices.bits_per_value)));
    }
    // The common shapes are gathered directly; the dictionary's layout was checked when it loaded.
    if (const auto* vw = dictionary_->get_if<VariableWidthBlock>()) {
      if (vw->bits_per_offset == 32) return gather_variable<int32_t>(*vw, keys);
      if (vw->bits_per_offset == 64) return gather_variable<int64_t>(*vw, keys);
    }
    // Whole-byte items can be copied by position: key k of a 4-byte dictionary is the 4 bytes from
    // k * 4.
    if (const auto* fw = dictionary_->get_if<FixedWidthDataBlock>(); fw && fw->bits_per_value % 8 == 0 && fw->bits_per_value) {
      const uint64_t w = fw->bits_per_value / 8;
      std::vector<uint8_t> out(n * w);
      for (uint64_t i = 0; i < n; ++i) std::memcpy(out.data() + i * w, fw->data.data() + keys[i] * w, w);
      return DataBlock(FixedWidthDataBlock{VimraBuffer::owned(std::move(out)), fw->bits_per_value, n, BlockInfo::create()});
    }
    // Estimates the average dictionary item times the number of keys, rounded up generously. A
    // 100-byte dictionary of 10 items and 25 keys reserves 100 * 34 / 10 = 340 bytes.
    DataBlockBuilder builder(origin_, dictionary_->data_size() * (n + items - 1) / items, n);
    VIMRA_TRY(builder.append(*dictionary_, 0, 0));  // an empty task still gets the dictionary's shape
    for (uint64_t k : keys) VIMRA_TRY(builder.append(*dictionary_, k, k + 1));
    return std::move(builder).finish();
  }

  // Two passes: the first adds up the item lengths to get the new offsets and the total, the
  // second copies the bytes into a buffer of exactly that size. Dictionary offsets {0, 3, 5} and
  // keys {1, 0, 1} give offsets {0, 2, 5, 7}.
  template <typename O>
  Result<DataBlock> gather_variable(const VariableWidthBlock& dict, const std::vector<uint64_t>& keys) {
    const rt::LeValues<O> dict_offsets(dict.offsets.bytes());
    auto offset = [&](uint64_t i) { return static_cast<uint64_t>(dict_offsets[i]); };
    std::vector<O> offsets(keys.size() + 1);
    uint64_t total = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Reading the offset after a key is within bounds because check_dictionary asks for one
      // offset more than there are items.
      total += offset(keys[i] + 1) - offset(keys[i]);
      offsets[i + 1] = static_cast<O>(total);
    }
    // The total is kept in 64 bits, so the test still works when the narrowing casts above have
    // cut an offset. It must come before the copy, which uses those offsets.
    if (total > static_cast<uint64_t>(std::numeric_limits<O>::max()))
      return std::unexpected(VimraError::invalid_input(
          "A single batch had more than i32::MAX bytes of values and so a large container type is required"));
    std::vector<uint8_t> bytes(total);
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t from = offset(keys[i]);
      std::memcpy(bytes.data() + static_cast<uint64_t>(offsets[i]), dict.data.data() + from,
                  static_cast<uint64_t>(offsets[i + 1]) - static_cast<uint64_t>(offsets[i]));
    }
    std::vector<uint8_t> ob(offsets.size() * sizeof(O));
    std::memcpy(ob.data(), offsets.data(), ob.size());
    return DataBlock(VariableWidthBlock{VimraBuffer::owned(std::move(bytes)), VimraBuffer::owned(std::move(ob)),
                                       static_cast<uint8_t>(sizeof(O) * 8), keys.size(), BlockInfo::create()});
  }

  FileOrigin origin_;
  MiniBlockDecompressors d_;
  std::shared_ptr<const DataBlock> dictionary_;
  DefMeaning def_meaning_;
  uint64_t num_buffers_;
  // This and the next field are computed from `def_meaning_` in the constructor and must stay
  // declared after it: members are initialised in declaration order, and the parameter has been
  // moved from by then.
  uint16_t max_rep_;
  uint16_t max_visible_level_;
  std::vector<std::pair<ChunkDrainInstructions, LoadedChunk>> instructions_;
};

// Serves a page's scheduled rows in order. Each drain continues where the last one stopped, and
// `offset_in_current_chunk_` tells how far into the front instruction that is.
class MiniBlockDecoder final : public StructuralPageDecoder {
 public:
  MiniBlockDecoder(MiniBlockDecompressors d, DefMeaning def_meaning, std::deque<LoadedChunk> chunks,
                   std::deque<ChunkInstructions> instructions, uint64_t num_rows, uint64_t num_buffers,
                   std::shared_ptr<const DataBlock> dictionary, FileOrigin origin)
      : origin_(std::move(origin)),
        d_(std::move(d)),
        def_meaning_(std::move(def_meaning)),
        loaded_chunks_(std::move(chunks)),
        instructions_(std::move(instructions)),
        num_rows_(num_rows),
        num_buffers_(num_buffers),
        dictionary_(std::move(dictionary)) {}

  std::string debug_string() const override {
    return fmt::format("MiniBlockDecoder {{ loaded_chunks: {}, instructions: {}, offset_in_current_chunk: {}, "
                       "num_rows: {}, num_buffers: {} }}",
                       loaded_chunks_.size(), instructions_.size(), offset_in_current_chunk_, num_rows_, num_buffers_);
  }
  uint64_t num_rows() const override { return num_rows_; }

  // Takes n rows off the front instructions and goes on after the last row if it still needs the
  // next chunk's preamble. Say chunk A holds 2 whole rows and a trailer, and chunk B a preamble
  // and 3 rows. drain(3) takes 3 rows of A plus a piece of B with no rows but its preamble; a
  // second drain(3) skips that preamble and takes B's 3 rows.
  Result<std::unique_ptr<PageDecodeTask>> drain(uint64_t n) override {
    uint64_t remaining = n;
    bool need_preamble = false;
    std::vector<std::pair<ChunkDrainInstructions, LoadedChunk>> pieces;
    while (remaining > 0 || need_preamble) {
      if (instructions_.empty())
        return std::unexpected(VimraError::internal("a mini-block page was drained past its scheduled rows"));
      const ChunkInstructions instr = instructions_.front();
      PreambleAction action;
      if (need_preamble) {
        // Only a damaged page reaches this (the engine's writer always gives the preamble a
        // carried-over row needs): the file's fault, not ours.
        if (instr.preamble == PreambleAction::Absent)
          return std::unexpected(origin_.corrupt("Need preamble but there isn't one"));
        action = PreambleAction::Take;
      } else {
        // No open row leads into this chunk, so its preamble belongs to a row that was not asked
        // for or that an earlier drain has completed.
        action = instr.preamble == PreambleAction::Absent ? PreambleAction::Absent : PreambleAction::Skip;
      }
      // The trailer counts as a row of the chunk it starts in. For a chunk without a row start,
      // rows_to_take was stored as 0 - 1 and the trailer's 1 brings it back to 0.
      const uint64_t rows_left = instr.rows_to_take + (instr.take_trailer ? 1 : 0) - offset_in_current_chunk_;
      const uint64_t skip = offset_in_current_chunk_;
      uint64_t piece_rows;
      if (remaining < rows_left) {
        // The chunk has rows left, so its instruction stays in front and the offset records the
        // progress. The drain stops before the trailer, hence no preamble is needed.
        piece_rows = remaining;
        offset_in_current_chunk_ += remaining;
        remaining = 0;
        need_preamble = false;
      } else {
        piece_rows = rows_left;
        remaining -= rows_left;
        offset_in_current_chunk_ = 0;
        // The instruction is used up. If its last row runs on, the loop takes another piece even
        // when no rows remain to be counted.
        need_preamble = instr.take_trailer;
        instructions_.pop_front();
      }
      while (!loaded_chunks_.empty() && loaded_chunks_.front().chunk_idx != instr.chunk_idx) loaded_chunks_.pop_front();
      // A loaded chunk is dropped only when an instruction names a different one, so several
      // instructions can share it. This depends on chunks and instructions being in the same
      // order.
      if (loaded_chunks_.empty())
        return std::unexpected(VimraError::internal("a mini-block instruction names a chunk that was not loaded"));
      const LoadedChunk& c = loaded_chunks_.front();
      ChunkDrainInstructions d{instr, skip, piece_rows, action};
      pieces.emplace_back(d, LoadedChunk{c.data, c.items_in_chunk, c.chunk_idx});
    }
    return std::unique_ptr<PageDecodeTask>(std::make_unique<DecodeMiniBlockTask>(d_, dictionary_, def_meaning_,
                                                                                 num_buffers_, std::move(pieces), origin_));
  }

 private:
  FileOrigin origin_;
  MiniBlockDecompressors d_;
  DefMeaning def_meaning_;
  std::deque<LoadedChunk> loaded_chunks_;
  std::deque<ChunkInstructions> instructions_;
  uint64_t offset_in_current_chunk_ = 0;
  uint64_t num_rows_;
  uint64_t num_buffers_;
  std::shared_ptr<const DataBlock> dictionary_;
};

}  // namespace

size_t MiniBlockCacheableState::deep_size() const {
  return sizeof(*this) + rep_index.capacity() * sizeof(MiniBlockRepIndexBlock) +
         (dictionary ? dictionary->data_size() : 0);
}

// Walks each range from the chunk in which its first row starts to the chunk in which its last row
// ends. With 2 whole rows and a trailer in chunk 0 and a preamble in chunk 1, rows 1..3 become:
// chunk 0, skip 1, take 1 plus the trailer; then chunk 1, take 0 rows but the preamble.
Result<std::vector<ChunkInstructions>> plan_chunk_instructions(const std::vector<MiniBlockRepIndexBlock>& blocks,
                                                               const std::vector<RowRange>& ranges) {
  std::vector<ChunkInstructions> out;
  for (const auto& range : ranges) {
    // Finds the last chunk whose first_row is not past the range's start. A chunk in which no row
    // starts has the same first_row as the chunk after it, and choosing the last of them lands on
    // the one where the row really starts.
    auto it = std::upper_bound(blocks.begin(), blocks.end(), range.start,
                               [](uint64_t row, const MiniBlockRepIndexBlock& b) { return row < b.first_row; });
    if (it == blocks.begin())
      return std::unexpected(VimraError::internal(fmt::format("row {} lies before the page's first chunk", range.start)));
    size_t c = static_cast<size_t>(it - blocks.begin()) - 1;
    uint64_t to_skip = range.start - blocks[c].first_row;
    uint64_t rows_needed = range.end - range.start;
    bool need_preamble = false;
    while (rows_needed > 0 || need_preamble) {
      if (c >= blocks.size())
        return std::unexpected(VimraError::invalid_input(
            fmt::format("rows up to {} were asked of a mini-block page that holds fewer", range.end)));
      const auto& b = blocks[c];
      // Rows are counted where they start, so a trailer is included here and the row that a
      // preamble completes is not.
      const uint64_t rows_avail = b.starts_including_trailer - to_skip;
      const uint64_t take = std::min(rows_needed, rows_avail);
      ChunkInstructions ci;
      ci.chunk_idx = c;
      ci.rows_to_skip = to_skip;
      // Rows are left over in this chunk, so the range ends before the trailer. If the numbers are
      // equal, the last row taken is the trailer where there is one, and the else branch applies.
      if (rows_needed < rows_avail) {
        ci.take_trailer = false;
        ci.rows_to_take = take;
      } else {
        ci.take_trailer = b.has_trailer;
        ci.rows_to_take = take - (ci.take_trailer ? 1 : 0);  // wraps for a chunk without a row start
      }
      ci.preamble = !b.has_preamble ? PreambleAction::Absent : need_preamble ? PreambleAction::Take : PreambleAction::Skip;
      out.push_back(ci);
      // The skip applies to the first chunk of a range alone; later chunks are entered at their
      // beginning.
      to_skip = 0;
      need_preamble = ci.take_trailer;
      rows_needed -= take;
      ++c;
    }
  }
  // Separate ranges can meet in one chunk. Runs that touch are joined: rows 0..2 and 2..4 of a
  // chunk become skip 0, take 4, and the first run's preamble choice stands. Runs with a gap
  // between them stay apart. A single range visits a chunk at most once and has nothing to join.
  if (ranges.size() > 1 && !out.empty()) {
    std::vector<ChunkInstructions> merged;
    for (const auto& ci : out) {
      if (!merged.empty() && merged.back().chunk_idx == ci.chunk_idx &&
          ci.rows_to_skip == merged.back().rows_to_skip + merged.back().rows_to_take) {
        merged.back().rows_to_take += ci.rows_to_take;
        merged.back().take_trailer = merged.back().take_trailer || ci.take_trailer;
      } else {
        merged.push_back(ci);
      }
    }
    return merged;
  }
  return out;
}

// Converts rows start..end of one chunk into item and level positions. Take includes the entries
// before the first row start, Skip leaves them out. With max_rep 1, no definition levels and rep
// {0,0,1,0,1}, row 0..1 covers levels 2..4 under Skip and 0..4 under Take.
Result<ChunkRanges> map_chunk_range(uint64_t start, uint64_t end, std::span<const uint16_t> rep,
                                    std::span<const uint16_t> def, PreambleAction preamble, uint16_t max_rep,
                                    uint16_t max_visible_level, uint64_t items_in_chunk, const FileOrigin& origin) {
  // Without lists a row is one entry, and a null still has its value slot, so rows, levels and
  // items share the same positions.
  if (rep.empty()) {
    const uint64_t limit = def.empty() ? items_in_chunk : def.size();
    if (start > end || end > limit)
      return std::unexpected(origin.corrupt(fmt::format("rows {}..{} asked of a mini-block chunk of {} rows", start, end, limit)));
    return ChunkRanges{start, end, start, end};
  }
  const uint64_t n = rep.size();
  if (!def.empty() && def.size() != n)
    return std::unexpected(origin.corrupt("a mini-block chunk has unequal level lists"));
  // Counts the entries before `pos` that have a value. Null and empty lists are above
  // max_visible_level and are left out, which turns a level position into an item position.
  auto visible_before = [&](uint64_t pos) {
    if (def.empty()) return pos;
    uint64_t v = 0;
    for (uint64_t i = 0; i < pos; ++i) v += def[i] <= max_visible_level;
    return v;
  };
  uint64_t first_row_start = 0;
  // A preamble has no row start of its own, so row numbers in the chunk begin at the first entry
  // with repetition level max_rep.
  if (preamble != PreambleAction::Absent) {
    while (first_row_start < n && rep[first_row_start] != max_rep) ++first_row_start;
    if (first_row_start == n) {
      // The chunk holds only the middle of a row that started earlier.
      if (preamble != PreambleAction::Take)
        return std::unexpected(origin.corrupt("a mini-block chunk without a row start was skipped"));
      // The whole chunk belongs to the open row, so everything is returned and start and end play
      // no part.
      return ChunkRanges{0, visible_before(n), 0, n};
    }
  }
  // Level positions of the start-th and end-th row starts from the first one on.
  uint64_t level_start = n, level_end = n;
  uint64_t row = 0;
  bool found_start = false, found_end = false;
  for (uint64_t i = first_row_start; i < n && !found_end; ++i) {
    // Lower levels continue the current row, or open an inner list within it.
    if (rep[i] != max_rep) continue;
    if (row == start) {
      level_start = i;
      found_start = true;
    }
    if (row == end) {
      level_end = i;
      found_end = true;
    }
    ++row;
  }
  // A start equal to the number of row starts is allowed and leaves level_start at n, which
  // selects nothing. Anything further on is an error.
  if (!found_start && start != row)
    return std::unexpected(origin.corrupt(fmt::format("row {} asked of a mini-block chunk in which {} rows start", start, row)));
  // An end equal to the number of row starts leaves level_end at n, so the last row includes all
  // remaining entries, a trailer among them.
  if (!found_end && end > row)
    return std::unexpected(origin.corrupt(fmt::format("rows up to {} asked of a mini-block chunk in which {} rows start", end, row)));
  // The preamble lies before the first row start, so taking it means starting from the chunk's
  // first entry.
  if (preamble == PreambleAction::Take) level_start = 0;
  if (level_end < level_start) level_end = level_start;
  return ChunkRanges{visible_before(level_start), visible_before(level_end), level_start, level_end};
}

// Checks the layout against the page's buffers and creates the decompressors, without any I/O.
// Buffer 0 holds the chunk metadata and buffer 1 the chunks; a dictionary is buffer 2, and a
// repetition index is the last buffer. initialize indexes the buffers by these places and depends
// on the count checked here.
Result<std::shared_ptr<MiniBlockScheduler>> MiniBlockScheduler::try_new(const pb21::MiniBlockLayout& layout,
                                                                        const PageInfo& page, uint64_t page_index,
                                                                        const DecompressionStrategy& strategy,
                                                                        const FileOrigin& origin,
                                                                        const RecordOwner& owner) {
  auto s = std::make_shared<MiniBlockScheduler>(origin);
  auto bad = [&](std::string_view what) {
    return std::unexpected(origin.corrupt(fmt::format("mini-block page {}: {}", page_index, what)));
  };
  s->buffers_ = page.buffer_offsets_and_sizes;
  // With the sum known not to wrap, the byte ranges made from these pairs later cannot end before
  // they start.
  for (const auto& [pos, size] : s->buffers_)
    if (pos + size < pos) return bad("a buffer runs past 2^64");
  if (s->buffers_.size() < 2) return bad("fewer than two buffers");
  // Levels must come back as 16-bit values; a constant level record would not.
  for (const auto* level : {&layout.rep_compression(), &layout.def_compression()})
    if (level->has_constant()) return bad("levels stored as a constant");
  if (layout.has_rep_compression()) {
    VIMRA_ASSIGN_OR_RETURN(auto d, strategy.create_block_decompressor(layout.rep_compression(), origin, owner));
    s->decompressors_.rep = std::move(d);
  }
  if (layout.has_def_compression()) {
    VIMRA_ASSIGN_OR_RETURN(auto d, strategy.create_block_decompressor(layout.def_compression(), origin, owner));
    s->decompressors_.def = std::move(d);
  }
  if (!layout.has_value_compression()) return bad("no value compression");
  VIMRA_ASSIGN_OR_RETURN(auto values, strategy.create_miniblock_decompressor(layout.value_compression(), origin, owner));
  s->decompressors_.values = std::move(values);
  VIMRA_ASSIGN_OR_RETURN(s->def_meaning_, def_meaning_from_layers(layout.layers(), origin));
  uint64_t needed_buffers = 2;
  if (layout.has_dictionary()) {
    const auto& dict = layout.dictionary();
    if (dict.has_flat()) {
      s->dictionary_alignment_ = 16;
    } else if (dict.has_variable()) {
      s->dictionary_alignment_ = 4;
    } else {
      return std::unexpected(VimraError::not_supported(
          "Currently only encodings `BinaryBlock` and `Flat` used for encoding MiniBlock dictionary."));
    }
    VIMRA_ASSIGN_OR_RETURN(auto d, strategy.create_block_decompressor(dict, origin, owner));
    s->dictionary_decompressor_ = std::move(d);
    s->num_dictionary_items_ = layout.num_dictionary_items();
    // Refused before anything is read: no key could point into a dictionary without items.
    if (s->num_dictionary_items_ == 0) return bad("a dictionary of no items");
    ++needed_buffers;
  }
  if (layout.repetition_index_depth() > 0) ++needed_buffers;
  if (s->buffers_.size() < needed_buffers)
    return bad(fmt::format("{} buffers where the layout needs {}", s->buffers_.size(), needed_buffers));
  s->priority_ = page.priority;
  s->page_index_ = page_index;
  s->page_rows_ = page.num_rows;
  s->items_in_page_ = layout.num_items();
  s->repetition_index_depth_ = static_cast<uint16_t>(layout.repetition_index_depth());
  s->num_buffers_ = layout.num_buffers();
  // The count comes from the layout and sets the size of each chunk's header and the number of
  // pieces parse_chunk collects, so it is bounded here.
  if (s->num_buffers_ > 1024) return bad(fmt::format("{} value buffers per chunk", s->num_buffers_));
  return s;
}

std::string MiniBlockScheduler::debug_string() const {
  return fmt::format(
      "MiniBlockScheduler {{ buffer_offsets_and_sizes: {} buffers, priority: {}, items_in_page: {}, "
      "repetition_index_depth: {}, num_buffers: {}, rep_decompressor: {}, def_decompressor: {}, value_decompressor: "
      "{}, def_meaning: {} layers, dictionary: {}, page_meta: {} }}",
      buffers_.size(), priority_, items_in_page_, repetition_index_depth_, num_buffers_,
      decompressors_.rep ? decompressors_.rep->debug_string() : "None",
      decompressors_.def ? decompressors_.def->debug_string() : "None", decompressors_.values->debug_string(),
      def_meaning_->size(), dictionary_decompressor_ ? "Some" : "None", page_meta_ ? "Some" : "None");
}

// Reads all of the page's metadata in one request and builds the cacheable state from it. The
// continuation captures copies of the fields it needs and does not use the scheduler. The state
// takes effect only when it is passed to load.
Lazy<CachedPageStateRef> MiniBlockScheduler::initialize(const EncodingsIoRef& io) {
  std::vector<ByteRange> ranges;
  const auto [meta_pos, meta_size] = buffers_[0];
  ranges.push_back({meta_pos, meta_pos + meta_size});
  const bool has_dict = dictionary_decompressor_ != nullptr;
  const bool has_index = repetition_index_depth_ > 0;
  // The order of these ranges fixes the order of the returned buffers: metadata, then the
  // dictionary, then the index. `next` below steps through them in that order.
  if (has_dict) ranges.push_back({buffers_[2].first, buffers_[2].first + buffers_[2].second});
  if (has_index) ranges.push_back({buffers_.back().first, buffers_.back().first + buffers_.back().second});
  std::vector<io::ReadFuture> reads;
  reads.push_back(io->submit_request(std::move(ranges), 0));
  const auto data_buffer = buffers_[1];
  const uint64_t items_in_page = items_in_page_, page_rows = page_rows_, page_index = page_index_;
  const uint64_t stride = uint64_t{repetition_index_depth_} + 1, alignment = dictionary_alignment_,
                 dict_items = num_dictionary_items_;
  auto dict_decompressor = dictionary_decompressor_;
  const FileOrigin origin = origin_;
  return from_reads<CachedPageStateRef>(
      std::move(reads),
      [=](std::vector<ReadBuffers> bufs) -> Result<CachedPageStateRef> {
        auto bad = [&](std::string what) {
          return std::unexpected(origin.corrupt(fmt::format("mini-block page {}: {}", page_index, what)));
        };
        if (bufs.size() != 1 || bufs[0].size() != size_t{1} + has_dict + has_index)
          return std::unexpected(VimraError::internal("a page read returned the wrong number of buffers"));
        auto state = std::make_shared<MiniBlockCacheableState>();
        const auto& meta = bufs[0][0];
        if (meta.size() % 2 != 0) return bad(fmt::format("chunk metadata of odd length {}", meta.size()));
        const rt::LeValues<uint16_t> words({meta.data(), meta.size()});
        uint64_t offset = 0, values_before = 0;
        for (size_t k = 0; k < words.size(); ++k) {
          ChunkMeta c;
          // The upper 12 bits hold the chunk's size in 8-byte units, less one; the low 4 bits hold
          // the base-2 logarithm of its item count. 0x1FA means (31 + 1) * 8 = 256 bytes and 2^10
          // = 1024 items.
          c.chunk_size_bytes = ((uint64_t{words[k]} >> 4) + 1) * 8;
          if (k + 1 < words.size()) {
            c.num_values = uint64_t{1} << (words[k] & 0xF);
          } else {
            // The last chunk's item count is whatever the page has left, not its low bits. Testing
            // first keeps the subtraction from wrapping.
            if (values_before > items_in_page)
              return bad(fmt::format("chunks hold more than the page's {} items", items_in_page));
            c.num_values = items_in_page - values_before;
          }
          values_before += c.num_values;
          if (offset + c.chunk_size_bytes > data_buffer.second)
            return bad(fmt::format("chunks run past the chunk data's {} bytes", data_buffer.second));
          // Chunks lie back to back, so a chunk's position in the file is the data buffer's start
          // plus the sizes of the chunks before it.
          c.offset_bytes = data_buffer.first + offset;
          offset += c.chunk_size_bytes;
          state->chunk_meta.push_back(c);
        }
        if (values_before != items_in_page && !words.empty())
          return bad(fmt::format("chunks hold {} items, the page {}", values_before, items_in_page));
        size_t next = 1;
        if (has_dict) {
          VIMRA_ASSIGN_OR_RETURN(auto buf, VimraBuffer::from_bytes(arrow_buffer_of(bufs[0][next++]), alignment));
          VIMRA_ASSIGN_OR_RETURN(auto dict, dict_decompressor->decompress(std::move(buf), dict_items, origin));
          if (dict.num_values() != dict_items)
            return bad(fmt::format("the dictionary decoded to {} of its {} items", dict.num_values(), dict_items));
          VIMRA_TRY(check_dictionary(dict, page_index, origin));
          state->dictionary = std::make_shared<const DataBlock>(std::move(dict));
        }
        uint64_t rows = 0;
        if (has_index) {
          const auto& index = bufs[0][next++];
          if (index.size() % 8 != 0) return bad(fmt::format("a repetition index of {} bytes", index.size()));
          const rt::LeValues<uint64_t> iw({index.data(), index.size()});
          // There is one group of `stride` words per chunk. Only the first two are used below: the
          // rows that end in the chunk and the count left over after the last end.
          if (iw.size() != stride * words.size())
            return bad(fmt::format("a repetition index of {} words for {} chunks", iw.size(), words.size()));
          bool prev_trailer = false;
          for (size_t i = 0; i < words.size(); ++i) {
            const uint64_t ends = iw[i * stride], partial = iw[i * stride + 1];
            MiniBlockRepIndexBlock b;
            b.has_trailer = partial > 0;
            // A chunk begins inside a row exactly when the chunk before it ended inside one, so
            // this is derived and not stored in the index.
            b.has_preamble = prev_trailer;
            // Words from the file: a count that would wrap below 0 is corrupt.
            if (ends > page_rows || (ends == 0 && b.has_preamble && !b.has_trailer))
              return bad(fmt::format("repetition index entry {} counts {} row ends", i, ends));
            // Turns row ends into row starts. A chunk that finishes a carried-over row, holds 2
            // whole rows and opens another has 3 ends, and 3 + 1 - 1 = 3 starts. A chunk in the
            // middle of a long row has 0 + 1 - 1 = 0.
            b.starts_including_trailer = ends + (b.has_trailer ? 1 : 0) - (b.has_preamble ? 1 : 0);
            b.first_row = rows;
            rows += b.starts_including_trailer;
            prev_trailer = b.has_trailer;
            state->rep_index.push_back(b);
          }
          // A row open at the end of the page would make drain look for a preamble in a chunk that
          // does not exist.
          if (prev_trailer) return bad("the last chunk ends inside a row");
        } else {
          // Without a repetition index each item is a row of its own, so no chunk has a preamble
          // or a trailer.
          for (const auto& c : state->chunk_meta) {
            state->rep_index.push_back({rows, c.num_values, false, false});
            rows += c.num_values;
          }
        }
        // schedule_ranges checks requests against page_rows_ alone, so the chunks must add up to
        // exactly that number for the plan to find every row.
        if (rows != page_rows) return bad(fmt::format("the chunks hold {} rows, the page {}", rows, page_rows));
        return CachedPageStateRef(std::move(state));
      });
}

Status MiniBlockScheduler::load(const CachedPageStateRef& state) {
  // A null state fails the cast as well and gets the same error.
  auto s = std::dynamic_pointer_cast<const MiniBlockCacheableState>(state);
  if (!s) return std::unexpected(VimraError::internal("a mini-block page was given another page kind's state"));
  page_meta_ = std::move(s);
  return {};
}

// Plans the chunks for the ranges, reads them in one request at the page's own priority and wraps
// them in a decoder once the bytes arrive. load must have been called first, as planning works on
// the cached index.
Result<PendingStructuralPage> MiniBlockScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                  const EncodingsIoRef& io) {
  if (!page_meta_) return std::unexpected(VimraError::internal("a mini-block page was scheduled before it loaded"));
  const uint64_t num_rows = total_rows(ranges);
  for (const auto& r : ranges)
    if (r.end > page_rows_ || r.start > r.end)
      return std::unexpected(VimraError::invalid_input(
          fmt::format("rows {}..{} asked of mini-block page {} of {} rows", r.start, r.end, page_index_, page_rows_)));
  VIMRA_ASSIGN_OR_RETURN(auto instructions, plan_chunk_instructions(page_meta_->rep_index, ranges));
  std::deque<LoadedChunk> chunks;
  std::vector<ByteRange> byte_ranges;
  for (const auto& ci : instructions) {
    // Neighbouring instructions for the same chunk share one read. Otherwise chunks are listed in
    // instruction order, which drain needs when it drops them from the front.
    if (!chunks.empty() && chunks.back().chunk_idx == ci.chunk_idx) continue;
    if (ci.chunk_idx >= page_meta_->chunk_meta.size())
      return std::unexpected(VimraError::internal("a mini-block instruction past the page's chunks"));
    const auto& m = page_meta_->chunk_meta[ci.chunk_idx];
    chunks.push_back(LoadedChunk{VimraBuffer(), m.num_values, ci.chunk_idx});
    byte_ranges.push_back({m.offset_bytes, m.offset_bytes + m.chunk_size_bytes});
  }
  std::vector<io::ReadFuture> reads;
  // If no rows were asked for, nothing is read; the continuation then gets no buffers and builds a
  // decoder of zero rows.
  if (!byte_ranges.empty()) reads.push_back(io->submit_request(std::move(byte_ranges), priority_));
  auto d = decompressors_;
  auto meaning = def_meaning_;
  auto dictionary = page_meta_->dictionary;
  const uint64_t num_buffers = num_buffers_;
  return from_reads<std::unique_ptr<StructuralPageDecoder>>(
      std::move(reads),
      [d = std::move(d), meaning = std::move(meaning), dictionary = std::move(dictionary),
       chunks = std::move(chunks), instructions = std::move(instructions), num_rows, num_buffers,
       origin = origin_](std::vector<ReadBuffers> bufs) mutable -> Result<std::unique_ptr<StructuralPageDecoder>> {
        if (!chunks.empty()) {
          if (bufs.size() != 1 || bufs[0].size() != chunks.size())
            return std::unexpected(VimraError::internal("a chunk read returned the wrong number of buffers"));
          // Buffer i belongs to chunk i because the byte ranges and the chunks were pushed
          // together.
          for (size_t i = 0; i < chunks.size(); ++i) chunks[i].data = VimraBuffer::borrowed(arrow_buffer_of(bufs[0][i]));
        }
        // The captured values are moved into the decoder, which is why the lambda is mutable, and
        // it can run once.
        return std::unique_ptr<StructuralPageDecoder>(std::make_unique<MiniBlockDecoder>(
            std::move(d), std::move(meaning), std::move(chunks),
            std::deque<ChunkInstructions>(instructions.begin(), instructions.end()), num_rows, num_buffers,
            std::move(dictionary), std::move(origin)));
      });
}

}  // namespace vimra::encoding
