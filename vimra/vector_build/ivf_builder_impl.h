/*
 * Drives an index build through its stages and keeps their results in the builder's fields.
 * build() gets the IVF model first, then the quantizer, then the shuffled rows, and last hands a
 * lazy partition stream to the merge. The stages return an error for a missing input, so they can
 * also be called one by one on a builder that was given its parts. Shuffled rows go to a local
 * scratch directory, the index files to `store`.
 */
#pragma once
// The members of the IVF index builder; each pair's .cc instantiates them once.

#include <cstdlib>

#include "vimra/exec/knn.h"
#include "vimra/vector_build/ivf_builder.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace ivf_build_detail {

// The scan's batches; a SQL error of the scan arrives as IO holding its display text (a
// damaged data file's CorruptFile raised in the scan included), its kind not kept.
index::PartitionStream from_sql_stream(sql::SendableRecordBatchStream stream);
// The stream with its first "row_id" field named "_rowid" (same type and nullability, no
// field or schema metadata); unchanged without one.
index::PartitionStream relabel_row_id(index::PartitionStream stream);
// The scan that feeds the shuffle: the precomputed shuffle buffers' dataset when named,
// else `column` of the dataset with row ids.
Result<index::PartitionStream> shuffle_source(const Dataset& dataset, const std::string& column,
                                              const std::optional<IvfBuildParams>& ivf_params);

}  // namespace ivf_build_detail

template <typename S, typename Q>
Result<IvfIndexBuilder<S, Q>> IvfIndexBuilder<S, Q>::create(std::shared_ptr<const Dataset> dataset, std::string column,
                                                           objstore::Path index_dir, DistanceType distance_type,
                                                           std::optional<IvfBuildParams> ivf_params,
                                                           std::optional<QuantizerParams> quantizer_params,
                                                           std::optional<SubIndexParams> sub_index_params,
                                                           index::FragReuseIndexRef frag_reuse_index) {
  VIMRA_ASSIGN_OR_RETURN(TempDir scratch, TempDir::make(".tmp"));
  IvfIndexBuilder b(std::move(scratch));
  b.temp_dir_path = objstore::Path::from(b.temp_dir.path().string());
  // Without IVF parameters the count is 0 here; shuffle_data remakes the shuffler once the model's
  // count is known.
  const uint64_t partitions = ivf_params ? ivf_params->num_partitions : 0;
  VIMRA_ASSIGN_OR_RETURN(index::IvfShuffler shuffler, index::IvfShuffler::create(b.temp_dir_path, partitions));
  b.default_shuffler_ = std::make_shared<const index::IvfShuffler>(std::move(shuffler));
  // Both pointers must hold the same object: shuffle_data compares them to tell the default
  // shuffler from one a caller assigned.
  b.shuffler = b.default_shuffler_;
  // Read before `dataset` is moved from. A builder created without a dataset needs a store
  // assigned by the caller, as merge_partitions refuses to run without one.
  if (dataset) b.store = dataset->object_store;
  b.dataset = std::move(dataset);
  b.column = std::move(column);
  b.index_dir = std::move(index_dir);
  b.distance_type = distance_type;
  b.ivf_params = std::move(ivf_params);
  b.quantizer_params = std::move(quantizer_params);
  b.sub_index_params = std::move(sub_index_params);
  b.frag_reuse_index = std::move(frag_reuse_index);
  return b;
}

template <typename S, typename Q>
Status IvfIndexBuilder<S, Q>::build() {
  // The model and quantizer are kept: the old model supplies the partition count and the old
  // quantizer the copy that is retrained.
  if (retrain) {
    shuffle_reader.reset();
    existing_indices.clear();
  }
  VIMRA_ASSIGN_OR_RETURN(index::IvfModel model,
                         load_or_build_ivf(dataset.get(), column, distance_type, ivf_params, ivf, retrain, generators));
  ivf = std::move(model);
  // Must follow the assignment of `ivf`, because a product quantizer under L2 or Cosine trains on
  // residuals against these centroids.
  VIMRA_ASSIGN_OR_RETURN(Q q, load_or_build_quantizer<Q>(dataset.get(), column, distance_type, quantizer_params,
                                                          quantizer, ivf, retrain, generators));
  quantizer = std::move(q);
  if (!shuffle_reader) VIMRA_TRY(shuffle_dataset());
  using Partitions = index::PartitionResultStream<S, Q>;
  VIMRA_ASSIGN_OR_RETURN(Partitions partitions, build_partitions());
  return merge_partitions(std::move(partitions));
}

template <typename S, typename Q>
Status IvfIndexBuilder<S, Q>::shuffle_dataset() {
  if (!dataset) return std::unexpected(VimraError::invalid_input("dataset not set before shuffling"));
  VIMRA_ASSIGN_OR_RETURN(index::PartitionStream stream, ivf_build_detail::shuffle_source(*dataset, column, ivf_params));
  return shuffle_data(ivf_build_detail::relabel_row_id(std::move(stream)));
}

template <typename S, typename Q>
Status IvfIndexBuilder<S, Q>::shuffle_data(index::PartitionStream data) {
  // Tested before the model and quantizer, so attaching no rows works on a builder that has
  // neither.
  if (!data) {
    shuffle_reader = std::make_shared<index::EmptyShuffleReader>();
    return {};
  }
  if (!ivf) return std::unexpected(VimraError::invalid_input("IVF not set before shuffle data"));
  if (!quantizer) return std::unexpected(VimraError::invalid_input("quantizer not set before shuffle data"));
  if (!shuffler) return std::unexpected(VimraError::invalid_input("shuffler not set before shuffle data"));
  // A builder created without IVF parameters, for example, made its shuffler for 0 partitions; a
  // model with 256 causes a new one for 256 in the same directory. A shuffler assigned by a caller
  // is used as it is, whatever its count.
  if (shuffler == default_shuffler_ && default_shuffler_->num_partitions() != ivf->num_partitions()) {
    VIMRA_ASSIGN_OR_RETURN(index::IvfShuffler remade, index::IvfShuffler::create(temp_dir_path, ivf->num_partitions()));
    default_shuffler_ = std::make_shared<const index::IvfShuffler>(std::move(remade));
    shuffler = default_shuffler_;
  }
  VIMRA_ASSIGN_OR_RETURN(io::ObjectStoreRef scratch, io::ObjectStore::local_scratch());
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<index::ShuffleReader> reader,
                         shuffle_transformed(std::move(data), *ivf, index::Quantizer(*quantizer), distance_type, column,
                                             ivf_params, *shuffler, std::move(scratch), temp_dir_path));
  // Set only on success, so a failed shuffle leaves the previous reader in place.
  shuffle_reader = std::move(reader);
  return {};
}

template <typename S, typename Q>
Result<index::PartitionResultStream<S, Q>> IvfIndexBuilder<S, Q>::build_partitions() const {
  if (!ivf) return std::unexpected(VimraError::invalid_input("IVF not set before building partitions"));
  if (!quantizer) return std::unexpected(VimraError::invalid_input("quantizer not set before building partition"));
  if (!sub_index_params) {
    return std::unexpected(VimraError::invalid_input("sub index params not set before building partition"));
  }
  if (!shuffle_reader) return std::unexpected(VimraError::invalid_input("shuffle reader not set before building partitions"));
  // The stream gets its own copy of the index list and a share in the reader, so clearing either
  // field on the builder does not disturb a stream already made.
  auto inputs = std::make_shared<const PartitionBuildInputs<S, Q>>(PartitionBuildInputs<S, Q>{
      *sub_index_params, column, *quantizer, shuffle_reader,
      std::make_shared<const std::vector<index::VectorSearchIndexRef>>(existing_indices), frag_reuse_index,
      distance_type});
  // The count comes from the model, not from `ivf_params`, which may be unset or differ when a
  // model was attached.
  return partition_build_stream<S, Q>(std::move(inputs), ivf->num_partitions(), get_num_compute_intensive_cpus());
}

template <typename S, typename Q>
Status IvfIndexBuilder<S, Q>::merge_partitions(index::PartitionResultStream<S, Q> partitions) const {
  if (!store) return std::unexpected(VimraError::invalid_input("object store not set before merge partitions"));
  // The reader is lent as a raw pointer, null when no rows were attached, so the builder must hold
  // on to it until the merge returns.
  return index::merge_partitions<S, Q>(*store, index_dir, ivf, quantizer, distance_type, shuffle_reader.get(),
                                       std::move(partitions));
}

}  // namespace vimra
