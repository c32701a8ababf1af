/*
 * Gives an index builder its shuffled rows back one partition at a time, either from one file per
 * partition or from a single stream held in memory. IvfShuffleReader::create sets up the scheduler
 * through which read_partition later opens a file and turns it into a stream, while partition
 * sizes and loss are handed in by the caller and not read from the files. SinglePartitionReader
 * gives its stream away on the first read, under a lock.
 */
#include "vimra-index/vector/ivf/shuffle_reader.h"

#include <fmt/format.h>

#include "vimra-file/reader.h"

namespace vimra::index {

PartitionStream batch_stream(arrow::SchemaRef schema, BoxStream<arrow::RecordBatch> inner) {
  return arrow::with_schema<VimraError>(std::move(schema), std::move(inner));
}

objstore::Path partition_file_path(const objstore::Path& dir, uint64_t partition_id) {
  return dir.child(fmt::format("ivf_{}.vimra", partition_id));
}

Result<std::unique_ptr<IvfShuffleReader>> IvfShuffleReader::create(io::ObjectStoreRef store, objstore::Path output_dir,
                                                                   std::vector<uint64_t> partition_sizes, double loss) {
  // The config is taken from the store before the next line moves the store into the scheduler.
  VIMRA_ASSIGN_OR_RETURN(auto config, io::SchedulerConfig::for_store(*store));
  VIMRA_ASSIGN_OR_RETURN(auto scheduler, io::ScanScheduler::make(std::move(store), config));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<IvfShuffleReader> r(new IvfShuffleReader());
  r->output_dir_ = std::move(output_dir);
  r->partition_sizes_ = std::move(partition_sizes);
  r->scheduler_ = std::move(scheduler);
  r->loss_ = loss;
  return r;
}

Result<std::optional<PartitionStream>> IvfShuffleReader::read_partition(uint64_t partition_id) {
  VIMRA_ASSIGN_OR_RETURN(auto file, scheduler_->open_file(partition_file_path(output_dir_, partition_id), 0));
  VIMRA_ASSIGN_OR_RETURN(auto reader, datafile::FileReader::open_cached(std::move(file), VimraCache::no_cache(), {}));
  VIMRA_ASSIGN_OR_RETURN(auto read, reader->read_stream_projected(io::ReadBatchParams::full(), UINT32_MAX, 16));
  // The stream holds what it reads through; the reader itself may go.
  return std::optional<PartitionStream>(batch_stream(read.schema, std::move(read.stream)));
}

Result<uint64_t> IvfShuffleReader::partition_size(uint64_t partition_id) const {
  // Sizes are indexed by partition id: with 4 sizes, ids 0 to 3 are valid and 4 is an error.
  if (partition_id >= partition_sizes_.size()) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("partition {} of a shuffle of {} partitions", partition_id, partition_sizes_.size())));
  }
  return partition_sizes_[partition_id];
}

Result<std::optional<PartitionStream>> SinglePartitionReader::read_partition(uint64_t) {
  // Of several threads calling at once, one gets the stream and the others get the error.
  std::lock_guard lock(mu_);
  if (!stream_) return std::unexpected(VimraError::internal("the partition has been read and consumed"));
  std::optional<PartitionStream> out = std::move(stream_);
  // Moving from an optional leaves it engaged around an emptied pointer; without the reset a
  // second call would pass the test above and return a null stream.
  stream_.reset();
  return out;
}

}  // namespace vimra::index
