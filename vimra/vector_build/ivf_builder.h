#pragma once
// The IVF index builder: one record per (sub-index, quantizer) pair holding what a build of
// one vector column needs and what its stages leave (the IVF model, the quantizer, the
// shuffled rows), and the driver that runs the stages in order and writes the two index
// files. Templates in ivf_builder_impl.h; each pair has its own .cc.

#include <memory>
#include <optional>
#include <string>

#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-index/vector/ivf/shuffler.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra-core/temp_dir.h"
#include "vimra-index/vector/ivf/residual.h"
#include "vimra/vector_build/ivf_training.h"
#include "vimra/vector_build/partition_build.h"
#include "vimra/vector_build/precomputed_partitions.h"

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
    return index::FlatBinQuantizer{static_cast<uint64_t>(data->value_length()), linalg::DistanceType::L2};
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


// The shuffle stage: every batch of `input` (none: an empty reader) runs through the chain
// of the quantizer, with the partitions of `ivf_params`' precomputed file where it names
// one, as tasks of an ordered window of `get_num_compute_intensive_cpus()`; the shuffler
// writes the result. Input without batches writes nothing and gives a reader of empty
// partitions in `output_dir`. An error as the first item (of the input, or of its task)
// ends the stage as an Index error "do this better: error reading first batch: " followed by
// the error's debug text; a task that never gives a result is an Internal error.
Result<std::shared_ptr<index::ShuffleReader>> shuffle_transformed(
    index::PartitionStream input, const index::IvfModel& ivf, const index::Quantizer& quantizer,
    linalg::DistanceType distance_type, const std::string& column, const std::optional<IvfBuildParams>& ivf_params,
    const index::Shuffler& shuffler, io::ObjectStoreRef store, const objstore::Path& output_dir);

template <typename S, typename Q>
class IvfIndexBuilder {
 public:
  using QuantizerParams = typename QuantizerTraining<Q>::Params;
  using SubIndexParams = typename SubIndexBuild<S>::Params;

  // A builder of the index in `index_dir` over `column` of `dataset` (none: a builder that
  // is handed its model, quantizer and rows), with a fresh private scratch directory and an
  // IvfShuffler writing into it.
  static Result<IvfIndexBuilder> create(std::shared_ptr<const Dataset> dataset, std::string column,
                                        objstore::Path index_dir, DistanceType distance_type,
                                        std::optional<IvfBuildParams> ivf_params,
                                        std::optional<QuantizerParams> quantizer_params,
                                        std::optional<SubIndexParams> sub_index_params,
                                        index::FragReuseIndexRef frag_reuse_index = nullptr);

  // Runs the stages in order: with `retrain` the attached rows and existing indices are
  // dropped; the IVF model and the quantizer are loaded or trained; the column is shuffled
  // unless rows are attached; the partitions are built while the merge writes the files.
  // The first failing stage's error is the build's.
  Status build();

  // Reads the column (projected, with row ids; precomputed shuffle buffers instead when the
  // IVF parameters name them) and shuffles it.
  Status shuffle_dataset();
  // Attaches shuffled rows: none gives an empty reader; otherwise every batch runs through
  // the quantizer's chain into the shuffler.
  Status shuffle_data(index::PartitionStream data);
  // The checked inputs of the partition stage as a stream that builds each partition as it
  // is pulled.
  Result<index::PartitionResultStream<S, Q>> build_partitions() const;
  // Writes both index files from the partition stream.
  Status merge_partitions(index::PartitionResultStream<S, Q> partitions) const;

  IvfIndexBuilder& with_ivf(index::IvfModel model) {
    ivf = std::move(model);
    return *this;
  }
  IvfIndexBuilder& with_quantizer(Q q) {
    quantizer = std::move(q);
    return *this;
  }
  IvfIndexBuilder& with_existing_indices(std::vector<index::VectorSearchIndexRef> indices) {
    existing_indices = std::move(indices);
    return *this;
  }
  IvfIndexBuilder& with_retrain(bool on) {
    retrain = on;
    return *this;
  }

  std::shared_ptr<const Dataset> dataset;
  std::string column;
  objstore::Path index_dir;
  io::ObjectStoreRef store;
  DistanceType distance_type = DistanceType::L2;
  std::optional<IvfBuildParams> ivf_params;
  std::optional<QuantizerParams> quantizer_params;
  std::optional<SubIndexParams> sub_index_params;
  // None is refused by the shuffle. The default one is remade for the model's partition
  // count when that differs from the one it was made for.
  std::shared_ptr<const index::Shuffler> shuffler;
  // The guard of the scratch directory and that directory as an object path.
  TempDir temp_dir;
  objstore::Path temp_dir_path;
  std::optional<index::IvfModel> ivf;
  std::optional<Q> quantizer;
  std::shared_ptr<index::ShuffleReader> shuffle_reader;
  std::vector<index::VectorSearchIndexRef> existing_indices;
  index::FragReuseIndexRef frag_reuse_index;
  bool retrain = false;
  // The random source of the samples and of k-means; unset: the OS's.
  GeneratorSource generators;

 private:
  explicit IvfIndexBuilder(TempDir dir) : temp_dir(std::move(dir)) {}
  std::shared_ptr<const index::IvfShuffler> default_shuffler_;
};

// The seven pairs, each instantiated in its own .cc.
extern template class IvfIndexBuilder<index::FlatIndex, index::FlatQuantizer>;
extern template class IvfIndexBuilder<index::FlatIndex, index::FlatBinQuantizer>;
extern template class IvfIndexBuilder<index::FlatIndex, index::ProductQuantizer>;
extern template class IvfIndexBuilder<index::FlatIndex, index::ScalarQuantizer>;
extern template class IvfIndexBuilder<index::HNSW, index::FlatQuantizer>;
extern template class IvfIndexBuilder<index::HNSW, index::ScalarQuantizer>;
extern template class IvfIndexBuilder<index::HNSW, index::ProductQuantizer>;

}  // namespace vimra
