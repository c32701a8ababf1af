#pragma once
// The btree scalar index: the column's values sorted with their row ids in pages of
// "batch_size" rows ("page_data.vimra"), and an in-memory page lookup ("page_lookup.vimra").
// Loading reads the lookup alone; a search picks its pages from the lookup, reads each as a
// flat index through the index cache (under "page-{n}", shared with prewarm) and unites the
// pages' exact answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "vimra-core/cache.h"
#include "vimra-index/common/index.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/btree/btree_lookup.h"
#include "vimra-index/scalar/flat/flat_index.h"
#include "vimra-index/scalar/training_source.h"

namespace vimra::index {

// The reader of "page_data.vimra" for one operation: opened by the first page read that
// needs it (the lock held across the open, so the operation opens the file once), kept for
// the operation's other reads. A failed open leaves it empty for the next read to retry.
// Copies share one reader.
class LazyPageReader {
 public:
  explicit LazyPageReader(IndexStoreRef store) : store_(std::move(store)), state_(std::make_shared<State>()) {}
  Result<std::shared_ptr<IndexReader>> get() const;

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<IndexReader> reader;
  };
  IndexStoreRef store_;
  std::shared_ptr<State> state_;
};

// A loaded page as the index cache keeps it, weighed by the page index's deep size.
struct BTreePage {
  ScalarIndexRef index;
  size_t deep_size() const { return index->deep_size_of(); }
};

class BTreeIndex final : public ScalarIndex, public std::enable_shared_from_this<BTreeIndex> {
 public:
  BTreeIndex(BTreeLookup lookup, VimraCache index_cache, IndexStoreRef store, std::shared_ptr<const BTreeSubIndex> sub_index,
             uint64_t batch_size, std::shared_ptr<const FragReuseIndex> frag_reuse_index, arrow::DataTypeRef value_type);

  // Reads "page_lookup.vimra" only. A lookup of another shape, or a "batch_size" of 0, is
  // CorruptFile.
  static Result<std::shared_ptr<const BTreeIndex>> load(IndexStoreRef store,
                                                        std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                        const VimraCache& index_cache);

  const BTreeLookup& page_lookup() const { return *lookup_; }
  uint64_t batch_size() const { return batch_size_; }
  const arrow::DataTypeRef& value_type() const { return value_type_; }
  // How a page is made, loaded and remapped.
  const BTreeSubIndex& sub_index() const { return *sub_index_; }

  std::string debug_string() const override;
  size_t deep_size_of() const override { return index_deep_size(*this); }
  // The lookup and the store, each once per measurement.
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  // {"max": ..., "min": ..., "num_pages": keys of the lookup}
  Result<nlohmann::json> statistics() const override;
  // Reads every page into the index cache.
  Status prewarm() const override;
  IndexType index_type() const override { return IndexType::BTree; }
  Result<std::shared_ptr<const VectorSearchIndex>> as_vector_index() const override {
    return std::unexpected(VimraError::not_supported("BTreeIndex is not vector index"));
  }
  Result<RoaringBitmap> calculate_included_frags() const override;
  Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const override;
  bool can_remap() const override { return true; }
  // The remapped rows, re-paged into a new index: pages of the index's own batch size and their lookup.
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const override;
  // The stored rows and the new ones (sorted here), merged and re-paged into a new index.
  // A stored row whose id comes again with the new rows leaves: the new row replaces it.
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const override;

  // How many rows `query` selects, as a planner weighs it before searching: the pages the
  // page lookup shows it selects whole count their rows; the few it selects in part (at most
  // four, else each counts half a page) are searched through the index cache. And a page
  // whose rows show where the answer lies: a whole one when there is one. A query of another
  // type than the index's selects nothing here.
  struct AnswerEstimate {
    uint64_t rows = 0;
    std::optional<uint32_t> sample_page;
  };
  Result<AnswerEstimate> estimate_answer(const SargableQuery& query, MetricsCollector& metrics) const;
  // The pages the lookup names.
  size_t lookup_pages() const { return bounds_.size(); }
  // The row ids of page `page`, through the index cache as a search reads it.
  Result<std::shared_ptr<const arrow::UInt64Array>> page_row_ids(uint32_t page, MetricsCollector& metrics) const;

  // Page `page`, read through `reader` (its row ids remapped through the fragment-reuse
  // index) and loaded as a flat index; one part loaded counted first.
  Result<ScalarIndexRef> load_page(uint32_t page, const LazyPageReader& reader, MetricsCollector& metrics) const;
  // Every stored row in page order, ids as stored; opens nothing until pulled.
  sql::SendableRecordBatchStream page_data_stream() const;
  // The same pages, read now, with the store's errors as the store gave them.
  Result<rt::BoxStream<arrow::RecordBatch, VimraError>> stored_pages() const;
  // The stored rows merged with `new_data` as a training source (ordered scans only).
  std::unique_ptr<TrainingSource> update_source(sql::SendableRecordBatchStream new_data) const;

 private:
  // The page from the cache, or loaded into it.
  Result<ScalarIndexRef> cached_page_index(uint32_t page, const LazyPageReader& reader, MetricsCollector& metrics) const;
  Result<RowIdTreeMap> search_in_page(const SargableQuery& query, uint32_t page, const LazyPageReader& reader,
                                      MetricsCollector& metrics) const;

  // A page read from "page_data.vimra" against what the lookup says of it: values sorted,
  // nulls first, its first and last value the lookup's min and max, nulls only in the pages
  // the lookup lists. Index files carry no checksum; this turns most damage to the values
  // into CorruptFile instead of answers that lose or add rows.
  Status check_page(uint32_t page, const arrow::RecordBatch& batch) const;

  // The answer of the one page an estimate searched, kept for the search that follows it
  // (a planner estimates, then searches the same query): taken once, by a search of the same
  // query that names the page. `compared` is the page's rows, the comparisons it stands for.
  struct EstimatedPage {
    uint32_t page = 0;
    SargableQuery query;
    RowIdTreeMap rows;
    size_t compared = 0;
  };
  void keep_estimated_page(uint32_t page, const SargableQuery& query, RowIdTreeMap rows, size_t compared) const;
  std::optional<RowIdTreeMap> take_estimated_page(uint32_t page, const SargableQuery& query,
                                                  MetricsCollector& metrics) const;

  struct PageBounds {
    const OrderableScalarValue* min = nullptr;
    const OrderableScalarValue* max = nullptr;
    bool has_nulls = false;
  };

  std::shared_ptr<const BTreeLookup> lookup_;
  // Each page the lookup names, by number (pointing into `lookup_`).
  std::unordered_map<uint32_t, PageBounds> bounds_;
  VimraCache index_cache_;
  // The cache's keys of this index's pages ("page-" and the number), hashed in part once.
  CacheKeyFamily<BTreePage> pages_;
  IndexStoreRef store_;
  std::shared_ptr<const BTreeSubIndex> sub_index_;
  uint64_t batch_size_;
  std::shared_ptr<const FragReuseIndex> frag_reuse_index_;
  arrow::DataTypeRef value_type_;
  mutable std::mutex estimated_mu_;
  mutable std::optional<EstimatedPage> estimated_;
};

// The statistics of one sorted chunk: its first and last value and its nulls. A chunk
// without rows is Internal.
Result<PageStatistics> page_stats(const arrow::RecordBatch& chunk);

// Writes a btree index into `store` from the source's ordered chunks of `page_size` rows:
// one page per chunk into "page_data.vimra", then "page_lookup.vimra" with "batch_size".
Status train_btree_index(TrainingSource&& source, const BTreeSubIndex& sub_index, const IndexStore& store,
                         uint32_t page_size);
// The pages `next_chunk` gives, one per chunk, into `pages_out`, then "page_lookup.vimra"
// in `store`; every error of `next_chunk` is returned as it came.
Status write_btree_pages(std::unique_ptr<IndexWriter> pages_out, const arrow::DataTypeRef& value_type,
                         const std::function<Result<std::optional<arrow::RecordBatch>>()>& next_chunk,
                         const BTreeSubIndex& sub_index, const IndexStore& store, uint32_t page_size);

// The kind's loader, for the loader table.
Result<ScalarIndexRef> load_btree_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                        const VimraCache& index_cache);

}  // namespace vimra::index
