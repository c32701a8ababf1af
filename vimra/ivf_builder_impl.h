#pragma once
// The stages of an IVF index build, generic over the quantizer kind.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vimra-index/vector/ivf/residual.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra/ivf_training.h"

namespace vimra {

// What the quantizer stage does for each quantizer kind: its parameter record, the sample it
// needs, whether it trains on residuals, and how it is built and retrained.
using TrainingVectors = std::shared_ptr<const arrow::FixedSizeListArray>;

template <typename Q>
struct QuantizerTraining;

template <>
struct QuantizerTraining<index::FlatQuantizer> {
  using Params = FlatBuildParams;
  static constexpr bool kResiduals = false;
  // Only the dimension is needed.
  static uint64_t sample_size(const Params&) { return 0; }
  static Result<index::FlatQuantizer> build(const Params&, const TrainingVectors& data) {
    return index::FlatQuantizer{static_cast<uint64_t>(data->value_length()), linalg::DistanceType::L2};
  }
  static Status retrain(index::FlatQuantizer&, const TrainingVectors&, const GeneratorSource&) { return {}; }
};

template <>
struct QuantizerTraining<index::FlatBinQuantizer> {
  using Params = FlatBuildParams;
  static constexpr bool kResiduals = false;
  static uint64_t sample_size(const Params&) { return 0; }
  static Result<index::FlatBinQuantizer> build(const Params&, const TrainingVectors& data) {
    return index::FlatBinQuantizer{static_cast<uint64_t>(data->value_length()), linalg::DistanceType::Hamming};
  }
  static Status retrain(index::FlatBinQuantizer&, const TrainingVectors&, const GeneratorSource&) {
    return {};
  }
};

// sample_rate x 2^num_bits, saturating.
inline uint64_t quantizer_sample_size(uint64_t sample_rate, uint64_t num_bits) {
  if (num_bits >= 64) return sample_rate == 0 ? 0 : UINT64_MAX;
  const uint64_t codes = uint64_t{1} << num_bits;
  return sample_rate > UINT64_MAX / codes ? UINT64_MAX : sample_rate * codes;
}

template <>
struct QuantizerTraining<index::ScalarQuantizer> {
  using Params = SQBuildParams;
  static constexpr bool kResiduals = false;
  static uint64_t sample_size(const Params& p) { return quantizer_sample_size(p.sample_rate, p.num_bits); }
  static Result<index::ScalarQuantizer> build(const Params& p, const TrainingVectors& data) {
    return index::ScalarQuantizer::build(*data, p.num_bits);
  }
  static Status retrain(index::ScalarQuantizer& q, const TrainingVectors& data, const GeneratorSource&) {
    return q.retrain(*data);
  }
};

template <>
struct QuantizerTraining<index::ProductQuantizer> {
  using Params = PQBuildParams;
  static constexpr bool kResiduals = true;
  static uint64_t sample_size(const Params& p) { return quantizer_sample_size(p.sample_rate, p.num_bits); }
  static Result<index::ProductQuantizer> build(const Params& p, const TrainingVectors& data) { return p.build(data); }
  static Status retrain(index::ProductQuantizer& q, const TrainingVectors& data, const GeneratorSource& generators) {
    return q.retrain(data, generators);
  }
};

// The quantizer stage of a build: a copy of the attached quantizer; with `retrain` that copy
// retrained on a fresh sample; or, without one, a new quantizer of `params` (always for
// L2: a Cosine index trains on normalised vectors). A product quantizer of an L2 or Cosine
// index trains on the residuals against the IVF centroids.
template <typename Q>
Result<Q> load_or_build_quantizer(const Dataset* dataset, const std::string& column, linalg::DistanceType distance_type,
                                  const std::optional<typename QuantizerTraining<Q>::Params>& params,
                                  const std::optional<Q>& quantizer, const std::optional<index::IvfModel>& ivf,
                                  bool retrain, const GeneratorSource& generators = {}) {
  using T = QuantizerTraining<Q>;
  if (quantizer && !retrain) return *quantizer;
  if (!dataset) {
    return std::unexpected(VimraError::invalid_input("dataset not set before loading or building quantizer"));
  }
  const uint64_t sample_size = params ? T::sample_size(*params) : 65536;
  VIMRA_ASSIGN_OR_RETURN(auto sample, sample_training_vectors(*dataset, column, sample_size, generators));
  VIMRA_ASSIGN_OR_RETURN(auto data, usable_training_vectors(std::move(sample), distance_type));
  if constexpr (T::kResiduals) {
    if (ivf && (distance_type == linalg::DistanceType::L2 || distance_type == linalg::DistanceType::Cosine)) {
      if (!ivf->centroids) {
        return std::unexpected(VimraError::index("the IVF model has no centroids to compute residuals against"));
      }
      VIMRA_ASSIGN_OR_RETURN(data, index::compute_residual(*ivf->centroids, data, linalg::DistanceType::L2, nullptr));
    }
  }
  if (quantizer) {
    Q copy = *quantizer;
    VIMRA_TRY(T::retrain(copy, data, generators));
    return copy;
  }
  if (!params) return std::unexpected(VimraError::invalid_input("quantizer build params not set"));
  return T::build(*params, data);
}

}  // namespace vimra
