#pragma once
// Finding manifests in a dataset's `_versions` folder: the newest one, the one of a
// given version, and all of them. Calls block like the store calls under them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vimra-core/error.h"
#include "vimra-core/io_error.h"
#include "vimra-io/object_store.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

using ManifestLocationStream = io::EngineStream<ManifestLocation>;

// "<file id>-<last write, microseconds since 1970>-<size>" in lower-case hex; the
// local scan has no file id to give, so the first number is always 0.
std::string local_file_etag(int64_t mtime_micros, uint64_t size);

// The newest manifest: one scan of the local folder for a "file" store, else (or when
// that scan finds nothing or fails) a listing of `_versions`. NotFound names
// base/_versions when no manifest exists.
Result<ManifestLocation> latest_manifest_location(const Path& base, const io::ObjectStore& store);

// One read of the local folder base/_versions (object paths map under "/"), with no
// request per file. None when no manifest is there.
std::expected<std::optional<ManifestLocation>, IoError> latest_manifest_local(const Path& base);

// The location of one version with at most one metadata request: the V2 name when it
// exists, else the V1 name (unchecked); detached versions need no request.
Result<ManifestLocation> default_resolve_version(const Path& base, uint64_t version, const io::ClientRef& client);

// Every manifest in listing order; other objects (staging, temporary, detached) are
// passed over. A store error ends the stream.
ManifestLocationStream list_manifests(const Path& base, const io::ClientRef& client);

// The manifests list_manifests yields, in order of their paths, from the listing's names
// alone: no size or tag, so a store that learns those by a request per object (the local
// stat) is asked nothing per manifest. A store error ends the listing.
Result<std::vector<ManifestLocation>> list_manifest_names(const Path& base, const io::ObjectStore& store);

// list_manifests, or highest version first when `sorted_descending`.
ManifestLocationStream list_manifest_locations(const Path& base, const io::ObjectStore& store,
                                               bool sorted_descending);

// The manifests above version `floor`, highest first: list_manifest_locations newest first,
// ended at the first version at or below the floor. On a local disk that version is not
// looked at (no request for its size), nor anything below it.
ManifestLocationStream list_manifest_locations_above(const Path& base, const io::ObjectStore& store, uint64_t floor);

// Whether a version above `floor` is in a local folder whose names are kept
// (vimra-table/kept_versions.h), from those names alone: no request, no read of the folder.
// None when the store is no "file" store or the folder is not kept.
std::optional<bool> kept_version_above(const Path& base, const io::ObjectStore& store, uint64_t floor);

// For a "file" store, the names of base/_versions kept from now on (vimra-table/kept_versions.h):
// the whole read of the folder that keeping starts with is done here, so a commit's later
// look at the versions above its own costs what every look costs. Nothing for other stores,
// or when the folder is not kept.
void keep_local_versions(const Path& base, const io::ObjectStore& store);

}  // namespace vimra::table_format
