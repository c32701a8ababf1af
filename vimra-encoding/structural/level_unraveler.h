// Peeling the repetition and definition levels of decoded pages back into validity bitmaps
// and list offsets, innermost layer first. One unraveler per decoded page piece; the pieces
// of one array are unraveled together so a column spread over pages gives one array.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/buffer.h"
#include "vimra-core/error.h"
#include "vimra-core/file_origin.h"
#include "vimra-encoding/structural/repdef.h"

namespace vimra::encoding {

using DefMeaning = std::shared_ptr<const std::vector<DefinitionInterpretation>>;

class LevelUnraveler {
 public:
  // `num_entries` is the number of level entries (values plus null and empty lists); it
  // stands in for the levels a page without nulls does not store. Levels come from a file,
  // so they are checked here: a level past the page's layers, a repetition level past its
  // list layers or level lists of unequal lengths are CorruptFile naming `origin` (the
  // page's file and column) and `what`, as are the faults the unravel steps find later.
  static Result<LevelUnraveler> try_new(std::optional<std::vector<uint16_t>> rep,
                                        std::optional<std::vector<uint16_t>> def, DefMeaning def_meaning,
                                        uint64_t num_entries, FileOrigin origin, std::string_view what = "page");

  bool is_all_valid() const;
  uint64_t num_entries() const { return num_entries_; }
  size_t current_layer() const { return current_layer_; }
  const std::optional<std::vector<uint16_t>>& rep_levels() const { return rep_; }
  const std::optional<std::vector<uint16_t>>& def_levels() const { return def_; }
  const DefMeaning& def_meaning() const { return def_meaning_; }
  std::string debug_string() const;

 private:
  explicit LevelUnraveler(FileOrigin origin) : origin_(std::move(origin)) {}

  friend Result<std::optional<arrow::NullBuffer>> unravel_validity(std::span<LevelUnraveler>, uint64_t);
  template <typename O>
  friend Status unravel_offsets(LevelUnraveler&, std::vector<O>&, arrow::BooleanBufferBuilder*);

  std::optional<std::vector<uint16_t>> rep_;
  std::optional<std::vector<uint16_t>> def_;
  std::vector<uint16_t> levels_to_rep_;
  DefMeaning def_meaning_;
  uint16_t current_def_cmp_ = 0;
  uint16_t current_rep_cmp_ = 0;
  size_t current_layer_ = 0;
  uint64_t num_entries_ = 0;
  FileOrigin origin_;
};

// The validity of one struct or leaf layer over the unravelers of one array (in order),
// `num_values` bits, or nothing when the layer is all-valid in every page. Advances every
// unraveler by one layer. A bit count other than `num_values`, or a page whose current
// layer is a list or past its layers, is CorruptFile.
Result<std::optional<arrow::NullBuffer>> unravel_validity(std::span<LevelUnraveler> unravelers, uint64_t num_values);

// Appends the offsets of the unraveler's innermost remaining list layer to `offsets`,
// continuing from its last entry (so the pages of one array make one list), and one bit
// per list to `validity` when given. Offsets are int32_t or int64_t; 32-bit offsets past
// 2^31 - 1 are InvalidInput and leave `offsets` as it was.
template <typename O>
Status unravel_offsets(LevelUnraveler& unraveler, std::vector<O>& offsets, arrow::BooleanBufferBuilder* validity);

extern template Status unravel_offsets<int32_t>(LevelUnraveler&, std::vector<int32_t>&, arrow::BooleanBufferBuilder*);
extern template Status unravel_offsets<int64_t>(LevelUnraveler&, std::vector<int64_t>&, arrow::BooleanBufferBuilder*);

}  // namespace vimra::encoding
