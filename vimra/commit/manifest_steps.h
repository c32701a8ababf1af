#pragma once
// The steps a commit runs on the next manifest between building it and publishing it:
// duplicated field ids repaired, the storage version checked, the flags, time and
// largest fragment id set, and the publication through the commit handler.

#include <optional>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-table/commit_handler.h"
#include "vimra-table/manifest_file.h"
#include "vimra/transaction/manifest_builder.h"

namespace vimra {

// A fragment that lists one field id in two places keeps the column in its last data
// file under a fresh id (schema renumbered to match); earlier files that are left with no
// schema field are dropped. A duplicated id that names no schema field is `InvalidInput`
// and leaves the manifest as it was.
Status repair_duplicate_field_ids(Manifest& manifest);

// Every data file of one version, and that version the dataset's; a legacy dataset is
// raised to the version of its files. The manifest is unchanged on an error.
Status check_data_storage_version(Manifest& manifest);

// Whether some fragment lacks its rows, its deleted-row count, a live row or a data file
// size: what makes a commit recompute fragment statistics.
bool fragments_need_statistics(const Manifest& manifest);

// Sets flags, commit time and largest fragment id (`finish_manifest_fields`) and publishes
// the manifest through the handler with the manifest file writer; with `before_publish`,
// through the handler's commit_staged, which runs `after_publish` too. A conflict is the
// handler's; every other failure is an OtherError.
table_format::CommitResult<table_format::ManifestLocation> finalize_and_commit_manifest(
    const io::ObjectStore& store, const table_format::CommitHandler& handler, const objstore::Path& base,
    Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices, const ManifestBuildOptions& options,
    table_format::ManifestNamingScheme scheme, const table_format::ManifestWriter& writer = table_format::write_manifest,
    const std::function<Status()>* before_publish = nullptr, const std::function<void()>* after_publish = nullptr);

}  // namespace vimra
