/*
 * Holds a partition's documents as two parallel vectors indexed by document number, plus a token
 * total that each change must keep equal to the sum of the counts. load() fills a set from a file
 * in one of two orders, to_batch() turns the two vectors back into columns, and remap() compacts
 * them after rows move. Lookup by row id depends on the sorted order that the is_legacy path of
 * load() establishes.
 */
#include "vimra-index/scalar/inverted/doc_set.h"

#include <algorithm>
#include <numeric>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"

namespace vimra::index {

uint32_t DocSet::num_tokens_by_row_id(uint64_t row_id) const {
  // upper_bound lands one past the last equal row id, so the step back finds it if it exists. With
  // row ids {3, 7, 7}, a lookup of 7 stops at index 3 and reads index 2, the last of the
  // duplicates.
  auto it = std::upper_bound(row_ids_.begin(), row_ids_.end(), row_id);
  if (it == row_ids_.begin()) return 0;
  --it;
  if (*it != row_id) return 0;
  return num_tokens_[static_cast<size_t>(it - row_ids_.begin())];
}

Result<arrow::RecordBatch> DocSet::to_batch() const {
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("_rowid", arrow::uint64(), false),
      arrow::field("_num_tokens", arrow::uint32(), false),
  });
  return VIMRA_TRY(arrow::RecordBatch::try_new(
      schema, {arrow::UInt64Array::from_vector(row_ids_), arrow::UInt32Array::from_vector(num_tokens_)}));
}

Result<DocSet> DocSet::load(const IndexReader& reader, bool is_legacy,
                            const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader.read_range(0, reader.num_rows(), std::nullopt));
  auto row_ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name("_rowid"));
  auto num_tokens = arrow::downcast<arrow::UInt32Array>(batch.column_by_name("_num_tokens"));
  if (row_ids == nullptr || num_tokens == nullptr) {
    return std::unexpected(VimraError::index("a documents file needs the columns _rowid (UInt64) and _num_tokens (UInt32)"));
  }
  const auto n = static_cast<size_t>(batch.num_rows());
  DocSet set;
  if (!is_legacy) {
    set.row_ids_.assign(row_ids->values().begin(), row_ids->values().end());
    set.num_tokens_.assign(num_tokens->values().begin(), num_tokens->values().end());
    if (frag_reuse != nullptr) {
      for (uint64_t& id : set.row_ids_) id = frag_reuse->remap_row_id(id).value_or(kRemovedRowId);
    }
    // Removed documents keep their counts here, so the total still includes their tokens.
    set.total_tokens_ = std::accumulate(set.num_tokens_.begin(), set.num_tokens_.end(), uint64_t{0});
    return set;
  }
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t id = row_ids->value(static_cast<int64_t>(i));
    if (frag_reuse != nullptr) {
      auto moved = frag_reuse->remap_row_id(id);
      if (!moved) continue;
      id = *moved;
    }
    pairs.emplace_back(id, num_tokens->value(static_cast<int64_t>(i)));
  }
  // Stable, so documents that share a row id keep their file order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  set.row_ids_.reserve(pairs.size());
  set.num_tokens_.reserve(pairs.size());
  for (const auto& [id, count] : pairs) set.append(id, count);
  return set;
}

std::vector<uint32_t> DocSet::remap(const RowIdMap& mapping) {
  std::vector<uint32_t> removed;
  size_t kept = 0;
  uint64_t total = 0;
  for (size_t d = 0; d < row_ids_.size(); ++d) {
    uint64_t id = row_ids_[d];
    if (auto it = mapping.find(id); it != mapping.end()) {
      if (!it->second) {
        removed.push_back(static_cast<uint32_t>(d));
        continue;
      }
      id = *it->second;
    }
    // kept never passes d, so the vectors can be compacted in place. Row ids {10, 11, 12} with 11
    // removed and 12 mapped to 20 become {10, 20}, and the result is {1}; an id absent from the
    // mapping stays as it is.
    row_ids_[kept] = id;
    num_tokens_[kept] = num_tokens_[d];
    total += num_tokens_[d];
    ++kept;
  }
  row_ids_.resize(kept);
  num_tokens_.resize(kept);
  total_tokens_ = total;
  return removed;
}

std::string DocSet::debug_string() const {
  return debug::Struct("DocSet")
      .field("row_ids", row_ids_)
      .field("num_tokens", num_tokens_)
      .field("total_tokens", total_tokens_)
      .finish();
}

}  // namespace vimra::index
