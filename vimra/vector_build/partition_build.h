#pragma once
// The partition stage of an IVF build: every partition's rows gathered (from the indices a
// rebuild absorbs, then from the shuffle), turned into the quantized storage of the pair and,
// for an HNSW sub-index, the graph over it; one result per partition, in partition order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/vector/build_params.h"
#include "vimra-index/vector/ivf/ivf_files.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"

namespace vimra {

using index::DistanceType;

// What each sub-index kind is built with: HNSW its parameters; the flat sub-index holds no
// data and takes the empty record, whose presence is still required.
template <typename S>
struct SubIndexBuild;

template <>
struct SubIndexBuild<index::FlatIndex> {
  using Params = index::FlatBuildParams;
};

template <>
struct SubIndexBuild<index::HNSW> {
  using Params = index::HnswBuildParams;
};

// One partition's rows and the loss its shuffled batches carry.
struct PartitionBatches {
  std::vector<arrow::RecordBatch> batches;
  double loss = 0.0;
};

// A stored product-quantization batch with its `__pq_code` column turned from column-major
// (as an index stores it) back to row-major; a batch of no rows passes unchanged.
Result<arrow::RecordBatch> pq_codes_to_row_major(const arrow::RecordBatch& batch);

// The batch's "_loss" schema-metadata value; absent or not a number counts 0.
double batch_loss(const arrow::RecordBatch& batch);

// Appends the shuffled rows of `part_id` to `out` (without `__ivf_part_id`) and adds their
// loss: nothing read when the reader counts no row; IO "partition {} is empty" when it
// counts rows but has no stream.
Status append_shuffled_batches(index::ShuffleReader& reader, uint64_t part_id, PartitionBatches& out);

// The partition's rows: those of each existing index (which must be an IVF index of this
// very pair: InvalidInput "existing index is not IVF index"), in order, then the shuffled
// ones. The loss is the shuffled batches' only.
template <typename S, typename Q>
Result<PartitionBatches> take_partition_batches(const std::vector<index::VectorSearchIndexRef>& existing_indices,
                                                index::ShuffleReader& reader, uint64_t part_id) {
  PartitionBatches out;
  for (const auto& handle : existing_indices) {
    auto ivf = std::dynamic_pointer_cast<const index::IVFIndex<S, Q>>(handle);
    if (ivf == nullptr) return std::unexpected(VimraError::invalid_input("existing index is not IVF index"));
    VIMRA_ASSIGN_OR_RETURN(auto storage, ivf->storage().load_partition(part_id));
    for (arrow::RecordBatch& b : storage.to_batches()) {
      if constexpr (std::is_same_v<Q, index::ProductQuantizer>) {
        VIMRA_ASSIGN_OR_RETURN(b, pq_codes_to_row_major(b));
      }
      out.batches.push_back(std::move(b));
    }
  }
  VIMRA_TRY(append_shuffled_batches(reader, part_id, out));
  return out;
}

// Builds the storage of one partition from its rows: joined into one batch, the code column
// made from the vector column `column` when the rows do not carry it yet, then the storage
// of the quantizer's kind. One instance per quantizer kind.
template <typename Q>
struct VectorStoreBuilder {
  std::string column;
  Q quantizer;
  index::FragReuseIndexRef frag_reuse_index;
  DistanceType distance_type = DistanceType::L2;

  Result<typename index::QuantizerTraits<Q>::Storage> build(std::vector<arrow::RecordBatch> batches) const;
};

// What every partition task of one build shares.
template <typename S, typename Q>
struct PartitionBuildInputs {
  typename SubIndexBuild<S>::Params sub_index_params;
  std::string column;
  Q quantizer;
  std::shared_ptr<index::ShuffleReader> shuffle_reader;
  std::shared_ptr<const std::vector<index::VectorSearchIndexRef>> existing_indices;
  index::FragReuseIndexRef frag_reuse_index;
  DistanceType distance_type = DistanceType::L2;
};

// One partition: its rows, their storage and, for HNSW, the graph. A partition without rows
// is an empty result, and builds nothing; so is a graph partition whose rows the
// fragment-reuse index drops entirely (a flat one keeps its empty storage and its loss).
template <typename S, typename Q>
Result<index::PartitionBuildResult<S, Q>> build_partition(const PartitionBuildInputs<S, Q>& inputs, uint64_t part_id) {
  VIMRA_ASSIGN_OR_RETURN(PartitionBatches rows,
                         (take_partition_batches<S, Q>(*inputs.existing_indices, *inputs.shuffle_reader, part_id)));
  uint64_t count = 0;
  for (const auto& b : rows.batches) count += static_cast<uint64_t>(b.num_rows());
  if (count == 0) {
    // The flat-storage builds give nothing for such a partition, the others its loss.
    constexpr bool flat_storage = std::is_same_v<S, index::FlatIndex> && (std::is_same_v<Q, index::FlatQuantizer> ||
                                                                         std::is_same_v<Q, index::FlatBinQuantizer>);
    return index::PartitionBuildResult<S, Q>::empty(flat_storage ? 0.0 : rows.loss);
  }
  VectorStoreBuilder<Q> store{inputs.column, inputs.quantizer, inputs.frag_reuse_index, inputs.distance_type};
  VIMRA_ASSIGN_OR_RETURN(auto storage, store.build(std::move(rows.batches)));
  if constexpr (std::is_same_v<S, index::HNSW>) {
    // No graph is built over no rows.
    if (index::QuantizerTraits<Q>::rows(storage) == 0) return index::PartitionBuildResult<S, Q>::empty(rows.loss);
    VIMRA_ASSIGN_OR_RETURN(index::HNSW graph,
                           index::HNSW::index_vectors(storage, inputs.sub_index_params, get_num_compute_intensive_cpus()));
    return index::PartitionBuildResult<S, Q>(index::BuiltPartition<S, Q>{
        std::move(storage), std::make_shared<const index::HNSW>(std::move(graph)), rows.loss});
  } else {
    return index::PartitionBuildResult<S, Q>(
        index::BuiltPartition<S, Q>{std::move(storage), index::FlatIndex{}, rows.loss});
  }
}

// The results of a partition build as its window hands them out, telling how many are still
// to come: every partition not yet handed out, in flight, waiting or not started. A failed
// partition is an item in its place and the later partitions follow.
template <typename T>
class PartitionResults final : public rt::Stream<T, VimraError> {
 public:
  PartitionResults(BoxStream<T> inner, uint64_t count) : inner_(std::move(inner)), left_(count) {
    this->set_after_error(rt::AfterError::GoOn);
  }

 private:
  Result<std::optional<T>> pull() override {
    auto item = inner_->next();
    if ((!item || *item) && left_ > 0) --left_;
    return item;
  }
  void on_end() override { inner_.reset(); }
  rt::SizeHint remaining() const override { return {left_, left_}; }

  BoxStream<T> inner_;
  uint64_t left_;
};

// Partitions 0 .. partition_count - 1 as tasks, at most `limit` (at least 1) in flight or
// finished ahead of their turn, the results in partition order. Nothing starts before the
// first pull.
template <typename S, typename Q>
index::PartitionResultStream<S, Q> partition_build_stream(std::shared_ptr<const PartitionBuildInputs<S, Q>> inputs,
                                                          uint64_t partition_count, size_t limit) {
  using Item = index::PartitionBuildResult<S, Q>;
  auto works = rt::stream_from_fn<Work<Item>, VimraError>(
      [inputs, partition_count, next = uint64_t{0}]() mutable -> Result<std::optional<Work<Item>>> {
        if (next == partition_count) return std::nullopt;
        return std::optional<Work<Item>>(
            [inputs, id = next++]() -> Result<Item> { return build_partition<S, Q>(*inputs, id); });
      });
  return std::make_unique<PartitionResults<Item>>(
      rt::ordered_window<Item, VimraError>(std::move(works), std::max<size_t>(limit, 1), join_error_map(),
                                           rt::TaskPool::global(), rt::WindowErrors::GoOn),
      partition_count);
}

}  // namespace vimra
