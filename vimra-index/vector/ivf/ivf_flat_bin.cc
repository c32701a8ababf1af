// The IVF index over (FlatIndex, FlatBinQuantizer).
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"

namespace vimra::index {

// The storage depends on the quantizer alone, and a program may hold only one explicit
// instantiation definition of a specialization, so another unit that repeated this line would
// break that rule.
template class IvfQuantizationStorage<FlatBinQuantizer>;
template struct PartitionEntry<FlatIndex, FlatBinQuantizer>;
template class IVFIndex<FlatIndex, FlatBinQuantizer>;
// Instantiating IVFIndex does not instantiate this free function, whose signature must match
// ivf_files.h.
template Status merge_partitions<FlatIndex, FlatBinQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                             const std::optional<IvfModel>&, const std::optional<FlatBinQuantizer>&,
                                             DistanceType, const ShuffleReader*,
                                             PartitionResultStream<FlatIndex, FlatBinQuantizer>);

}  // namespace vimra::index
