// The IVF index over (HNSW, ProductQuantizer).
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"

namespace vimra::index {

// This compiles every member of the entry, among them the virtual ones that ivf_index.h declares
// without a body, so code that includes only that header can still link against this pair.
template struct PartitionEntry<HNSW, ProductQuantizer>;
template class IVFIndex<HNSW, ProductQuantizer>;
template Status merge_partitions<HNSW, ProductQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                             const std::optional<IvfModel>&, const std::optional<ProductQuantizer>&,
                                             DistanceType, const ShuffleReader*,
                                             PartitionResultStream<HNSW, ProductQuantizer>);

}  // namespace vimra::index
