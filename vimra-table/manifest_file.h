#pragma once
// Manifest files: an optional index section, the manifest record and a 16-byte footer
// (manifest position, version 0.1, magic), each record framed by its length.

#include <optional>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-io/object_writer.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/manifest.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

inline constexpr char kManifestMagic[4] = {'V', 'I', 'M', 'R'};
inline constexpr uint64_t kManifestFooterSize = 16;
inline constexpr uint16_t kManifestMajorVersion = 0;
inline constexpr uint16_t kManifestMinorVersion = 1;
inline constexpr uint64_t kManifestReadAhead = 65536;

// Writes the index section (when a list is given, also an empty one; `index_section` is
// set to it) and the manifest record at the writer's position; returns the manifest's
// position.
Result<uint64_t> write_manifest_sections(io::Writer& writer, Manifest& manifest,
                                         const std::optional<std::vector<IndexMetadata>>& indices);

// Writes a whole manifest file at `path` and returns the object's size and e-tag. A
// legacy-format manifest whose schema holds dictionary-typed fields is refused
// (`NotSupported`): its dictionary value blocks are not written yet.
Result<io::WriteResult> write_manifest(const io::ObjectStore& store, Manifest& manifest,
                                       std::optional<std::vector<IndexMetadata>> indices, const Path& path);

// Reads a whole manifest file: one range request for its last 64 KiB when the size is
// known (a stale size is retried once without it), one more only for a larger manifest.
// The index section, feature flags and legacy dictionaries are left to the caller.
Result<Manifest> read_manifest(const io::ObjectStore& store, const Path& path, std::optional<uint64_t> known_size);

}  // namespace vimra::table_format
