#pragma once
// The batch transformers of an IVF build, the sub-index kinds of a partition, and the mask
// of training vectors that can take part in training.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"

namespace vimra::index {

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const = 0;
};

struct IvfTransformer {
  std::vector<std::shared_ptr<const Transformer>> transformers;
  // Each transformer in order on the previous one's output; the first error ends the run.
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const;
};

enum class SubIndexType { Flat = 0, Hnsw = 1 };
std::string_view to_string(SubIndexType t);  // "FLAT", "HNSW"
// Exact and case-sensitive; Index error "unknown sub index type <text>".
Result<SubIndexType> sub_index_type_from_str(std::string_view text);

// Per list: present, no null element and, for float elements, every element finite.
std::shared_ptr<const arrow::BooleanArray> finite_vector_mask(const arrow::FixedSizeListArray& vectors);

}  // namespace vimra::index
