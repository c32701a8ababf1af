/*
 * Walks a token's posting list in document order for ranked search, and tests whether token
 * positions form a phrase. A cursor is an index into the list: a plain list is read straight from
 * its arrays, a compressed one is decoded a block at a time, once doc() needs an entry of it.
 * Moves go forward and choose a block by its header, so skipped blocks stay undecoded. A block
 * that fails to decode or check stores an error and moves the cursor to the end, so reaching the
 * end does not prove that the whole list was read.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/ord.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/byte_reader.h"
#include "vimra-index/scalar/inverted/bm25.h"
#include "vimra-index/scalar/inverted/wand.h"

namespace vimra::index {

using arrow::compute::total_order_key;

namespace {

// Entries per compressed block: entry i sits in block i / 128 at slot i % 128, so entry 300 is
// slot 44 of block 2.
constexpr uint64_t kBlock = 128;

// A view into the array's own memory, valid as long as the array lives.
std::span<const uint8_t> block_bytes(const arrow::LargeBinaryArray& blocks, uint64_t block) {
  const std::string_view v = blocks.value(static_cast<int64_t>(block));
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

}  // namespace

// A ceiling for the token's score in any document. Both forms carry the factor 2.2; the compressed
// one starts from the stored maximum and widens it by kBoundSlack, as block_bound() does for one
// block.
float list_upper_bound(const PostingList& list, uint64_t num_docs) {
  if (const auto* c = list.compressed()) return c->max_score * 2.2f * kBoundSlack;
  // Not its stored maximum, which may lie below a score (stored maxima leave out the 2.2): pruning would skip matches.
  return bm25_idf(list.len(), num_docs) * 2.2f;
}

// ---- positions ----

PositionIterator::PositionIterator(std::shared_ptr<const arrow::Array> positions, int32_t offset)
    : positions_(std::move(positions)), offset_(offset) {
  // One of ints_ and uints_ is set, as a raw pointer; positions_ keeps the array behind it alive.
  if (auto ints = arrow::downcast<arrow::Int32Array>(positions_)) {
    ints_ = ints->values().data();
  } else {
    auto uints = arrow::downcast<arrow::UInt32Array>(positions_);
    VIMRA_CHECK(uints != nullptr, "positions are Int32 or UInt32");
    uints_ = uints->values().data();
  }
  len_ = static_cast<size_t>(positions_->length());
  // Skips positions before the token's own place in the phrase: with positions {0, 4} and offset
  // 2, the cursor starts at 4, relative 2.
  seek(0);
}

// Borrows the positions, so the caller's buffer must outlive the iterator.
PositionIterator::PositionIterator(std::span<const uint32_t> positions, int32_t offset)
    : uints_(positions.data()), len_(positions.size()), offset_(offset) {
  seek(0);
}

std::optional<int32_t> PositionIterator::current() const {
  if (index_ >= len_) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(at(index_)) - static_cast<uint32_t>(offset_));
}

// Finds the first position whose relative value is not below target by binary search, which needs
// ascending positions. It searches the whole list, so it can also move backward.
void PositionIterator::seek(int32_t target) {
  const auto a = static_cast<int32_t>(static_cast<uint32_t>(offset_) + static_cast<uint32_t>(target));
  size_t lo = 0, hi = len_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (at(mid) < a) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // With no such position this is len_, and current() then returns nothing.
  index_ = lo;
}

namespace {

// The relative positions (place minus place in the phrase) each token can stand at in a
// chain from the first token: token j + 1 at relative r' continues a chain ending at r when
// r <= r' <= r + slop, i.e. 1 to slop + 1 places after it. `cursor(j, offset)` makes token
// j's position cursor.
// Every chain is kept: one walk moving all cursors forward would lose chains from an earlier first position.
template <typename MakeCursor>
bool phrase_chain(size_t tokens, uint32_t slop, MakeCursor cursor) {
  if (tokens == 0) return false;
  // Reused by the thread's later checks: a phrase search checks many documents.
  thread_local std::vector<int64_t> reach, next;
  // After each round, reach holds, in ascending order, the relative positions where a chain over
  // the tokens so far can end. Every position of the first token starts one.
  reach.clear();
  PositionIterator first = cursor(0, 0);
  for (auto r = first.current(); r; first.seek(*r + 1), r = first.current()) {
    reach.push_back(*r);
    // There is no larger target to seek, and *r + 1 would overflow.
    if (*r == INT32_MAX) break;
  }
  for (size_t j = 1; j < tokens && !reach.empty(); ++j) {
    next.clear();
    // Offset j makes an adjacent token line up at the same relative position. With token 0 at 3
    // and token 1 at 5, the relative positions are 3 and 4, so slop 1 accepts the pair and slop 0
    // does not.
    PositionIterator it = cursor(j, static_cast<int32_t>(j));
    // k need not go back for the next r: an end too far behind this r is too far behind every
    // larger one.
    size_t k = 0;
    for (auto r = it.current(); r; it.seek(*r + 1), r = it.current()) {
      while (k < reach.size() && reach[k] + static_cast<int64_t>(slop) < *r) ++k;
      if (k == reach.size()) break;
      // reach[k] is the smallest end still within slop of r. If even that lies beyond r, no chain
      // can continue here.
      if (reach[k] <= *r) next.push_back(*r);
      if (*r == INT32_MAX) break;
    }
    // Swapping keeps the capacity of both buffers for the next round.
    std::swap(reach, next);
  }
  return !reach.empty();
}

}  // namespace

// Lists must come in phrase order, since the index j is taken as the token's place in the phrase.
bool phrase_matches(std::span<const std::shared_ptr<const arrow::Array>> positions, uint32_t slop) {
  return phrase_chain(positions.size(), slop,
                      [&](size_t j, int32_t offset) { return PositionIterator(positions[j], offset); });
}

bool phrase_matches(std::span<const std::vector<uint32_t>> positions, uint32_t slop) {
  return phrase_chain(positions.size(), slop, [&](size_t j, int32_t offset) {
    return PositionIterator(std::span<const uint32_t>(positions[j]), offset);
  });
}

// ---- the posting cursor ----

PostingIterator::PostingIterator(std::string token, uint32_t token_id, uint32_t position, PostingList list,
                                 uint64_t num_docs)
    : token_(std::move(token)), token_id_(token_id), position_(position), list_(std::move(list)), num_docs_(num_docs) {
  // Both pointers lead into this object's list_, so they are taken from the member after the move
  // and not from the parameter.
  compressed_ = list_.compressed();
  plain_ = list_.plain();
  len_ = list_.len();
  upper_bound_ = list_upper_bound(list_, num_docs_);
  if (compressed_ != nullptr) {
    // Room for one decoded block; a plain list needs no buffers.
    doc_ids_.reserve(kBlock);
    frequencies_.reserve(kBlock);
    scratch_ = std::make_unique<uint32_t[]>(kBlock);
    std::fill_n(scratch_.get(), kBlock, 0u);
  }
}

// What a block's entries must be for any list this engine writes: documents strictly
// ascending, below the next block's first (the number seeks go by) and below the
// partition's count, each counted at least once. Damage that still decodes mostly breaks
// one of these; it costs one pass over the decoded block.
Status PostingIterator::check_block(uint64_t block, bool last) const {
  const size_t n = doc_ids_.size();
  const uint32_t* docs = doc_ids_.data();
  const uint32_t* freqs = frequencies_.data();
  // The pass gathers two flags without stopping early; the offending entry is looked up after a
  // failure. The first count is tested apart because the loop starts at 1.
  bool ascending = true;
  bool counted = n == 0 || freqs[0] != 0;
  for (size_t i = 1; i < n; ++i) {
    ascending &= docs[i - 1] < docs[i];
    counted &= freqs[i] != 0;
  }
  auto damaged = [&](std::string what) {
    return std::unexpected(
        VimraError::index(fmt::format("damaged posting list of token {}: block {} {}", token_id_, block, what)));
  };
  if (n == 0) return {};
  if (!ascending) {
    // This scan ends inside the block, since a false flag means that some pair is out of order.
    size_t i = 1;
    while (docs[i - 1] < docs[i]) ++i;
    return damaged(fmt::format("has document {} after {}", docs[i], docs[i - 1]));
  }
  if (!counted) return damaged("counts a document 0 times");
  // The documents are ascending by now, so the last is the largest and one comparison covers the
  // block.
  const uint32_t largest = docs[n - 1];
  if (largest >= num_docs_) {
    return damaged(fmt::format("has document {} in a partition of {} documents", largest, num_docs_));
  }
  if (!last) {
    const uint32_t next = block_first_doc_of(block + 1);
    if (largest >= next) return damaged(fmt::format("has document {}, not below the next block's first {}", largest, next));
  }
  return {};
}

bool PostingIterator::load_block(uint64_t block) {
  doc_ids_.clear();
  frequencies_.clear();
  const auto bytes = block_bytes(*compressed_->blocks, block);
  // With 300 entries the tail is 44 and block 2 is the last, so it takes the tail decoder. With
  // 256 the tail is 0 and the last block is decoded as a full one.
  const uint64_t tail = len_ % kBlock;
  const bool last = block + 1 == (len_ + kBlock - 1) / kBlock;
  Status decoded = last && tail != 0
                       ? decode_posting_tail_block(bytes, static_cast<uint32_t>(tail), doc_ids_, frequencies_)
                       : decode_posting_block(bytes, scratch_.get(), doc_ids_, frequencies_);
  if (decoded) decoded = check_block(block, last);
  if (!decoded) {
    // The search ends with this error; the cursor stops here.
    error_ = std::move(decoded).error();
    index_ = len_;
    // Keeps the rejected entries in the buffers from being taken for a loaded block.
    cached_block_ = -1;
    return false;
  }
  cached_block_ = static_cast<int64_t>(block);
  return true;
}

// UINT64_MAX stands for both the end and a failed block. The call may decode, which is why it is
// not const.
uint64_t PostingIterator::doc() {
  if (index_ >= len_) return UINT64_MAX;
  if (plain_ != nullptr) return plain_->row_ids->value(static_cast<int64_t>(index_));
  const uint64_t block = index_ / kBlock;
  if (static_cast<int64_t>(block) != cached_block_ && !load_block(block)) return UINT64_MAX;
  return doc_ids_[index_ % kBlock];
}

uint32_t PostingIterator::frequency() {
  if (index_ >= len_) return 0;
  if (plain_ != nullptr) {
    // A stored float count, truncated toward zero and saturated.
    const float f = plain_->frequencies->value(static_cast<int64_t>(index_));
    // Converting a NaN or a negative value to an unsigned integer would be undefined.
    if (std::isnan(f) || f <= 0) return 0;
    // As a float this constant rounds up to 2^32, so every value that passes below fits in 32
    // bits.
    if (f >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(f);
  }
  // Called for its side effect too: it loads the block that frequencies_ is read from.
  if (doc() == UINT64_MAX) return 0;
  return frequencies_[index_ % kBlock];
}

// A block header holds the maximum score in bytes 0 to 3 and the first document in bytes 4 to 7,
// both readable without decoding. The block must exist and hold these bytes.
uint32_t PostingIterator::block_first_doc_of(uint64_t block) const {
  return rt::load_le<uint32_t>(block_bytes(*compressed_->blocks, block).data() + 4);
}

float PostingIterator::stored_block_max(uint64_t block) const {
  return rt::load_le<float>(block_bytes(*compressed_->blocks, block).data());
}

// Moves a plain list right to its first entry not below target, but a compressed one just to the
// block that may hold it. With blocks starting at 0, 500 and 900, target 700 stops at block 1.
void PostingIterator::seek_block(uint64_t target) {
  if (index_ >= len_) return;
  if (plain_ != nullptr) {
    auto ids = plain_->row_ids->values();
    index_ = static_cast<uint64_t>(std::lower_bound(ids.begin() + static_cast<int64_t>(index_),
                                                     ids.begin() + static_cast<int64_t>(len_), target) -
                                    ids.begin());
    return;
  }
  const uint64_t blocks = (len_ + kBlock - 1) / kBlock;
  uint64_t b = index_ / kBlock;
  while (b + 1 < blocks && block_first_doc_of(b + 1) <= target) ++b;
  // In the current block b * kBlock may lie before the cursor; the maximum keeps it from moving
  // back.
  index_ = std::max(index_, b * kBlock);
}

// Moves to the first document not below target, and stays put if the cursor is already there.
void PostingIterator::next(uint64_t target) {
  if (index_ >= len_) return;
  if (plain_ != nullptr) {
    seek_block(target);
    return;
  }
  seek_block(target);
  while (index_ < len_) {
    // Loads the block; on failure the cursor is already at the end.
    if (doc() == UINT64_MAX) return;
    // Within the decoded block: its first entry at or after the cursor not below target.
    const uint64_t base = index_ / kBlock * kBlock;
    const auto from = doc_ids_.begin() + static_cast<int64_t>(index_ - base);
    const auto found = std::find_if(from, doc_ids_.end(), [&](uint32_t d) { return d >= target; });
    if (found != doc_ids_.end()) {
      index_ = base + static_cast<uint64_t>(found - doc_ids_.begin());
      return;
    }
    // The target lies after this block's last document. If block 0 ends at 480 and block 1 starts
    // at 500, target 490 moves on to entry 128, which the next round accepts.
    index_ = base + doc_ids_.size();
  }
}

// Bounds the scores in the current block, or in the whole list for a plain one. A compressed
// cursor must not be exhausted, as its block's header is read unchecked.
float PostingIterator::block_bound() const {
  if (plain_ != nullptr) return upper_bound_;
  return stored_block_max(index_ / kBlock) * 2.2f * kBoundSlack;
}

// The first document that block_bound() of a compressed list no longer covers, or nothing in the
// last block. A plain list counts each entry as its own block.
std::optional<uint64_t> PostingIterator::next_block_start() const {
  if (index_ >= len_) return std::nullopt;
  if (plain_ != nullptr) {
    if (index_ + 1 >= len_) return std::nullopt;
    return plain_->row_ids->value(static_cast<int64_t>(index_ + 1));
  }
  const uint64_t next = index_ / kBlock + 1;
  if (next >= (len_ + kBlock - 1) / kBlock) return std::nullopt;
  return block_first_doc_of(next);
}

// Nothing is returned for an exhausted cursor or a list loaded without positions; neither is an
// error. Plain positions come back as stored, compressed ones as a new UInt32 array.
Result<std::optional<std::shared_ptr<const arrow::Array>>> PostingIterator::entry_positions() const {
  using Out = std::optional<std::shared_ptr<const arrow::Array>>;
  if (index_ >= len_) return Out();
  const arrow::ListArray* lists = plain_ != nullptr ? plain_->positions.get() : compressed_->positions.get();
  if (lists == nullptr) return Out();
  const auto i = static_cast<int64_t>(index_);
  if (i >= lists->length()) {
    return std::unexpected(VimraError::index(fmt::format("token {} has no positions for entry {}", token_id_, i)));
  }
  if (plain_ != nullptr) return Out(lists->value(i));
  auto values = arrow::downcast<arrow::LargeBinaryArray>(lists->value(i));
  if (values == nullptr) return std::unexpected(VimraError::index("positions that are not compressed values"));
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint32_t> decoded, decode_positions(*values));
  return Out(arrow::UInt32Array::from_vector(std::move(decoded)));
}

// Fills a buffer the caller can reuse, with false for the cases where entry_positions() returns
// nothing. After an error the contents of out must not be used.
Result<bool> PostingIterator::entry_positions_into(std::vector<uint32_t>& out) const {
  out.clear();
  if (index_ >= len_) return false;
  const arrow::ListArray* lists = plain_ != nullptr ? plain_->positions.get() : compressed_->positions.get();
  if (lists == nullptr) return false;
  const auto i = static_cast<int64_t>(index_);
  if (i >= lists->length()) {
    return std::unexpected(VimraError::index(fmt::format("token {} has no positions for entry {}", token_id_, i)));
  }
  // The entry's range in the child array is read through the offsets, so no array is built per
  // entry. The range is checked before use.
  const int64_t begin = lists->value_offset(i), end = lists->value_offset(i + 1);
  if (plain_ != nullptr) {
    auto ints = arrow::downcast<arrow::Int32Array>(lists->values());
    if (ints == nullptr || begin < 0 || begin > end || end > ints->length()) {
      return std::unexpected(VimraError::index(fmt::format("older-form positions of token {} out of range", token_id_)));
    }
    for (int64_t k = begin; k < end; ++k) out.push_back(static_cast<uint32_t>(ints->value(k)));
    return true;
  }
  auto values = arrow::downcast<arrow::LargeBinaryArray>(lists->values());
  if (values == nullptr || begin < 0 || begin > end || end > values->length()) {
    return std::unexpected(VimraError::index("positions that are not compressed values"));
  }
  // The count check that follows needs this entry's block to be the decoded one. This method
  // decodes no block itself, so call doc() first to have the check made.
  VIMRA_TRY(decode_positions_into(*values, begin, end, out));
  // A document's positions are as many as the times the list counts it.
  if (cached_block_ == static_cast<int64_t>(index_ / kBlock) && out.size() != frequencies_[index_ % kBlock]) {
    return std::unexpected(VimraError::index(fmt::format("damaged posting list of token {}: entry {} counted {} times with {} positions",
                                                         token_id_, i, frequencies_[index_ % kBlock], out.size())));
  }
  return true;
}

// A strict order for cursors: live ones before exhausted ones, then by document, with ties settled
// by bound, token and phrase position.
bool cursor_before(PostingIterator& a, PostingIterator& b) {
  const bool ea = a.exhausted(), eb = b.exhausted();
  if (ea != eb) return eb;
  if (!ea) {
    const uint64_t da = a.doc(), db = b.doc();
    if (da != db) return da < db;
  }
  // Integer keys keep the order consistent where comparing floats would not, as with a NaN.
  const int32_t ua = total_order_key(a.upper_bound()), ub = total_order_key(b.upper_bound());
  if (ua != ub) return ua < ub;
  if (a.token_id() != b.token_id()) return a.token_id() < b.token_id();
  // Tells apart two cursors for a token that occurs twice in the query.
  return a.position() < b.position();
}

}  // namespace vimra::index
