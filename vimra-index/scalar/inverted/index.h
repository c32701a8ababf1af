#pragma once
// An opened full-text index: its parameters and analyzer, and its partitions, each with
// its token dictionary, posting-list reader and documents. Immutable and shared by
// concurrent queries; posting lists are read on demand and kept in the index cache.

#include <cstdint>
#include <memory>
#include <vector>

#include "vimra-core/cache.h"
#include "vimra-index/common/index.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/training_source.h"
#include "vimra-index/scalar/inverted/builder.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra-index/scalar/inverted/partition.h"
#include "vimra-index/scalar/inverted/tokenizer.h"

namespace vimra::index {

class InvertedIndex final : public ScalarIndex {
 public:
  // Opens the partitioned layout ("metadata.vimra" and the partitions it lists, in that
  // order, at most the store's I/O parallelism at once) or, when there is no metadata
  // file, the single-partition layout. Any other failure to open the metadata is returned.
  static Result<std::shared_ptr<const InvertedIndex>> load(IndexStoreRef store,
                                                           std::shared_ptr<const FragReuseIndex> frag_reuse,
                                                           const VimraCache& index_cache);

  const InvertedIndexParams& params() const { return params_; }
  // A copy of the analyzer, for one user.
  TextTokenizer tokenizer() const { return tokenizer_; }
  const std::vector<std::shared_ptr<const InvertedPartition>>& partitions() const { return partitions_; }
  const IndexStoreRef& store() const { return store_; }
  // One partition whose posting lists are of the older form.
  bool is_legacy() const;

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
  Result<RoaringBitmap> calculate_included_frags() const override;

  // ScalarIndex
  Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const override;
  bool can_remap() const override { return true; }
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const override;
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const override;

 private:
  InvertedIndex(InvertedIndexParams params, TextTokenizer tokenizer,
                std::vector<std::shared_ptr<const InvertedPartition>> partitions, IndexStoreRef store)
      : params_(std::move(params)), tokenizer_(std::move(tokenizer)), partitions_(std::move(partitions)),
        store_(std::move(store)) {}

  InvertedIndexParams params_;
  TextTokenizer tokenizer_;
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
