#pragma once
// The shuffle step of an IVF build: transformed batches, each row carrying its partition in
// `__ivf_part_id`, are regrouped into one data file per partition ("ivf_{p}.vimra" in a
// local directory), read back through the reader the shuffle returns.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/objstore/path.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-io/object_store.h"

namespace vimra::index {

class Shuffler {
 public:
  virtual ~Shuffler() = default;
  // Consumes the stream (all of it, except with one partition) and returns its reader.
  virtual Result<std::unique_ptr<ShuffleReader>> shuffle(PartitionStream data) const = 0;
};

// One processed batch: the rows of each partition as slices of the batch reordered by
// partition (without `__ivf_part_id`), and the batch's `_loss`.
struct ShuffledBatch {
  std::vector<std::vector<arrow::RecordBatch>> partitions;
  double loss = 0.0;
  // The reordered batch's memory, which the slices keep alive.
  uint64_t bytes = 0;
};

class IvfShuffler final : public Shuffler {
 public:
  // Processed batches held between two writes of the partition buffers, and their bytes.
  static constexpr uint64_t kBufferBatches = 4096;
  static constexpr uint64_t kBufferBytes = 128ull << 20;

  // Over the local file system, unsynced (the files are scratch); touches nothing yet.
  static Result<IvfShuffler> create(objstore::Path output_dir, uint64_t num_partitions);

  // The rows go to their partition's file in input order; a writer opens at its partition's
  // first rows, and partitions that get none are written as files of no rows at the end.
  // One partition: the stream itself comes back, unread. A batch without a UInt32
  // `__ivf_part_id`, with a null or an id at or past the partition count is InvalidInput
  // and ends the shuffle; so does any other error of the input, in its place.
  Result<std::unique_ptr<ShuffleReader>> shuffle(PartitionStream data) const override;

  // The split of one batch ("_loss" missing or not a number counts 0.0).
  static Result<ShuffledBatch> process_batch(const arrow::RecordBatch& batch, uint64_t num_partitions);

  const objstore::Path& output_dir() const { return output_dir_; }
  uint64_t num_partitions() const { return num_partitions_; }

 private:
  IvfShuffler() = default;
  objstore::Path output_dir_;
  io::ObjectStoreRef object_store_;
  uint64_t num_partitions_ = 0;
};

}  // namespace vimra::index
