#pragma once
// Residual vectors: a vector minus the centroid of its IVF partition. Product quantizers of
// L2 (and Cosine) indices are trained on residuals and encode them.

#include <optional>
#include <string>

#include "platform/arrow/array.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::index {

// One residual list per vector, of the centroids' list size and element type (Int8 vectors
// against Float32 centroids give Float32). Each vector's partition comes from `partitions`
// (UInt32, the stored value of a null slot counts) when given, else from its nearest
// centroid under `distance_type` (centroid 0 for a vector with none). Index errors: the list
// sizes differ ("centroid and vector length mismatch"), the element types do not pair
// ("centroids and vector type mismatch"), and partition ids that are not UInt32, fewer than
// the vectors, at or past the centroid count, or a list size of 0.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> compute_residual(
    const arrow::FixedSizeListArray& centroids, const std::shared_ptr<const arrow::FixedSizeListArray>& vectors,
    std::optional<DistanceType> distance_type, const arrow::Array* partitions);

// Replaces the vector column by its residuals, reading the partitions of an earlier step; a
// batch that already holds `__pq_code` passes unchanged.
class ResidualTransform final : public Transformer {
 public:
  ResidualTransform(std::shared_ptr<const arrow::FixedSizeListArray> centroids, std::string partition_column,
                    std::string vector_column)
      : centroids_(std::move(centroids)),
        partition_column_(std::move(partition_column)),
        vector_column_(std::move(vector_column)) {}
  std::string debug_string() const override { return "ResidualTransform"; }
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::shared_ptr<const arrow::FixedSizeListArray> centroids_;
  std::string partition_column_;
  std::string vector_column_;
};

}  // namespace vimra::index
