#pragma once
// What an opened vector index answers. An IVF index is searched partition by partition:
// the plan asks it which partitions to probe and searches each of them, combining their
// results itself; the index as a whole is never searched.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/objstore/path.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/common/prefilter.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra-index/vector/vector_query.h"
#include "vimra-io/object_store.h"
#include "vimra-io/reader.h"

namespace vimra::index {

class PartitionCacheEntry;

class VectorSearchIndex : public Index {
 public:
  // The whole index at once; IVF indices refuse (NotSupported).
  virtual Result<arrow::RecordBatch> search(const VectorQuery& query, const PreFilterRef& prefilter,
                                            MetricsCollector& metrics) const = 0;
  // The partitions to probe: the query's maximum_nprobes nearest (all without it).
  virtual Result<NearestPartitions> find_partitions(const VectorQuery& query) const = 0;
  virtual size_t total_partitions() const = 0;
  // The nearest rows of one partition, at most k x refine factor, as `_distance` and
  // `_rowid`, nearest first. A null prefilter filters nothing.
  virtual Result<arrow::RecordBatch> search_in_partition(size_t partition_id, const VectorQuery& query,
                                                         const PreFilterRef& prefilter,
                                                         MetricsCollector& metrics) const = 0;
  // Whether a search of the partition finds it in memory and reads nothing first; indices
  // that keep no partitions of their own say yes.
  virtual bool partition_in_memory(size_t) const { return true; }
  // Reads the partition into memory ahead of its search, so that the reads of several
  // partitions overlap; a failure is left for the search of it to report.
  virtual void preload_partition(size_t, MetricsCollector&) const {}
  // Asks the processor for what a search of a partition in memory reads first, ahead of a
  // search that runs shortly after on this thread: its place in the index's table
  // (`table_only`), or the entry that place names. Reads nothing a search relies on and
  // changes nothing; an index that keeps no partitions of its own does nothing.
  virtual void prefetch_partition(size_t, bool /*table_only*/) const {}
  virtual bool is_loadable() const = 0;
  virtual bool use_residual() const = 0;
  // A sub-index read from a version-1 file; IVF indices of the current layout refuse.
  virtual Result<std::shared_ptr<const VectorSearchIndex>> load(io::ReaderRef reader, uint64_t offset,
                                                                uint64_t length) const = 0;
  virtual Result<std::shared_ptr<const VectorSearchIndex>> load_partition(io::ReaderRef reader, uint64_t offset,
                                                                          uint64_t length,
                                                                          uint64_t partition_id) const = 0;
  // The rows one partition stores: `_rowid`, and its codes or vectors with `with_vector`.
  virtual Result<sql::SendableRecordBatchStream> partition_reader(size_t partition_id, bool with_vector,
                                                                  MetricsCollector& metrics) const = 0;
  virtual Result<sql::SendableRecordBatchStream> to_batch_stream(bool with_vector) const = 0;
  // Every row that was indexed, deleted ones too.
  virtual uint64_t num_rows() const = 0;
  virtual Result<std::vector<uint64_t>> row_ids() const = 0;
  // Row ids rewritten in place; IVF indices refuse and write a copy instead (remap_to).
  virtual Status remap(const RowIdMap& mapping) const = 0;
  // A copy of the index with its row ids rewritten by `mapping`, written into `index_dir`
  // through `store`; this index and its files are left as they are.
  virtual Status remap_to(io::ObjectStoreRef store, const RowIdMap& mapping, const std::string& column,
                          const objstore::Path& index_dir) const = 0;
  virtual DistanceType metric_type() const = 0;
  virtual const IvfModel& ivf_model() const = 0;
  // The rows partition p stores, to size the work of its search: the model's count unless
  // the index keeps its rows elsewhere.
  virtual uint64_t partition_rows(size_t partition_id) const {
    const IvfModel& m = ivf_model();
    return partition_id < m.lengths.size() ? m.lengths[partition_id] : 0;
  }
  virtual Result<Quantizer> quantizer() const = 0;
  virtual std::pair<SubIndexType, QuantizationType> sub_index_type() const = 0;
};

using VectorSearchIndexRef = std::shared_ptr<const VectorSearchIndex>;

}  // namespace vimra::index
