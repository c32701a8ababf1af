#pragma once
// The searchable object of a version-1 IVF vector index: an IVF model joined with a
// sub-index template (a PQIndex, or an HnswIndex) that loads and searches one partition.
// The plan asks it which partitions to probe and searches each; a partition is loaded on
// its first search, under its own lock, and kept in the index cache under "ivf-{id}".

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vimra-core/cache.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra-index/vector/vector_index.h"

namespace vimra::index {

class LegacyIvfIndex final : public VectorSearchIndex {
 public:
  // Refuses a sub-index that is not loadable ("IVF sub index must be loadable, got: {}"),
  // and a model whose counts disagree: offsets and lengths unlike each other or the centroid
  // rows. Index errors.
  static Result<std::shared_ptr<LegacyIvfIndex>> try_new(std::string uuid, IvfModel ivf, io::ReaderRef reader,
                                                         VectorSearchIndexRef sub_index, DistanceType metric_type,
                                                         VimraCache index_cache);

  // ---- Index ----
  // "Ivf(l2) -> PQ(m=16, nbits=8, l2)"
  std::string debug_string() const override;
  size_t deep_size_of() const override;
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  Result<nlohmann::json> statistics() const override;
  Status prewarm() const override { return {}; }
  IndexType index_type() const override;
  Result<RoaringBitmap> calculate_included_frags() const override;

  // ---- VectorSearchIndex ----
  Result<arrow::RecordBatch> search(const VectorQuery& query, const PreFilterRef& prefilter,
                                    MetricsCollector& metrics) const override;
  // Cosine ranks with L2 over the normalised key.
  Result<NearestPartitions> find_partitions(const VectorQuery& query) const override;
  size_t total_partitions() const override { return ivf_.num_partitions(); }
  Result<arrow::RecordBatch> search_in_partition(size_t partition_id, const VectorQuery& query,
                                                 const PreFilterRef& prefilter,
                                                 MetricsCollector& metrics) const override;
  bool is_loadable() const override { return false; }
  bool use_residual() const override { return false; }
  Result<std::shared_ptr<const VectorSearchIndex>> load(io::ReaderRef reader, uint64_t offset,
                                                        uint64_t length) const override;
  Result<std::shared_ptr<const VectorSearchIndex>> load_partition(io::ReaderRef reader, uint64_t offset,
                                                                  uint64_t length, uint64_t) const override {
    return load(std::move(reader), offset, length);
  }
  Result<sql::SendableRecordBatchStream> partition_reader(size_t partition_id, bool with_vector,
                                                          MetricsCollector& metrics) const override;
  Result<sql::SendableRecordBatchStream> to_batch_stream(bool with_vector) const override;
  uint64_t num_rows() const override;
  Result<std::vector<uint64_t>> row_ids() const override;
  Status remap(const RowIdMap& mapping) const override;
  Status remap_to(io::ObjectStoreRef store, const RowIdMap& mapping, const std::string& column,
                  const objstore::Path& index_dir) const override;
  DistanceType metric_type() const override { return metric_type_; }
  const IvfModel& ivf_model() const override { return ivf_; }
  Result<Quantizer> quantizer() const override;
  std::pair<SubIndexType, QuantizationType> sub_index_type() const override;

  // The loaded partition: from the cache, else (one load reported in `metrics`, before the
  // wait) read through the sub-index under the partition's lock, looked up again there so
  // that concurrent searches load it once, and cached when `write_cache` is set.
  Result<VectorSearchIndexRef> load_cached_partition(uint64_t partition_id, bool write_cache,
                                                     MetricsCollector& metrics) const;

  const std::string& uuid() const { return uuid_; }
  const VectorSearchIndexRef& sub_index() const { return sub_index_; }
  const io::ReaderRef& reader() const { return reader_; }
  const VimraCache& index_cache() const { return index_cache_; }

 private:
  LegacyIvfIndex(std::string uuid, IvfModel ivf, io::ReaderRef reader, VectorSearchIndexRef sub_index,
                 DistanceType metric_type, VimraCache index_cache);

  std::string uuid_;
  IvfModel ivf_;
  io::ReaderRef reader_;
  VectorSearchIndexRef sub_index_;
  DistanceType metric_type_;
  PartitionLoadLock partition_locks_;
  VimraCache index_cache_;
};

}  // namespace vimra::index
