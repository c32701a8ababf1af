#pragma once
// Posting lists read back from a partition's posting-list file, and the reader of that
// file. The current form stores one row per token (its compressed blocks, maximum score
// and length); the older form, still read, stores one row per (token, document) entry
// with row ids and float frequencies, found through the "offsets" metadata.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/cache.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/scalar/inverted/encoding.h"

namespace vimra::index {

struct CompressedPostingList {
  float max_score = 0;
  uint32_t length = 0;
  std::shared_ptr<const arrow::LargeBinaryArray> blocks;
  // One element per entry: that document's position list values.
  std::shared_ptr<const arrow::ListArray> positions;
};

struct PlainPostingList {
  std::shared_ptr<const arrow::UInt64Array> row_ids;
  std::shared_ptr<const arrow::Float32Array> frequencies;
  std::optional<float> max_score;
  // One element per entry: Int32 positions.
  std::shared_ptr<const arrow::ListArray> positions;
  size_t len() const { return static_cast<size_t>(std::min(row_ids->length(), frequencies->length())); }
};

class InvertedListReader;

struct PostingList {
  std::variant<CompressedPostingList, PlainPostingList> list;

  // From a batch whose first row is the list's (a one-row batch in the current form, the
  // list's rows in the older form). The blocks are checked against the length.
  static Result<PostingList> from_batch(const InvertedListReader& reader, const arrow::RecordBatch& batch,
                                        uint32_t token_id);
  bool is_compressed() const { return std::holds_alternative<CompressedPostingList>(list); }
  const CompressedPostingList* compressed() const { return std::get_if<CompressedPostingList>(&list); }
  const PlainPostingList* plain() const { return std::get_if<PlainPostingList>(&list); }
  size_t len() const;
  // Replaces the positions: one position list per entry (Int32 lists for the older form,
  // lists of compressed position values for the current one).
  void set_positions(std::shared_ptr<const arrow::ListArray> positions);
  // What the list counts against the index cache, which holds it without positions: 248
  // bytes, plus 8 per row id and 4 per frequency (older form) or 120 bytes and the
  // capacities of the block array's buffers (current form).
  uint64_t cache_weight() const;
  // The buffers it holds, positions included.
  size_t deep_size_of_children(DeepSizeContext&) const;
};

class InvertedListReader {
 public:
  static Result<std::shared_ptr<const InvertedListReader>> try_new(std::shared_ptr<IndexReader> reader,
                                                                   VimraCache index_cache);

  // The number of lists (token ids run from 0 to this - 1).
  uint64_t len() const;
  bool has_position() const { return has_position_; }
  bool is_legacy() const { return offsets_.has_value(); }
  // The list's entry count; token < len().
  uint64_t posting_len(uint32_t token) const;
  // The rows of the file holding the list.
  std::pair<uint64_t, uint64_t> posting_list_range(uint32_t token) const;
  std::vector<std::string> posting_columns(bool with_position) const;
  // All rows of the file as one batch.
  Result<arrow::RecordBatch> read_batch(bool with_position) const;
  // The rows of one list.
  Result<arrow::RecordBatch> posting_batch(uint32_t token, bool with_position) const;
  // The caller's own copy of the list (sharing the cached buffers): from the cache under
  // "postings-{token}", or read (one part counted on `metrics`) and cached without
  // positions. With `with_positions`, the token's positions are attached to the copy only.
  // A failure is an IO error carrying what failed, but for a list the decoder refuses as
  // damaged: that Index error is returned as it is.
  Result<PostingList> posting_list(uint32_t token, bool with_positions, MetricsCollector& metrics) const;
  // The token's `_position` rows as read, from the cache under "positions-{token}" or read
  // and cached: one row holding a list per document (current form), or one list per entry
  // (older form). InvalidInput "position is not found but required for phrase queries, try
  // recreating the index with position" for an index built without positions.
  Result<std::shared_ptr<const arrow::ListArray>> read_positions(uint32_t token) const;

  const std::optional<std::vector<uint64_t>>& offsets() const { return offsets_; }
  const std::optional<std::vector<float>>& max_scores() const { return max_scores_; }
  const std::optional<std::vector<uint32_t>>& lengths() const { return lengths_; }
  const VimraCache& index_cache() const { return index_cache_; }
  const std::shared_ptr<IndexReader>& reader() const { return reader_; }
  size_t memory_size() const;
  // InvertedListReader { offsets: ..., max_scores: ... }
  std::string debug_string() const;

 private:
  InvertedListReader() = default;
  VimraCache index_cache_ = VimraCache::no_cache();
  std::optional<std::vector<uint64_t>> offsets_;
  std::optional<std::vector<float>> max_scores_;
  std::optional<std::vector<uint32_t>> lengths_;
  std::shared_ptr<IndexReader> reader_;
  bool has_position_ = false;
};

// Every list of a whole posting-list batch of the current form, walked in place: no slice
// of the batch per list.
// A token's position rows as the cache holds them.
struct CachedPositions {
  std::shared_ptr<const arrow::ListArray> lists;
  size_t deep_size() const { return 120 + static_cast<size_t>(lists->memory_size()); }
  // The cache charges the entry this and no handle on top, so eviction keeps as many
  // position lists as a capacity is meant to hold.
  uint64_t cache_weight() const { return deep_size(); }
};

class PostingColumns {
 public:
  static Result<PostingColumns> from_batch(const InvertedListReader& reader, const arrow::RecordBatch& batch);
  // The entries of list `token` (a row of the batch), checked as PostingList::from_batch
  // checks them.
  Result<PostingBlockIterator> iter(uint32_t token, uint64_t num_docs) const;

 private:
  const InvertedListReader* reader_ = nullptr;
  std::shared_ptr<const arrow::ListArray> posting_;
  std::shared_ptr<const arrow::LargeBinaryArray> blocks_;
  std::shared_ptr<const arrow::ListArray> position_lists_;  // of the whole batch
  std::shared_ptr<const arrow::ListArray> entries_;         // their elements: one per entry
};

// The "offsets" and "max_scores" of an older-form file's schema metadata. Offsets must not
// decrease nor pass the file's rows.
Result<std::pair<std::vector<uint64_t>, std::optional<std::vector<float>>>> read_legacy_metadata(
    const arrow::Metadata& metadata, uint64_t num_rows);

}  // namespace vimra::index
