/*
 * Converts trigram posting lists between memory and the Arrow batches of a postings file, and
 * merges two such files into one. A chunk moves between three shapes: a builder's token map
 * becomes a chunk, a chunk encodes itself into batches, and a batch read back decodes into a
 * chunk. Merging pulls chunks from two file streams into two slots, merges up to the point where
 * one slot runs out, writes that part and refills the empty slot. This is correct only while codes
 * strictly ascend across each whole stream, which the file stream checks as it reads. Loading a
 * single list for a search takes a separate path, the one place here where addresses are remapped.
 */
#include "vimra-index/scalar/ngram/posting_list.h"

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

namespace {

// Unites `from` into `into`, fragment by fragment.
void unite(RoaringBitmap64& into, RoaringBitmap64&& from) {
  // Works on the per-fragment maps directly: a fragment missing from `into` has its bitmap moved
  // over, and a real union runs just for fragments on both sides. Afterwards `from` is partly
  // moved out and must not be read.
  auto& a = into.bitmaps();
  for (auto& [fragment, offsets] : from.bitmaps()) {
    auto it = a.find(fragment);
    if (it == a.end()) {
      a.emplace(fragment, std::move(offsets));
    } else {
      it->second.union_with(offsets);
    }
  }
}

// Lends a postings file to a merge chunk by chunk, holding the position and the last code seen
// between pulls.
class FilePostingStream final : public rt::Stream<NGramPostingChunk, VimraError> {
 public:
  FilePostingStream(IndexStoreRef store, std::string name, std::shared_ptr<IndexReader> reader)
      : store_(std::move(store)), name_(std::move(name)), reader_(std::move(reader)), rows_(reader_->num_rows()) {}

 private:
  Result<std::optional<NGramPostingChunk>> pull() override {
    if (next_ >= rows_) return std::optional<NGramPostingChunk>();
    // The last range is cut at the row count: with 200 rows the reads are 0-64, 64-128, 128-192
    // and 192-200.
    const uint64_t end = std::min(rows_, next_ + kPostingReadRows);
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader_->read_range(next_, end, std::nullopt));
    next_ = end;
    VIMRA_ASSIGN_OR_RETURN(NGramPostingChunk chunk, NGramPostingChunk::try_from_batch(batch));
    // Codes that do not ascend over the whole file would make a merge drop or repeat tokens.
    for (uint32_t token : chunk.tokens) {
      // `last_` outlives the chunk, so the first code of a chunk is also compared with the last
      // code of the chunk before. An equal code is refused as well, since a repeated code would
      // come out of the merge twice.
      if (last_ && token <= *last_) {
        return std::unexpected(corrupt_index_file(*store_, name_, "posting list codes do not ascend"));
      }
      last_ = token;
    }
    return std::optional<NGramPostingChunk>(std::move(chunk));
  }
  void on_end() override { reader_.reset(); }

  IndexStoreRef store_;
  std::string name_;
  // Must stay declared before `rows_`: members initialize in declaration order, and `rows_` is
  // computed from this member after the constructor argument has been moved away.
  std::shared_ptr<IndexReader> reader_;
  uint64_t rows_;
  uint64_t next_ = 0;
  std::optional<uint32_t> last_;
};

// Uses the chunk up. The batches are all encoded before the first is written, so an encoding
// failure leaves nothing of this chunk in the writer.
Status write_chunk(IndexWriter& writer, NGramPostingChunk chunk) {
  VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, std::move(chunk).into_batches());
  for (auto& b : batches) VIMRA_TRY(writer.write_record_batch(std::move(b)));
  return {};
}

}  // namespace

const arrow::SchemaRef& ngram_postings_schema() {
  // Built once on first use and shared by later calls, so the returned reference stays valid.
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("tokens", arrow::uint32(), true), arrow::field("posting_list", arrow::binary(), false)});
  return schema;
}

std::vector<uint8_t> encode_posting_list(const RoaringBitmap64& rows) { return rows.to_portable(); }

RoaringResult<RoaringBitmap64> decode_posting_list(std::span<const uint8_t> bytes) {
  auto read = RoaringBitmap64::read_portable(bytes);
  if (!read) return std::unexpected(std::move(read).error());
  return std::move(read->bitmap);
}

VimraError ngram_list_error(const RoaringError& e, std::source_location loc) {
  // error text kept as a display: a stored list the bitmap reader refuses is Internal with its text
  return VimraError::internal("Error deserializing ngram list: " + e.to_string(), loc);
}

Result<NGramPostingList> NGramPostingList::try_from_batch(const arrow::RecordBatch& batch,
                                                         const std::shared_ptr<const FragReuseIndex>& frag_reuse_index) {
  const auto* cells = batch.num_columns() < 1 ? nullptr : dynamic_cast<const arrow::BinaryArray*>(batch.column(0).get());
  // The cast yields null for a column that is not Binary, and the length test then insists on
  // exactly one row, because the caller asks for a single list.
  if (cells == nullptr || cells->length() != 1) {
    return std::unexpected(VimraError::invalid_input("a posting list read is one Binary cell"));
  }
  const std::string_view bytes = cells->value(0);
  auto decoded = decode_posting_list({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!decoded) return std::unexpected(ngram_list_error(decoded.error()));
  RoaringBitmap64 rows = std::move(*decoded);
  if (frag_reuse_index == nullptr) return NGramPostingList{std::move(rows)};
  // A remapped address can land in another fragment, so the list is rebuilt address by address
  // instead of being edited in place. Addresses for which the remap gives nothing are left out,
  // and the result can be an empty list.
  RoaringBitmap64 moved;
  for (const auto& [fragment, offsets] : rows.bitmaps()) {
    auto it = offsets.iter();
    while (auto offset = it.next()) {
      if (auto to = frag_reuse_index->remap_row_id(row_address(fragment, *offset))) moved.add(*to);
    }
  }
  return NGramPostingList{std::move(moved)};
}

NGramPostingChunk NGramPostingChunk::from_tokens_map(NGramTokensMap map) {
  NGramPostingChunk chunk;
  chunk.tokens.reserve(map.size());
  chunk.posting_lists.reserve(map.size());
  // std::map iterates in ascending key order with unique keys, which gives the chunk its strictly
  // ascending codes without a sort.
  for (auto& [token, rows] : map) {
    chunk.tokens.push_back(token);
    chunk.posting_lists.push_back(std::move(rows));
  }
  return chunk;
}

// Decodes the rows in the order they stand and does not check that codes ascend; FilePostingStream
// does that, since it alone sees the whole file. No fragment-reuse remapping happens here.
Result<NGramPostingChunk> NGramPostingChunk::try_from_batch(const arrow::RecordBatch& batch) {
  const arrow::ArrayRef token_column = batch.column_by_name("tokens");
  const arrow::ArrayRef cell_column = batch.column_by_name("posting_list");
  if (token_column == nullptr || cell_column == nullptr) {
    return std::unexpected(VimraError::internal("Expected option to have value"));
  }
  const auto tokens = arrow::downcast<arrow::UInt32Array>(token_column);
  const auto cells = arrow::downcast<arrow::BinaryArray>(cell_column);
  // Columns of other types would be read as UInt32 codes and Binary cells.
  if (tokens == nullptr || cells == nullptr || cells->length() < tokens->length()) {
    return std::unexpected(VimraError::invalid_input("a postings batch holds UInt32 tokens and Binary posting lists"));
  }
  NGramPostingChunk chunk;
  chunk.tokens.reserve(static_cast<size_t>(tokens->length()));
  chunk.posting_lists.reserve(static_cast<size_t>(tokens->length()));
  for (int64_t i = 0; i < tokens->length(); ++i) {
    if (cells->is_null(i)) return std::unexpected(VimraError::internal("Expected option to have value"));
    const std::string_view bytes = cells->value(i);
    auto read = RoaringBitmap64::read_portable({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!read) return std::unexpected(ngram_list_error(read.error()));
    chunk.tokens.push_back(tokens->value(i));
    chunk.posting_lists.push_back(std::move(read->bitmap));
  }
  return chunk;
}

Result<std::vector<arrow::RecordBatch>> NGramPostingChunk::into_batches(uint64_t max_batch_bytes) && {
  std::vector<arrow::RecordBatch> out;
  // This local hides the member of the same name: it gathers the codes of the batch being filled,
  // while `this->tokens` is the input.
  std::vector<uint32_t> tokens;
  arrow::BinaryBuilder cells;
  uint64_t bytes = 0;
  auto flush = [&]() -> Status {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                           arrow::RecordBatch::try_new(ngram_postings_schema(),
                                                       {arrow::UInt32Array::from_vector(std::move(tokens)), cells.finish()}));
    out.push_back(std::move(batch));
    // A moved-from vector has an unspecified state, so it is cleared before it takes the next
    // batch's codes.
    tokens.clear();
    cells = arrow::BinaryBuilder();
    bytes = 0;
    return {};
  };
  for (size_t i = 0; i < this->tokens.size(); ++i) {
    std::vector<uint8_t> encoded = encode_posting_list(posting_lists[i]);
    // Frees the bitmap as soon as its bytes exist, so the chunk is not held in both forms at once.
    posting_lists[i] = RoaringBitmap64();
    if (encoded.size() > static_cast<size_t>(INT32_MAX)) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("the posting list of one trigram takes {} bytes, more than one Binary value holds", encoded.size())));
    }
    // Flushes before adding a list that would bring the batch to the limit. With a limit of 100
    // and lists of 60, 30 and 20 bytes, 60 + 30 stays together, 90 + 20 reaches past it, and the
    // 20 starts a second batch. The test for a non-empty batch lets an oversized list go out alone
    // and avoids an empty batch. At the default limit a batch of several lists ends at 2^31 - 1
    // bytes at most, the largest 32-bit offset.
    if (!tokens.empty() && bytes + encoded.size() >= max_batch_bytes) VIMRA_TRY(flush());
    tokens.push_back(this->tokens[i]);
    cells.append_value({reinterpret_cast<const char*>(encoded.data()), encoded.size()});
    bytes += encoded.size();
  }
  if (!tokens.empty()) VIMRA_TRY(flush());
  return out;
}

NGramPostingChunk merge_posting_chunks(std::optional<NGramPostingChunk>& left, std::optional<NGramPostingChunk>& right) {
  VIMRA_CHECK(left && right, "a merge step has a chunk on both sides");
  NGramPostingChunk a = std::move(*left), b = std::move(*right);
  left.reset();
  right.reset();
  NGramPostingChunk out;
  out.tokens.reserve(a.size() + b.size());
  out.posting_lists.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  // Stops when either side runs out, because that side's next chunk may hold codes below what
  // remains on the other. For left 1, 4, 9 and right 4, 6 the output is 1, 4, 6; the 9 goes back
  // to the left slot, as the right stream may continue with 7.
  while (i < a.size() && j < b.size()) {
    if (a.tokens[i] < b.tokens[j]) {
      out.tokens.push_back(a.tokens[i]);
      out.posting_lists.push_back(std::move(a.posting_lists[i++]));
    } else if (b.tokens[j] < a.tokens[i]) {
      out.tokens.push_back(b.tokens[j]);
      out.posting_lists.push_back(std::move(b.posting_lists[j++]));
    } else {
      out.tokens.push_back(a.tokens[i]);
      unite(a.posting_lists[i], std::move(b.posting_lists[j++]));
      out.posting_lists.push_back(std::move(a.posting_lists[i++]));
    }
  }
  auto rest = [](NGramPostingChunk& c, size_t from, std::optional<NGramPostingChunk>& slot) {
    // A used-up side leaves its slot empty, which tells merge_posting_streams to refill it. Both
    // slots end empty when the two last codes are equal.
    if (from == c.size()) return;
    NGramPostingChunk r;
    r.tokens.assign(c.tokens.begin() + static_cast<std::ptrdiff_t>(from), c.tokens.end());
    r.posting_lists.assign(std::make_move_iterator(c.posting_lists.begin() + static_cast<std::ptrdiff_t>(from)),
                           std::make_move_iterator(c.posting_lists.end()));
    slot = std::move(r);
  };
  rest(a, i, left);
  rest(b, j, right);
  return out;
}

std::string spill_file_name(uint64_t id) { return fmt::format("spill-{}.vimra", id); }

Result<PostingChunkStream> open_posting_stream(IndexStoreRef store, std::string name) {
  // The file is opened before `store` and `name` are moved into the stream, which keeps them for
  // its error text.
  VIMRA_ASSIGN_OR_RETURN(auto reader, store->open_index_file(name));
  return std::make_unique<FilePostingStream>(std::move(store), std::move(name), std::move(reader));
}

Status merge_posting_streams(PostingChunkStream first, PostingChunkStream second, std::unique_ptr<IndexWriter> writer) {
  std::optional<NGramPostingChunk> left, right;
  auto refill = [](PostingChunkStream& s, std::optional<NGramPostingChunk>& slot) -> Status {
    // An empty chunk carries nothing; the next one stands in for it.
    while (!slot) {
      VIMRA_ASSIGN_OR_RETURN(std::optional<NGramPostingChunk> c, s->next());
      // End of stream leaves the slot empty, so after a refill an empty slot means that this side
      // is finished.
      if (!c) return {};
      if (!c->empty()) slot = std::move(c);
    }
    return {};
  };
  VIMRA_TRY(refill(first, left));
  VIMRA_TRY(refill(second, right));
  for (;;) {
    // The one place where the writer is finished; two empty inputs come here directly and give a
    // file without rows.
    if (!left && !right) return writer->finish();
    if (!left || !right) {
      // One side is done: the other's chunks go out as they are.
      std::optional<NGramPostingChunk>& slot = left ? left : right;
      PostingChunkStream& s = left ? first : second;
      while (slot) {
        VIMRA_TRY(write_chunk(*writer, std::move(*slot)));
        // Moving out of an optional leaves it engaged. Without the reset, refill would see a full
        // slot, read nothing, and this loop would not end.
        slot.reset();
        VIMRA_TRY(refill(s, slot));
      }
      continue;
    }
    VIMRA_TRY(write_chunk(*writer, merge_posting_chunks(left, right)));
    if (!left) VIMRA_TRY(refill(first, left));
    if (!right) VIMRA_TRY(refill(second, right));
  }
}

}  // namespace vimra::index
