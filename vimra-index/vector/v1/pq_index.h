#pragma once
// The product-quantization sub-index of a version-1 IVF_PQ index file. The opener builds a
// template (the quantizer, no rows); `load` reads one partition's codes and row ids from
// the file into a new, loaded instance, which is what gets cached and searched.
//
// A partition at byte P of R rows is R x m code bytes, row-major, then R little-endian u64
// row ids. Loaded codes are held column-major (byte j of row i at j * N + i).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/vector_index.h"

namespace vimra::index {

// The distance of every column-major code row to `key`: L2 (Cosine: half of it, over the
// quantizer's L2) or Dot as 1 - key . reconstruction. Index "unsupported data type: {}" for a
// key that is not of the codebook's float type, "ProductQuantization: distance type hamming
// not supported".
Result<std::shared_ptr<const arrow::Float32Array>> compute_pq_index_distances(const ProductQuantizer& pq,
                                                                              const arrow::Array& key,
                                                                              const arrow::UInt8Array& codes);

class PQIndex final : public VectorSearchIndex {
 public:
  // A template. The version-1 files store one byte per code, so only 8-bit quantizers are
  // taken (Index otherwise), and the codebook must hold 2^8 x dimension values.
  static Result<std::shared_ptr<PQIndex>> try_new(ProductQuantizer pq, DistanceType metric_type,
                                                  FragReuseIndexRef frag_reuse_index = nullptr);
  // A loaded instance over column-major codes and their row ids.
  static Result<std::shared_ptr<PQIndex>> from_rows(ProductQuantizer pq, DistanceType metric_type,
                                                    std::shared_ptr<const arrow::UInt8Array> code,
                                                    std::shared_ptr<const arrow::UInt64Array> row_ids,
                                                    FragReuseIndexRef frag_reuse_index = nullptr);

  // ---- Index ----
  // "PQ(m=16, nbits=8, l2)"
  std::string debug_string() const override;
  size_t deep_size_of() const override;
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  // {"dimension":..,"index_type":"PQ","metric_type":"l2","nbits":8,"num_sub_vectors":..}
  Result<nlohmann::json> statistics() const override;
  Status prewarm() const override { return {}; }
  IndexType index_type() const override { return IndexType::Vector; }
  Result<RoaringBitmap> calculate_included_frags() const override;

  // ---- VectorSearchIndex ----
  // At most k x refine factor rows of this partition, nearest first, inside the bounds.
  Result<arrow::RecordBatch> search(const VectorQuery& query, const PreFilterRef& prefilter,
                                    MetricsCollector& metrics) const override;
  Result<NearestPartitions> find_partitions(const VectorQuery& query) const override;
  size_t total_partitions() const override { return 1; }
  Result<arrow::RecordBatch> search_in_partition(size_t partition_id, const VectorQuery& query,
                                                 const PreFilterRef& prefilter,
                                                 MetricsCollector& metrics) const override;
  bool is_loadable() const override { return true; }
  bool use_residual() const override {
    return metric_type_ == DistanceType::L2 || metric_type_ == DistanceType::Cosine;
  }
  // The partition of `length` rows at byte `offset`: two range reads, codes then row ids.
  // A range past the end of the object is an Index error, nothing allocated for it.
  Result<std::shared_ptr<const VectorSearchIndex>> load(io::ReaderRef reader, uint64_t offset,
                                                        uint64_t length) const override;
  Result<std::shared_ptr<const VectorSearchIndex>> load_partition(io::ReaderRef reader, uint64_t offset,
                                                                  uint64_t length, uint64_t) const override {
    return load(std::move(reader), offset, length);
  }
  Result<sql::SendableRecordBatchStream> partition_reader(size_t, bool, MetricsCollector&) const override;
  // One batch: `_rowid`, and `__pq_code` (row-major lists of m bytes) with `with_vector`.
  Result<sql::SendableRecordBatchStream> to_batch_stream(bool with_vector) const override;
  uint64_t num_rows() const override { return row_ids_ ? static_cast<uint64_t>(row_ids_->length()) : 0; }
  Result<std::vector<uint64_t>> row_ids() const override;
  // Rows moved or dropped by `mapping`, order kept. The instance is shared read-only, so the
  // arrays are swapped under the instance's own lock.
  Status remap(const RowIdMap& mapping) const override;
  Status remap_to(io::ObjectStoreRef, const RowIdMap&, const std::string&, const objstore::Path&) const override;
  DistanceType metric_type() const override { return metric_type_; }
  const IvfModel& ivf_model() const override;
  Result<Quantizer> quantizer() const override;
  std::pair<SubIndexType, QuantizationType> sub_index_type() const override {
    return {SubIndexType::Flat, QuantizationType::Product};
  }

  const ProductQuantizer& pq() const { return pq_; }
  // Both absent in a template.
  std::shared_ptr<const arrow::UInt8Array> code() const;
  std::shared_ptr<const arrow::UInt64Array> row_id_array() const;
  const FragReuseIndexRef& frag_reuse_index() const { return frag_reuse_index_; }

  PQIndex(ProductQuantizer pq, DistanceType metric_type, FragReuseIndexRef frag_reuse_index)
      : pq_(std::move(pq)), metric_type_(metric_type), frag_reuse_index_(std::move(frag_reuse_index)) {}

 private:
  ProductQuantizer pq_;
  DistanceType metric_type_;
  FragReuseIndexRef frag_reuse_index_;
  mutable std::mutex arrays_mutex_;
  mutable std::shared_ptr<const arrow::UInt8Array> code_;
  mutable std::shared_ptr<const arrow::UInt64Array> row_ids_;
};

// The rows `map` keeps, in order (nullopt drops one), over column-major codes of m bytes.
std::pair<std::shared_ptr<const arrow::UInt8Array>, std::shared_ptr<const arrow::UInt64Array>> remap_pq_rows(
    const arrow::UInt8Array& code, const arrow::UInt64Array& row_ids, size_t m,
    const std::function<std::optional<uint64_t>(uint64_t)>& map);

}  // namespace vimra::index
