// The IVF index over (HNSW, ScalarQuantizer).
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"

namespace vimra::index {

template struct PartitionEntry<HNSW, ScalarQuantizer>;
// The whole class is instantiated, including overrides that nothing in this unit calls, so a
// member that does not compile for this pair fails here and not at a distant caller.
template class IVFIndex<HNSW, ScalarQuantizer>;
template Status merge_partitions<HNSW, ScalarQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                             const std::optional<IvfModel>&, const std::optional<ScalarQuantizer>&,
                                             DistanceType, const ShuffleReader*,
                                             PartitionResultStream<HNSW, ScalarQuantizer>);

}  // namespace vimra::index
