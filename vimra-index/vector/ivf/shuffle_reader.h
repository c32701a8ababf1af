#pragma once
// How an IVF index builder reads back the rows its shuffle step regrouped: one stream
// per partition, each partition's row count, and the summed assignment loss.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/objstore/path.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra-io/object_store.h"
#include "vimra-io/scheduler.h"

namespace vimra::index {

using PartitionStream = std::unique_ptr<arrow::BatchStream<VimraError>>;

// A batch stream over `schema` whose items come from `inner`.
PartitionStream batch_stream(arrow::SchemaRef schema, BoxStream<arrow::RecordBatch> inner);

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

// The partition files "ivf_{p}.vimra" of a directory; every read opens the file afresh
// (no metadata cache) and reads it whole through the reader's own scheduler.
class IvfShuffleReader final : public ShuffleReader {
 public:
  // The scheduler's byte budget is the store's I/O parallelism times 32 MiB; the loss is 0.
  static Result<std::unique_ptr<IvfShuffleReader>> create(io::ObjectStoreRef store, objstore::Path output_dir,
                                                          std::vector<uint64_t> partition_sizes, double loss = 0.0);

  Result<std::optional<PartitionStream>> read_partition(uint64_t partition_id) override;
  // An id at or past the partition count is InvalidInput.
  Result<uint64_t> partition_size(uint64_t partition_id) const override;
  std::optional<double> total_loss() const override { return loss_; }

  const objstore::Path& output_dir() const { return output_dir_; }
  const std::shared_ptr<io::ScanScheduler>& scheduler() const { return scheduler_; }

 private:
  IvfShuffleReader() = default;
  objstore::Path output_dir_;
  std::vector<uint64_t> partition_sizes_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  double loss_ = 0.0;
};

// A shuffle of one partition: the input stream itself, handed out once.
class SinglePartitionReader final : public ShuffleReader {
 public:
  explicit SinglePartitionReader(PartitionStream input) : stream_(std::move(input)) {}
  // Any id; a second call is Internal "the partition has been read and consumed".
  Result<std::optional<PartitionStream>> read_partition(uint64_t partition_id) override;
  // Always 1, whatever the id: a marker, not a row count.
  Result<uint64_t> partition_size(uint64_t) const override { return uint64_t{1}; }
  std::optional<double> total_loss() const override { return std::nullopt; }

 private:
  std::mutex mu_;
  std::optional<PartitionStream> stream_;
};

// "ivf_{p}.vimra" in `dir`.
objstore::Path partition_file_path(const objstore::Path& dir, uint64_t partition_id);

}  // namespace vimra::index
