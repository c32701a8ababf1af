#pragma once
// The feature-flag words of a manifest: the tests that decide whether this engine may
// read or write a version, the words a commit recomputes, and the index list read.

#include <vector>

#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/manifest.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

// `NotSupported` when the reader word names a feature this engine lacks.
Status check_reader_flags(const Manifest& manifest);
// `NotSupported` when the writer word names a feature this engine lacks.
Status check_writer_flags(const Manifest& manifest);

// Recomputes both words from the manifest's contents: deletion files, stable row ids
// (present on a fragment or asked for by `enable_stable_row_ids`, and then required on
// every fragment: `InvalidInput` "All fragments must have row ids") and a non-empty
// configuration.
Status apply_feature_flags(Manifest& manifest, bool enable_stable_row_ids);

// The version's index list from the manifest file at `location`; empty, with no file
// opened, when the manifest has no index section.
Result<std::vector<IndexMetadata>> read_manifest_indexes(const io::ObjectStore& store,
                                                         const ManifestLocation& location, const Manifest& manifest);

}  // namespace vimra::table_format
