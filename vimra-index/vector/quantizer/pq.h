#pragma once
// The product quantizer: each vector is cut into num_sub_vectors sub-vectors, each replaced
// by the index of its nearest centroid in that position's codebook of 2^num_bits centroids.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/json/value.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/kmeans.h"

namespace vimra::index {

// The record that describes a quantizer in an index file; the codebook travels beside it
// (a global buffer of the storage file: `codebook_position`) or inline (`codebook_tensor`).
struct ProductQuantizationMetadata {
  uint64_t codebook_position = 0;
  uint32_t nbits = 8;
  uint64_t num_sub_vectors = 0;
  uint64_t dimension = 0;
  std::shared_ptr<const arrow::FixedSizeListArray> codebook;  // in memory only
  // In memory only: a 32-bit float codebook turned once at load for the distance tables
  // (see `turn_codebook`), shared by every partition's storage.
  std::shared_ptr<const std::vector<float>> codebook_by_dimension;
  std::vector<uint8_t> codebook_tensor;
  bool transposed = false;

  // Compact JSON, keys in field order; the in-memory codebook is never written.
  std::string to_json() const;
  // The version-1 writer's form, keys in ascending order.
  std::string to_json_sorted() const;
  // All six keys required, others ignored, each once; an array of the six values is accepted.
  // Index error "Failed to parse PQ metadata: <text>".
  static Result<ProductQuantizationMetadata> from_json(std::string_view text);
  // The same with the reader's own error (message, line and column).
  static json::Result<ProductQuantizationMetadata> parse(std::string_view text);

  // The codebook as an encoded Tensor, the extra global buffer of the storage file. A record
  // without a codebook in memory is an Index error.
  Result<std::optional<std::vector<uint8_t>>> extra_metadata() const;
  // Takes the codebook from the bytes of an encoded Tensor: IO when they do not decode, the
  // conversion's errors when it is no codebook. Unchanged on error.
  Status parse_buffer(std::span<const uint8_t> bytes);

  // The whole stored number: a reader refuses one past the file's buffers rather than
  // reading the buffer a narrowed number would name.
  std::optional<uint64_t> buffer_index() const {
    return codebook_position == 0 ? std::nullopt : std::optional<uint64_t>(codebook_position);
  }
  void set_buffer_index(uint32_t index) { codebook_position = index; }
};

struct QuantizationMetadata {
  std::optional<uint64_t> codebook_position;
  std::shared_ptr<const arrow::FixedSizeListArray> codebook;
  bool transposed = false;
};

struct ProductQuantizer;

struct PQBuildParams {
  uint64_t num_sub_vectors = 16;
  uint64_t num_bits = 8;
  uint64_t max_iters = 50;
  uint64_t kmeans_redos = 1;
  // A codebook to take instead of training (flat values, sub-vector blocks in order).
  arrow::ArrayRef codebook;
  uint64_t sample_rate = 256;
  GeneratorSource generators;  // k-means randomness; unset: the OS random source

  // Trains with L2, or takes the given codebook as it is.
  Result<ProductQuantizer> build(const arrow::ArrayRef& vectors) const;
};

struct ProductQuantizer {
  uint64_t num_sub_vectors = 0;
  uint32_t num_bits = 8;
  uint64_t dimension = 0;
  // k = 2^num_bits rows of `dimension` values; only the flat values matter: centroid j of
  // sub-vector i starts at (i * k + j) * (dimension / num_sub_vectors).
  std::shared_ptr<const arrow::FixedSizeListArray> codebook;
  DistanceType distance_type = DistanceType::L2;

  static Result<ProductQuantizer> build(const PQBuildParams& params, const arrow::ArrayRef& vectors,
                                        DistanceType distance_type);
  // The quantizer a stored record describes: its codebook, else the one in its
  // `codebook_tensor`; Cosine is kept as L2, the other distances as they are.
  static Result<ProductQuantizer> from_metadata(const ProductQuantizationMetadata& metadata,
                                                DistanceType distance_type);
  // Trains again from the current codebook; all or nothing.
  Status retrain(const arrow::ArrayRef& vectors, GeneratorSource generators = {});
  // Row-major codes: num_sub_vectors bytes per vector at 8 bits, half that at 4 bits (low
  // nibble the even sub-vector). The codebook is checked here: a build may take one unchecked.
  Result<std::shared_ptr<const arrow::FixedSizeListArray>> transform(const arrow::Array& vectors) const;
  // The L2 distance from `query` (Float16/32/64, the codebook's element type) to every row
  // of `codes`, laid out as the storage keeps them. Another query type is Index "unsupported
  // data type: {}"; a query or codebook whose sizes do not fit the quantizer is Index too.
  Result<std::shared_ptr<const arrow::Float32Array>> l2_distances(const arrow::Array& query,
                                                                  std::span<const uint8_t> codes) const;
  static arrow::FieldRef field(uint64_t num_sub_vectors, uint32_t num_bits);
  ProductQuantizationMetadata metadata(const std::optional<QuantizationMetadata>& args = std::nullopt) const;
};

}  // namespace vimra::index
