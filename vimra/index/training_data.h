#pragma once
// The rows a scalar index trains on: every live value of one column with its row's `_rowid`,
// sorted by the value or in scan order, cut into chunks of the trainer's size.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// What a trainer reads its data through. Each call consumes the source.
class TrainingSource {
 public:
  virtual ~TrainingSource() = default;
  // The column and `_rowid`, sorted by the column ascending, nulls first.
  virtual Result<sql::SendableRecordBatchStream> scan_ordered_chunks(uint32_t chunk_size) && = 0;
  // The same rows in scan order.
  virtual Result<sql::SendableRecordBatchStream> scan_unordered_chunks(uint32_t chunk_size) && = 0;
};

struct TrainingRequest final : TrainingSource {
  std::string column;  // a top-level name or a dotted path
  std::shared_ptr<const Dataset> dataset;
  bool train = true;  // off: no rows are read, the stream is empty

  TrainingRequest(std::string column, std::shared_ptr<const Dataset> dataset, bool train = true)
      : column(std::move(column)), dataset(std::move(dataset)), train(train) {}

  Result<sql::SendableRecordBatchStream> scan_ordered_chunks(uint32_t chunk_size) && override;
  Result<sql::SendableRecordBatchStream> scan_unordered_chunks(uint32_t chunk_size) && override;

  // Chunks of exactly `chunk_size` rows but the last; a size of 0 is InvalidInput.
  Result<sql::SendableRecordBatchStream> scan_chunks(uint32_t chunk_size, bool sort) const;
  // No batches, schema [column (its type, nullable), `_rowid` (UInt64, not nullable)].
  Result<sql::SendableRecordBatchStream> empty_stream() const;
};

}  // namespace vimra
