#pragma once
// Unquantized vectors of one partition (or the centroids of a centroid graph): 32-bit float
// vectors compared by L2, Cosine or Dot, and byte vectors compared by Hamming distance.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/json/value.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/storage/storage.h"

namespace vimra::index {

using linalg::DistanceType;

struct FlatMetadata {
  uint64_t dim = 0;
  std::string to_json() const;  // {"dim":768}
  static Result<FlatMetadata> from_json(std::string_view text);
  // The same with the reader's own error (message, line and column).
  static json::Result<FlatMetadata> parse(std::string_view text);
  std::string debug_string() const;  // FlatMetadata { dim: 768 }
};

// The quantizers of unquantized storage: float vectors, and byte vectors compared by
// Hamming distance. They hold only what an index records of them.
struct FlatQuantizer {
  uint64_t dim = 0;
  DistanceType distance_type = DistanceType::L2;
  // "flat": FixedSizeList<"item": Float32>[dim], nullable.
  static arrow::FieldRef field(uint64_t dim);
};

struct FlatBinQuantizer {
  uint64_t dim = 0;
  DistanceType distance_type = DistanceType::Hamming;
  // "flat": FixedSizeList<"item": UInt8>[dim], nullable.
  static arrow::FieldRef field(uint64_t dim);
};

// A query bound to 32-bit float vectors; the query is copied, the vectors are viewed.
class FlatDistCalculator {
 public:
  // Hamming has no float kernel ("not yet implemented"); the query must be Float32.
  static Result<FlatDistCalculator> create(std::span<const float> vectors, size_t dim, const arrow::Array& query,
                                           DistanceType distance_type);
  FlatDistCalculator(std::span<const float> vectors, size_t dim, std::span<const float> query,
                     DistanceType distance_type);
  // The same over rows held in another order elsewhere (see FlatFloatStorage::place_rows).
  FlatDistCalculator(const PlacedRows& rows, size_t dim, std::span<const float> query, DistanceType distance_type);

  // Unchecked, in the walk's inner loop: ids are nodes of a built or load-checked graph
  // over these rows, or positions already bounded by them.
  float distance(uint32_t id) const { return distance_of_vector(vector_data(id)); }
  // The distance of a vector of the storage's dimension held elsewhere (a copy of a row).
  float distance_of_vector(const float* v) const {
    if (cos_ != nullptr) return cos_(query_.data(), query_.size(), norm_fn_(query_.data(), query_.size()), v, dim_);
    const float d = fn_(query_.data(), query_.size(), v, dim_);
    return dot_ ? 1.0f - d : d;
  }
  // distance_of_vector of the n vectors at base + ids[i] * stride bytes, into out: one
  // kernel call for the lot (a graph node's new neighbours), the same bits.
  void distances_of_vectors(const void* base, size_t stride, const uint32_t* ids, size_t n, float* out) const {
    if (gather_ != nullptr) return gather_(query_.data(), dim_, base, stride, ids, n, out);
    const char* b = static_cast<const char*>(base);
    for (size_t i = 0; i < n; ++i) {
      out[i] = distance_of_vector(reinterpret_cast<const float*>(b + static_cast<size_t>(ids[i]) * stride));
    }
  }
  // distance(ids[i]) into out[i].
  void distances(const uint32_t* ids, size_t n, float* out) const {
    if (position_of_ == nullptr) return distances_of_vectors(vectors_.data(), dim_ * sizeof(float), ids, n, out);
    constexpr size_t kStep = 64;
    uint32_t positions[kStep];
    for (size_t at = 0; at < n; at += kStep) {
      const size_t m = std::min(kStep, n - at);
      for (size_t i = 0; i < m; ++i) positions[i] = position_of_[ids[at + i]];
      distances_of_vectors(placed_base_, placed_stride_, positions, m, out + at);
    }
  }
  std::vector<float> distance_all(size_t k_hint) const;
  // The address of a stored vector, for prefetching. Unchecked, as distance is.
  const float* vector_data(uint32_t id) const {
    if (position_of_ == nullptr) return vectors_.data() + static_cast<size_t>(id) * dim_;
    return reinterpret_cast<const float*>(placed_base_ + static_cast<size_t>(position_of_[id]) * placed_stride_);
  }
  // Asks for the cache lines of a stored vector, 64 bytes at a time over its whole run.
  void prefetch(uint32_t id) const { prefetch_lines(vector_data(id), dim_ * sizeof(float)); }

 private:
  // The kernel member is taken once here, not looked up per distance. The cosine measures
  // the query's norm afresh with every distance, as its kernel does.
  void choose_kernels(DistanceType distance_type);
  std::vector<float> query_;
  std::span<const float> vectors_;
  size_t dim_;
  // Placed rows (position_of_ set): row i at placed_base_ + position_of_[i] * placed_stride_.
  const char* placed_base_ = nullptr;
  size_t placed_stride_ = 0;
  const uint32_t* position_of_ = nullptr;
  const uint32_t* row_of_ = nullptr;
  size_t placed_len_ = 0;
  float (*fn_)(const float*, size_t, const float*, size_t) = nullptr;
  float (*cos_)(const float*, size_t, float, const float*, size_t) = nullptr;
  // L2 with a query of the vectors' dimension: the gathering member of the same kernel.
  void (*gather_)(const float*, size_t, const void*, size_t, const uint32_t*, size_t, float*) = nullptr;
  float (*norm_fn_)(const float*, size_t) = nullptr;
  bool dot_ = false;
};

class FlatFloatStorage {
 public:
  // Row ids 0..n-1 over the given vectors (Float32 lists); Hamming is refused.
  static Result<FlatFloatStorage> create(std::shared_ptr<const arrow::FixedSizeListArray> vectors,
                                         DistanceType distance_type);
  // `_rowid` (UInt64) and `flat` (lists of Float32) of a stored batch: Schema errors
  // "column _rowid not found", "column flat not found"; Index errors for other types.
  static Result<FlatFloatStorage> try_from_batch(const arrow::RecordBatch& batch, const FlatMetadata& metadata,
                                                 DistanceType distance_type,
                                                 FragReuseIndexRef frag_reuse_index = nullptr);

  size_t len() const { return static_cast<size_t>(row_ids_->length()); }
  bool is_empty() const { return len() == 0; }
  DistanceType distance_type() const { return distance_type_; }
  uint64_t row_id(uint32_t id) const { return row_ids_->value(id); }
  std::span<const uint64_t> row_ids() const { return row_ids_->values(); }
  // The storage's batch of `_rowid` and `flat` in row order; for placed rows it is built
  // afresh from them (the same values), which costs a copy of every vector.
  std::vector<arrow::RecordBatch> to_batches() const;
  // What the storage itself holds in memory: its batch, or once its rows are placed, only
  // the row ids (the run holding the vectors is its owner's).
  std::vector<arrow::RecordBatch> held_batches() const { return {batch_}; }
  const FlatMetadata& metadata() const { return metadata_; }
  size_t dim() const { return dim_; }
  // All vectors' values back to back, in row order; empty once the rows are placed.
  std::span<const float> values() const { return values_; }
  std::span<const float> vector(uint32_t id) const {
    if (placed_) return {reinterpret_cast<const float*>(placed_->row(id)), dim_};
    return values_.subspan(static_cast<size_t>(id) * dim_, dim_);
  }
  // Serves the vectors from `rows` (a copy of them, one per row, of dim floats each) and
  // lets go of the storage's own column, so that the vectors are held once. Refused (false,
  // nothing changed) when the rows do not stand for this storage or the batch holds more
  // than its row ids and vectors, or nulls, which the placed form does not keep.
  bool place_rows(PlacedRows rows);
  bool rows_placed() const { return placed_.has_value(); }
  Result<FlatFloatStorage> remap(const RowIdMap& map) const;
  // FlatFloatStorage { metadata, batch, distance_type, row_ids, vectors }
  std::string debug_string() const;

  Result<FlatDistCalculator> dist_calculator(const arrow::Array& query) const;
  FlatDistCalculator dist_calculator_from_id(uint32_t id) const;
  // dist_calculator_from_id(a).distance(b) without copying vector a into a calculator (the
  // graph's neighbour pruning asks for many pairs).
  float distance_between(uint32_t a, uint32_t b) const;

 private:
  FlatMetadata metadata_;
  arrow::RecordBatch batch_ = arrow::RecordBatch::new_empty(arrow::Schema::empty());
  DistanceType distance_type_ = DistanceType::L2;
  std::shared_ptr<const arrow::UInt64Array> row_ids_;
  std::shared_ptr<const arrow::FixedSizeListArray> vectors_;
  std::span<const float> values_;
  size_t dim_ = 0;
  // Placed rows: batch_ holds only the row ids, schema_ is the full batch's and
  // value_field_ the vector column's item field.
  std::optional<PlacedRows> placed_;
  arrow::SchemaRef schema_;
  arrow::FieldRef value_field_;
};

class FlatBinDistCalculator {
 public:
  FlatBinDistCalculator(std::span<const uint8_t> vectors, size_t dim, std::span<const uint8_t> query)
      : query_(query.begin(), query.end()), vectors_(vectors), dim_(dim) {}
  float distance(uint32_t id) const;
  std::vector<float> distance_all(size_t k_hint) const;

 private:
  std::vector<uint8_t> query_;
  std::span<const uint8_t> vectors_;
  size_t dim_;
};

class FlatBinStorage {
 public:
  static Result<FlatBinStorage> try_from_batch(const arrow::RecordBatch& batch, const FlatMetadata& metadata,
                                               DistanceType distance_type, FragReuseIndexRef frag_reuse_index = nullptr);
  size_t len() const { return static_cast<size_t>(row_ids_->length()); }
  bool is_empty() const { return len() == 0; }
  DistanceType distance_type() const { return distance_type_; }
  uint64_t row_id(uint32_t id) const { return row_ids_->value(id); }
  std::span<const uint64_t> row_ids() const { return row_ids_->values(); }
  std::vector<arrow::RecordBatch> to_batches() const { return {batch_}; }
  Result<FlatBinStorage> remap(const RowIdMap& map) const;
  // FlatBinStorage { metadata, batch, distance_type, row_ids, vectors }
  std::string debug_string() const;
  Result<FlatBinDistCalculator> dist_calculator(const arrow::Array& query) const;
  FlatBinDistCalculator dist_calculator_from_id(uint32_t id) const;
  float distance_between(uint32_t a, uint32_t b) const { return dist_calculator_from_id(a).distance(b); }

 private:
  FlatMetadata metadata_;
  arrow::RecordBatch batch_ = arrow::RecordBatch::new_empty(arrow::Schema::empty());
  DistanceType distance_type_ = DistanceType::Hamming;
  std::shared_ptr<const arrow::UInt64Array> row_ids_;
  std::shared_ptr<const arrow::FixedSizeListArray> vectors_;
  std::span<const uint8_t> values_;
  size_t dim_ = 0;
};

static_assert(VectorStore<FlatFloatStorage>);
static_assert(VectorStore<FlatBinStorage>);

// The schema a storage's remapped batches take: the first two fields of its batch (the row
// ids, then the codes or vectors).
arrow::SchemaRef storage_schema(const arrow::RecordBatch& batch);
// A storage batch with its row ids (column 0) mapped: replaced, the row dropped when the map
// says none, kept when the map lacks them; column 1 goes with its rows, other columns are
// not carried. The result has `schema`.
Result<arrow::RecordBatch> remap_batch(const arrow::RecordBatch& batch, const RowIdMap& map,
                                       const arrow::SchemaRef& schema);

}  // namespace vimra::index
