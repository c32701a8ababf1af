/*
 * Turns a manifest location into a decoded, checked manifest. The loader opens the file, reads its
 * tail, finds the manifest frame through the footer and decodes it from those bytes, or from the
 * reader when the tail does not yield it. The version and schema checks and the optional flag
 * check come before the index cache is touched, so a manifest they refuse leaves no entry there.
 * Store errors met while reading go through one helper that applies the caller's rule for a
 * missing file.
 */
#include "vimra-table/manifest_load.h"

#include <fmt/format.h>

#include "vimra-file/v1/reader.h"
#include "vimra-io/frames.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/manifest_file.h"

namespace vimra::table_format {
namespace {

VimraError read_error(objstore::Error e, const Path& path, const ManifestLoadRules& rules) {
  if (e.kind() == objstore::ErrorKind::NotFound && rules.missing_as_dataset_not_found) {
    return VimraError::dataset_not_found(std::string(path.as_str()), box_error(std::move(e)));
  }
  return VimraError::io(box_error(std::move(e)));
}

}  // namespace

Status check_manifest_version(uint64_t held, const ManifestLocation& location) {
  if (held == location.version) return {};
  return std::unexpected(
      VimraError::corrupt_file(std::string(location.path.as_str()),
                               fmt::format("the manifest holds version {} where version {} was read", held, location.version)));
}

Status check_manifest_of(const Manifest& manifest, const ManifestLocation& location) {
  // The version goes first, so a record of another version is reported as that even when its
  // schema is empty too.
  VIMRA_TRY(check_manifest_version(manifest.version, location));
  // A null fragment list counts as zero, so a manifest with neither fragments nor schema passes.
  const size_t fragments = manifest.fragments ? manifest.fragments->size() : 0;
  if (fragments > 0 && manifest.schema.fields.empty()) {
    return std::unexpected(VimraError::corrupt_file(
        std::string(location.path.as_str()),
        fmt::format("the manifest of version {} holds {} fragments but no schema", manifest.version, fragments)));
  }
  return {};
}

Result<Manifest> load_dataset_manifest(const io::ObjectStore& store, const ManifestLocation& location,
                                       std::string_view dataset_uri, const VimraCache& index_cache,
                                       ManifestLoadRules rules) {
  auto opened = location.size ? store.open_reader_once(location.path, *location.size) : store.open(location.path);
  if (!opened && opened.error().kind() == VimraError::Kind::NotFound && rules.missing_as_dataset_not_found) {
    // The message is copied before the next statement moves the error into the box.
    std::string path(opened.error().message());
    return std::unexpected(VimraError::dataset_not_found(std::move(path), box_error(std::move(opened).error())));
  }
  auto file = VIMRA_TRY(std::move(opened));
  io::Reader& reader = *file;
  auto size = reader.size();
  if (!size) return std::unexpected(read_error(std::move(size).error(), location.path, rules));
  uint64_t file_size = *size;
  uint64_t block_size = reader.block_size();
  // The start is clamped because the sizes are unsigned: with 4096-byte blocks, a 10000-byte file
  // is read from 5904, a 1000-byte file from 0.
  auto block = reader.get_range(file_size > block_size ? file_size - block_size : 0, file_size);
  if (!block) return std::unexpected(read_error(std::move(block).error(), location.path, rules));
  // Called for its error alone: a tail without a readable metadata offset returns here, which the
  // check on the footer below relies on.
  VIMRA_TRY(io::read_metadata_offset({block->data(), block->size()}));
  auto tail = ManifestTail::of(*block, file_size);
  VIMRA_CHECK(tail.has_value(), "a tail that holds a metadata offset holds a footer");
  // The magic is not looked at: the position alone says where the Manifest frame is.
  uint64_t position = tail->manifest_position();
  Manifest manifest;
  if (auto in_tail = tail->from(position)) {
    VIMRA_ASSIGN_OR_RETURN(manifest, manifest_from_frame(*in_tail, tail->block().block()));
  } else {
    VIMRA_ASSIGN_OR_RETURN(manifest, read_struct(reader, position));
  }
  VIMRA_TRY(check_manifest_of(manifest, location));
  if (rules.check_reader_flags) VIMRA_TRY(check_reader_flags(manifest));

  if (manifest.index_section) {
    // An index section outside the tail is not fetched here; the manifest is still returned, with
    // nothing cached.
    if (auto in_tail = tail->from(*manifest.index_section)) {
      VIMRA_ASSIGN_OR_RETURN(auto section, io::read_message_from_buf<vimra::table::IndexSection>(*in_tail));
      VIMRA_ASSIGN_OR_RETURN(std::vector<IndexMetadata> indices,
                             indices_from_section(std::move(*section.mutable_indices())));
      // The version in the key equals the manifest's own, as checked above.
      index_cache.with_key_prefix(dataset_uri)
          .insert_by_key(IndexMetadataCacheKey(location.version),
                         std::make_shared<const std::vector<IndexMetadata>>(std::move(indices)));
    }
  }
  if (manifest.data_storage_format.version == "0.1") {
    VIMRA_TRY(datafile::v1::load_schema_dictionaries(manifest.schema, file));
  }
  return manifest;
}

}  // namespace vimra::table_format
