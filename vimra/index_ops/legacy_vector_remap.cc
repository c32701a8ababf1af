/*
 * Opens the index under its old uuid and carries its row ids through `mapping` into the new uuid's
 * directory, with the runtime type deciding who writes.
 */
#include "vimra/index_ops/legacy_vector_remap.h"

#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"

namespace vimra {

Status remap_vector_index(const Dataset& dataset, const std::string& column, const Uuid& old_uuid, const Uuid& new_uuid,
                          const std::string& name, uint64_t dataset_version, const index::RowIdMap& mapping) {
  index::NoOpMetricsCollector none;
  VIMRA_ASSIGN_OR_RETURN(index::VectorSearchIndexRef opened,
                         dataset.open_vector_index(column, uuid_to_string(old_uuid), none));
  const objstore::Path new_dir = dataset.base.child("_indices").child(uuid_to_string(new_uuid));
  // A null cast is no error: such an index writes its own files and needs neither name nor
  // dataset_version.
  const auto* legacy = dynamic_cast<const index::LegacyIvfIndex*>(opened.get());
  if (legacy == nullptr) return opened->remap_to(dataset.object_store, mapping, column, new_dir);
  return index::rewrite_legacy_ivf_pq(*legacy, *dataset.object_store, new_dir.child("index.idx"), mapping, name, column,
                                      dataset_version);
}

}  // namespace vimra
