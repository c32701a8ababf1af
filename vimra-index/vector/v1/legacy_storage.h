#pragma once
// The quantized rows of a version-1 IVF_HNSW index, kept in its `auxiliary.idx`: the file's
// own IVF model cuts it into partitions, and its quantizer record (under "vimra:pq" or
// "vimra:sq") says how the codes decode. Partitions are read by row range.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "vimra-file/v1/reader.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra-index/vector/storage/pq_storage.h"

namespace vimra::index {

// The quantizer records of a version-1 storage file. PQ: "vimra:pq" (Index "Reading PQ
// storage: metadata key vimra:pq not found") and its codebook, a `Tensor` framed at
// `codebook_position`; SQ: "vimra:sq" ("Reading SQ metadata: metadata key vimra:sq not found").
Result<ProductQuantizationMetadata> load_pq_metadata_v1(const datafile::v1::LegacyFileReader& reader);
Result<ScalarQuantizationMetadata> load_sq_metadata_v1(const datafile::v1::LegacyFileReader& reader);

// Rows [first, end) of the file as one partition's storage; the codebook is set on the
// metadata before the batch is taken.
Result<ProductQuantizationStorage> load_pq_partition_v1(const datafile::v1::LegacyFileReader& reader, uint64_t first,
                                                        uint64_t end, DistanceType distance_type,
                                                        const ProductQuantizationMetadata& metadata,
                                                        FragReuseIndexRef frag_reuse_index);
Result<ScalarQuantizationStorage> load_sq_partition_v1(const datafile::v1::LegacyFileReader& reader, uint64_t first,
                                                       uint64_t end, DistanceType distance_type,
                                                       const ScalarQuantizationMetadata& metadata,
                                                       FragReuseIndexRef frag_reuse_index);

template <typename Q>
struct LegacyStorageTraits;
template <>
struct LegacyStorageTraits<ProductQuantizer> {
  using Storage = ProductQuantizationStorage;
  using Metadata = ProductQuantizationMetadata;
  static constexpr const char* kTypeName = "IVF_HNSW_PQ";
};
template <>
struct LegacyStorageTraits<ScalarQuantizer> {
  using Storage = ScalarQuantizationStorage;
  using Metadata = ScalarQuantizationMetadata;
  static constexpr const char* kTypeName = "IVF_HNSW_SQ";
};

template <typename Q>
class LegacyIvfQuantizationStorage {
 public:
  using Storage = typename LegacyStorageTraits<Q>::Storage;
  using Metadata = typename LegacyStorageTraits<Q>::Metadata;

  // Reads "vimra:index" (Index "Reading quantization storage: index key vimra:index not
  // found", "Failed to parse index metadata: {}"), its distance, the file's IVF model and
  // the quantizer record. Every partition's rows must lie inside the file.
  static Result<LegacyIvfQuantizationStorage> open(std::shared_ptr<const datafile::v1::LegacyFileReader> reader,
                                                   FragReuseIndexRef frag_reuse_index);

  // Partition p's rows; a partition past the model is an Index error.
  Result<Storage> load_partition(uint64_t partition_id) const;

  DistanceType distance_type() const { return distance_type_; }
  const Q& quantizer() const { return quantizer_; }
  const Metadata& metadata() const { return metadata_; }
  const IvfModel& ivf() const { return ivf_; }
  const std::shared_ptr<const datafile::v1::LegacyFileReader>& reader() const { return reader_; }

 private:
  std::shared_ptr<const datafile::v1::LegacyFileReader> reader_;
  DistanceType distance_type_ = DistanceType::L2;
  Q quantizer_;
  Metadata metadata_;
  IvfModel ivf_;
  FragReuseIndexRef frag_reuse_index_;
};

}  // namespace vimra::index
