// The IVF index over (FlatIndex, ProductQuantizer).
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"

namespace vimra::index {

// The storage of this quantizer serves its HNSW pair too.
template class IvfQuantizationStorage<ProductQuantizer>;
template struct PartitionEntry<FlatIndex, ProductQuantizer>;
template class IVFIndex<FlatIndex, ProductQuantizer>;
template Status merge_partitions<FlatIndex, ProductQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                             const std::optional<IvfModel>&, const std::optional<ProductQuantizer>&,
                                             DistanceType, const ShuffleReader*,
                                             PartitionResultStream<FlatIndex, ProductQuantizer>);

}  // namespace vimra::index
