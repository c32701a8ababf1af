// The IVF index over (HNSW, FlatQuantizer).
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"

namespace vimra::index {

// The storage for this quantizer is not instantiated here because ivf_flat.cc already does it: the
// class takes no sub-index parameter, so both pairs use one specialization, which must be
// explicitly defined only once.
template struct PartitionEntry<HNSW, FlatQuantizer>;
template class IVFIndex<HNSW, FlatQuantizer>;
template Status merge_partitions<HNSW, FlatQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                             const std::optional<IvfModel>&, const std::optional<FlatQuantizer>&,
                                             DistanceType, const ShuffleReader*,
                                             PartitionResultStream<HNSW, FlatQuantizer>);

}  // namespace vimra::index
