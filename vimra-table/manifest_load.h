#pragma once
// Opening a dataset version: its manifest from one read of the manifest file's last
// block, the reader flags tested, and the index list cached when it came with that block.

#include <string_view>

#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-table/manifest.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

// `index_cache` is the session's index cache; the list goes under the dataset URI's
// prefix. A missing manifest file is `DatasetNotFound`. A legacy-format manifest whose
// schema has dictionary fields is refused (`NotSupported`) until their values can be
// loaded.
Result<Manifest> load_dataset_manifest(const io::ObjectStore& store, const ManifestLocation& location,
                                       std::string_view dataset_uri, const VimraCache& index_cache);

}  // namespace vimra::table_format
