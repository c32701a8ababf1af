#pragma once
// Manifest files: an optional index section, the manifest record and a 16-byte footer
// (manifest position, version 0.1, magic), each record framed by its length.

#include <optional>
#include <span>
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
// legacy-format manifest first stores the values of its dictionary fields and records
// where in their fields' dictionary records.
Result<io::WriteResult> write_manifest(const io::ObjectStore& store, Manifest& manifest,
                                       std::optional<std::vector<IndexMetadata>> indices, const Path& path);

// Reads a whole manifest file: one range request for its last 64 KiB when the size is
// known (a stale size is retried once without it), one more only for a larger manifest.
// The index section and feature flags are left to the caller; the dictionary values of a
// legacy-format manifest are loaded (one more read).
Result<Manifest> read_manifest(const io::ObjectStore& store, const Path& path, std::optional<uint64_t> known_size);

// A stored commit time (nanoseconds since the epoch) as a date and time; the epoch when it
// lies outside the representable years. `Manifest::timestamp` is this of its field.
UtcDateTime utc_of_timestamp_ns(unsigned __int128 timestamp_ns);

// What an old-version cleanup decides a manifest by: its version and commit time, as
// `Manifest::version` and `Manifest::timestamp_ns` would hold them, and the transaction
// file it names.
struct ManifestFacts {
  uint64_t version = 0;
  unsigned __int128 timestamp_ns = 0;
  // As `Manifest::transaction_file`: none when the field is empty or absent.
  std::optional<std::string> transaction_file;
};

// The version and commit time of a manifest file, read from one range request like
// `read_manifest` but without decoding the schema, fragments or anything else. Nothing
// when the file or its record is not as this engine writes them (no footer, a stale size,
// a field of another wire type than its own, a record cut short): `read_manifest` then
// reads it and says what is wrong.
Result<std::optional<ManifestFacts>> read_manifest_facts(const io::ObjectStore& store, const Path& path,
                                                         std::optional<uint64_t> known_size);
// The same, with the file's bytes read into `scratch` and left there: a caller that reads
// many manifests in turn allocates (and the kernel maps and zeroes) no buffer per file.
Result<std::optional<ManifestFacts>> read_manifest_facts(const io::ObjectStore& store, const Path& path,
                                                         std::optional<uint64_t> known_size,
                                                         std::vector<uint8_t>& scratch);

// The version, commit time and transaction file fields of an encoded Manifest record, the
// other fields skipped by their wire lengths; nothing when the bytes are not well formed on
// the wire or the file name is not UTF-8.
std::optional<ManifestFacts> manifest_facts_of_record(std::span<const uint8_t> record);

// Whether the manifest is of the legacy storage format and has dictionary-typed fields,
// whose values its file carries in front of the Manifest record.
bool has_legacy_dictionaries(const Manifest& manifest);

// The last bytes of a manifest file as one read brought them, with the footer at their
// end. Both readers of manifest files (`read_manifest` and `load_dataset_manifest`) take
// the footer and find their frames through here.
class ManifestTail {
 public:
  // `block` holds the last block.size() bytes of a file of `file_size` bytes; nothing when
  // it is too short to end in a footer.
  static std::optional<ManifestTail> of(objstore::Bytes block, uint64_t file_size);

  const objstore::Bytes& block() const { return block_; }
  // Where the footer says the Manifest frame begins; nothing checks it against the file.
  uint64_t manifest_position() const { return manifest_position_; }
  bool has_magic() const { return has_magic_; }
  // The file's bytes from `position` to its end, when the block holds all of them.
  std::optional<std::span<const uint8_t>> from(uint64_t position) const;

 private:
  ManifestTail(objstore::Bytes block, uint64_t file_size, uint64_t manifest_position, bool has_magic)
      : block_(std::move(block)), file_size_(file_size), manifest_position_(manifest_position), has_magic_(has_magic) {}

  objstore::Bytes block_;
  uint64_t file_size_ = 0;
  uint64_t manifest_position_ = 0;
  bool has_magic_ = false;
};

// The framed Manifest record at the start of `frame` (bytes after the frame are ignored),
// decoded and converted (`Manifest::decode`; with the block holding the frame, the
// manifest keeps its fragment records' bytes). A frame cut short is `IO` "file size is too
// small: ...", as for every framed record.
Result<Manifest> manifest_from_frame(std::span<const uint8_t> frame,
                                     std::shared_ptr<const objstore::Block> block = nullptr);

// `io::read_struct` for a Manifest: the framed record at `position` of the reader's object,
// read with the requests and errors of `io::read_message` (one range of the reader's block,
// a second for exactly the missing bytes) and decoded as `manifest_from_frame` does,
// keeping the bytes read.
Result<Manifest> read_struct(io::Reader& reader, uint64_t position);

}  // namespace vimra::table_format
