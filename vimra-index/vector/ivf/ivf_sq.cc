// The IVF index over (FlatIndex, ScalarQuantizer).
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"

namespace vimra::index {

// The storage of this quantizer serves its HNSW pair too.
template class IvfQuantizationStorage<ScalarQuantizer>;
template struct PartitionEntry<FlatIndex, ScalarQuantizer>;
template class IVFIndex<FlatIndex, ScalarQuantizer>;
template Status merge_partitions<FlatIndex, ScalarQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                             const std::optional<IvfModel>&, const std::optional<ScalarQuantizer>&,
                                             DistanceType, const ShuffleReader*,
                                             PartitionResultStream<FlatIndex, ScalarQuantizer>);

}  // namespace vimra::index
