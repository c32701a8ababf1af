#pragma once
// The scalar quantizer (one value range for every dimension, each value mapped onto one
// byte) and the storage of scalar-quantized vectors with its distance calculator.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/json/value.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/storage/storage.h"

namespace vimra::index {

using linalg::DistanceType;

struct SQBounds {
  double start = std::numeric_limits<double>::max();
  double end = -std::numeric_limits<double>::max();
  bool operator==(const SQBounds&) const = default;
  std::string debug_string() const;  // start..end
};

struct ScalarQuantizationMetadata {
  uint64_t dim = 0;
  uint16_t num_bits = 8;
  SQBounds bounds;

  // {"dim":768,"num_bits":8,"bounds":{"start":-0.25,"end":0.5}}
  std::string to_json() const;
  // The version-1 writer's form, members in alphabetical order.
  std::string to_json_sorted() const;
  // Members in any order, unknown ones skipped, arrays accepted; the bounds take only
  // "start" and "end". Index error "Failed to parse index metadata: <text>".
  static Result<ScalarQuantizationMetadata> from_json(std::string_view text);
  // The same with the reader's own error (message, line and column).
  static json::Result<ScalarQuantizationMetadata> parse(std::string_view text);
  std::string debug_string() const;
};

// The code of one value: round((v - start) * 255 / (end - start)) in f64, halves away from
// zero, clamped to 0..255, NaN 0; every code 0 when the bounds are equal. The storage codes
// its queries by the same rule.
uint8_t sq_code(double v, double start, double end);

struct ScalarQuantizer {
  ScalarQuantizationMetadata metadata;

  uint16_t num_bits() const { return metadata.num_bits; }
  uint64_t dim() const { return metadata.dim; }
  const SQBounds& bounds() const { return metadata.bounds; }

  static Result<ScalarQuantizer> build(const arrow::Array& vectors, uint16_t num_bits);
  // Widens the range by the values (one typed instance per float type); NaN changes nothing.
  template <typename M>
  static Result<SQBounds> update_bounds(SQBounds bounds, const arrow::Array& values);
  // Only ever widens; all or nothing.
  Status retrain(const arrow::Array& vectors);
  Result<std::shared_ptr<const arrow::FixedSizeListArray>> transform(const arrow::Array& vectors) const;
  static arrow::FieldRef field(uint64_t dim);
  std::string debug_string() const;
};

class ScalarQuantizationStorage;

class SQDistCalculator {
 public:
  SQDistCalculator(std::vector<uint8_t> query_codes, const ScalarQuantizationStorage* storage, SQBounds bounds)
      : query_codes_(std::move(query_codes)), storage_(storage), bounds_(bounds) {}
  // L2 (and Cosine): squared code differences scaled back by w^2 / 255^2. Dot: 1 - the dot
  // product of the vectors the codes decode to (start + code * w / 255).
  float distance(uint32_t id) const;
  // The distance of a row's codes held elsewhere (a copy of dim codes of a chunk).
  float distance_of_code(const uint8_t* code, size_t dim) const { return scaled(code, dim); }
  // distance_of_code of the n rows of dim codes at base + ids[i] * stride bytes, into out.
  void distances_of_codes(const void* base, size_t stride, size_t dim, const uint32_t* ids, size_t n,
                          float* out) const;
  // Every row's distance, chunk after chunk in one pass over the codes.
  std::vector<float> distance_all(size_t k_hint) const;
  // Asks for the cache lines of a row's codes.
  void prefetch(uint32_t id) const;

 private:
  float scaled(const uint8_t* code, size_t dim) const;
  std::vector<uint8_t> query_codes_;
  const ScalarQuantizationStorage* storage_;
  SQBounds bounds_;
};

struct SQStorageChunk {
  arrow::RecordBatch batch = arrow::RecordBatch::new_empty(arrow::Schema::empty());
  size_t dim = 0;
  std::shared_ptr<const arrow::UInt64Array> row_ids;
  std::span<const uint8_t> sq_codes;  // views the batch's code column
  std::string debug_string() const;
};

class ScalarQuantizationStorage {
 public:
  // At least one batch of `_rowid` (UInt64) and `__sq_code` (lists of bytes); at most
  // 2^32 - 1 rows; L2, Cosine or Dot. Index errors otherwise.
  static Result<ScalarQuantizationStorage> try_new(uint16_t num_bits, DistanceType distance_type, SQBounds bounds,
                                                   std::vector<arrow::RecordBatch> batches,
                                                   FragReuseIndexRef frag_reuse_index = nullptr);
  static Result<ScalarQuantizationStorage> try_from_batch(const arrow::RecordBatch& batch,
                                                          const ScalarQuantizationMetadata& metadata,
                                                          DistanceType distance_type,
                                                          FragReuseIndexRef frag_reuse_index = nullptr);

  size_t len() const { return offsets_.back(); }
  bool is_empty() const { return len() == 0; }
  DistanceType distance_type() const { return distance_type_; }
  uint64_t row_id(uint32_t id) const;
  std::vector<uint64_t> row_ids() const;
  // The chunks' batches of `_rowid` and `__sq_code` in row order; for placed rows one batch
  // built afresh from them (the same codes), which costs a copy of every row's codes.
  std::vector<arrow::RecordBatch> to_batches() const;
  // What the storage itself holds in memory: its chunks' batches, or once its rows are
  // placed, only the row ids (the run holding the codes is its owner's).
  std::vector<arrow::RecordBatch> held_batches() const;
  Result<ScalarQuantizationStorage> remap(const RowIdMap& map) const;
  const ScalarQuantizer& quantizer() const { return quantizer_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }
  const std::vector<SQStorageChunk>& chunks() const { return chunks_; }
  // Only the quantizer and the chunks.
  std::string debug_string() const;

  // The codes of a row (dim of them).
  std::span<const uint8_t> row_codes(uint32_t id) const;
  // Serves the codes from `rows` (a copy of each row's codes) and lets go of the storage's
  // own code column, so that the codes are held once; the one chunk then keeps its row ids
  // alone. Refused (false, nothing changed) unless the storage is one chunk of row ids and
  // codes without nulls that the rows stand for.
  bool place_rows(PlacedRows rows);
  bool rows_placed() const { return placed_.has_value(); }
  const std::optional<PlacedRows>& placed_rows() const { return placed_; }

  // (start position of the chunk, the chunk); empty chunks are passed over.
  std::pair<uint32_t, const SQStorageChunk*> chunk_for(uint32_t id) const;
  // Float16, Float32 or Float64 queries ("Unsupported data type for ScalarQuantizationStorage").
  Result<SQDistCalculator> dist_calculator(const arrow::Array& query) const;
  SQDistCalculator dist_calculator_from_id(uint32_t id) const;
  // dist_calculator_from_id(a).distance(b) without copying row a's codes (the graph's
  // neighbour pruning asks for many pairs).
  float distance_between(uint32_t a, uint32_t b) const;

 private:
  ScalarQuantizer quantizer_;
  DistanceType distance_type_ = DistanceType::L2;
  std::vector<uint32_t> offsets_{0};
  std::vector<SQStorageChunk> chunks_;
  // Placed rows: the one chunk's batch holds only the row ids; schema_ is the full
  // batch's and code_field_ the code column's item field.
  std::optional<PlacedRows> placed_;
  arrow::SchemaRef schema_;
  arrow::FieldRef code_field_;
};

static_assert(DistCalculator<SQDistCalculator>);
static_assert(VectorStore<ScalarQuantizationStorage>);

}  // namespace vimra::index
