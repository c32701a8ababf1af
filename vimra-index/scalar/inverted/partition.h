#pragma once
// One opened partition of a full-text index: its token dictionary, the reader of its
// posting lists and its documents.

#include <cstdint>
#include <memory>

#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-index/common/fts_query.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/inverted/bm25.h"
#include "vimra-index/scalar/inverted/doc_set.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra-index/scalar/inverted/posting_list.h"
#include "vimra-index/scalar/inverted/token_set.h"

namespace vimra::index {

struct PartitionBuilder;

struct InvertedPartition {
  uint64_t id = 0;
  IndexStoreRef store;
  TokenSet tokens;
  std::shared_ptr<const InvertedListReader> inverted_list;
  DocSet docs;

  // The partition's three files, one after the other. Its reader caches under the index
  // cache narrowed to "part-{id}", so partitions never share entries. A token id beyond
  // the posting lists is refused.
  static Result<InvertedPartition> load(IndexStoreRef store, uint64_t id,
                                        std::shared_ptr<const FragReuseIndex> frag_reuse, const VimraCache& index_cache);
  // The single-partition layout: "tokens.vimra" (with the parameters in its "tokenizer"
  // key, else the defaults), "invert.vimra", "docs.vimra", read by three tasks at once.
  static Result<std::pair<InvertedIndexParams, InvertedPartition>> load_legacy(
      IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse, const VimraCache& index_cache);

  // The same content as a builder: tokens, documents and every posting list decoded. A
  // list of the older form turns its row ids into document numbers and its frequencies
  // into counts. Damaged partitions (token ids other than 0..n-1, a row id the documents
  // lack) are refused; a posting list that does not decode is CorruptFile naming the
  // partition's posting-list file.
  Result<PartitionBuilder> into_partition_builder() &&;

  // The WAND search of this partition for the query `tokens`: the documents that hold any
  // of them (Or) or all of them (And), or the phrase they form within `params.phrase_slop`,
  // that `mask` (when given) selects; at most `params.limit` of them, best by this
  // partition's own BM25 scores (equal scores by the larger frequency, then the larger
  // document length; once `limit` are kept, a document needs a larger score than the lowest
  // kept, and only then does the pruning threshold rise). A `limit` of 0 still loads the
  // lists and finds nothing. Fuzzy expansion (a `fuzziness` above 0, phrases too) replaces
  // the tokens by the dictionary tokens near them, the whole list under one
  // `max_expansions` cap; a phrase is then the expanded list in order, and under And a
  // document needs one expansion of each query token. A query token the dictionary lacks
  // empties the result under And, and for a phrase any token of its list. Posting lists
  // load at most the store's I/O parallelism at once, counted on `metrics`, which also gets
  // the comparisons made.
  // Damaged posting data is CorruptFile naming the partition's posting-list file.
  Result<PartitionSearchResult> wand_search(const std::vector<std::string>& tokens, const FtsSearchParams& params,
                                            Operator op, const std::shared_ptr<const RowIdMask>& mask,
                                            const std::shared_ptr<MetricsCollector>& metrics) const;

  size_t memory_size() const;
  std::string debug_string() const;

 private:
  Result<PartitionBuilder> decode_into_builder() &&;
};

// The single-partition layout's token file "tokens.vimra" with the parameters in its
// "tokenizer" key (the defaults without one; a text that does not read fails).
Result<std::pair<InvertedIndexParams, TokenSet>> load_legacy_token_set(IndexStoreRef store);
// The single-partition layout's posting-list file "invert.vimra", its lists cached in `cache`.
Result<std::shared_ptr<const InvertedListReader>> load_legacy_inverted_list(VimraCache cache, IndexStoreRef store);

// Whether the token ids are 0 .. lists - 1, each once; an Index error naming the partition
// otherwise.
Status check_dense_tokens(const InvertedPartition& partition);

}  // namespace vimra::index
