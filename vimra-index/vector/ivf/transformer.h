#pragma once
// The batch chain of an IVF build: every batch of the indexed column (with `_rowid`) is
// flattened, normalised for Cosine, cleaned of vectors that cannot be indexed, given its
// partition, optionally cut to a range of partitions, and turned into what the partition
// storage of the quantizer holds. Steps are immutable and shared by concurrent batch tasks.
// Also: the sub-index kinds of a partition and the mask of usable training vectors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::index {

using linalg::DistanceType;

inline constexpr std::string_view kPartitionIdColumn = "__ivf_part_id";
inline constexpr std::string_view kPqCodeColumn = "__pq_code";
inline constexpr std::string_view kSqCodeColumn = "__sq_code";
inline constexpr std::string_view kFlatColumn = "flat";
// A batch's summed assignment distance, in its schema metadata.
inline constexpr std::string_view kLossKey = "_loss";
// A `_loss` text as a 64-bit float: an optional sign, then decimal digits with an optional
// point and exponent, or inf, infinity or nan in any case; nothing before or after.
std::optional<double> parse_loss_text(std::string_view text);

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const = 0;
};

// A multivector column (a list of vectors per row) becomes one row per vector: `_rowid`
// repeated per vector and the vectors, no other column. A fixed-size list column, or a
// batch without the column, passes unchanged.
class Flatten final : public Transformer {
 public:
  explicit Flatten(std::string column) : column_(std::move(column)) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string column_;
};

// Every vector scaled to unit length, in place or into `output_column`.
class NormalizeTransformer final : public Transformer {
 public:
  explicit NormalizeTransformer(std::string input_column, std::optional<std::string> output_column = std::nullopt)
      : input_column_(std::move(input_column)), output_column_(std::move(output_column)) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string input_column_;
  std::optional<std::string> output_column_;
};

// Only the rows whose vector can be indexed: not null, no null element, float elements
// finite; Int8 and UInt8 vectors without nulls; any other element type never.
class KeepFiniteVectors final : public Transformer {
 public:
  explicit KeepFiniteVectors(std::string column) : column_(std::move(column)) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string column_;
};

// The nearest centroid of every row as `__ivf_part_id` (null for a row without one) and the
// batch's summed distance as `_loss`; over a graph of the centroids when the speed-up setting
// admits one. A batch that already holds the column passes unchanged.
class PartitionTransformer final : public Transformer {
 public:
  // The graph is built here, when the setting and the centroids call for one.
  static Result<std::shared_ptr<const PartitionTransformer>> create(
      std::shared_ptr<const arrow::FixedSizeListArray> centroids, DistanceType distance_type, std::string column,
      std::optional<SpeedupSetting> speedup = std::nullopt);
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;
  bool has_graph() const { return index_.has_value(); }

 private:
  PartitionTransformer() = default;
  std::shared_ptr<const arrow::FixedSizeListArray> centroids_;
  DistanceType distance_type_ = DistanceType::L2;
  std::string input_column_;
  std::string output_column_{kPartitionIdColumn};
  std::optional<CentroidGraph> index_;
};

// The rows whose stored partition id v has start <= v < end.
class PartitionFilter final : public Transformer {
 public:
  PartitionFilter(std::string column, std::pair<uint32_t, uint32_t> range)
      : column_(std::move(column)), range_(range) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string column_;
  std::pair<uint32_t, uint32_t> range_;
};

// The vectors replaced by their product-quantization codes.
class PQTransformer final : public Transformer {
 public:
  PQTransformer(ProductQuantizer quantizer, std::string input_column, std::string output_column)
      : quantizer_(std::move(quantizer)), input_(std::move(input_column)), output_(std::move(output_column)) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  ProductQuantizer quantizer_;
  std::string input_, output_;
};

// The vectors replaced by their scalar-quantization codes.
class SQTransformer final : public Transformer {
 public:
  SQTransformer(ScalarQuantizer quantizer, std::string input_column, std::string output_column)
      : quantizer_(std::move(quantizer)), input_(std::move(input_column)), output_(std::move(output_column)) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  ScalarQuantizer quantizer_;
  std::string input_, output_;
};

// The vectors moved, unchanged, to a last column named "flat".
class FlatTransformer final : public Transformer {
 public:
  explicit FlatTransformer(std::string input_column) : input_column_(std::move(input_column)) {}
  std::string debug_string() const override;
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const override;

 private:
  std::string input_column_;
};

struct IvfTransformer {
  std::vector<std::shared_ptr<const Transformer>> transformers;
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  // The chain's distance: L2 in place of Cosine for the product and scalar chains; the flat
  // chains keep the one they were given.
  DistanceType distance_type = DistanceType::L2;

  // The chain for the quantizer over `column`, optionally cut to partitions [start, end).
  static Result<IvfTransformer> create(std::shared_ptr<const arrow::FixedSizeListArray> centroids,
                                       DistanceType distance_type, const std::string& column, const Quantizer& quantizer,
                                       std::optional<std::pair<uint32_t, uint32_t>> range = std::nullopt);
  // The product chain: with residuals when its assignment distance is L2.
  static Result<IvfTransformer> create_with_residual(std::shared_ptr<const arrow::FixedSizeListArray> centroids,
                                                     DistanceType distance_type, const std::string& column,
                                                     const ProductQuantizer& quantizer,
                                                     std::optional<std::pair<uint32_t, uint32_t>> range = std::nullopt);

  // Each transformer in order on the previous one's output; the first error ends the run.
  Result<arrow::RecordBatch> transform(const arrow::RecordBatch& batch) const;
};

enum class SubIndexType { Flat = 0, Hnsw = 1 };
std::string_view to_string(SubIndexType t);  // "FLAT", "HNSW"
// Exact and case-sensitive; Index error "unknown sub index type <text>".
Result<SubIndexType> sub_index_type_from_str(std::string_view text);

// Per list: present, no null element and, for float elements, every element finite.
std::shared_ptr<const arrow::BooleanArray> finite_vector_mask(const arrow::FixedSizeListArray& vectors);

// The shortest decimal that reads back as `v`, never with an exponent; "0" for zero.
std::string loss_text(double v);

}  // namespace vimra::index
