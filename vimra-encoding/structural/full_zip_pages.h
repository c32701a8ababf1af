// Full-zip pages: every item is its control word (levels) followed by its value, so one row
// is one contiguous byte range, found through the page's repetition index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/structural/control_word.h"
#include "vimra-encoding/structural/structural_page.h"

namespace vimra::encoding {

struct FullZipDecodeDetails {
  // `origin` is the page's file and column: what its decoders name in a CorruptFile.
  explicit FullZipDecodeDetails(FileOrigin origin) : origin(std::move(origin)) {}
  FileOrigin origin;
  std::shared_ptr<const FixedPerValueDecompressor> fixed;        // one of these two
  std::shared_ptr<const VariablePerValueDecompressor> variable;
  DefMeaning def_meaning;
  ControlWordParser ctrl_word_parser{0, 0};
  uint16_t max_rep = 0;
  uint16_t max_visible_def = 0;
};

class FullZipCacheableState final : public CachedPageState {
 public:
  VimraBuffer rep_index_buffer;
  size_t deep_size() const override { return sizeof(*this) + rep_index_buffer.size(); }
};

struct FullZipRepIndexDetails {
  uint64_t buf_position = 0;
  uint64_t bytes_per_value = 0;
};

class FullZipScheduler final : public StructuralPageScheduler {
 public:
  static Result<std::shared_ptr<FullZipScheduler>> try_new(const ::vimra::encodings21::FullZipLayout& layout,
                                                           const PageInfo& page, uint64_t page_index,
                                                           const DecompressionStrategy& strategy, bool enable_cache,
                                                           const FileOrigin& origin, const RecordOwner& owner = nullptr);
  std::string debug_string() const override;
  // With `enable_cache` reads the whole repetition index once (priority 0).
  Lazy<CachedPageStateRef> initialize(const EncodingsIoRef& io) override;
  Status load(const CachedPageStateRef& state) override;
  // Pages with a repetition index read nothing here: the result does the index and data
  // reads (and the unzip) when it is first awaited.
  Result<PendingStructuralPage> schedule_ranges(const std::vector<RowRange>& ranges, const EncodingsIoRef& io) override;

  bool enable_cache() const { return enable_cache_; }

 private:
  uint64_t data_buf_position_ = 0;
  uint64_t data_buf_size_ = 0;
  std::optional<FullZipRepIndexDetails> rep_index_;
  uint64_t priority_ = 0;
  uint64_t rows_in_page_ = 0;
  uint64_t page_index_ = 0;
  uint8_t bits_per_offset_ = 32;
  std::shared_ptr<const FullZipDecodeDetails> details_;
  std::shared_ptr<const FullZipCacheableState> cached_state_;
  bool enable_cache_ = false;
};

// The variable-width page's loaded row ranges split into levels, offsets and value bytes.
// Exposed for tests.
struct UnzippedVariable {
  std::vector<uint8_t> data;
  std::vector<uint8_t> offsets;
  std::vector<uint16_t> rep, def;
  std::vector<uint64_t> repdef_starts, data_starts, offset_starts, visible_item_counts;
};
Result<UnzippedVariable> unzip_variable_full_zip(const std::vector<objstore::Bytes>& buffers,
                                                 const FullZipDecodeDetails& details, uint8_t bits_per_offset,
                                                 uint64_t num_rows);

}  // namespace vimra::encoding
