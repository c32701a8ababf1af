#pragma once
// Partitions given by the caller: a table of (row_id UInt64, partition UInt32) rows read
// into a map, and the step of the shuffle that labels each row with its given partition.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/build_params.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-index/vector/ivf/transformer.h"

namespace vimra {

using PartitionMap = std::unordered_map<uint64_t, uint32_t>;

// The map of `precomputed_partitions_file` (opened with `storage_options`), none without
// one. The last occurrence of a row id wins. InvalidInput "malformed partition file: ..."
// for a missing or mistyped column, a null slot, or a partition id at or past
// `num_partitions` (such a row would be misfiled, or break the shuffle).
Result<std::optional<PartitionMap>> read_partition_file(const index::IvfBuildParams& params, uint64_t num_partitions);

// The directory of precomputed shuffle buffers: their location with every final "data"
// segment removed ("/x/data" -> "/x", "/x/data/data" -> "/x"); any other name, "metadata"
// or "bigdata" among them, stays whole.
objstore::Path shuffle_buffer_dir(const objstore::Path& location);

// Labels each row (by `_rowid`) with its partition from the map as `__ivf_part_id`. Rows
// the map does not hold get their nearest centroid, so that no row of the fragments the
// index covers is lost; they are assigned as the build's chain assigns, Cosine vectors
// normalised and then placed by L2. A batch that already has the column is refused.
class PrecomputedPartitions final : public index::Transformer {
 public:
  static Result<std::shared_ptr<const PrecomputedPartitions>> create(
      std::shared_ptr<const PartitionMap> map, std::shared_ptr<const arrow::FixedSizeListArray> centroids,
      linalg::DistanceType distance_type, const std::string& column);
  std::string debug_string() const override { return "PrecomputedPartitions"; }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  PrecomputedPartitions() = default;
  std::shared_ptr<const PartitionMap> map_;
  std::string column_;
  std::shared_ptr<const index::NormalizeTransformer> normalize_;  // Cosine only
  std::shared_ptr<const index::PartitionTransformer> nearest_;
};

// `rows` labelled batch by batch by `label`. The stream reports the schema of the batches it
// yields: the fields of `rows`, then `__ivf_part_id`.
index::PartitionStream label_partitions(index::PartitionStream rows, std::shared_ptr<const PrecomputedPartitions> label);

}  // namespace vimra
