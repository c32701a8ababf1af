#pragma once
// Carrying a vector index through a compaction: a version-1 IVF_PQ index is rewritten here,
// partition by partition, into the new uuid's `index.idx`; every other vector index writes
// its own remapped copy (`remap_to`).

#include <string>

#include "vimra-core/uuid.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// `name` and `dataset_version` are the old index record's; nothing is recorded in the
// manifest.
Status remap_vector_index(const Dataset& dataset, const std::string& column, const Uuid& old_uuid, const Uuid& new_uuid,
                          const std::string& name, uint64_t dataset_version, const index::RowIdMap& mapping);

}  // namespace vimra
