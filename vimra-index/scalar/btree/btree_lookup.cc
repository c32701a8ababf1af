/*
 * Turns page statistics into the stored page-lookup batch, reads such a batch back into an ordered
 * map, and picks candidate pages from that map. page_lookup_batch fixes the column order that
 * lookup_from_batch reads by position, so the two must change together. Page searches for non-null
 * values end in pages_for_range, which compares keys only and never looks at a page's max, so it
 * can name pages that turn out not to hold the value. Nulls are answered from null_pages_ instead,
 * because a page of nulls only has no record in the tree.
 */
#include "vimra-index/scalar/btree/btree_lookup.h"

#include <algorithm>

#include "platform/arrow/array.h"
#include "platform/rt/env.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

std::string PageRecord::debug_string() const {
  return debug::Struct("PageRecord").field_text("max", max.debug_string()).field("page_number", page_number).finish();
}

std::vector<uint32_t> BTreeLookup::pages_for_range(const OrderableScalarValue* lower,
                                                   const OrderableScalarValue* upper) const {
  std::vector<uint32_t> out;
  auto first = tree_.begin();
  const OrderableScalarValue* start = nullptr;
  if (lower != nullptr) {
    // Steps back one key from `lower`, since a page that starts below it may still reach up to it.
    // With keys 10, 20 and 30 and the range 20 to 25, the scan begins at 10, whose page may end in
    // 20, and stops before 30.
    auto below = tree_.lower_bound(*lower);
    if (below != tree_.begin()) {
      first = std::prev(below);
      start = &first->first;
    }
  }
  // upper_bound lands past a key equal to `upper`, so pages starting with exactly that value are
  // kept. The check that follows protects the loop: with keys 10, 20 and 30, lower 25 and upper 5,
  // `first` is 20 and `last` is 10, and stepping forward from 20 would never meet it.
  auto last = upper != nullptr ? tree_.upper_bound(*upper) : tree_.end();
  // A start above the upper value: the lower value itself lies above it.
  if (start != nullptr && upper != nullptr && OrderableLess{}(*upper, *start)) return out;
  for (auto it = first; it != last; ++it) {
    for (const PageRecord& r : it->second) out.push_back(r.page_number);
  }
  return out;
}

std::vector<uint32_t> BTreeLookup::pages_for_value(const OrderableScalarValue& value) const {
  if (value.is_null()) return pages_with_nulls();
  return pages_for_range(&value, &value);
}

std::vector<uint32_t> BTreeLookup::pages_for_values(const std::vector<OrderableScalarValue>& values) const {
  std::vector<std::vector<uint32_t>> each;
  size_t total = 0;
  for (const auto& v : values) {
    each.push_back(pages_for_value(v));
    total += each.back().size();
  }
  std::vector<uint32_t> out;
  out.reserve(total);
  for (const auto& pages : each) out.insert(out.end(), pages.begin(), pages.end());
  // Two values can fall into one page, and the lists are joined in the order of the values; unique
  // drops adjacent repeats only, so it depends on the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The result points at a key inside tree_, so it must not outlive the lookup. Null means that no
// key is smaller, as in an empty tree.
const OrderableScalarValue* BTreeLookup::greatest_key_below(const OrderableScalarValue& value) const {
  auto it = tree_.lower_bound(value);
  if (it == tree_.begin()) return nullptr;
  return &std::prev(it)->first;
}

std::string BTreeLookup::debug_string() const {
  std::string tree = "{";
  bool first = true;
  for (const auto& [k, records] : tree_) {
    if (!first) tree += ", ";
    first = false;
    tree += k.debug_string() + ": " + debug::of(records);
  }
  tree += "}";
  return debug::Struct("BTreeLookup").field_text("tree", tree).field("null_pages", null_pages_).finish();
}

size_t BTreeLookup::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = null_pages_.capacity() * sizeof(uint32_t);
  for (const auto& [k, records] : tree_) {
    n += deep_size_detail::kNodeOverhead + sizeof(k) + k.deep_size_of_children(ctx) + sizeof(records);
    // Capacity already covers the records themselves, so the loop adds just what each max holds
    // outside its record.
    n += records.capacity() * sizeof(PageRecord);
    for (const auto& r : records) n += r.max.deep_size_of_children(ctx);
  }
  return n;
}

Result<arrow::RecordBatch> page_lookup_batch(const std::vector<PageStatistics>& pages,
                                             const arrow::DataTypeRef& value_type) {
  std::vector<sql::ScalarValue> mins, maxs;
  std::vector<uint32_t> nulls, numbers;
  for (const PageStatistics& p : pages) {
    mins.push_back(p.min);
    maxs.push_back(p.max);
    nulls.push_back(p.null_count);
    numbers.push_back(p.page_number);
  }
  // The column type is passed in because an empty page list offers no value to take it from.
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef min, scalars_to_array(mins, value_type));
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef max, scalars_to_array(maxs, value_type));
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("min", min->data_type(), true), arrow::field("max", max->data_type(), true),
      arrow::field("null_count", arrow::uint32(), false), arrow::field("page_idx", arrow::uint32(), false)});
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                         arrow::RecordBatch::try_new(schema, {min, max, arrow::UInt32Array::from_vector(std::move(nulls)),
                                                              arrow::UInt32Array::from_vector(std::move(numbers))}));
  return batch;
}

Result<BTreeLookup> lookup_from_batch(const arrow::RecordBatch& batch) {
  auto refuse = [](std::string why) {
    return std::unexpected(VimraError::invalid_input("not a btree page lookup: " + std::move(why)));
  };
  if (batch.num_columns() < 4) return refuse("it has fewer than four columns");
  const auto* null_counts = dynamic_cast<const arrow::UInt32Array*>(batch.column(2).get());
  const auto* numbers = dynamic_cast<const arrow::UInt32Array*>(batch.column(3).get());
  if (null_counts == nullptr || numbers == nullptr) return refuse("its third and fourth columns are not UInt32");
  const arrow::ArrayRef& mins = batch.column(0);
  const arrow::ArrayRef& maxs = batch.column(1);
  if (!arrow::type_equals(mins->data_type(), maxs->data_type())) return refuse("its min and max are of two types");
  if (auto ordered = check_orderable(*mins->data_type()); !ordered) {
    return std::unexpected(std::move(ordered).error().with_context("not a btree page lookup"));
  }
  BTreeLookup::Tree tree;
  std::vector<uint32_t> null_pages;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    VIMRA_ASSIGN_OR_RETURN(sql::ScalarValue min, sql::ScalarValue::from_array(*mins, i));
    VIMRA_ASSIGN_OR_RETURN(sql::ScalarValue max, sql::ScalarValue::from_array(*maxs, i));
    const uint32_t page = numbers->value(i);
    // Nulls sort first, so a null last value means the page holds nothing else. A page mixing
    // nulls and values has a null min: it is keyed under null here and also listed in null_pages.
    if (!max.is_null()) {
      tree[OrderableScalarValue(std::move(min))].push_back(PageRecord{OrderableScalarValue(std::move(max)), page});
    }
    if (null_counts->value(i) > 0) null_pages.push_back(page);
  }
  // Runs after the loop so that try_emplace leaves the records alone if the last page starts with
  // its own max. Rows (null, null), (null, 7) and (7, 20), numbered 0 to 2, give the tree null:
  // [1], 7: [2], 20: [] and the null pages 0 and 1.
  if (batch.num_rows() > 0) {
    VIMRA_ASSIGN_OR_RETURN(sql::ScalarValue closing, sql::ScalarValue::from_array(*maxs, batch.num_rows() - 1));
    tree.try_emplace(OrderableScalarValue(std::move(closing)));
  }
  return BTreeLookup(std::move(tree), std::move(null_pages));
}

uint64_t batch_size_from_metadata(const arrow::Metadata& metadata) {
  auto it = metadata.find(kBTreeBatchSizeKey);
  // Falling back instead of failing means a caller cannot tell a missing entry from an unreadable
  // one.
  if (it == metadata.end()) return kBTreePageSize;
  return rt::parse_decimal<uint64_t>(it->second).value_or(kBTreePageSize);
}

}  // namespace vimra::index
