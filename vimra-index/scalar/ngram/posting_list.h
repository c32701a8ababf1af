#pragma once
// N-gram posting lists: the rows whose text holds one trigram, as a 64-bit roaring bitmap
// of row addresses. Stored one per row of a postings file ("ngram_postings.vimra", and
// the builder's spill files): "tokens" (UInt32, the code) and "posting_list" (Binary, the
// bitmap in the portable 64-bit form: a u64 count, then per fragment its u32 id and the
// portable 32-bit bitmap, written without runs), rows in strictly ascending code order.
//
// The builder writes, reads and merges postings in chunks: runs of ascending codes with
// their lists. Files are read 64 rows at a time, so no merge holds a whole file.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/bitmap/bitmap_train.h"

namespace vimra::index {

inline constexpr const char* kNGramPostingsFile = "ngram_postings.vimra";
// Rows a postings file is read in.
inline constexpr uint64_t kPostingReadRows = 64;
// A batch's Binary offsets hold up to 2^31 - 1 bytes of lists.
inline constexpr uint64_t kNGramMaxBatchBytes = uint64_t{1} << 31;

// "tokens" (UInt32, nullable) and "posting_list" (Binary, not nullable); no metadata.
const arrow::SchemaRef& ngram_postings_schema();

// The token map of a builder: code -> rows.
using NGramTokensMap = std::map<uint32_t, RoaringBitmap64>;

std::vector<uint8_t> encode_posting_list(const RoaringBitmap64& rows);
// The list of one stored cell, or the decoder's own error.
RoaringResult<RoaringBitmap64> decode_posting_list(std::span<const uint8_t> bytes);
// A decoder's error as a stored list's reader reports it: Internal "Error deserializing
// ngram list: {}".
VimraError ngram_list_error(const RoaringError& e, std::source_location loc = std::source_location::current());

// One trigram's rows as a loaded index keeps them (and the cache weighs them).
struct NGramPostingList {
  RoaringBitmap64 rows;
  size_t deep_size() const { return rows.portable_size() + sizeof(NGramPostingList) + 2 * sizeof(void*); }

  // The list of a one-row, one-column ("posting_list") read, its addresses passed through
  // the fragment-reuse index when there is one.
  static Result<NGramPostingList> try_from_batch(const arrow::RecordBatch& batch,
                                                 const std::shared_ptr<const FragReuseIndex>& frag_reuse_index);
};

struct NGramPostingChunk {
  std::vector<uint32_t> tokens;  // strictly ascending
  std::vector<RoaringBitmap64> posting_lists;

  size_t size() const { return tokens.size(); }
  bool empty() const { return tokens.empty(); }

  static NGramPostingChunk from_tokens_map(NGramTokensMap map);
  // The rows of a batch of the postings schema: Internal "Expected option to have value" for a
  // missing column or a null cell, Internal "Error deserializing ngram list: {}" for a cell
  // that does not decode; columns of other types are InvalidInput.
  static Result<NGramPostingChunk> try_from_batch(const arrow::RecordBatch& batch);
  // Batches of the postings schema in order, each holding less than `max_batch_bytes` of
  // lists unless one list alone passes it; a list of 2^31 bytes or more is InvalidInput.
  // By default one batch, unless its lists pass what one batch's Binary offsets hold.
  Result<std::vector<arrow::RecordBatch>> into_batches(uint64_t max_batch_bytes = kNGramMaxBatchBytes) &&;
};

// One merge step of two ascending chunks (both slots hold one): codes in order up to where
// one chunk runs out, a code on both sides once with the union of its lists. The rest of
// the other chunk goes back into its slot; a used-up side's slot is left empty.
NGramPostingChunk merge_posting_chunks(std::optional<NGramPostingChunk>& left, std::optional<NGramPostingChunk>& right);

using PostingChunkStream = rt::BoxStream<NGramPostingChunk, VimraError>;

// The file `name` of `store` read 64 rows at a time; the conversion's errors pass unchanged,
// codes that do not ascend are CorruptFile naming the file.
Result<PostingChunkStream> open_posting_stream(IndexStoreRef store, std::string name);
// "spill-{id}.vimra" of the builder's store.
std::string spill_file_name(uint64_t id);

// Writes the merge of two ascending streams into `writer` (a token on both sides once,
// with the union of its lists) and finishes it. An error leaves the writer unfinished.
Status merge_posting_streams(PostingChunkStream first, PostingChunkStream second, std::unique_ptr<IndexWriter> writer);

}  // namespace vimra::index
