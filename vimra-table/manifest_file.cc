#include "vimra-table/manifest_file.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-file/v1/reader.h"
#include "vimra-file/v1/writer.h"
#include "vimra-io/frames.h"
#include "vimra-io/records.h"

namespace vimra::table_format {
namespace {

VimraError store_error(objstore::Error e) { return VimraError::io(box_error(std::move(e))); }

// The malformed-file case that a stale known size also produces.
struct NoFooter {
  std::string message;
};

Result<std::variant<Manifest, NoFooter>> read_once(const io::ObjectStore& store, const Path& path,
                                                   std::optional<uint64_t> known_size) {
  uint64_t size = 0;
  if (known_size) {
    size = *known_size;
  } else {
    auto meta = store.inner->head(path);
    if (!meta) return std::unexpected(store_error(std::move(meta).error()));
    size = meta->size;
  }
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, store.open_reader(path, size));
  uint64_t tail_start = size > kManifestReadAhead ? size - kManifestReadAhead : 0;
  auto block = reader->get_range(tail_start, size);
  if (!block) return std::unexpected(store_error(std::move(block).error()));
  auto tail = ManifestTail::of(*std::move(block), size);
  if (!tail) return NoFooter{"Invalid format: file size is smaller than 16 bytes"};
  if (!tail->has_magic()) return NoFooter{"Invalid format: magic number does not match"};
  // The whole read trusts nothing of the footer: the position must leave room for a length
  // prefix and the footer inside the file, and the tail must be as long as was asked.
  if (tail->block().size() != size - tail_start) {
    return std::unexpected(VimraError::io_from_message(fmt::format(
        "Invalid format: the tail of the file has {} bytes, expected {}", tail->block().size(), size - tail_start)));
  }
  uint64_t position = tail->manifest_position();
  if (position > size || size - position < 4 + kManifestFooterSize) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("Invalid format: manifest position {} does not fit a file of {} bytes", position, size)));
  }
  std::vector<uint8_t> joined;
  std::span<const uint8_t> part;
  if (auto in_tail = tail->from(position)) {
    part = *in_tail;
  } else {
    auto front = reader->get_range(position, tail_start);
    if (!front) return std::unexpected(store_error(std::move(front).error()));
    if (front->size() != tail_start - position) {
      return std::unexpected(VimraError::io_from_message("Invalid format: the manifest is cut short"));
    }
    joined.resize(front->size() + tail->block().size());
    std::memcpy(joined.data(), front->data(), front->size());
    std::memcpy(joined.data() + front->size(), tail->block().data(), tail->block().size());
    part = joined;
  }
  // The Manifest frame fills the file up to the footer; its recorded length must say so.
  std::span<const uint8_t> frame = part.first(part.size() - kManifestFooterSize);
  uint64_t recorded = rt::ByteReader(frame).read<uint32_t>().value_or(0);
  uint64_t actual = frame.size() - 4;
  if (recorded != actual) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("Invalid format: manifest length does not match. Expected {}, got {}", recorded, actual)));
  }
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest, manifest_from_frame(frame));
  return manifest;
}

}  // namespace

Result<uint64_t> write_manifest_sections(io::Writer& writer, Manifest& manifest,
                                         const std::optional<std::vector<IndexMetadata>>& indices) {
  if (indices) {
    vimra::table::IndexSection section;
    for (const IndexMetadata& index : *indices) *section.add_indices() = index.to_proto();
    VIMRA_ASSIGN_OR_RETURN(uint64_t at, io::write_protobuf(writer, section));
    manifest.index_section = at;
  } else {
    // A position copied from an earlier manifest points into that file, not this one.
    manifest.index_section.reset();
  }
  return io::write_protobuf(writer, manifest.to_protobuf());
}

Result<io::WriteResult> write_manifest(const io::ObjectStore& store, Manifest& manifest,
                                       std::optional<std::vector<IndexMetadata>> indices, const Path& path) {
  VIMRA_ASSIGN_OR_RETURN(std::unique_ptr<io::ObjectWriter> writer, store.create(path));
  // A legacy-format manifest keeps the values of its dictionary fields in front of it, as a
  // version-1 file does.
  if (has_legacy_dictionaries(manifest)) VIMRA_TRY(datafile::v1::write_schema_dictionaries(*writer, manifest.schema));
  VIMRA_ASSIGN_OR_RETURN(uint64_t position, write_manifest_sections(*writer, manifest, indices));
  VIMRA_TRY(io::write_magics(*writer, static_cast<int64_t>(position), kManifestMajorVersion, kManifestMinorVersion,
                             {reinterpret_cast<const uint8_t*>(kManifestMagic), 4}));
  return writer->shutdown();
}

namespace {

Result<Manifest> read_manifest_record(const io::ObjectStore& store, const Path& path, std::optional<uint64_t> known_size) {
  VIMRA_ASSIGN_OR_RETURN(auto first, read_once(store, path, known_size));
  if (auto* m = std::get_if<Manifest>(&first)) return std::move(*m);
  if (known_size) {
    // The size given was stale: once more, asking the store for it.
    VIMRA_ASSIGN_OR_RETURN(auto second, read_once(store, path, std::nullopt));
    if (auto* m = std::get_if<Manifest>(&second)) return std::move(*m);
    return std::unexpected(VimraError::io_from_message(std::get<NoFooter>(second).message));
  }
  return std::unexpected(VimraError::io_from_message(std::get<NoFooter>(first).message));
}

}  // namespace

Result<Manifest> read_manifest(const io::ObjectStore& store, const Path& path, std::optional<uint64_t> known_size) {
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest, read_manifest_record(store, path, known_size));
  if (has_legacy_dictionaries(manifest)) {
    VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, store.open(path));
    VIMRA_TRY(datafile::v1::load_schema_dictionaries(manifest.schema, reader));
  }
  return manifest;
}

bool has_legacy_dictionaries(const Manifest& manifest) {
  if (manifest.data_storage_format.version != "0.1") return false;
  for (const Field* f : manifest.schema.fields_pre_order()) {
    if (f->dictionary || f->logical_type.text().starts_with("dict:")) return true;
  }
  return false;
}

std::optional<ManifestTail> ManifestTail::of(objstore::Bytes block, uint64_t file_size) {
  // Position, major and minor version, magic.
  std::span<const uint8_t> bytes(block.data(), block.size());
  auto position = io::read_metadata_offset(bytes);
  if (!position) return std::nullopt;
  bool has_magic = std::memcmp(bytes.last(4).data(), kManifestMagic, 4) == 0;
  return ManifestTail(std::move(block), file_size, *position, has_magic);
}

std::optional<std::span<const uint8_t>> ManifestTail::from(uint64_t position) const {
  return io::frame_in_tail({block_.data(), block_.size()}, file_size_, position);
}

Result<Manifest> manifest_from_frame(std::span<const uint8_t> frame) {
  VIMRA_ASSIGN_OR_RETURN(auto message, io::read_message_from_buf<vimra::table::Manifest>(frame));
  return Manifest::from_protobuf(std::move(message));
}

}  // namespace vimra::table_format
