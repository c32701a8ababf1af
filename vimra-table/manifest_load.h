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

// Whether a decoded manifest is the one its location asks for: a record of another version
// (the name's, or for an external manifest store the version its entry is kept under), or
// one with fragments but no schema, is a damaged file and `CorruptFile` naming it. A frame
// of length zero decodes as such a record: version 0, no fields at all.
Status check_manifest_of(const Manifest& manifest, const ManifestLocation& location);
// The version part alone, for a reader that decodes only a record's version.
Status check_manifest_version(uint64_t held, const ManifestLocation& location);

// What a road that loads a manifest asks of the load beyond reading it.
struct ManifestLoadRules {
  // A manifest whose reader feature flags this build does not know is refused (NotSupported).
  bool check_reader_flags = true;
  // A missing manifest file is `DatasetNotFound` (an open); otherwise the store's error as it
  // came (a checkout of a version listed or resolved before its manifest went).
  bool missing_as_dataset_not_found = true;
};

// `index_cache` is the session's index cache; the list goes under the dataset URI's
// prefix. A legacy-format manifest whose schema has dictionary fields has their values
// loaded with it (`read_manifest`). The record is checked with `check_manifest_of`.
Result<Manifest> load_dataset_manifest(const io::ObjectStore& store, const ManifestLocation& location,
                                       std::string_view dataset_uri, const VimraCache& index_cache,
                                       ManifestLoadRules rules = {});

}  // namespace vimra::table_format
