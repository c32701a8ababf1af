#pragma once
// Cache keys of row-id sequences and of the row-id index.
//
// A sequence is keyed by what is stored, not by the fragment id alone: an Overwrite
// numbers fragments from 0 again, and a key of the id alone would hand a session the old
// fragment's row ids.

#include <cstdint>
#include <string>
#include <string_view>

#include "vimra-table/fragment.h"
#include "vimra-table/row_id_index.h"
#include "vimra-table/row_id_sequence.h"

namespace vimra::table_format {

// "row_id_sequence/{fragment_id}/file/{offset}/{size}/{path}" for a sequence in another
// file, "row_id_sequence/{fragment_id}/inline/{length}/{xxh3-128 in hex}" for inline bytes.
struct RowIdSequenceCacheKey {
  using ValueType = RowIdSequence;
  std::string text;
  RowIdSequenceCacheKey(uint64_t fragment_id, const RowIdMeta& meta);
  std::string_view key() const { return text; }
};

// "row_id_index/{version}".
struct RowIdIndexCacheKey {
  using ValueType = RowIdIndex;
  std::string text;
  explicit RowIdIndexCacheKey(uint64_t version) : text("row_id_index/" + std::to_string(version)) {}
  std::string_view key() const { return text; }
};

}  // namespace vimra::table_format
