#pragma once
// IVF training: the random sample of a vector column that k-means and the quantizers train
// on, and the training of the IVF centroids.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/arrow/list_array.h"
#include "vimra-core/backoff.h"
#include "vimra-core/row_range.h"
#include "vimra-index/vector/build_params.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/kmeans.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

using index::FlatBuildParams;
using index::GeneratorSource;
using index::HnswBuildParams;
using index::IndexFileVersion;
using index::IvfBuildParams;
using index::PQBuildParams;
using index::SQBuildParams;
using index::StageParams;
using index::VectorIndexParams;

// The rows of a column cut into bins of about one storage block each, in random order. Bin
// i holds rows [i * rows_per_bin, min((i + 1) * rows_per_bin, num_rows)). The order is made
// lazily: reading it to its end yields every bin exactly once.
class SampleBins {
 public:
  uint64_t rows_per_bin() const { return rows_per_bin_; }
  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_bins() const { return num_bins_; }
  // The row range of one bin.
  RowRange range(uint64_t bin) const;
  // The next bin; none once every bin has been yielded.
  std::optional<uint64_t> next();

 private:
  friend SampleBins random_sample_bins(uint64_t, uint64_t, uint64_t, uint64_t, const GeneratorSource&);
  SampleBins(uint64_t num_rows, uint64_t rows_per_bin, Xoshiro256pp rng);

  uint64_t num_rows_;
  uint64_t rows_per_bin_;
  uint64_t num_bins_;
  Xoshiro256pp rng_;
  // Bins handed out first (all of them, shuffled, on the shuffle path), and the position.
  std::vector<uint64_t> start_;
  size_t pos_ = 0;
  // The small-sample path: further bins drawn at random until every bin has been seen.
  bool draw_more_ = false;
  std::unordered_set<uint64_t> seen_;
};

// The random bin order for a sample of about `sample_size_hint` rows out of `num_rows`:
// bins of block_size / row_width rows (at least 1; a row width of 0 counts as 1). When
// 5 x hint < num_rows, hint / rows_per_bin bins are chosen up front and more are drawn on
// demand, keeping memory to the bins yielded; otherwise every bin is shuffled. Unset
// `generators`: seeded from the OS random source.
SampleBins random_sample_bins(uint64_t num_rows, uint64_t sample_size_hint, uint64_t block_size, uint64_t row_width,
                              const GeneratorSource& generators = {});

// The IVF model of `params`' given centroids, when they are to be taken as they are: they
// must be num_partitions rows of `dim` values ("IVF centroids length mismatch: {} != {}"
// for another value count, Index for another shape). None when the centroids are to be
// trained (no centroids, or `retrain`).
Result<std::optional<index::IvfModel>> given_ivf_model(uint64_t dim, const IvfBuildParams& params);

// Trains num_partitions centroids on a sample: a Cosine sample is normalised first and
// trained with L2; null, partly null and non-finite vectors are left out; Int8 trains as
// Float32, UInt8 only with Hamming ("Unsupported data type {} with distance type {}").
// With `retrain`, k-means starts from the given centroids. Fewer usable vectors than
// partitions: "KMeans: can not train {} centroids with {} vectors, choose a smaller K (< {})
// instead".
Result<index::IvfModel> train_ivf_model_on_sample(const arrow::FixedSizeListArray& sample,
                                                  linalg::DistanceType distance_type, const IvfBuildParams& params,
                                                  const GeneratorSource& generators = {});

// About `sample_size` vectors of `column` for training, as one fixed-size-list array (a
// multivector column gives every vector of its sampled rows). More rows than wanted: random
// rows of a non-nullable column, random chunks of about one store block of a nullable one
// (nulls skipped); otherwise every row with a vector.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> sample_training_vectors(
    const Dataset& dataset, const std::string& column, uint64_t sample_size, const GeneratorSource& generators = {});

// Samples num_partitions x sample_rate vectors of `column` and trains on them; given
// centroids without `retrain` are taken as they are, nothing read.
Result<index::IvfModel> train_ivf_model(const Dataset& dataset, const std::string& column, uint64_t dim,
                                        linalg::DistanceType distance_type, const IvfBuildParams& params,
                                        const GeneratorSource& generators = {});

// The vectors training runs on: a Cosine index's normalised, then without null, partly
// null and non-finite vectors (a zero vector of a Cosine index is NaN by then).
Result<std::shared_ptr<const arrow::FixedSizeListArray>> usable_training_vectors(
    std::shared_ptr<const arrow::FixedSizeListArray> sample, linalg::DistanceType distance_type);

// The IVF stage of a build: the column's dimension is checked first, also when a model is
// attached; then a copy of the attached model, a new one of the attached partition count
// trained with the fixed retraining parameters (`retrain`), or one trained with
// `ivf_params`.
Result<index::IvfModel> load_or_build_ivf(const Dataset* dataset, const std::string& column,
                                          linalg::DistanceType distance_type,
                                          const std::optional<IvfBuildParams>& ivf_params,
                                          const std::optional<index::IvfModel>& ivf, bool retrain,
                                          const GeneratorSource& generators = {});

// Uniform in [0, range), range >= 1.
uint64_t uniform_below_u64(Xoshiro256pp& rng, uint64_t range);

}  // namespace vimra
