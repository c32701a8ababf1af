#pragma once
// How an IVF index builder reads back the rows its shuffle step regrouped: one stream
// per partition, each partition's row count, and the summed assignment loss.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/arrow/batch_stream.h"
#include "vimra-core/error.h"

namespace vimra::index {

using PartitionStream = std::unique_ptr<arrow::BatchStream<VimraError>>;

class ShuffleReader {
 public:
  virtual ~ShuffleReader() = default;
  // The partition's rows, or none when the reader has nothing for it.
  virtual Result<std::optional<PartitionStream>> read_partition(uint64_t partition_id) = 0;
  virtual Result<uint64_t> partition_size(uint64_t partition_id) const = 0;
  virtual std::optional<double> total_loss() const = 0;
};

// The reader of a shuffle that was given no data: every partition is empty.
class EmptyShuffleReader final : public ShuffleReader {
 public:
  Result<std::optional<PartitionStream>> read_partition(uint64_t) override { return std::optional<PartitionStream>(); }
  // Any id, with no bound to check: nothing was shuffled into any partition.
  Result<uint64_t> partition_size(uint64_t) const override { return uint64_t{0}; }
  std::optional<double> total_loss() const override { return std::nullopt; }
};

}  // namespace vimra::index
