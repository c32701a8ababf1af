/*
 * Passes the version-1 file writer a function that stores the schema as a manifest, and on opening
 * follows the manifest position in the file's metadata back to that record to recover the schema.
 * Opening by path only adds the store lookup; both openers share the same checks, and a failure at
 * any step is returned before a reader is built.
 */
#include "vimra-table/self_describing.h"

#include <fmt/format.h>

#include "vimra-table/manifest.h"
#include "vimra-table/manifest_file.h"

namespace vimra::table_format {

Result<uint64_t> store_schema_manifest(io::Writer& writer, const Schema& schema) {
  // The fragment list is an empty vector, not a null pointer.
  Manifest manifest = Manifest::create(schema, std::make_shared<const std::vector<Fragment>>(),
                                       DataStorageFormat::of(VimraFileVersion::Legacy), std::nullopt);
  return write_manifest_sections(writer, manifest, std::nullopt);
}

Result<datafile::v1::FileWriter> v1_file_writer(const io::ObjectStore& store, const io::Path& path, Schema schema,
                                                datafile::v1::FileWriterOptions options) {
  VIMRA_ASSIGN_OR_RETURN(auto writer, store.create(path));
  // The function carries no state of its own: it gets the output and the schema as arguments when
  // called.
  return datafile::v1::FileWriter(std::move(writer), std::move(schema), std::move(options), &store_schema_manifest);
}

Result<datafile::v1::LegacyFileReader> open_self_describing_file(const io::ObjectStore& store, const io::Path& path,
                                                                 const VimraCache* cache) {
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, store.open(path));
  return open_self_describing_reader(reader, cache);
}

Result<datafile::v1::LegacyFileReader> open_self_describing_reader(const io::ReaderRef& reader,
                                                                   const VimraCache* cache) {
  VIMRA_ASSIGN_OR_RETURN(datafile::v1::MetadataRef metadata, datafile::v1::read_file_metadata(reader, cache));
  // Tested before the position is dereferenced below.
  if (!metadata->manifest_position) {
    return std::unexpected(VimraError::internal(fmt::format(
        "Attempt to open file at {} as self-describing but it did not contain a manifest", reader->path().as_str())));
  }
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest, read_struct(*reader, *metadata->manifest_position));
  // Dictionary values are loaded into the schema only for this format, and before the schema is
  // moved into the reader.
  if (manifest.data_storage_format.version == "0.1") {
    VIMRA_TRY(datafile::v1::load_schema_dictionaries(manifest.schema, reader));
  }
  auto range = datafile::v1::page_field_id_range(manifest.schema);
  if (!range) {
    return std::unexpected(VimraError::corrupt_file(std::string(reader->path().as_str()),
                                                    "the schema the file keeps has no field with pages"));
  }
  // Metadata and schema are moved away here, so the manifest position and field id range must be
  // taken from them earlier.
  return datafile::v1::LegacyFileReader::open_from_reader(reader->path().as_str(), reader, std::move(metadata),
                                                          std::move(manifest.schema), 0, range->first, range->second,
                                                          cache);
}

}  // namespace vimra::table_format
