#pragma once
// The version-1 shuffle: transformed batches go to one buffer file ("unsorted.vimra", a
// self-describing version-1 data file), sort tasks regroup ranges of its batches by
// partition into sorted files ("sorted_{start}.vimra", data files of one list-of-struct
// column "partitions" holding one row per partition, in ascending partition id), and the
// sorted files are read back as one stream each, a partition per batch. All files live in a
// private scratch folder (mkdtemp, 0700) removed when the last stream goes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/temp_dir.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-io/object_writer.h"

namespace vimra::index {

using PrecomputedPartitions = std::unordered_map<uint64_t, uint32_t>;

// Rows of one sort task by partition: slices of one partition each are copied into that
// partition's struct builder, made at the first batch with rows with the exact capacity of
// the counted size; a partition counted empty gets none.
class PartitionListBuilder {
 public:
  explicit PartitionListBuilder(std::vector<uint64_t> sizes) : sizes_(std::move(sizes)) {}
  // Rows of one partition (its `__ivf_part_id` in row 0); no rows: nothing. Columns are
  // UInt32, UInt64 or FixedSizeList<UInt8>, else Index "Unexpected column type in shuffled
  // file" / "Unexpected fixed size list item type in shuffled file"; a partition counted
  // empty or past the sizes is Index "partition size was zero but received data for
  // partition"; a first batch without a UInt32 `__ivf_part_id`, columns other than the first
  // batch's and more than 2^31 - 1 rows in one partition are InvalidInput.
  Status append_batch(const arrow::RecordBatch& batch) { return append_rows(batch, 0, batch.num_rows()); }
  // The rows [offset, offset + len) of `batch`, as append_batch of that slice takes them,
  // without making the slice.
  Status append_rows(const arrow::RecordBatch& batch, int64_t offset, int64_t len);
  // Per non-empty partition, ascending: a list array of one entry (offsets [0, n], child
  // "item", nullable, no validity) whose values are the partition's rows as a struct.
  Result<std::vector<std::shared_ptr<const arrow::ListArray>>> finish() &&;

 private:
  enum class Column { UInt32, UInt64, Codes };
  Status make_builders(const arrow::Schema& schema);
  // Points `view_` at the batch's column values, unless it points there already.
  Status view(const arrow::RecordBatch& batch);

  std::vector<uint64_t> sizes_;
  // The first batch's schema and what each of its columns is; `checked_` is the schema last
  // found equal to it.
  arrow::Fields fields_;
  std::vector<Column> kinds_;
  size_t part_id_column_ = 0;
  arrow::SchemaRef checked_;
  // The columns of the batch last appended from (held, so that their values stay put) and
  // where row 0 of each starts, with its bytes per row: the runs of one batch resolve their
  // columns once.
  struct View {
    std::vector<arrow::ArrayRef> columns;
    std::vector<const uint8_t*> rows;
    std::vector<size_t> row_bytes;
    const uint32_t* part_ids = nullptr;
  };
  View view_;
  // Empty until the first batch with rows; then one entry per partition, none where the
  // partition's size is 0.
  std::vector<std::optional<arrow::StructBuilder>> builders_;
};

// A partition's id for each row from the map, rows without one removed. Index "column does
// not exist" without `_rowid`; InvalidInput for an id at or past `num_partitions`.
Result<arrow::RecordBatch> add_partition_id_column(const arrow::RecordBatch& batch, const PrecomputedPartitions& map,
                                                   uint32_t num_partitions);

// The sorted files read back, and the scratch folder they keep alive.
struct LegacyShuffleOutput {
  std::vector<PartitionStream> streams;
  std::optional<TempDir> scratch;
};

struct LegacyShuffleOptions {
  uint32_t num_partitions = 0;
  uint64_t shuffle_partition_batches = 10240;
  uint64_t shuffle_partition_concurrency = 2;
  // A folder and buffer file names in it written by an earlier shuffle; the input is unread.
  std::optional<std::pair<std::filesystem::path, std::vector<std::string>>> precomputed_shuffle_buffers;
};

// The whole shuffle. Batch and concurrency settings of 0 are InvalidInput, before any work;
// a thread limit of 0 counts 1. Buffer names holding "/", ".." or NUL are InvalidInput. An input without batches is
// IO "empty stream"; an error of a unit is IO carrying its display text. A sort task whose
// range holds no rows gives no stream. Every scratch file is removed on failure.
Result<LegacyShuffleOutput> shuffle_dataset(PartitionStream data, std::shared_ptr<const IvfTransformer> transformer,
                                            std::shared_ptr<const PrecomputedPartitions> precomputed,
                                            const LegacyShuffleOptions& options);

class LegacyIvfIndex;

// The shuffled streams, each able to show its next batch without giving it up.
struct PeekableStream {
  PartitionStream stream;
  std::optional<arrow::RecordBatch> head;
  // The next batch with rows into `head` (none at the end).
  Status advance();
};

// (partition of the stream's next batch, stream number): smallest partition first, among
// equal partitions the largest stream number.
struct MergeOrder {
  bool operator()(const std::pair<uint32_t, size_t>& a, const std::pair<uint32_t, size_t>& b) const {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }
};
using MergeHeap = std::priority_queue<std::pair<uint32_t, size_t>, std::vector<std::pair<uint32_t, size_t>>, MergeOrder>;

// Wraps the shuffled streams for the merge: each with its first batch shown, queued by that
// batch's partition. A stream without a batch of rows is IO "failed to read batch: end of
// stream"; a stream's error is IO "failed to read batch: {}".
Status open_partition_streams(std::vector<PartitionStream> streams, MergeHeap& heap, std::vector<PeekableStream>& opened);

// Moves every batch of partition `p` out of the streams (in heap order) into `row_ids` and,
// with a code column named, `codes`; the heap keeps the streams' next partitions. Index
// "code column {} not found"; IO "failed to read batch: {}" for a stream's error.
Status collect_partition_batches(uint32_t p, MergeHeap& heap, std::vector<PeekableStream>& streams,
                                 std::vector<arrow::ArrayRef>& row_ids, std::vector<arrow::ArrayRef>& codes,
                                 const std::optional<std::string>& code_column);

// Every partition of `ivf` in order: the rows of partition p of each earlier index (codes
// with their row ids), then the shuffled rows of p. One offset and one length per partition
// are appended to `ivf`. A stream without batches is IO (see open_partition_streams); a partition id at or past
// the model's partitions left in the streams is InvalidInput; more than u32::MAX rows in a
// partition is refused.
Status write_pq_partitions_v1(io::Writer& writer, IvfModel& ivf, std::vector<PartitionStream> streams,
                              const std::vector<const LegacyIvfIndex*>& existing, size_t num_sub_vectors);

// The partitions of a version-1 IVF_PQ file: `data` (the vector column and `_rowid`) through
// the residual product chain, the disk shuffle and the merge, written at the writer's
// position; one offset and one length per partition are appended to `ivf`. Schema "column {}
// does not exist in data stream" / "ROW ID is not set when building index partitions"
// before anything is read; Index when the model has no centroids.
Status build_pq_partitions_v1(PartitionStream data, const std::string& column, IvfModel& ivf,
                              const ProductQuantizer& pq, DistanceType distance_type,
                              std::optional<std::pair<uint32_t, uint32_t>> range,
                              std::shared_ptr<const PrecomputedPartitions> precomputed,
                              LegacyShuffleOptions options, io::Writer& writer);

}  // namespace vimra::index
