#pragma once
// The blocking reader through which callers hand rows to the engine (a table's initial data,
// rows to add). The database layer's interface uses this same type.

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/error.h"
#include "platform/arrow/record_batch.h"

namespace vimra::sqlplan {

// Rows handed to the engine as a blocking stream of batches with a schema. A reader
// implements `pull` (a batch, nullopt at the end, or an error); as for every stream, an
// error ends it and the reader is not asked again, unless the reader says it goes on.
class RecordBatchReader : public arrow::BatchStream<arrow::Error> {
 public:
  // Lower and upper bound of the batches left.
  virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
  // Whether `next` never waits (on a file, a socket, a server or another thread): it hands
  // out batches it holds, or makes from values it holds. Such a reader is pulled on the
  // caller's thread; any other on the blocking pool.
  virtual bool pulls_without_waiting() const { return false; }
};

}  // namespace vimra::sqlplan
