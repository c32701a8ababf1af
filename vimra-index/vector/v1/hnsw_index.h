#pragma once
// The per-partition HNSW sub-index of a version-1 IVF_HNSW index: each partition's graph is
// rows of `index.idx`, its quantized vectors rows of `auxiliary.idx`. The opener builds a
// template (the storage file and the graphs' metadata); `load_partition` reads one
// partition's graph and vectors into a new, loaded instance.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/v1/legacy_storage.h"
#include "vimra-index/vector/vector_index.h"

namespace vimra::index {

template <typename Q>
class HnswIndex final : public VectorSearchIndex {
 public:
  using Storage = typename LegacyStorageTraits<Q>::Storage;

  // A template. With partition metadata, one entry per partition of the storage's model.
  static Result<std::shared_ptr<HnswIndex>> try_new(LegacyIvfQuantizationStorage<Q> partition_storage,
                                                    std::optional<std::vector<HnswMetadata>> partition_metadata,
                                                    bool use_residual);

  // ---- Index ----
  // "None" for a template, "Some(HNSW(max_layers: 7))" for a loaded partition.
  std::string debug_string() const override;
  size_t deep_size_of() const override;
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  // {"distance_type":"l2","index_type":"HNSW"}
  Result<nlohmann::json> statistics() const override;
  Status prewarm() const override { return {}; }
  // The owning IVF index reports the pair; alone this is a vector index.
  IndexType index_type() const override;
  // The fragments in the upper halves of the partition's row ids.
  Result<RoaringBitmap> calculate_included_frags() const override;

  // ---- VectorSearchIndex ----
  // k' = k x refine factor rows through the graph, ef the query's or k' + k'/2.
  Result<arrow::RecordBatch> search(const VectorQuery& query, const PreFilterRef& prefilter,
                                    MetricsCollector& metrics) const override;
  Result<NearestPartitions> find_partitions(const VectorQuery& query) const override;
  size_t total_partitions() const override { return 1; }
  Result<arrow::RecordBatch> search_in_partition(size_t, const VectorQuery&, const PreFilterRef&,
                                                 MetricsCollector&) const override;
  bool is_loadable() const override { return true; }
  bool use_residual() const override { return use_residual_; }
  // Only partitions are loaded: NotSupported.
  Result<std::shared_ptr<const VectorSearchIndex>> load(io::ReaderRef reader, uint64_t offset,
                                                        uint64_t length) const override;
  // Rows [offset, offset + length) of the index file as the graph (its node count must be
  // the storage partition's rows), with that partition's metadata under "vimra:hnsw".
  Result<std::shared_ptr<const VectorSearchIndex>> load_partition(io::ReaderRef reader, uint64_t offset,
                                                                  uint64_t length,
                                                                  uint64_t partition_id) const override;
  Result<sql::SendableRecordBatchStream> partition_reader(size_t, bool, MetricsCollector&) const override;
  Result<sql::SendableRecordBatchStream> to_batch_stream(bool with_vector) const override;
  uint64_t num_rows() const override { return graph_ ? graph_->len() : 0; }
  Result<std::vector<uint64_t>> row_ids() const override;
  Status remap(const RowIdMap&) const override {
    return std::unexpected(VimraError::index("Remapping HNSW in this way not supported"));
  }
  Status remap_to(io::ObjectStoreRef, const RowIdMap&, const std::string&, const objstore::Path&) const override {
    return std::unexpected(VimraError::not_supported("not implemented: only for v3 index"));
  }
  DistanceType metric_type() const override { return partition_storage_.distance_type(); }
  const IvfModel& ivf_model() const override { return partition_storage_.ivf(); }
  Result<Quantizer> quantizer() const override { return Quantizer(partition_storage_.quantizer()); }
  std::pair<SubIndexType, QuantizationType> sub_index_type() const override {
    return {SubIndexType::Hnsw, std::is_same_v<Q, ProductQuantizer> ? QuantizationType::Product
                                                                   : QuantizationType::Scalar};
  }

  // The first partition's graph metadata (Index when there is none).
  Result<HnswMetadata> metadata() const;
  const LegacyIvfQuantizationStorage<Q>& partition_storage() const { return partition_storage_; }
  const std::optional<std::vector<HnswMetadata>>& partition_metadata() const { return partition_metadata_; }
  const std::shared_ptr<const HNSW>& graph() const { return graph_; }
  const std::shared_ptr<const Storage>& storage() const { return storage_; }

  HnswIndex(LegacyIvfQuantizationStorage<Q> s, std::optional<std::vector<HnswMetadata>> md, bool use_residual)
      : partition_storage_(std::move(s)), partition_metadata_(std::move(md)), use_residual_(use_residual) {}

 private:
  LegacyIvfQuantizationStorage<Q> partition_storage_;
  std::optional<std::vector<HnswMetadata>> partition_metadata_;
  bool use_residual_ = false;
  std::shared_ptr<const HNSW> graph_;
  std::shared_ptr<const Storage> storage_;
};

using HnswPqIndex = HnswIndex<ProductQuantizer>;
using HnswSqIndex = HnswIndex<ScalarQuantizer>;

}  // namespace vimra::index
