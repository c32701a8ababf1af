#pragma once
// The label-list index, over a column of lists (of tags, say): a bitmap index over the
// items of the lists, each item pointing at the rows whose list holds it. "Has all of these
// labels" intersects the labels' sets, "has any" unites them. Its directory holds exactly a
// bitmap index's file.

#include <memory>
#include <string>

#include "vimra-index/scalar/bitmap/bitmap_index.h"
#include "vimra-index/scalar/training_source.h"

namespace vimra::index {

// Each batch of `input`, whose first column is a List or LargeList, as one row per list
// item: the item, then the batch's other columns taken at the item's list. The item field
// keeps the list field's name; it is nullable when the list or its items are. An input
// whose first field is no list gives InvalidInput as its error item.
sql::SendableRecordBatchStream unnest_list_stream(sql::SendableRecordBatchStream input);

// The items of another source's list column, each with its list's row id.
class ListItemSource final : public TrainingSource {
 public:
  explicit ListItemSource(std::unique_ptr<TrainingSource> lists) : lists_(std::move(lists)) {}
  Result<sql::SendableRecordBatchStream> scan_ordered_chunks(uint32_t chunk_size) && override;
  Result<sql::SendableRecordBatchStream> scan_unordered_chunks(uint32_t chunk_size) && override;

 private:
  std::unique_ptr<TrainingSource> lists_;
};

class LabelListIndex final : public ScalarIndex {
 public:
  explicit LabelListIndex(std::shared_ptr<const LabelListSubIndex> values_index)
      : values_index_(std::move(values_index)) {}

  // Loads the bitmap index of the items.
  static Result<std::shared_ptr<const LabelListIndex>> load(IndexStoreRef store,
                                                            std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                            const VimraCache& index_cache);

  const LabelListSubIndex& values_index() const { return *values_index_; }

  // LabelListIndex { values_index: BitmapIndex { ... } }
  std::string debug_string() const override;
  size_t deep_size_of() const override { return index_deep_size(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  Result<nlohmann::json> statistics() const override { return values_index_->statistics(); }
  Status prewarm() const override { return values_index_->prewarm(); }
  IndexType index_type() const override { return IndexType::LabelList; }
  Result<std::shared_ptr<const VectorSearchIndex>> as_vector_index() const override {
    return std::unexpected(VimraError::not_supported("LabeListIndex is not a vector index"));
  }
  Result<RoaringBitmap> calculate_included_frags() const override { return values_index_->calculate_included_frags(); }
  // Exact: the rows whose list holds every label (HasAllLabels) or any (HasAnyLabel). A
  // query without labels has no answer here: InvalidInput.
  Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const override;
  bool can_remap() const override { return true; }
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const override {
    return values_index_->remap(mapping, destination);
  }
  // The new lists unnested into the items' bitmap index.
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const override {
    return values_index_->update(unnest_list_stream(std::move(new_data)), destination);
  }

 private:
  std::shared_ptr<const LabelListSubIndex> values_index_;
};

Result<ScalarIndexRef> load_label_list_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                             const VimraCache& index_cache);

}  // namespace vimra::index
