#pragma once
// The WAND search of one partition: a cursor per searched token walks its posting list,
// the cursors stand sorted by the document they are on, and a document is scored only
// when the block maxima of the lists that may hold it can still beat the current top-k.
//
// Cursors read loaded lists in memory: a compressed list's blocks are decoded one at a
// time, when an entry inside is asked for; moving by blocks and bounding them reads only
// each block's 8-byte header (its maximum score and first document).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/array_base.h"
#include "vimra-core/error.h"
#include "vimra-index/scalar/inverted/posting_list.h"

namespace vimra::index {

// Stored block maxima are rounded on another road than the scores they bound; the bounds
// the search prunes with are raised by this much so they never fall below a score.
inline constexpr float kBoundSlack = 1.0f + 1.0f / (1 << 18);

// The bound a cursor over `list` starts with (see PostingIterator::upper_bound).
float list_upper_bound(const PostingList& list, uint64_t num_docs);

// A cursor over one entry's positions, shown relative to its token's place in the phrase:
// relative position = stored position - offset.
class PositionIterator {
 public:
  // Over an Int32 or UInt32 array (values compared as signed 32-bit integers), placed by
  // seek(0): at the first position not below `offset`.
  PositionIterator(std::shared_ptr<const arrow::Array> positions, int32_t offset);
  // Over decoded positions the caller keeps alive (compared as signed 32-bit integers).
  PositionIterator(std::span<const uint32_t> positions, int32_t offset);
  // The current relative position; none when exhausted.
  std::optional<int32_t> current() const;
  // To the first position whose relative position is at least `target`, searched over the
  // whole array (so it may move back).
  void seek(int32_t target);
  size_t index() const { return index_; }

 private:
  int32_t at(size_t i) const { return ints_ != nullptr ? ints_[i] : static_cast<int32_t>(uints_[i]); }
  std::shared_ptr<const arrow::Array> positions_;
  const int32_t* ints_ = nullptr;
  const uint32_t* uints_ = nullptr;
  size_t len_ = 0;
  size_t index_ = 0;
  int32_t offset_ = 0;
};

// A cursor over one loaded posting list. Document keys are document numbers for
// compressed lists and row ids for lists of the older form.
class PostingIterator {
 public:
  // `num_docs`: the partition's documents; every document number must be below it.
  PostingIterator(std::string token, uint32_t token_id, uint32_t position, PostingList list, uint64_t num_docs);

  const std::string& token() const { return token_; }
  uint32_t token_id() const { return token_id_; }
  uint32_t position() const { return position_; }
  uint64_t index() const { return index_; }
  uint64_t len() const { return len_; }
  bool exhausted() const { return index_ >= len_; }
  bool is_compressed() const { return compressed_ != nullptr; }
  // The score bound of the whole list: its stored maximum times 2.2 for a compressed list
  // (the stored maxima leave out the factor the scores carry), idf(n) times 2.2 for a list
  // of the older form, whatever it stored.
  float upper_bound() const { return upper_bound_; }

  // The current entry's key and frequency; the cursor must not be exhausted. Decoding a
  // damaged block exhausts the cursor and keeps the error (see `error`).
  uint64_t doc();
  uint32_t frequency();
  // To the first entry whose key is at least `target` (never backwards).
  void next(uint64_t target);
  // Toward `target` by whole blocks, reading only block headers; may stop short of it.
  void seek_block(uint64_t target);
  // The bound of the current block: its stored maximum times 2.2 (the list's bound for the
  // older form).
  float block_bound() const;
  // The first key of the next block (the next entry's for the older form); none in the last.
  std::optional<uint64_t> next_block_start() const;
  // The current entry's positions (Int32 for the older form, UInt32 for the current one,
  // ascending), none without stored positions; a damaged position list is an Index error.
  Result<std::optional<std::shared_ptr<const arrow::Array>>> entry_positions() const;
  // The same positions decoded into `out` (replacing what it held; the older form's Int32
  // values as their bit patterns), reusing its storage; false without stored positions.
  Result<bool> entry_positions_into(std::vector<uint32_t>& out) const;

  // The error that exhausted the cursor early, if any.
  const std::optional<VimraError>& error() const { return error_; }

 private:
  bool load_block(uint64_t block);
  Status check_block(uint64_t block, bool last) const;
  uint32_t block_first_doc_of(uint64_t block) const;
  float stored_block_max(uint64_t block) const;

  std::string token_;
  uint32_t token_id_;
  uint32_t position_;
  PostingList list_;
  const CompressedPostingList* compressed_ = nullptr;
  const PlainPostingList* plain_ = nullptr;
  uint64_t num_docs_;
  uint64_t index_ = 0;
  uint64_t len_ = 0;
  float upper_bound_ = 0;
  // Compressed lists: the decoded block.
  int64_t cached_block_ = -1;
  std::vector<uint32_t> doc_ids_;
  std::vector<uint32_t> frequencies_;
  std::unique_ptr<uint32_t[]> scratch_;
  std::optional<VimraError> error_;
};

// The cursor order the WAND loop keeps: cursors with an entry before exhausted ones, then by
// key, by upper bound (IEEE total order), token id and place in the query.
bool cursor_before(PostingIterator& a, PostingIterator& b);

// Whether positions (one array per phrase token, in phrase order) hold the phrase within
// `slop`: places p0 < p1 < ... with each token 1 to slop + 1 places after the one before.
bool phrase_matches(std::span<const std::shared_ptr<const arrow::Array>> positions, uint32_t slop);
// The same over decoded positions, one list per phrase token.
bool phrase_matches(std::span<const std::vector<uint32_t>> positions, uint32_t slop);

}  // namespace vimra::index
