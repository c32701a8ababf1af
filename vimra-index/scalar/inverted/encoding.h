#pragma once
// The stored form of posting lists. A list of n entries is cut into blocks of 128: every
// full block is one value of 10 + 16·(b1 + b2) bytes (block maximum score, the ascending
// block of its document numbers, the frequency width and the packed frequencies); the last
// n mod 128 entries, when there are any, are one raw value of 4 + 8·m bytes (score, m
// document numbers, m frequencies). Either way bytes 0-3 hold the block's maximum score and
// bytes 4-7 its first document number, so a reader can bound and skip blocks unpacked.
//
// A position list is its count (4 bytes), one ascending block per full 128 positions and
// the raw remainder. Stored bytes come from files: every decoder checks lengths, widths and
// counts and reports damage as an Index error.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-index/scalar/inverted/posting_builder.h"

namespace vimra::index {

// The schema of a posting-list file (and of the one-row batch of one list): `_posting`,
// `_max_score`, `_length`, and `_position` with positions.
const arrow::SchemaRef& inverted_list_schema(bool with_position);

// Appends one ascending block of the 128 values (first value, width, packed differences)
// to the open value of `builder`.
void encode_doc_id_block(const uint32_t* values, arrow::LargeBinaryBuilder& builder);

// The one-row batch of a posting list: its blocks with their maximum scores (one per
// block, in block order; further scores are ignored), the largest score, the entry count
// and, when the list has them, its positions.
Result<arrow::RecordBatch> build_posting_list_blocks(PostingListBuilder list, std::vector<float> block_max_scores);
// Consecutive posting lists as consecutive rows of one batch: the same rows the lists give
// one by one, encoded in one go. Every list has positions exactly when `with_position` says
// so (else Internal); each is released once encoded.
Result<arrow::RecordBatch> build_posting_list_batch(std::span<PostingListBuilder> lists,
                                                    const std::vector<std::vector<float>>& block_max_scores,
                                                    bool with_position);

// Decoders. `scratch` holds 128 values; results are appended to the vectors given.
// The bytes an ascending block took (5 + 16·b), its 128 values appended to `out`.
Result<size_t> decode_doc_id_block(std::span<const uint8_t> bytes, uint32_t* scratch, std::vector<uint32_t>& out);
// A full block value: exactly 10 + 16·(b1 + b2) bytes.
Status decode_posting_block(std::span<const uint8_t> bytes, uint32_t* scratch, std::vector<uint32_t>& doc_ids,
                            std::vector<uint32_t>& frequencies);
// The final block value of m entries (1 to 127): exactly 4 + 8·m bytes.
Status decode_posting_tail_block(std::span<const uint8_t> bytes, uint32_t m, std::vector<uint32_t>& doc_ids,
                                 std::vector<uint32_t>& frequencies);
// One entry's positions from the values of its position list.
Result<std::vector<uint32_t>> decode_positions(const arrow::LargeBinaryArray& values);
// The same for the position list in values [begin, end), appended to `out`.
Status decode_positions_into(const arrow::LargeBinaryArray& values, int64_t begin, int64_t end,
                             std::vector<uint32_t>& out);

// The score and the first document number of a block value (at least 8 bytes).
Result<float> block_max_score(std::span<const uint8_t> block);
Result<uint32_t> block_first_doc(std::span<const uint8_t> block);

// Checks a list's blocks against its entry count: ceil(n / 128) values, none null, each at
// least 8 bytes, the last of the right size when n mod 128 is not 0.
Status check_posting_blocks(const arrow::LargeBinaryArray& blocks, uint32_t length);
// The same for the values [first, end) of a larger array.
Status check_posting_blocks(const arrow::LargeBinaryArray& blocks, int64_t first, int64_t end, uint32_t length);

struct PostingEntry {
  uint32_t doc_id = 0;
  uint32_t frequency = 0;
  std::optional<std::vector<uint32_t>> positions;
};

// Walks a compressed posting list entry by entry, one decoded block at a time. Every
// document number must be below `num_docs` and above the one before it, every frequency at
// least 1.
class PostingBlockIterator {
 public:
  PostingBlockIterator(std::shared_ptr<const arrow::LargeBinaryArray> blocks, uint32_t length,
                       std::shared_ptr<const arrow::ListArray> positions, uint64_t num_docs);
  // A list inside whole columns: its blocks are values [first_block, end_block) of
  // `blocks`, its entries' position lists elements first_entry.. of `positions`.
  PostingBlockIterator(std::shared_ptr<const arrow::LargeBinaryArray> blocks, int64_t first_block, int64_t end_block,
                       uint32_t length, std::shared_ptr<const arrow::ListArray> positions, int64_t first_entry,
                       uint64_t num_docs);
  Result<std::optional<PostingEntry>> next();

 private:
  std::shared_ptr<const arrow::LargeBinaryArray> blocks_;
  uint32_t length_;
  std::shared_ptr<const arrow::ListArray> positions_;
  std::shared_ptr<const arrow::LargeBinaryArray> position_values_;
  uint64_t num_docs_;
  int64_t next_block_ = 0;
  int64_t end_block_ = 0;
  uint64_t entry_ = 0;
  std::optional<uint32_t> previous_doc_;
  size_t cursor_ = 0;
  std::vector<uint32_t> doc_ids_;
  std::vector<uint32_t> frequencies_;
  alignas(16) uint32_t scratch_[128] = {};
};

}  // namespace vimra::index
