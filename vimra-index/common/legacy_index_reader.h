#pragma once
// Version-1 index files behind the index reader interface. The index store hands a file
// here when the 2.x reader finds a version-1 footer (0.2) in it; this opens it a second time,
// without the store's scheduler, through the version-1 reader of the file itself:
// `read_record_batch` reads a stored batch whole, `read_range` cuts the range along the
// stored batches, `num_batches` counts them and `num_rows` is the last batch offset.

#include <memory>

#include "platform/objstore/path.h"
#include "vimra-core/cache.h"
#include "vimra-index/common/index_store.h"
#include "vimra-io/object_store.h"

namespace vimra::index {

// The file opened over the schema it keeps; its errors as the version-1 reader reports them.
Result<std::shared_ptr<IndexReader>> open_legacy_index_file(const io::ObjectStoreRef& object_store,
                                                            const objstore::Path& path,
                                                            const VimraCache& metadata_cache);

}  // namespace vimra::index
