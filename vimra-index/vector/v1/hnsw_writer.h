#pragma once
// Writing a version-1 IVF_HNSW pair: per partition an HNSW graph over its quantized rows
// into `index.idx` and the rows themselves into `auxiliary.idx`, partition after partition,
// then each file's IVF model as a framed record named by "vimra:ivf".

#include <cstdint>
#include <vector>

#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/v1/legacy_storage.h"
#include "vimra-io/object_store.h"

namespace vimra::index {

// `centroids` gives the index's partitions; partitions[p] holds partition p's rows (empty
// ones allowed: no graph, no rows). Scalar and flat storages are refused for PQ and the
// other way round by the types; an HNSW over a storage of another row count is Index.
template <typename Q>
Status write_hnsw_partitions_v1(const io::ObjectStore& store, const objstore::Path& index_dir, const IvfModel& centroids,
                                const Q& quantizer, DistanceType distance_type,
                                const std::vector<typename LegacyStorageTraits<Q>::Storage>& partitions,
                                const HnswBuildParams& params);

}  // namespace vimra::index
