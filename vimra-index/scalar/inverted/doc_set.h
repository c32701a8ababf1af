#pragma once
// The documents of one partition: the row id and the token count of each, by document
// number, and the total token count that BM25 averages over.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra-index/frag_reuse/frag_reuse.h"

namespace vimra::index {

// The row id of a document whose row the fragment-reuse index removed: the document keeps
// its number (posting lists refer to it) and searches skip it.
inline constexpr uint64_t kRemovedRowId = UINT64_MAX;

class DocSet {
 public:
  void append(uint64_t row_id, uint32_t num_tokens) {
    row_ids_.push_back(row_id);
    num_tokens_.push_back(num_tokens);
    total_tokens_ += num_tokens;
  }
  size_t len() const { return row_ids_.size(); }
  bool empty() const { return row_ids_.empty(); }
  // total_tokens / len as 32-bit floats.
  float average_length() const {
    return static_cast<float>(total_tokens_) / static_cast<float>(row_ids_.size());
  }
  uint64_t row_id(uint32_t doc) const { return row_ids_.at(doc); }
  uint32_t num_tokens(uint32_t doc) const { return num_tokens_.at(doc); }
  uint64_t total_tokens() const { return total_tokens_; }
  const std::vector<uint64_t>& row_ids() const { return row_ids_; }
  const std::vector<uint32_t>& num_tokens() const { return num_tokens_; }

  // The token count of the document with this row id, 0 when there is none. Only for a set
  // in ascending row-id order (the single-partition layout).
  uint32_t num_tokens_by_row_id(uint64_t row_id) const;

  Result<arrow::RecordBatch> to_batch() const;
  // Reads a documents file whole. The single-partition layout (`is_legacy`) drops the
  // rows the fragment-reuse index removed and sorts by row id; partition files keep every
  // document in place, a removed one with kRemovedRowId.
  static Result<DocSet> load(const IndexReader& reader, bool is_legacy,
                             const std::shared_ptr<const FragReuseIndex>& frag_reuse);
  // Applies a row-id mapping: removed documents go, the others keep their order; the
  // removed document numbers, ascending.
  std::vector<uint32_t> remap(const RowIdMap& mapping);

  size_t memory_size() const { return 8 * row_ids_.capacity() + 4 * num_tokens_.capacity(); }
  // DocSet { row_ids: [...], num_tokens: [...], total_tokens: n }
  std::string debug_string() const;

 private:
  std::vector<uint64_t> row_ids_;
  std::vector<uint32_t> num_tokens_;
  uint64_t total_tokens_ = 0;
};

}  // namespace vimra::index
