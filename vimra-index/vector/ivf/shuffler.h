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

// One processed batch: its rows reordered by partition (without `__ivf_part_id`, each
// partition's rows in their order in the batch), the row count of every partition, and the
// batch's `_loss`.
struct ShuffledBatch {
  arrow::RecordBatch rows = arrow::RecordBatch::new_empty(arrow::Schema::empty());
  std::vector<uint32_t> counts;
  // Where partition p's rows start in `rows`.
  std::vector<uint32_t> starts;
  double loss = 0.0;
  // The rows of partition p, a slice of `rows` (no rows when it has none).
  arrow::RecordBatch partition(uint64_t p) const;
};

class IvfShuffler final : public Shuffler {
 public:
  // Processed batches held between two writes of the partition buffers, and their bytes.
  static constexpr uint64_t kBufferBatches = 4096;
  static constexpr uint64_t kBufferBytes = 64ull << 20;

  // Over the local file system, unsynced (the files are scratch); touches nothing yet.
  static Result<IvfShuffler> create(objstore::Path output_dir, uint64_t num_partitions);

  // The rows go to their partition's file in input order; every partition gets its file,
  // one of no rows when no row goes there. The writers are made first; every 4096 batches
  // (or kBufferBytes), and once at the end, the buffered rows are written, runs of
  // partitions side by side, each partition's rows one write; then the files are finished
  // side by side.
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
