/*
 * Subtracts from each vector the centroid of its partition, either on bare arrays or on one column
 * of a record batch. ResidualTransform::transform finds the vectors and partition ids by column
 * name and hands them to compute_residual, which checks the list sizes, picks the element type and
 * calls residuals for the arithmetic on flat value buffers. The transform passes ids and no
 * distance type, so the nearest-centroid search runs only for callers that use compute_residual
 * directly without ids. Bad input comes back as an error, and the input batch is left as it was.
 */
#include "vimra-index/vector/ivf/residual.h"

#include <fmt/format.h>

#include "vimra-arrow/record_batch_ext.h"
#include "vimra-arrow/vector_ops.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/vector/kmeans.h"

namespace vimra::index {

namespace {

using arrow::Half;

float widen(Half h) { return h.to_float(); }

// Half operands are widened to float, subtracted there and rounded back once; the other types
// subtract directly.
template <typename T>
T sub(T a, T b) {
  if constexpr (std::is_same_v<T, Half>) {
    return Half::from_float(widen(a) - widen(b));
  } else {
    return a - b;
  }
}

// The caller must already have checked that both arrays have the same non-zero list size and hold
// values of type M, because both are read as M here without another test.
template <typename M>
Result<std::shared_ptr<const arrow::FixedSizeListArray>> residuals(const arrow::FixedSizeListArray& centroids,
                                                                   const arrow::FixedSizeListArray& vectors,
                                                                   std::optional<DistanceType> distance_type,
                                                                   const arrow::Array* partitions) {
  using T = typename M::Native;
  const size_t d = static_cast<size_t>(centroids.value_length());
  const size_t n = static_cast<size_t>(vectors.length());
  const size_t k = static_cast<size_t>(centroids.length());
  auto cents = list_values<M>(centroids);
  auto vals = list_values<M>(vectors);
  std::vector<uint32_t> ids;
  // Given ids take precedence: `distance_type` is then not looked at and may be empty.
  if (partitions != nullptr) {
    if (partitions->type_id() != arrow::TypeId::UInt32) {
      return std::unexpected(VimraError::index("Compute residual vector: partition ids are not UInt32 but " +
                                               partitions->data_type()->to_string()));
    }
    // Surplus ids are accepted and ignored, so 5 ids for 3 vectors use the first 3. Fewer ids than
    // vectors would make the copy below read past the end of the id buffer.
    if (static_cast<size_t>(partitions->length()) < n) {
      return std::unexpected(VimraError::index(fmt::format(
          "Compute residual vector: {} partition ids for {} vectors", partitions->length(), n)));
    }
    // The validity bits are not consulted, so the value stored under a null slot must be a valid
    // centroid number too.
    auto stored = arrow::as<arrow::UInt32Array>(*partitions).values();
    ids.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    if (!distance_type) return std::unexpected(VimraError::index("provide either partitions or distance type"));
    auto a = VIMRA_TRY(KMeans::find_partitions<T>(cents, vals, d, *distance_type));
    ids.resize(n);
    // The membership entry of an unassigned vector is not used; such a vector is measured from
    // centroid 0.
    for (size_t i = 0; i < n; ++i) ids[i] = a.assigned(i) ? a.membership[i] : 0;
  }
  std::vector<T> out;
  out.reserve(n * d);
  for (size_t i = 0; i < n; ++i) {
    // This must come before the pointer into `cents` is formed. With k = 4 the ids 0 to 3 pass and
    // 4 fails; with k = 0 even the fallback id 0 fails, so an empty centroid list gives an error
    // as soon as there is a vector.
    if (ids[i] >= k) {
      return std::unexpected(VimraError::index(
          fmt::format("Compute residual vector: partition {} of vector {} is past the {} centroids", ids[i], i, k)));
    }
    // Lists lie end to end in the flat buffers. With d = 2, vector 3 in partition 1 takes values 6
    // and 7 of `vals` minus values 2 and 3 of `cents`.
    const T* v = vals.data() + i * d;
    const T* c = cents.data() + static_cast<size_t>(ids[i]) * d;
    for (size_t j = 0; j < d; ++j) out.push_back(sub(v[j], c[j]));
  }
  // `out` holds exactly n * d values, which regroup into n lists in the order of the vectors. The
  // cast loses nothing, as d came from a list size.
  return VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(arrow::PrimitiveArray<M>::from_vector(std::move(out)),
                                                             static_cast<int32_t>(d)));
}

}  // namespace

Result<std::shared_ptr<const arrow::FixedSizeListArray>> compute_residual(
    const arrow::FixedSizeListArray& centroids, const std::shared_ptr<const arrow::FixedSizeListArray>& vector_array,
    std::optional<DistanceType> distance_type, const arrow::Array* partitions) {
  const arrow::FixedSizeListArray& vectors = *vector_array;
  if (centroids.value_length() != vectors.value_length()) {
    return std::unexpected(VimraError::index(fmt::format(
        "Compute residual vector: centroid and vector length mismatch: centroid: {}, vector: {}",
        centroids.value_length(), vectors.value_length())));
  }
  // The sizes are equal by now, so testing one covers both. With lists of size 0 the flat values
  // could not tell how many lists there are.
  if (centroids.value_length() == 0) {
    return std::unexpected(VimraError::index("Compute residual vector: vectors of no values"));
  }
  const arrow::TypeId c = centroids.values()->type_id();
  const arrow::TypeId v = vectors.values()->type_id();
  auto mismatch = [&] {
    return std::unexpected(VimraError::index(fmt::format(
        "Compute residual vector: centroids and vector type mismatch: centroid: {}, vector: {}",
        centroids.values()->data_type()->to_string(), vectors.values()->data_type()->to_string())));
  };
  // This pair has to be handled before the inequality test below, which would reject it. `floats`
  // owns the converted values until the residuals have been computed.
  if (c == arrow::TypeId::Float32 && v == arrow::TypeId::Int8) {
    auto floats = VIMRA_TRY(FixedSizeListArrayExt::convert_to_floating_point(vector_array));
    return residuals<arrow::Float32Type>(centroids, arrow::as<arrow::FixedSizeListArray>(*floats), distance_type,
                                         partitions);
  }
  if (c != v) return mismatch();
  switch (c) {
    case arrow::TypeId::Float16: return residuals<arrow::Float16Type>(centroids, vectors, distance_type, partitions);
    case arrow::TypeId::Float32: return residuals<arrow::Float32Type>(centroids, vectors, distance_type, partitions);
    case arrow::TypeId::Float64: return residuals<arrow::Float64Type>(centroids, vectors, distance_type, partitions);
    // Equal types can end here as well: Int8 centroids with Int8 vectors pass the test above and
    // are still refused.
    default: return mismatch();
  }
}

Result<arrow::RecordBatch> ResidualTransform::transform(const arrow::RecordBatch& batch) const {
  // Tested before any other column is looked up, so a batch with codes needs neither the partition
  // nor the vector column.
  if (batch.column_by_name("__pq_code") != nullptr) return batch;
  arrow::ArrayRef part = batch.column_by_name(partition_column_);
  if (part == nullptr) {
    return std::unexpected(
        VimraError::index("Compute residual vector: partition id column not found: " + partition_column_));
  }
  arrow::ArrayRef vec = batch.column_by_name(vector_column_);
  if (vec == nullptr) {
    return std::unexpected(
        VimraError::index("Compute residual vector: original vector column not found: " + vector_column_));
  }
  // The pointer cast below is unchecked and relies on this test.
  if (vec->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(fmt::format(
        "Compute residual vector: original vector column {} is not fixed size list: {}", vector_column_,
        vec->data_type()->to_string())));
  }
  VIMRA_ASSIGN_OR_RETURN(auto res, compute_residual(*centroids_, std::static_pointer_cast<const arrow::FixedSizeListArray>(vec),
                                                    std::nullopt, part.get()));
  if (res->data_type()->equals(*vec->data_type())) {
    return VIMRA_TRY(RecordBatchExt::replace_column_by_name(batch, vector_column_, res));
  }
  // Another type (Int8 vectors give Float32): the field is rebuilt with the new type, its
  // name and nullability kept, its metadata dropped.
  arrow::Fields fields = batch.schema()->fields();
  // Fields and columns are copied and edited at the same index, so each column keeps its position
  // and its type stays in step with the schema.
  std::vector<arrow::ArrayRef> columns = batch.columns();
  bool found = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() != vector_column_) continue;
    fields[i] = arrow::field(vector_column_, res->data_type(), fields[i]->is_nullable());
    columns[i] = res;
    found = true;
  }
  if (!found) return std::unexpected(VimraError::arrow(fmt::format("Schema error: Field {} does not exist", vector_column_)));
  auto schema = std::make_shared<const arrow::Schema>(std::move(fields), batch.schema()->metadata());
  return VIMRA_TRY(arrow::RecordBatch::try_new(std::move(schema), std::move(columns)));
}

}  // namespace vimra::index
