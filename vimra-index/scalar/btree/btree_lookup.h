#pragma once
// The page lookup of a btree index. "page_data.vimra" holds the indexed values with their
// row ids, sorted by value (nulls first) and cut into pages of "batch_size" rows, the last
// shorter; "page_lookup.vimra" holds one row per page: "min" and "max" (the page's first and
// last value, of the column's type), "null_count" and "page_idx" (UInt32), with the schema
// metadata "batch_size".
//
// In memory the lookup is an ordered map from each page's first value to the pages that
// start with it, plus the pages holding nulls. Searches pick their pages from it alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/scalar.h"
#include "vimra-index/scalar/orderable.h"

namespace vimra::index {

inline constexpr const char* kBTreePageDataFile = "page_data.vimra";
inline constexpr const char* kBTreePageLookupFile = "page_lookup.vimra";
inline constexpr const char* kBTreeBatchSizeKey = "batch_size";
// The page size of every btree this system writes.
inline constexpr uint32_t kBTreePageSize = 4096;

// One page's summary as training collects it.
struct PageStatistics {
  sql::ScalarValue min;  // the page's first value
  sql::ScalarValue max;  // its last value
  uint32_t null_count = 0;
  uint32_t page_number = 0;
};

struct PageRecord {
  OrderableScalarValue max;
  uint32_t page_number;
  // PageRecord { max: ..., page_number: 3 }
  std::string debug_string() const;
};

class BTreeLookup {
 public:
  using Tree = std::map<OrderableScalarValue, std::vector<PageRecord>, OrderableLess>;

  BTreeLookup(Tree tree, std::vector<uint32_t> null_pages) : tree_(std::move(tree)), null_pages_(std::move(null_pages)) {}

  const Tree& tree() const { return tree_; }
  const std::vector<uint32_t>& null_pages() const { return null_pages_; }

  // The keys below are of the tree's type (callers bring query values to it first).

  // Pages under the keys from the greatest key below `lower` (or the first key) through
  // `upper` (or the last key), in key order; included and excluded ends select alike, the
  // pages' own search tells them apart. Null for an unbounded end.
  std::vector<uint32_t> pages_for_range(const OrderableScalarValue* lower, const OrderableScalarValue* upper) const;
  // The null pages for a null, else the pages that may hold the value.
  std::vector<uint32_t> pages_for_value(const OrderableScalarValue& value) const;
  // The pages of every value, ascending, each once.
  std::vector<uint32_t> pages_for_values(const std::vector<OrderableScalarValue>& values) const;
  std::vector<uint32_t> pages_with_nulls() const { return null_pages_; }
  // The greatest key strictly below `value`.
  const OrderableScalarValue* greatest_key_below(const OrderableScalarValue& value) const;

  // BTreeLookup { tree: {...}, null_pages: [...] }
  std::string debug_string() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;

 private:
  Tree tree_;
  std::vector<uint32_t> null_pages_;
};

// The "page_lookup.vimra" batch of `pages` (in page order), without the metadata.
Result<arrow::RecordBatch> page_lookup_batch(const std::vector<PageStatistics>& pages,
                                             const arrow::DataTypeRef& value_type);

// The lookup of a page-lookup batch: pages keyed by their first value (pages of nulls only
// left out), the pages with nulls listed, and the last page's last value kept as a closing
// key, so that a value above every page finds no page. A batch of another shape, or of
// values without an order, is InvalidInput.
Result<BTreeLookup> lookup_from_batch(const arrow::RecordBatch& batch);

// The "batch_size" entry: an unsigned decimal, a leading "+" allowed; absent or unreadable
// gives 4096.
uint64_t batch_size_from_metadata(const arrow::Metadata& metadata);

}  // namespace vimra::index
