#pragma once
// An opened full-text index: its parameters and analyzer, and its partitions, each with
// its token dictionary, posting-list reader and documents. Immutable and shared by
// concurrent queries; posting lists are read on demand and kept in the index cache.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vimra-core/cache.h"
#include "vimra-index/common/fts_query.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/prefilter.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/training_source.h"
#include "vimra-index/scalar/inverted/builder.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra-index/scalar/inverted/partition.h"
#include "vimra-index/scalar/inverted/tokenizer.h"

namespace vimra::index {

// Rows found by a full-text search, best first: row ids and their BM25 scores.
struct Bm25SearchResult {
  std::vector<uint64_t> row_ids;
  std::vector<float> scores;
};

class InvertedIndex final : public ScalarIndex {
 public:
  // Opens the partitioned layout ("metadata.vimra" and the partitions it lists, in that
  // order, at most the store's I/O parallelism at once) or, when the metadata file cannot be
  // opened (for whatever reason), the single-partition layout.
  static Result<std::shared_ptr<const InvertedIndex>> load(IndexStoreRef store,
                                                           std::shared_ptr<const FragReuseIndex> frag_reuse,
                                                           const VimraCache& index_cache);

  const InvertedIndexParams& params() const { return params_; }
  // A copy of the analyzer, for one user.
  TextTokenizer tokenizer() const { return tokenizer_; }
  // Runs `f` with one of the index's analyzers (the one its documents were cut with), lent
  // from the pool query texts are cut with and given back after: a copy of an analyzer
  // costs more than cutting a few texts. Safe from several threads at once.
  Status with_tokenizer(const std::function<Status(TextTokenizer&)>& f) const;
  const std::vector<std::shared_ptr<const InvertedPartition>>& partitions() const { return partitions_; }
  const IndexStoreRef& store() const { return store_; }
  // One partition whose posting lists are of the older form.
  bool is_legacy() const;

  // The tokens a match query searches for: its terms through the index's analyzer, or for
  // a fuzzy query (fuzziness above 0) through the same analyzer without stemming and stop
  // words, so expansions meet the index's lower-cased, folded tokens. Repeats kept. Safe
  // from several threads at once.
  Result<std::vector<std::string>> match_query_tokens(const std::string& terms, std::optional<uint32_t> fuzziness) const;

  // The rows of the index that match `tokens` (see InvertedPartition::wand_search), each
  // partition searched on a task of its own, scored again with the statistics of the whole
  // index and cut to `params->limit`: best score first (IEEE total order), equal scores by
  // smaller row id; once `limit` rows are kept, a row needs a larger score than the lowest
  // kept to enter (partitions are taken as their searches finish). A query token adds
  // idf * tf for each searched token that stands for it and that the document holds. A row
  // that several documents hold is returned once, with its best score. The prefilter must be
  // ready; rows it drops are never returned. The first partition search to fail, in the
  // order they finish, ends the search with its error at once; the others run on detached.
  Result<Bm25SearchResult> bm25_search(std::shared_ptr<const std::vector<std::string>> tokens,
                                       std::shared_ptr<const FtsSearchParams> params, Operator op,
                                       PreFilterRef prefilter, std::shared_ptr<MetricsCollector> metrics) const;

  // For an index of a text column, whose every row is one document: no row id is held by two
  // documents (the marker of a removed row excepted), or the documents files are damaged. A
  // list column's row is a document per element, and may be held many times. Index files
  // carry no checksum: a damaged documents file named one row for several documents, and
  // searches returned it for texts it does not hold, or twice.
  Status check_one_document_per_row() const;

  // A builder over this index's partitions (a legacy index's one partition is first carried
  // into the builder's scratch store in the partitioned layout).
  Result<InvertedIndexBuilder> new_builder(FtsBuildLimits limits) const;
  Status update_with(sql::SendableRecordBatchStream new_data, const IndexStore& destination, FtsBuildLimits limits) const;
  Status remap_with(const RowIdMap& mapping, const IndexStore& destination, FtsBuildLimits limits) const;

  // Index
  std::string debug_string() const override;
  size_t deep_size_of() const override { return index_deep_size(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  // {"num_docs":n,"num_tokens":n,"params":{...}}, keys sorted.
  Result<nlohmann::json> statistics() const override;
  // Every posting list of every partition into the cache.
  Status prewarm() const override;
  IndexType index_type() const override { return IndexType::Inverted; }
  Result<std::shared_ptr<const VectorSearchIndex>> as_vector_index() const override {
    return std::unexpected(VimraError::invalid_input("inverted index cannot be cast to vector index"));
  }
  Result<RoaringBitmap> calculate_included_frags() const override;

  // ScalarIndex. Answers a token query (`contains_tokens`): the rows holding every token of
  // its text by the index's analyzer, to be checked again on the rows (none for a text
  // without tokens).
  Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const override;
  bool can_remap() const override { return true; }
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const override;
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const override;

 private:
  InvertedIndex(InvertedIndexParams params, TextTokenizer tokenizer,
                std::vector<std::shared_ptr<const InvertedPartition>> partitions, IndexStoreRef store);

  // Analyzers for query texts, taken and given back: copying an analyzer for each query
  // costs more than cutting a short query.
  class QueryTokenizers;

  InvertedIndexParams params_;
  TextTokenizer tokenizer_;
  std::shared_ptr<QueryTokenizers> query_tokenizers_;
  std::vector<std::shared_ptr<const InvertedPartition>> partitions_;
  IndexStoreRef store_;
};

// The loader of the scalar loader table's Inverted kind.
Result<ScalarIndexRef> load_inverted_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse,
                                           const VimraCache& index_cache);

// Builds a complete index from the rows of `data` (the column, `_rowid`) into
// `destination`: the partitions in a new scratch store, then the merge. The scratch folder
// is gone when it returns, whatever happened.
Status build_index_from_stream(sql::SendableRecordBatchStream data, const IndexStore& destination,
                               InvertedIndexParams params, FtsBuildLimits limits);

// Index training: the source read unordered, 4,096 rows a chunk, built into `destination`
// with the given build settings. The scratch folder is gone when it returns.
Status train_inverted_index(TrainingSource&& source, const IndexStore& destination, InvertedIndexParams params,
                            const IndexBuildSettings& settings = IndexBuildSettings::from_process());

}  // namespace vimra::index
