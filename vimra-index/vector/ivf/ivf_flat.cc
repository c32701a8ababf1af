// The IVF index over (FlatIndex, FlatQuantizer).
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"

namespace vimra::index {

// The storage of this quantizer serves its HNSW pair too.
template class IvfQuantizationStorage<FlatQuantizer>;
template struct PartitionEntry<FlatIndex, FlatQuantizer>;
template class IVFIndex<FlatIndex, FlatQuantizer>;
template Status merge_partitions<FlatIndex, FlatQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                             const std::optional<IvfModel>&, const std::optional<FlatQuantizer>&,
                                             DistanceType, const ShuffleReader*,
                                             PartitionResultStream<FlatIndex, FlatQuantizer>);

}  // namespace vimra::index
