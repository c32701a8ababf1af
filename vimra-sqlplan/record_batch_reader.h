#pragma once
// The blocking reader through which callers hand rows to the engine (a table's initial data,
// rows to add). The database layer's interface uses this same type.

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/arrow/error.h"
#include "platform/arrow/record_batch.h"

namespace vimra::sqlplan {

// Rows handed to the engine as a blocking iterator of batches with a schema.
class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  virtual arrow::SchemaRef schema() const = 0;
  // A batch, an error item, or nullopt at the end.
  virtual std::optional<arrow::Result<arrow::RecordBatch>> next() = 0;
  // Lower and upper bound of the batches left.
  virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
};

}  // namespace vimra::sqlplan
