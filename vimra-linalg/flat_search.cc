#include "vimra-linalg/flat_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/rt/pool.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-linalg/distance_batch.h"
#include "vimra-linalg/multivector.h"

namespace vimra::linalg {

namespace {

// A NaN distance (a stored vector holding NaN, infinities that cancel, a zero vector under
// cosine) measures nothing: it becomes null, so the search leaves the row out as an index
// search does, instead of ranking it by its sign bit ahead of every true neighbour.
arrow::ArrayRef without_nan_distances(arrow::ArrayRef distances) {
  const auto& d = arrow::as<arrow::Float32Array>(*distances);
  bool any = false;
  for (int64_t i = 0; i < d.length() && !any; ++i) any = d.is_valid(i) && std::isnan(d.value(i));
  if (!any) return distances;
  std::vector<std::optional<float>> kept(static_cast<size_t>(d.length()));
  for (int64_t i = 0; i < d.length(); ++i) {
    if (d.is_valid(i) && !std::isnan(d.value(i))) kept[static_cast<size_t>(i)] = d.value(i);
  }
  return arrow::Float32Array::from_optional(kept);
}

}  // namespace

Result<arrow::RecordBatch> compute_distance_column(const arrow::RecordBatch& batch, const arrow::Array& vectors,
                                                   const std::optional<arrow::NullBuffer>& mask,
                                                   const arrow::Array& key, DistanceType distance_type) {
  arrow::ArrayData d = vectors.data();
  d.nulls = mask;
  auto masked = VIMRA_TRY(arrow::try_make_array(std::move(d)));
  arrow::ArrayRef distances;
  if (masked->type_id() == arrow::TypeId::FixedSizeList) {
    distances = VIMRA_TRY(batch_function(distance_type)(key, arrow::as<arrow::FixedSizeListArray>(*masked)));
    distances = without_nan_distances(std::move(distances));
  } else if (masked->type_id() == arrow::TypeId::List) {
    auto r = VIMRA_TRY(multivector_distance(key, arrow::as<arrow::ListArray>(*masked), distance_type));
    distances = arrow::Float32Array::from_vector(std::move(r));
  } else {
    VIMRA_CHECK(false, "flat search over a column of type " + vectors.data_type()->to_string());
  }
  auto out = RecordBatchExt::try_with_column(batch, arrow::field(std::string(kDistanceColumn), arrow::float32(), true),
                                             std::move(distances));
  // error text kept as a display: an Arrow refusal of the column is Execution with the Arrow error's text
  if (!out) return std::unexpected(VimraError::execution("Failed to adding distance column: " + out.error().to_string()));
  return *std::move(out);
}

namespace {
// Rows x key values at or under which the distances of a batch are computed on the caller.
constexpr uint64_t kInlineDistanceValues = uint64_t{1} << 16;
}  // namespace

namespace {

// What the scoring needs from a batch: the batch without a stale "_distance", its vectors
// and the rows to leave out.
struct Scored {
  arrow::RecordBatch batch;
  arrow::ArrayRef vectors;
  std::optional<arrow::NullBuffer> mask;
};

Result<Scored> prepare_scoring(const std::string& column, arrow::RecordBatch batch) {
  if (batch.column_by_name(kDistanceColumn) != nullptr) {
    batch = VIMRA_TRY(RecordBatchExt::drop_column(batch, kDistanceColumn));
  }
  arrow::ArrayRef vectors = batch.column_by_name(column);
  if (vectors == nullptr) return std::unexpected(VimraError::schema("column " + column + " does not exist in dataset"));
  std::optional<arrow::NullBuffer> mask = vectors->nulls();
  if (arrow::ArrayRef rowid = batch.column_by_name(kRowIdColumn)) mask = arrow::NullBuffer::union_(rowid->nulls(), mask);
  return Scored{std::move(batch), std::move(vectors), std::move(mask)};
}

}  // namespace

Result<arrow::RecordBatch> flat_compute_distances_here(const arrow::ArrayRef& key, DistanceType distance_type,
                                                       const std::string& column, arrow::RecordBatch batch) {
  Scored s = VIMRA_TRY(prepare_scoring(column, std::move(batch)));
  return compute_distance_column(s.batch, *s.vectors, s.mask, *key, distance_type);
}

rt::Future<Result<arrow::RecordBatch>> flat_compute_distances(arrow::ArrayRef key, DistanceType distance_type,
                                                              std::string column, arrow::RecordBatch batch) {
  using Out = Result<arrow::RecordBatch>;
  Result<Scored> prepared = prepare_scoring(column, std::move(batch));
  if (!prepared) return rt::Future<Out>::ready(std::unexpected(std::move(prepared).error()));
  Scored s = *std::move(prepared);
  // A few rows (a re-rank's candidates) cost less to measure here than to hand to another
  // thread and wait for.
  if (static_cast<uint64_t>(s.vectors->length()) * std::max<uint64_t>(static_cast<uint64_t>(key->length()), 1) <=
      kInlineDistanceValues) {
    return rt::Future<Out>::ready(compute_distance_column(s.batch, *s.vectors, s.mask, *key, distance_type));
  }
  return rt::spawn_blocking([s = std::move(s), key = std::move(key), distance_type]() -> Out {
    return compute_distance_column(s.batch, *s.vectors, s.mask, *key, distance_type);
  });
}

}  // namespace vimra::linalg
