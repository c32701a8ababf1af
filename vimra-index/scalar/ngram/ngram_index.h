#pragma once
// The n-gram index: one posting list of row addresses per trigram of a text column, for
// substring filters. Loading reads the trigram codes alone; a search reads the lists of
// the query's trigrams (through the index cache, under "posting-list-{row}") and answers
// their intersection as candidates (AtMost) that the caller rechecks against the text.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "vimra-core/cache.h"
#include "vimra-index/common/index.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/build_settings.h"
#include "vimra-index/scalar/ngram/ngram_analysis.h"
#include "vimra-index/scalar/ngram/posting_list.h"

namespace vimra::index {

// Reads one posting list at a time from an open postings file.
class NGramListReader {
 public:
  NGramListReader(VimraCache index_cache, std::shared_ptr<IndexReader> reader, IndexStoreRef store,
                  std::shared_ptr<const FragReuseIndex> frag_reuse_index)
      : index_cache_(std::move(index_cache)),
        reader_(std::move(reader)),
        store_(std::move(store)),
        frag_reuse_index_(std::move(frag_reuse_index)) {}

  // The list at row `row`, from the cache or read into it (one part loaded counted). Any
  // failure (the read, a cell that does not decode, the cache) is IO with its text.
  Result<std::shared_ptr<const NGramPostingList>> ngram_list(uint32_t row, MetricsCollector& metrics) const;

 private:
  VimraCache index_cache_;
  std::shared_ptr<IndexReader> reader_;
  IndexStoreRef store_;
  std::shared_ptr<const FragReuseIndex> frag_reuse_index_;
};

class NGramIndex final : public ScalarIndex {
 public:
  NGramIndex(std::unordered_map<uint32_t, uint32_t> tokens, std::shared_ptr<const NGramListReader> list_reader,
             IndexStoreRef store, uint64_t io_parallelism)
      : tokens_(std::move(tokens)), list_reader_(std::move(list_reader)), store_(std::move(store)), io_parallelism_(io_parallelism) {}

  // Reads the codes of "ngram_postings.vimra"; a file of another shape is CorruptFile.
  static Result<std::shared_ptr<const NGramIndex>> load(IndexStoreRef store,
                                                        std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                        const VimraCache& index_cache);

  const std::unordered_map<uint32_t, uint32_t>& tokens() const { return tokens_; }

  // NGramIndex { tokens: {...}, list_reader: NGramListReader }
  std::string debug_string() const override;
  size_t deep_size_of() const override { return index_deep_size(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  // {"num_ngrams": codes}
  Result<nlohmann::json> statistics() const override;
  // Lists are read on demand only.
  Status prewarm() const override { return {}; }
  IndexType index_type() const override { return IndexType::NGram; }
  Result<std::shared_ptr<const VectorSearchIndex>> as_vector_index() const override {
    return std::unexpected(VimraError::invalid_input("NGramIndex is not a vector index"));
  }
  // The fragments of every list.
  Result<RoaringBitmap> calculate_included_frags() const override;
  // A TextQuery: AtLeast(nothing) when the text has no trigram (under three bytes, or no run
  // of three letters or digits), Exact(nothing) when a trigram is in no row, else AtMost of
  // the rows holding every trigram.
  Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const override;
  bool can_remap() const override { return false; }
  // The same codes in the same rows, each list's addresses remapped.
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const override;
  // A builder over the new rows, written together with these postings.
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const override;

  // As update, with the given settings.
  Status update_with(sql::SendableRecordBatchStream new_data, const IndexStore& destination,
                     const IndexBuildSettings& settings) const;

 private:
  std::unordered_map<uint32_t, uint32_t> tokens_;  // code -> row of the postings file
  std::shared_ptr<const NGramListReader> list_reader_;
  IndexStoreRef store_;
  uint64_t io_parallelism_;
};

Result<ScalarIndexRef> load_ngram_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                        const VimraCache& index_cache);

// Trains an n-gram index into `store` from (text, row id) rows: the builder, its training
// and its write.
Status train_ngram_index(sql::SendableRecordBatchStream input, const IndexStore& store,
                         const IndexBuildSettings& settings = IndexBuildSettings::from_process());

}  // namespace vimra::index
