#pragma once
// The manifest of a dataset version in memory, and its conversions to and from the
// stored record.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/objstore/bytes.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-table/fragment.h"
#include "vimra-table/fragment_list.h"
#include "vimra-table/index_metadata.h"
#include "vimra-file/file.pb.h"
#include "vimra-table/table.pb.h"

namespace vimra::table_format {

// Feature flag bits of the reader and writer flag words.
inline constexpr uint64_t kFeatureDeletionFiles = 1;
inline constexpr uint64_t kFeatureStableRowIds = 2;
inline constexpr uint64_t kFeatureReserved4 = 4;
inline constexpr uint64_t kFeatureTableConfig = 8;

// What this engine writes as a manifest's writer.
inline constexpr std::string_view kWriterLibrary = "vimra";
inline constexpr std::string_view kWriterVersion = "0.33.0";

struct WriterVersion {
  std::string library;
  std::string version;

  // Whether `version` is below major.minor.patch. Its first three "."-pieces are read as
  // unsigned 32-bit decimals (a missing piece is 0, pieces after the third are ignored);
  // a text that does not read is `InvalidInput` "Invalid writer version: {}", since it
  // comes from a stored manifest.
  Result<bool> older_than(uint32_t major, uint32_t minor, uint32_t patch) const;
  bool operator==(const WriterVersion&) const = default;
};

struct DataStorageFormat {
  std::string file_format;
  std::string version;

  // "vimra" and the version's name, Stable read as 2.0 and Next as 2.1.
  static DataStorageFormat of(VimraFileVersion version);
  bool operator==(const DataStorageFormat&) const = default;
};

// The encoded DataFragment records of a fragment list as the manifest writer made them, one
// piece per chunk of the list, each record as the Manifest record holds it (field key and
// length in front). A manifest built from another carries them on: the writer writes a chunk
// the two lists share with that chunk's piece as it is, and a fragment of a new chunk that is
// equal to one a record was made from with that record, instead of converting and encoding it
// again; the bytes are the same either way. Successive versions share the pieces of the
// chunks they share, so a commit encodes and holds only what it changed.
struct EncodedFragments {
  struct Piece {
    std::string fields;          // the chunk's records, one after another
    std::vector<uint32_t> ends;  // entry i: where record i ends in `fields`
    std::string_view field(size_t i) const {
      const uint32_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(fields).substr(begin, ends[i] - begin);
    }
    size_t deep_size_of_children(DeepSizeContext& ctx) const;
  };
  struct ChunkPiece {
    const FragmentSeq::Chunk* chunk = nullptr;
    std::shared_ptr<const Piece> piece;
  };

  FragmentList fragments;
  // In list order, one per chunk of `fragments`.
  std::vector<ChunkPiece> pieces;
  // Entries of `pieces` by chunk address, for the chunks a later list shares.
  std::vector<std::pair<const FragmentSeq::Chunk*, uint32_t>> by_chunk;
  // Whether the fragment ids never go down along the list: a fragment is then found by id.
  bool ids_ascend = true;
  // The bytes of every record.
  size_t size = 0;

  // The record of the first fragment with this id, when the ids ascend and there is one,
  // with the fragment it was made from.
  std::optional<std::pair<std::string_view, const Fragment*>> find(uint64_t id) const;
  // The piece of `chunk`, when it is one of the list's.
  const ChunkPiece* piece_of(const FragmentSeq::Chunk* chunk) const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
};

// The fragment records of a decoded manifest as they were read, kept with the block that
// holds them when the decode was given it: a commit built on the manifest writes the
// records it leaves alone with these bytes (`reusable_encodings`) instead of encoding each
// fragment again. Nothing of them is trusted: a record is taken only when its bytes are the
// very ones encoding its fragment makes.
struct FragmentRecordsRead {
  struct Chunk {
    const FragmentSeq::Chunk* chunk = nullptr;
    // Whether the chunk's first record begins with a one-byte key, and where in `record`.
    bool found = false;
    size_t begin = 0;
    // The records of the chunk, by their place in it, that were not read as this engine
    // writes one: known fields in ascending order, each once, and nothing else (see
    // `Fragment::encoded_size`).
    std::vector<uint32_t> read_otherwise;
  };

  // Keeps `record` alive.
  std::shared_ptr<const objstore::Block> block;
  std::span<const uint8_t> record;
  // The decoded list; it keeps the chunks alive.
  FragmentList fragments;
  // In list order, at most one per chunk of `fragments`.
  std::vector<Chunk> chunks;

  // The block once, as a holder of several versions that share it weighs it.
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
};

struct Manifest {
  Schema schema;
  uint64_t version = 0;
  std::optional<WriterVersion> writer_version;
  // Shared by every copy of the manifest; never changed once built.
  FragmentList fragments = std::make_shared<const std::vector<Fragment>>();
  uint64_t version_aux_data = 0;
  std::optional<uint64_t> index_section;
  // Nanoseconds since the Unix epoch; 0 when not recorded.
  unsigned __int128 timestamp_ns = 0;
  std::optional<std::string> tag;
  uint64_t reader_feature_flags = 0;
  uint64_t writer_feature_flags = 0;
  std::optional<uint32_t> max_fragment_id;
  std::optional<std::string> transaction_file;
  uint64_t next_row_id = 0;
  DataStorageFormat data_storage_format;
  std::map<std::string, std::string> config;
  std::optional<uint64_t> blob_dataset_version;
  // Not part of the record: the encodings of the fragments this manifest was last written
  // or built from, if any (see EncodedFragments).
  std::shared_ptr<const EncodedFragments> encoded_fragments;
  // Not part of the record: the bytes the fragments were decoded from, for a manifest read
  // from a file (see FragmentRecordsRead).
  std::shared_ptr<const FragmentRecordsRead> fragment_records;

  // A fresh version 1 written by this engine, without tag, flags or configuration.
  static Manifest create(Schema schema, FragmentList fragments, DataStorageFormat data_storage_format,
                         std::optional<uint64_t> blob_dataset_version);

  // One entry more than there are fragments: entry i counts the rows before fragment i.
  // Made on asking, not kept per version: a look-up of one entry takes the fragment list's
  // total per chunk and walks one chunk at most.
  std::vector<uint64_t> fragment_row_offsets() const;
  uint64_t fragment_row_offset(size_t i) const { return fragments ? fragments->rows_before(i) : 0; }

  // The top-level fields of the default storage class, with the schema metadata. Made on
  // asking from `schema`: a cached version kept a second deep copy of its schema for it,
  // and a copy could fall behind the schema it was made from.
  Schema default_class_schema() const { return schema.retain_storage_class(StorageClass::Default); }
  // The largest field id of the schema or of any data file; -1 when there is none.
  int32_t max_field_id() const;
  // The commit time; the epoch when it lies outside the representable years.
  UtcDateTime timestamp() const;
  void delete_config_keys(std::span<const std::string> keys);

  // Consumes the record. Refuses a fragment of an unknown deletion type, stable row ids
  // required but missing, data files of mixed versions, a schema that cannot be built, and
  // row counts that could not be true (more deleted rows than rows, totals past 64 bits).
  static Result<Manifest> from_protobuf(vimra::table::Manifest&& message);
  // An encoded Manifest record (no length prefix) read in one pass straight into the
  // records: the same records and the same errors, with the same texts, as decoding it
  // into the generated message and converting that with `from_protobuf`.
  static Result<Manifest> decode(std::span<const uint8_t> record);
  // As above; `block` holds the record, and the manifest keeps it with the places of its
  // fragment records (`fragment_records`) unless it is far larger than the record.
  static Result<Manifest> decode(std::span<const uint8_t> record, std::shared_ptr<const objstore::Block> block);
  vimra::table::Manifest to_protobuf() const;
  // The record without its fragments.
  vimra::table::Manifest to_protobuf_without_fragments() const;
  // The encodings a manifest built from this one starts from: `encoded_fragments`, else,
  // for a manifest read from a file, those of the records read that encoding their
  // fragments would make byte for byte (the others encoded); none without either.
  std::shared_ptr<const EncodedFragments> reusable_encodings() const;
  // Cache weight: schemas, texts, maps, and the shared fragment list once.
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
};

namespace detail {
// The running row total of fragments given one by one, checked as `fragment_row_offsets`
// checks it: a decode adds each fragment while its record is still in the cache.
class RowOffsets {
 public:
  // `IO` "Invalid format: ..." when the fragment's counts contradict each other or the
  // total passes 64 bits; nothing more may be added then.
  Status add(const Fragment& f) {
    uint64_t rows = 0;
    if (f.physical_rows) {
      rows = *f.physical_rows;
      if (f.deletion_file) {
        const std::optional<uint64_t>& deleted = f.deletion_file->num_deleted_rows;
        if (!deleted) {
          rows = 0;  // unknown
        } else if (*deleted > rows) [[unlikely]] {
          return f.check_row_counts();
        } else {
          rows -= *deleted;
        }
      }
    }
    if (__builtin_add_overflow(total_, rows, &total_)) [[unlikely]]
      return too_many_rows(f);
    return {};
  }
  uint64_t total() const { return total_; }

 private:
  [[gnu::cold]] static Status too_many_rows(const Fragment& f);
  uint64_t total_ = 0;
};

// The steps of the conversion that follow the fragments, shared by both roads: the
// stable-row-id check, the storage format (`stored_format` when the record names one, else
// inferred), the schema and its type check. The fragments' row counts were checked with
// RowOffsets as the list was made. `out` holds the copied fields.
Result<Manifest> finish_manifest(Manifest out, FragmentSeq fragments, std::optional<DataStorageFormat> stored_format,
                                 const vimra::file::Schema& schema_message);
}  // namespace detail

// Heap bytes of a schema's fields and metadata, for cache weights.
size_t schema_heap_bytes(const Schema& schema, DeepSizeContext& ctx);

// Running row totals of the fragments (an unknown count adds 0); `IO` "Invalid format: ..."
// when a fragment's counts contradict each other or the total passes 64 bits.
Result<std::vector<uint64_t>> fragment_row_offsets(const FragmentSeq& fragments);

}  // namespace vimra::table_format
