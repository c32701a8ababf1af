#pragma once
// The bitmap scalar index: for every distinct value of the column the set of rows holding
// it, and the set of rows whose value is null, all in memory once loaded. It answers
// equality, lists, ranges and null tests exactly without reading anything.

#include <map>
#include <memory>
#include <string>

#include "vimra-core/cache.h"
#include "vimra-index/common/index.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/bitmap/bitmap_train.h"
#include "vimra-index/scalar/orderable.h"

namespace vimra::index {

// What the inner index of a label-list index offers: every scalar-index operation and the
// exact rows of one query.
class LabelListSubIndex : public ScalarIndex {
 public:
  // The rows of an Exact answer; any other kind of answer is Internal "Label list sub-index
  // should return exact results".
  virtual Result<RowIdTreeMap> search_exact(const AnyQuery& query, MetricsCollector& metrics) const = 0;
};

class BitmapIndex final : public LabelListSubIndex, public std::enable_shared_from_this<BitmapIndex> {
 public:
  using IndexMap = std::map<OrderableScalarValue, RowIdTreeMap, OrderableLess>;

  BitmapIndex(IndexMap index_map, RowIdTreeMap null_map, arrow::DataTypeRef value_type, size_t index_map_size_bytes,
              IndexStoreRef store);

  // Reads "bitmap_page_lookup.vimra" 2,048 rows at a time, each set through the
  // fragment-reuse index when there is one. Two rows of one key unite their sets. A file of
  // another shape is CorruptFile naming the file; a set that does not decode is the
  // decoder's IO error; a file whose reads give no rows at all is Internal "Expected option
  // to have value". The cache is not used: the whole index is in memory.
  static Result<std::shared_ptr<const BitmapIndex>> load(IndexStoreRef store,
                                                         std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                         const VimraCache& index_cache);

  const IndexMap& index_map() const { return index_map_; }
  const RowIdTreeMap& null_map() const { return null_map_; }
  const arrow::DataTypeRef& value_type() const { return value_type_; }
  size_t index_map_size_bytes() const { return index_map_size_bytes_; }

  // BitmapIndex { index_map: {...}, null_map: ..., value_type: ..., index_map_size_bytes: .., store: .. }
  std::string debug_string() const override;
  size_t deep_size_of() const override { return index_deep_size(*this); }
  // The loaded size and the store, the store once per measurement.
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  // {"num_bitmaps": keys, the null rows not counted}
  Result<nlohmann::json> statistics() const override;
  Status prewarm() const override { return {}; }
  IndexType index_type() const override { return IndexType::Bitmap; }
  Result<std::shared_ptr<const VectorSearchIndex>> as_vector_index() const override {
    return std::unexpected(VimraError::not_supported("BitmapIndex is not a vector index"));
  }
  // The fragments of every set, the null rows' included.
  Result<RoaringBitmap> calculate_included_frags() const override;
  // Exact; one comparison per lookup (an IsIn's values, a range's keys found).
  Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const override;
  bool can_remap() const override { return true; }
  // Every set rebuilt address by address, written as a new file; a stored whole-fragment
  // selection cannot be remapped and is CorruptFile.
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const override;
  // The sets merged with the new rows into a new file; a row id that comes again leaves
  // its old set.
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const override;

  // The rows of an exact search, for an index built over list items.
  Result<RowIdTreeMap> search_exact(const AnyQuery& query, MetricsCollector& metrics) const override;

 private:
  IndexMap index_map_;
  RowIdTreeMap null_map_;
  arrow::DataTypeRef value_type_;
  size_t index_map_size_bytes_;
  IndexStoreRef store_;
};

Result<ScalarIndexRef> load_bitmap_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                         const VimraCache& index_cache);

}  // namespace vimra::index
