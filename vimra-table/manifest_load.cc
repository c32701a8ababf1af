#include "vimra-table/manifest_load.h"

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-core/debug_format.h"
#include "vimra-io/frames.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/index_metadata.h"

namespace vimra::table_format {
namespace {

VimraError read_error(objstore::Error e, const Path& path) {
  if (e.kind() == objstore::ErrorKind::NotFound) {
    return VimraError::dataset_not_found(std::string(path.as_str()), box_error(std::move(e)));
  }
  return VimraError::io(box_error(std::move(e)));
}

bool has_dictionary_field(const Schema& schema) {
  for (const Field* f : schema.fields_pre_order()) {
    if (f->dictionary || f->logical_type.text().starts_with("dict:")) return true;
  }
  return false;
}

}  // namespace

Result<Manifest> load_dataset_manifest(const io::ObjectStore& store, const ManifestLocation& location,
                                       std::string_view dataset_uri, const VimraCache& index_cache) {
  auto opened = location.size ? store.open_reader(location.path, *location.size) : store.open(location.path);
  if (!opened) {
    if (opened.error().kind() == VimraError::Kind::NotFound) {
      std::string path(opened.error().message());
      return std::unexpected(VimraError::dataset_not_found(std::move(path), box_error(std::move(opened).error())));
    }
    return std::unexpected(std::move(opened).error());
  }
  io::Reader& reader = **opened;
  auto size = reader.size();
  if (!size) return std::unexpected(read_error(std::move(size).error(), location.path));
  uint64_t file_size = *size;
  uint64_t block = reader.block_size();
  auto tail_bytes = reader.get_range(file_size > block ? file_size - block : 0, file_size);
  if (!tail_bytes) return std::unexpected(read_error(std::move(tail_bytes).error(), location.path));
  std::span<const uint8_t> tail(tail_bytes->data(), tail_bytes->size());
  if (tail.size() < 16) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("does not have sufficient data, len: {}, bytes: {}", tail.size(), debug::bytes_literal(tail))));
  }
  uint64_t position = rt::load_le<uint64_t>(tail.data() + tail.size() - 16);

  vimra::table::Manifest message;
  if (auto in_tail = io::frame_in_tail(tail, file_size, position)) {
    VIMRA_TRY(io::read_message_from_buf_into(*in_tail, message));
  } else {
    VIMRA_ASSIGN_OR_RETURN(message, io::read_message<vimra::table::Manifest>(reader, position));
  }
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest, Manifest::from_protobuf(std::move(message)));
  VIMRA_TRY(check_reader_flags(manifest));

  if (manifest.index_section) {
    if (auto in_tail = io::frame_in_tail(tail, file_size, *manifest.index_section)) {
      VIMRA_ASSIGN_OR_RETURN(auto section, io::read_message_from_buf<vimra::table::IndexSection>(*in_tail));
      VIMRA_ASSIGN_OR_RETURN(std::vector<IndexMetadata> indices,
                             indices_from_section(std::move(*section.mutable_indices())));
      index_cache.with_key_prefix(dataset_uri)
          .insert_by_key(IndexMetadataCacheKey(location.version),
                         std::make_shared<const std::vector<IndexMetadata>>(std::move(indices)));
    }
  }
  if (manifest.data_storage_format.version == "0.1" && has_dictionary_field(manifest.schema)) {
    return std::unexpected(
        VimraError::not_supported("Loading the dictionary values of a legacy-format manifest is not supported yet"));
  }
  return manifest;
}

}  // namespace vimra::table_format
