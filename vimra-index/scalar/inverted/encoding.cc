/*
 * Turns posting lists into Arrow rows of binary blocks and reads them back. PostingBatchBuilder
 * cuts a list into blocks of kBlockSize entries: a full block is a score, delta-packed document
 * numbers and packed frequencies, while a shorter last one holds raw integers after its score.
 * Blocks carry no tag for their kind, so a decoder needs the list's length to tell them apart.
 * Positions use the same packed runs, headed by a count. On the way back, check_posting_blocks()
 * looks at the shape alone, and PostingBlockIterator decodes block by block and validates the
 * entries it returns.
 */
#include "vimra-index/scalar/inverted/encoding.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/arrow/primitive_array.h"
#include "platform/rt/byte_reader.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/scalar/inverted/bitpack.h"

namespace vimra::index {

namespace {

// Starting point for the largest score of a list; a list with no blocks, or with NaN scores alone,
// keeps it.
constexpr float kLowestScore = std::numeric_limits<float>::lowest();

VimraError damaged(std::string what, std::source_location loc = std::source_location::current()) {
  return VimraError::index("damaged posting list: " + std::move(what), loc);
}

arrow::FieldRef binary_item() { return arrow::field("item", arrow::large_binary(), true); }
arrow::FieldRef position_list_item() { return arrow::field("item", arrow::list(binary_item()), true); }

// These helpers extend the value that is currently open; close_value() ends it, so several appends
// in a row form one binary value.
void append_u32(arrow::LargeBinaryBuilder& b, uint32_t v) { rt::store_le<uint32_t>(b.extend_value_uninit(4), v); }
void append_f32(arrow::LargeBinaryBuilder& b, float v) { rt::store_le<float>(b.extend_value_uninit(4), v); }
void append_raw(arrow::LargeBinaryBuilder& b, const uint32_t* values, size_t n) {
  uint8_t* out = b.extend_value_uninit(static_cast<int64_t>(4 * n));
  for (size_t i = 0; i < n; ++i) rt::store_le<uint32_t>(out + 4 * i, values[i]);
}

// Writes one entry's positions as several values: the count, then full packed blocks, then what is
// left as raw integers. 130 positions give three values: the number 130, one packed block of 128,
// and 8 bytes for the last two. An entry without positions still writes its count, so it never
// takes up zero values.
void append_position_list(std::span<const uint32_t> positions, arrow::LargeBinaryBuilder& b) {
  append_u32(b, static_cast<uint32_t>(positions.size()));
  b.close_value();
  size_t i = 0;
  for (; i + kBlockSize <= positions.size(); i += kBlockSize) {
    encode_doc_id_block(positions.data() + i, b);
    b.close_value();
  }
  if (i < positions.size()) {
    append_raw(b, positions.data() + i, positions.size() - i);
    b.close_value();
  }
}

std::span<const uint8_t> value_bytes(const arrow::LargeBinaryArray& a, int64_t i) {
  std::string_view v = a.value(i);
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

}  // namespace

// Column order matters: finish() and finish_rows() pick the types by index, and the first three
// indexes are the same in both schemas.
const arrow::SchemaRef& inverted_list_schema(bool with_position) {
  static const arrow::SchemaRef without = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("_posting", arrow::list(binary_item()), false),
      arrow::field("_max_score", arrow::float32(), false),
      arrow::field("_length", arrow::uint32(), false),
  });
  static const arrow::SchemaRef with = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("_posting", arrow::list(binary_item()), false),
      arrow::field("_max_score", arrow::float32(), false),
      arrow::field("_length", arrow::uint32(), false),
      arrow::field("_position", arrow::list(position_list_item()), false),
  });
  return with_position ? with : without;
}

// Needs kBlockSize readable values and leaves the builder's value open, so callers can put more
// before or after the run. The size follows from the width: 128 values of w bits fill 16 * w
// bytes, after 4 bytes for the first value and 1 for the width. A width of 3 takes 5 + 48 = 53
// bytes.
void encode_doc_id_block(const uint32_t* values, arrow::LargeBinaryBuilder& builder) {
  alignas(16) uint32_t deltas[kBlockSize];
  delta_encode(values, deltas);
  const uint32_t width = packed_width(deltas);
  uint8_t* out = builder.extend_value_uninit(5 + 16 * static_cast<int64_t>(width));
  rt::store_le<uint32_t>(out, values[0]);
  out[4] = static_cast<uint8_t>(width);
  pack(deltas, width, out + 5);
}

namespace {

// The batch of posting lists, a row each in the order added. The arrays take their types
// from the file's schema, so a batch costs no type or field of its own.
class PostingBatchBuilder {
 public:
  explicit PostingBatchBuilder(bool with_position) : with_position_(with_position) {}

  // Appends one row. The two argument checks come before anything is written, so a list they
  // reject leaves the batch as it was. Scores beyond the number of blocks are ignored.
  Status add(const PostingListBuilder& list, const std::vector<float>& block_max_scores) {
    if (list.has_positions() != with_position_) {
      return std::unexpected(VimraError::internal("posting lists of one batch all have positions or none does"));
    }
    const size_t n = list.len();
    // Rounds up: 300 entries make blocks of 128, 128 and 44.
    const size_t num_blocks = (n + kBlockSize - 1) / kBlockSize;
    if (block_max_scores.size() < num_blocks) {
      return std::unexpected(VimraError::internal(fmt::format("a posting list of {} entries needs {} block scores, got {}",
                                                              n, num_blocks, block_max_scores.size())));
    }
    float max_score = kLowestScore;
    for (size_t b = 0; b < num_blocks; ++b) {
      if (!std::isnan(block_max_scores[b]) && block_max_scores[b] > max_score) max_score = block_max_scores[b];
    }
    arrow::LargeBinaryBuilder& blocks = blocks_;
    // For 1 to 127 entries the byte count is exact for the single raw block, 84 bytes for 10
    // entries; from kBlockSize on, 3 bytes per entry is an estimate.
    blocks.reserve(static_cast<int64_t>(num_blocks),
                   n >= kBlockSize ? 3 * static_cast<int64_t>(n) : 8 * static_cast<int64_t>(n) + 4);
    // filled and block live outside the lambda because a block can span chunks. Chunks of 100 and
    // 60 entries give one full block from 100 + 28 and leave 32 entries in docs_ and freqs_ for
    // the tail.
    size_t filled = 0;
    size_t block = 0;
    auto encode = [&](std::span<const uint32_t> doc_chunk, std::span<const uint32_t> freq_chunk) {
      VIMRA_CHECK(doc_chunk.size() == freq_chunk.size(), "document and frequency chunks pair up");
      size_t at = 0;
      while (at < doc_chunk.size()) {
        const size_t take = std::min(kBlockSize - filled, doc_chunk.size() - at);
        std::memcpy(docs_ + filled, doc_chunk.data() + at, take * 4);
        std::memcpy(freqs_ + filled, freq_chunk.data() + at, take * 4);
        filled += take;
        at += take;
        if (filled == kBlockSize) {
          append_f32(blocks, block_max_scores[block++]);
          encode_doc_id_block(docs_, blocks);
          // Frequencies are in no particular order, so they are packed as they are, without
          // deltas.
          const uint32_t width = packed_width(freqs_);
          uint8_t* out = blocks.extend_value_uninit(1 + 16 * static_cast<int64_t>(width));
          out[0] = static_cast<uint8_t>(width);
          pack(freqs_, width, out + 1);
          blocks.close_value();
          filled = 0;
        }
      }
    };
    if (list.doc_ids().num_chunks() == 1 && list.frequencies().num_chunks() == 1) {
      // A short list has one chunk of each: no gathering of chunk views.
      list.doc_ids().for_each_chunk([&](std::span<const uint32_t> d) {
        list.frequencies().for_each_chunk([&](std::span<const uint32_t> f) { encode(d, f); });
      });
    } else {
      doc_chunks_.clear();
      freq_chunks_.clear();
      list.doc_ids().for_each_chunk([&](std::span<const uint32_t> c) { doc_chunks_.push_back(c); });
      list.frequencies().for_each_chunk([&](std::span<const uint32_t> c) { freq_chunks_.push_back(c); });
      // Chunks are encoded pairwise, so both columns must have been split at the same places;
      // encode() checks the lengths of each pair.
      VIMRA_CHECK(doc_chunks_.size() == freq_chunks_.size(), "document and frequency chunks pair up");
      for (size_t c = 0; c < doc_chunks_.size(); ++c) encode(doc_chunks_[c], freq_chunks_[c]);
    }
    // A remainder does not fill a packed block, so it is stored raw, all documents before all
    // frequencies. 44 entries take 4 + 8 * 44 = 356 bytes.
    if (filled > 0) {
      append_f32(blocks, block_max_scores[block++]);
      append_raw(blocks, docs_, filled);
      append_raw(blocks, freqs_, filled);
      blocks.close_value();
    }
    max_scores_.push_back(max_score);
    lengths_.push_back(static_cast<uint32_t>(n));
    // Ends are cumulative over the batch and count blocks, not bytes: lists of 3 and 1 blocks
    // record 3 and 4.
    posting_ends_.push_back(static_cast<int32_t>(blocks_.len()));
    if (with_position_) {
      const PositionBuilder& p = *list.positions();
      inner_offsets_.reserve(static_cast<int64_t>(4 * (entries_ + p.entries() + 1)));
      // The leading offset is written once per batch. entries_ alone can't tell, since it is still
      // 0 after a first list without entries, so the buffer size is tested too.
      if (entries_ == 0 && inner_offsets_.size() == 0) inner_offsets_.push<int32_t>(0);
      for (size_t i = 0; i < p.entries(); ++i) {
        append_position_list(p.entry(i), position_values_);
        inner_offsets_.push<int32_t>(static_cast<int32_t>(position_values_.len()));
      }
      entries_ += static_cast<int64_t>(p.entries());
      position_ends_.push_back(static_cast<int32_t>(entries_));
    }
    return {};
  }

  // Ends the batch and moves its buffers out, so it is called once, after the last add(). A single
  // row takes the path with one small shared buffer; other row counts go to finish_rows().
  Result<arrow::RecordBatch> finish() {
    if (max_scores_.size() != 1) return finish_rows();
    const float max_score_ = max_scores_[0];
    const uint32_t length_ = lengths_[0];
    const arrow::SchemaRef& schema = inverted_list_schema(with_position_);
    // The row's small values share one allocation: the list offsets of `_posting` (and of
    // `_position`), the largest score and the length.
    arrow::MutableBuffer small(32);
    // Bytes 0 to 7 hold the two _posting offsets, 8 to 11 the score, 12 to 15 the length and 16 to
    // 23 the two _position offsets. The slices below must match these places.
    small.resize_uninitialized(with_position_ ? 24 : 16);
    uint8_t* at = small.data();
    rt::store_le<int32_t>(at, 0);
    rt::store_le<int32_t>(at + 4, static_cast<int32_t>(blocks_.len()));
    rt::store_le<float>(at + 8, max_score_);
    rt::store_le<uint32_t>(at + 12, length_);
    if (with_position_) {
      rt::store_le<int32_t>(at + 16, 0);
      rt::store_le<int32_t>(at + 20, static_cast<int32_t>(entries_));
    }
    const arrow::Buffer values = std::move(small).finish();
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(4);
    auto one_row = [&](const arrow::DataTypeRef& type, arrow::Buffer buffer, std::vector<arrow::ArrayData> children) {
      arrow::ArrayData d;
      d.type = type;
      d.length = 1;
      d.buffers = {std::move(buffer)};
      d.children = std::move(children);
      columns.push_back(arrow::make_array(std::move(d)));
    };
    std::vector<arrow::ArrayData> posting_child;
    posting_child.push_back(blocks_.finish_data());
    one_row(schema->field(0)->data_type(), values.slice(0, 8), std::move(posting_child));
    one_row(schema->field(1)->data_type(), values.slice(8, 4), {});
    one_row(schema->field(2)->data_type(), values.slice(12, 4), {});
    if (with_position_) {
      const arrow::DataTypeRef& outer = schema->field(3)->data_type();
      // _position nests two lists: the outer one has an item per entry, the inner one the binary
      // values of that entry. This is the entry level, with its own offsets and the values of all
      // entries as its child.
      std::vector<arrow::ArrayData> inner(1);
      inner[0].type = outer->field()->data_type();
      inner[0].length = entries_;
      inner[0].buffers = {std::move(inner_offsets_).finish()};
      inner[0].children.push_back(position_values_.finish_data());
      one_row(outer, values.slice(16, 8), std::move(inner));
    }
    return VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
  }

 private:
  // The batch of any number of rows, each column's values in buffers of their own.
  Result<arrow::RecordBatch> finish_rows() {
    const arrow::SchemaRef& schema = inverted_list_schema(with_position_);
    const auto rows = static_cast<int64_t>(max_scores_.size());
    // Arrow list offsets number one more than the rows: ends {3, 4} become {0, 3, 4}.
    auto offsets = [](const std::vector<int32_t>& ends) {
      std::vector<int32_t> all;
      all.reserve(ends.size() + 1);
      all.push_back(0);
      all.insert(all.end(), ends.begin(), ends.end());
      return arrow::Buffer::from_vector(std::move(all));
    };
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(4);
    auto add_column = [&](const arrow::DataTypeRef& type, arrow::Buffer buffer, std::vector<arrow::ArrayData> children) {
      arrow::ArrayData d;
      d.type = type;
      d.length = rows;
      d.buffers = {std::move(buffer)};
      d.children = std::move(children);
      columns.push_back(arrow::make_array(std::move(d)));
    };
    std::vector<arrow::ArrayData> posting_child;
    posting_child.push_back(blocks_.finish_data());
    add_column(schema->field(0)->data_type(), offsets(posting_ends_), std::move(posting_child));
    add_column(schema->field(1)->data_type(), arrow::Buffer::from_vector(std::move(max_scores_)), {});
    add_column(schema->field(2)->data_type(), arrow::Buffer::from_vector(std::move(lengths_)), {});
    if (with_position_) {
      const arrow::DataTypeRef& outer = schema->field(3)->data_type();
      std::vector<arrow::ArrayData> inner(1);
      inner[0].type = outer->field()->data_type();
      inner[0].length = entries_;
      // add() writes the leading 0, so it is absent only when no row was added; the empty list
      // array gets its single offset here.
      if (inner_offsets_.size() == 0) inner_offsets_.push<int32_t>(0);
      inner[0].buffers = {std::move(inner_offsets_).finish()};
      inner[0].children.push_back(position_values_.finish_data());
      add_column(outer, offsets(position_ends_), std::move(inner));
    }
    return VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
  }

  bool with_position_;
  arrow::LargeBinaryBuilder blocks_;
  // Per row: the largest score, the entry count, and where its blocks (and its entries'
  // position lists) end.
  std::vector<float> max_scores_;
  std::vector<uint32_t> lengths_;
  std::vector<int32_t> posting_ends_;
  std::vector<int32_t> position_ends_;
  arrow::LargeBinaryBuilder position_values_;
  arrow::MutableBuffer inner_offsets_;
  int64_t entries_ = 0;
  // Views into the list passed to the current add(). They go stale once that list is released, so
  // they are cleared before refilling and not read outside add().
  std::vector<std::span<const uint32_t>> doc_chunks_;
  std::vector<std::span<const uint32_t>> freq_chunks_;
  alignas(16) uint32_t docs_[kBlockSize];
  alignas(16) uint32_t freqs_[kBlockSize];
};

}  // namespace

Result<arrow::RecordBatch> build_posting_list_blocks(PostingListBuilder list, std::vector<float> block_max_scores) {
  PostingBatchBuilder b(list.has_positions());
  VIMRA_TRY(b.add(list, block_max_scores));
  return b.finish();
}

// Consumes the lists: each slot becomes an empty builder without positions once encoded, and after
// a failure the slots before the failing one are already emptied. with_position is passed in
// because an empty span has no list to take the schema from.
Result<arrow::RecordBatch> build_posting_list_batch(std::span<PostingListBuilder> lists,
                                                    const std::vector<std::vector<float>>& block_max_scores,
                                                    bool with_position) {
  VIMRA_CHECK(lists.size() == block_max_scores.size(), "one score list per posting list");
  PostingBatchBuilder b(with_position);
  for (size_t i = 0; i < lists.size(); ++i) {
    VIMRA_TRY(b.add(lists[i], block_max_scores[i]));
    lists[i] = PostingListBuilder(false);  // released as soon as it is encoded
  }
  if (lists.empty()) return arrow::RecordBatch::new_empty(inverted_list_schema(with_position));
  return b.finish();
}

// Appends kBlockSize values to out and returns the number of bytes it used, since a frequency
// section may follow. Failing input appends nothing. scratch must have room for kBlockSize values.
Result<size_t> decode_doc_id_block(std::span<const uint8_t> bytes, uint32_t* scratch, std::vector<uint32_t>& out) {
  if (bytes.size() < 5) return std::unexpected(damaged(fmt::format("an ascending block of {} bytes", bytes.size())));
  const uint32_t first = rt::load_le<uint32_t>(bytes.data());
  const uint32_t width = bytes[4];
  if (width > 32) return std::unexpected(damaged(fmt::format("a packing width of {}", width)));
  const size_t need = 5 + 16 * static_cast<size_t>(width);
  if (bytes.size() < need) {
    return std::unexpected(damaged(fmt::format("an ascending block of width {} in {} bytes", width, bytes.size())));
  }
  unpack(bytes.data() + 5, width, scratch);
  delta_decode(first, scratch);
  out.insert(out.end(), scratch, scratch + kBlockSize);
  return need;
}

Status decode_posting_block(std::span<const uint8_t> bytes, uint32_t* scratch, std::vector<uint32_t>& doc_ids,
                            std::vector<uint32_t>& frequencies) {
  // The least a full block can take: 4 bytes of score, 5 of document header and 1 of frequency
  // width, with both widths 0.
  if (bytes.size() < 10) return std::unexpected(damaged(fmt::format("a block of {} bytes", bytes.size())));
  VIMRA_ASSIGN_OR_RETURN(size_t used, decode_doc_id_block(bytes.subspan(4), scratch, doc_ids));
  const size_t at = 4 + used;
  if (bytes.size() <= at) return std::unexpected(damaged("a block without its frequency width"));
  const uint32_t width = bytes[at];
  if (width > 32) return std::unexpected(damaged(fmt::format("a packing width of {}", width)));
  // Sizes must match exactly. Widths 3 and 1 give 4 + 53 + 1 + 16 = 74 bytes.
  if (bytes.size() != at + 1 + 16 * static_cast<size_t>(width)) {
    doc_ids.resize(doc_ids.size() - kBlockSize);
    return std::unexpected(damaged(fmt::format("a block of {} bytes for widths {} and {}", bytes.size(),
                                               (used - 5) / 16, width)));
  }
  unpack(bytes.data() + at + 1, width, scratch);
  frequencies.insert(frequencies.end(), scratch, scratch + kBlockSize);
  return {};
}

// m is the entry count of the final block, which the block itself does not store; the caller
// derives it from the list length.
Status decode_posting_tail_block(std::span<const uint8_t> bytes, uint32_t m, std::vector<uint32_t>& doc_ids,
                                 std::vector<uint32_t>& frequencies) {
  if (bytes.size() != 4 + 8 * static_cast<size_t>(m)) {
    return std::unexpected(damaged(fmt::format("a final block of {} entries in {} bytes", m, bytes.size())));
  }
  rt::LeValues<uint32_t> docs(bytes.subspan(4, 4 * static_cast<size_t>(m)));
  rt::LeValues<uint32_t> freqs(bytes.subspan(4 + 4 * static_cast<size_t>(m)));
  for (size_t i = 0; i < m; ++i) doc_ids.push_back(docs[i]);
  for (size_t i = 0; i < m; ++i) frequencies.push_back(freqs[i]);
  return {};
}

// Decodes the entry held by the values from begin up to but excluding end, and appends to out. The
// count value is required even for zero positions. On failure out may already hold blocks decoded
// before the damaged one.
Status decode_positions_into(const arrow::LargeBinaryArray& values, int64_t begin, int64_t end,
                             std::vector<uint32_t>& out) {
  if (begin < 0 || end > values.length() || begin >= end || values.is_null(begin) || values.value_length(begin) != 4) {
    return std::unexpected(damaged("a position list without its count"));
  }
  const uint32_t p = rt::load_le<uint32_t>(value_bytes(values, begin).data());
  const uint64_t full = p / kBlockSize;
  const uint64_t rest = p % kBlockSize;
  const uint64_t need = 1 + full + (rest != 0 ? 1 : 0);
  if (static_cast<uint64_t>(end - begin) < need) {
    return std::unexpected(damaged(fmt::format("a position list of {} positions in {} values", p, end - begin)));
  }
  for (uint64_t v = 1; v < need; ++v) {
    if (values.is_null(begin + static_cast<int64_t>(v))) return std::unexpected(damaged("a null position value"));
  }
  // Comes after the check against need, so a damaged count can't ask for more than 128 positions
  // per value present.
  out.reserve(out.size() + p);
  alignas(16) uint32_t scratch[kBlockSize];
  for (uint64_t b = 0; b < full; ++b) {
    auto bytes = value_bytes(values, begin + static_cast<int64_t>(1 + b));
    VIMRA_ASSIGN_OR_RETURN(size_t used, decode_doc_id_block(bytes, scratch, out));
    // decode_doc_id_block() accepts trailing bytes, but a position block has nothing after its
    // packed run.
    if (used != bytes.size()) return std::unexpected(damaged("an ascending block with trailing bytes"));
  }
  if (rest != 0) {
    auto bytes = value_bytes(values, begin + static_cast<int64_t>(1 + full));
    if (bytes.size() != 4 * rest) {
      return std::unexpected(damaged(fmt::format("{} remaining positions in {} bytes", rest, bytes.size())));
    }
    rt::LeValues<uint32_t> raw(bytes);
    for (size_t i = 0; i < rest; ++i) out.push_back(raw[i]);
  }
  return {};
}

Result<std::vector<uint32_t>> decode_positions(const arrow::LargeBinaryArray& values) {
  std::vector<uint32_t> out;
  VIMRA_TRY(decode_positions_into(values, 0, values.length(), out));
  return out;
}

// Score and first document sit at the same offsets in packed and raw blocks, so this and
// block_first_doc() work without knowing the list length or unpacking anything.
Result<float> block_max_score(std::span<const uint8_t> block) {
  if (block.size() < 8) return std::unexpected(damaged(fmt::format("a block of {} bytes", block.size())));
  return rt::load_le<float>(block.data());
}

Result<uint32_t> block_first_doc(std::span<const uint8_t> block) {
  if (block.size() < 8) return std::unexpected(damaged(fmt::format("a block of {} bytes", block.size())));
  return rt::load_le<uint32_t>(block.data() + 4);
}

Status check_posting_blocks(const arrow::LargeBinaryArray& blocks, uint32_t length) {
  return check_posting_blocks(blocks, 0, blocks.length(), length);
}

// Compares the block count and sizes with the length, without decoding. Length 300 wants (300 +
// 127) / 128 = 3 blocks and a final one of 356 bytes. Exact sizes of full blocks are left to
// decode_posting_block().
Status check_posting_blocks(const arrow::LargeBinaryArray& blocks, int64_t first, int64_t end, uint32_t length) {
  const int64_t want = (static_cast<int64_t>(length) + 127) / 128;
  if (first < 0 || end > blocks.length() || end - first != want) {
    return std::unexpected(damaged(fmt::format("{} blocks for {} entries", end - first, length)));
  }
  for (int64_t i = first; i < end; ++i) {
    if (blocks.is_null(i)) return std::unexpected(damaged("a null block"));
    if (blocks.value_length(i) < 8) return std::unexpected(damaged(fmt::format("a block of {} bytes", blocks.value_length(i))));
  }
  const uint32_t m = length % 128;
  if (m != 0 && blocks.value_length(end - 1) != 4 + 8 * static_cast<int64_t>(m)) {
    return std::unexpected(damaged(fmt::format("a final block of {} entries in {} bytes", m, blocks.value_length(end - 1))));
  }
  return {};
}

PostingBlockIterator::PostingBlockIterator(std::shared_ptr<const arrow::LargeBinaryArray> blocks, uint32_t length,
                                           std::shared_ptr<const arrow::ListArray> positions, uint64_t num_docs)
    : blocks_(std::move(blocks)), length_(length), positions_(std::move(positions)), num_docs_(num_docs) {
  end_block_ = blocks_->length();
}

// Walks one list inside larger arrays: first_block and end_block bound its blocks, end excluded,
// and first_entry is the index of its first entry in positions, which has an item per entry, not
// per block.
PostingBlockIterator::PostingBlockIterator(std::shared_ptr<const arrow::LargeBinaryArray> blocks, int64_t first_block,
                                           int64_t end_block, uint32_t length,
                                           std::shared_ptr<const arrow::ListArray> positions, int64_t first_entry,
                                           uint64_t num_docs)
    : blocks_(std::move(blocks)),
      length_(length),
      positions_(std::move(positions)),
      num_docs_(num_docs),
      next_block_(first_block),
      end_block_(end_block),
      entry_(static_cast<uint64_t>(first_entry)) {}

// Returns one entry per call and unpacks a block when the previous one is used up; an empty
// optional marks the end. Damage is reported when the walk reaches it, so earlier entries have
// already been handed out.
Result<std::optional<PostingEntry>> PostingBlockIterator::next() {
  while (cursor_ >= doc_ids_.size()) {
    if (next_block_ >= end_block_) return std::optional<PostingEntry>();
    doc_ids_.clear();
    frequencies_.clear();
    cursor_ = 0;
    if (blocks_->is_null(next_block_)) return std::unexpected(damaged("a null block"));
    auto bytes = value_bytes(*blocks_, next_block_);
    // The last block is raw unless the length is a multiple of 128: length 300 ends in 44 raw
    // entries, length 256 in a packed block.
    const uint32_t m = length_ % 128;
    if (next_block_ == end_block_ - 1 && m != 0) {
      VIMRA_TRY(decode_posting_tail_block(bytes, m, doc_ids_, frequencies_));
    } else {
      VIMRA_TRY(decode_posting_block(bytes, scratch_, doc_ids_, frequencies_));
    }
    ++next_block_;
  }
  PostingEntry e;
  e.doc_id = doc_ids_[cursor_];
  e.frequency = frequencies_[cursor_];
  ++cursor_;
  // Keeps document numbers within the partition, so callers can index its documents with them.
  if (e.doc_id >= num_docs_) {
    return std::unexpected(damaged(fmt::format("document {} in a partition of {} documents", e.doc_id, num_docs_)));
  }
  // A list names each document once, in ascending order, and counts it at least once.
  if (previous_doc_ && e.doc_id <= *previous_doc_) {
    return std::unexpected(damaged(fmt::format("document {} after {}", e.doc_id, *previous_doc_)));
  }
  if (e.frequency == 0) return std::unexpected(damaged(fmt::format("document {} counted 0 times", e.doc_id)));
  // Kept across blocks, so the order is checked at block boundaries as well.
  previous_doc_ = e.doc_id;
  if (positions_ != nullptr) {
    // entry_ counts on through the whole list, while cursor_ restarts with each block.
    const auto i = static_cast<int64_t>(entry_);
    if (i >= positions_->length() || positions_->is_null(i)) return std::unexpected(damaged("an entry without positions"));
    if (position_values_ == nullptr) {
      position_values_ = arrow::downcast<arrow::LargeBinaryArray>(positions_->values());
      if (position_values_ == nullptr) return std::unexpected(damaged("positions that are not binary"));
    }
    std::vector<uint32_t> pos;
    VIMRA_TRY(decode_positions_into(*position_values_, positions_->value_offset(i), positions_->value_offset(i + 1), pos));
    if (pos.size() != e.frequency) {
      return std::unexpected(
          damaged(fmt::format("document {} counted {} times with {} positions", e.doc_id, e.frequency, pos.size())));
    }
    e.positions = std::move(pos);
  }
  ++entry_;
  return std::optional<PostingEntry>(std::move(e));
}

}  // namespace vimra::index
