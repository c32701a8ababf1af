#pragma once
// The two files of an IVF index and the merge that writes them: the built (or remapped)
// partitions, one stream item per partition in partition order, appended to
// `auxiliary.idx` (row ids and codes or vectors) and `index.idx` (sub-index rows), which
// are then closed with their IVF models and metadata:
//
//   auxiliary.idx: "distance_type", "vimra:ivf" (global buffer 1: where each partition's
//     rows lie), "storage_metadata" (a JSON array of the quantizer's record); a product
//     quantizer's codebook is global buffer 2.
//   index.idx: "vimra:index" ({"type","distance_type"}), "vimra:ivf" (buffer 1: centroids,
//     where each partition's sub-index rows lie, the loss) and "vimra:hnsw" or "vimra:flat"
//     (one metadata text per partition).

#include <optional>

#include "platform/objstore/path.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/ivf/ivf_pair.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-io/object_store.h"

namespace vimra::index {

inline constexpr std::string_view kIndexFileName = "index.idx";
inline constexpr std::string_view kAuxiliaryFileName = "auxiliary.idx";

template <typename S, typename Q>
struct BuiltPartition {
  typename QuantizerTraits<Q>::Storage storage;
  typename SubIndexTraits<S>::Loaded index;
  double loss = 0.0;
};

// One partition's item: nullopt marks a partition without rows, which still carries the
// loss its rows were read with (`empty_loss`). Errors travel as the stream's own.
template <typename S, typename Q>
struct PartitionBuildResult : std::optional<BuiltPartition<S, Q>> {
  using std::optional<BuiltPartition<S, Q>>::optional;
  static PartitionBuildResult empty(double loss) {
    PartitionBuildResult r;
    r.empty_loss = loss;
    return r;
  }
  double empty_loss = 0.0;
};

template <typename S, typename Q>
using PartitionResultStream = BoxStream<PartitionBuildResult<S, Q>>;

// Writes both files of the index in `index_dir` from the stream, which must hold one item per
// partition of `ivf` (Internal otherwise). The index model's loss is the partitions' losses
// plus the shuffle's total when there is a shuffle reader (a build), else `ivf`'s own (a
// remap). InvalidInput before any file is opened: no model, a model without centroids, no
// quantizer, a quantizer that cannot be stored (a non-finite SQ bound, a PQ without codebook).
template <typename S, typename Q>
Status merge_partitions(const io::ObjectStore& store, const objstore::Path& index_dir,
                        const std::optional<IvfModel>& ivf, const std::optional<Q>& quantizer,
                        DistanceType distance_type, const ShuffleReader* shuffle_reader,
                        PartitionResultStream<S, Q> partitions);

}  // namespace vimra::index
