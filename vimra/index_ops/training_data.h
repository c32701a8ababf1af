#pragma once
// The rows a scalar index trains on: every live value of one column with its row's `_rowid`,
// sorted by the value or in scan order, cut into chunks of the trainer's size.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-index/scalar/training_source.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// The dataset's column as a training source.
struct TrainingRequest final : index::TrainingSource {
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
