#pragma once
// The flat scalar index: one batch of (value, row id) rows held in memory and searched by
// a scan with the column comparison kernels. Every page of a btree index is one; it is
// never opened from a file of its own.
//
// `FlatIndexMetadata` is the btree's page description (`BTreeSubIndex`): how a sorted chunk
// becomes a page, how a page becomes a flat index and how a page's row ids are remapped.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/arrow/record_batch.h"
#include "platform/arrow/boolean_array.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/scalar_query.h"

namespace vimra::index {

// The page schema over a value type: "values" (the type) and "row_ids" (UInt64), both
// nullable, no metadata.
arrow::SchemaRef flat_index_schema(const arrow::DataTypeRef& value_type);

// The rows of `batch` (column 0 values, column 1 UInt64 row ids) with each id looked up in
// `mapping`: mapped ids replaced, ids mapped to none dropped, others kept, order unchanged.
Result<arrow::RecordBatch> remap_flat_batch(const arrow::RecordBatch& batch, const RowIdMap& mapping);

class FlatScalarIndex final : public ScalarIndex {
 public:
  // `data` holds the values in column 0 and UInt64 row ids in column 1. `values_sorted`:
  // the values are known to hold their nulls first, then rise (a checked btree page).
  explicit FlatScalarIndex(arrow::RecordBatch data, bool values_sorted = false);

  const arrow::RecordBatch& data() const { return data_; }
  bool has_nulls() const { return has_nulls_; }

  // FlatIndex { data: ..., has_nulls: ... }
  std::string debug_string() const override;
  size_t deep_size_of() const override { return index_deep_size(*this); }
  // The memory of every column.
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  Result<nlohmann::json> statistics() const override;
  Status prewarm() const override { return {}; }
  IndexType index_type() const override { return IndexType::Scalar; }
  Result<std::shared_ptr<const VectorSearchIndex>> as_vector_index() const override {
    return std::unexpected(VimraError::not_supported("FlatIndex is not vector index"));
  }
  Result<RoaringBitmap> calculate_included_frags() const override;
  // Every row counts as one comparison. Exact always; a range unbounded at both ends is
  // every non-null row.
  Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const override;
  // How many rows `query` selects, counted as search selects them, without their ids.
  Result<uint64_t> count(const SargableQuery& query, MetricsCollector& metrics) const;
  bool can_remap() const override { return true; }
  // Writes the remapped batch as "data.vimra".
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const override;
  // A flat index is only ever a btree page, which the btree rebuilds instead.
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const override;

 private:
  // The positions [first, last) of the rows equal to `query`'s value, found by bisection
  // over sorted values; none when the values are not known sorted or the value is not of a
  // kind bisected here (the comparison kernel answers then).
  std::optional<std::pair<int64_t, int64_t>> sorted_equal_range(const SargableQuery& query) const;
  // Which rows `query` selects: true for each.
  Result<std::shared_ptr<const arrow::BooleanArray>> selected(const SargableQuery& query) const;

  arrow::RecordBatch data_;
  bool values_sorted_ = false;
  bool has_nulls_;
};

// How a btree's pages are made, loaded and remapped.
class BTreeSubIndex {
 public:
  virtual ~BTreeSubIndex() = default;
  virtual std::string debug_string() const = 0;
  virtual size_t deep_size_of_children(DeepSizeContext& ctx) const = 0;
  virtual const arrow::SchemaRef& page_schema() const = 0;
  // The page of a sorted chunk (values, row ids, maybe further columns).
  virtual Result<arrow::RecordBatch> train_page(const arrow::RecordBatch& chunk) const = 0;
  // The searchable index over a page read back.
  virtual Result<ScalarIndexRef> load_subindex(arrow::RecordBatch page) const = 0;
  // The rows a page was trained from.
  virtual Result<arrow::RecordBatch> page_rows(arrow::RecordBatch page) const = 0;
  virtual Result<arrow::RecordBatch> remap_page(const arrow::RecordBatch& page, const RowIdMap& mapping) const = 0;
};

class FlatIndexMetadata final : public BTreeSubIndex {
 public:
  explicit FlatIndexMetadata(const arrow::DataTypeRef& value_type) : schema_(flat_index_schema(value_type)) {}

  // FlatIndexMetadata { schema: ... }
  std::string debug_string() const override;
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  const arrow::SchemaRef& page_schema() const override { return schema_; }
  // The chunk's first two columns under the page schema; columns of other types are Arrow
  // errors.
  Result<arrow::RecordBatch> train_page(const arrow::RecordBatch& chunk) const override;
  Result<ScalarIndexRef> load_subindex(arrow::RecordBatch page) const override;
  // A flat page is the rows themselves.
  Result<arrow::RecordBatch> page_rows(arrow::RecordBatch page) const override { return page; }
  Result<arrow::RecordBatch> remap_page(const arrow::RecordBatch& page, const RowIdMap& mapping) const override {
    return remap_flat_batch(page, mapping);
  }

 private:
  arrow::SchemaRef schema_;
};

}  // namespace vimra::index
