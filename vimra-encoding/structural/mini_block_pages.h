// Mini-block pages: values cut into small chunks, each with the levels of its values. The
// page's chunk metadata, repetition index and dictionary are read once (the page state);
// a schedule reads exactly the chunks its rows touch, in one request, and the decoder cuts
// the wanted rows out of them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/structural/structural_page.h"

namespace vimra::encoding {

struct ChunkMeta {
  uint64_t num_values = 0;
  uint64_t chunk_size_bytes = 0;
  uint64_t offset_bytes = 0;  // absolute file position
};

struct MiniBlockRepIndexBlock {
  uint64_t first_row = 0;
  uint64_t starts_including_trailer = 0;
  bool has_preamble = false;
  bool has_trailer = false;
};

class MiniBlockCacheableState final : public CachedPageState {
 public:
  std::vector<ChunkMeta> chunk_meta;
  std::vector<MiniBlockRepIndexBlock> rep_index;
  std::shared_ptr<const DataBlock> dictionary;
  size_t deep_size() const override;
};

enum class PreambleAction : uint8_t { Take = 0, Skip = 1, Absent = 2 };

struct ChunkInstructions {
  uint64_t chunk_idx = 0;
  PreambleAction preamble = PreambleAction::Absent;
  uint64_t rows_to_skip = 0;
  // Without the trailer row, which `take_trailer` adds. Wraps to 2^64 - 1 for a chunk in
  // which no row starts (the drain adds the trailer back to 0).
  uint64_t rows_to_take = 0;
  bool take_trailer = false;
  bool operator==(const ChunkInstructions&) const = default;
};

// The chunk visits that serve `ranges` (page rows, ascending). Ranges past the index are an
// error.
Result<std::vector<ChunkInstructions>> plan_chunk_instructions(const std::vector<MiniBlockRepIndexBlock>& blocks,
                                                               const std::vector<RowRange>& ranges);

struct ChunkRanges {
  uint64_t items_start = 0, items_end = 0;
  uint64_t levels_start = 0, levels_end = 0;
  bool operator==(const ChunkRanges&) const = default;
};

// Rows [start, end) of a chunk as item and level ranges. `rep`/`def` may be empty (the page
// stores none). Items are counted as visible levels (def <= max_visible_level) before each
// level bound, which holds with any number of list layers.
Result<ChunkRanges> map_chunk_range(uint64_t start, uint64_t end, std::span<const uint16_t> rep,
                                    std::span<const uint16_t> def, PreambleAction preamble, uint16_t max_rep,
                                    uint16_t max_visible_level, uint64_t items_in_chunk, const FileOrigin& origin);

struct MiniBlockDecompressors {
  std::shared_ptr<const BlockDecompressor> rep;
  std::shared_ptr<const BlockDecompressor> def;
  std::shared_ptr<const MiniBlockDecompressor> values;
};

class MiniBlockScheduler final : public StructuralPageScheduler {
 public:
  // `origin` is the page's file and column.
  static Result<std::shared_ptr<MiniBlockScheduler>> try_new(const ::vimra::encodings21::MiniBlockLayout& layout,
                                                             const PageInfo& page, uint64_t page_index,
                                                             const DecompressionStrategy& strategy,
                                                             const FileOrigin& origin,
                                                             const RecordOwner& owner = nullptr);
  explicit MiniBlockScheduler(FileOrigin origin) : origin_(std::move(origin)) {}
  std::string debug_string() const override;
  Lazy<CachedPageStateRef> initialize(const EncodingsIoRef& io) override;
  Status load(const CachedPageStateRef& state) override;
  Result<PendingStructuralPage> schedule_ranges(const std::vector<RowRange>& ranges, const EncodingsIoRef& io) override;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> buffers_;
  uint64_t priority_ = 0;
  uint64_t page_index_ = 0;
  uint64_t page_rows_ = 0;
  uint64_t items_in_page_ = 0;
  uint16_t repetition_index_depth_ = 0;
  uint64_t num_buffers_ = 0;
  MiniBlockDecompressors decompressors_;
  DefMeaning def_meaning_;
  std::shared_ptr<const BlockDecompressor> dictionary_decompressor_;
  uint64_t dictionary_alignment_ = 0;
  uint64_t num_dictionary_items_ = 0;
  std::shared_ptr<const MiniBlockCacheableState> page_meta_;
  FileOrigin origin_;
};

}  // namespace vimra::encoding
