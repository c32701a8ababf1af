#pragma once
// What a scalar index trains on: a source of (value, `_rowid`) batches for one column, read
// sorted by the value or in any order, cut into chunks of the trainer's size. The dataset's
// column is one source; an index kind may wrap one (a list column's items) or be one itself
// (a btree's stored pages merged with new rows).

#include <cstdint>

#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"

namespace vimra::index {

// Each call consumes the source. Batches hold the values first and the row ids (UInt64)
// second; every batch holds exactly `chunk_size` rows but the last.
class TrainingSource {
 public:
  virtual ~TrainingSource() = default;
  // Sorted by the value ascending, nulls first.
  virtual Result<sql::SendableRecordBatchStream> scan_ordered_chunks(uint32_t chunk_size) && = 0;
  // In no particular order.
  virtual Result<sql::SendableRecordBatchStream> scan_unordered_chunks(uint32_t chunk_size) && = 0;
};

}  // namespace vimra::index
