#pragma once
// What opening a fragment's data files learns, kept for the next open of the same files: a
// data file never changes once written (its name is new, its size recorded), so its parsed
// metadata, its field-to-column map and, for a file small enough to be read whole, its bytes
// and the reader over them serve every later open of any version that lists the file. The
// projected schemas of one projection over one dataset schema are worked out once as well,
// not once per fragment. The session holds one cache for every dataset opened with it,
// bounded by bytes; past the bound a random entry of the shard goes (a scan cycles over more
// files than fit, and a recency order would then keep nothing it needs next).

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/arrow/field.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-encoding/v2_0/plain_views.h"
#include "vimra-file/file_reader_options.h"
#include "vimra-file/metadata.h"
#include "vimra-file/projection.h"
#include "vimra-file/reader.h"
#include "vimra-io/held_blocks.h"
#include "vimra-table/fragment_list.h"

namespace vimra {

// One data file as an open learned it.
struct OpenedDataFile {
  datafile::CachedFileMetadataRef metadata;
  // The data file record's field ids and column indices the map was built from.
  std::vector<int32_t> fields;
  std::vector<int32_t> column_indices;
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column;
  // For a file read whole: a reader over its bytes (no I/O), with the options it was made for.
  std::shared_ptr<datafile::FileReader> in_memory;
  // in_memory's format version, kept beside it: a warm read of many held files asks each.
  encoding::VimraFileVersion in_memory_version{};
  // The memory its bytes hold (their block's room); 0 without them.
  uint64_t held_bytes = 0;
  datafile::FileReaderOptions reader_options;
  // The scheduler trees of the file's format 2.0 reads, shared by every reader of the file
  // opened from this entry (none for other formats); their room is in the charge.
  encoding::KeptRootSchedulersRef kept_roots;
  // What the entry weighs in the cache.
  uint64_t charge = 0;

  // The plain image of the held file (in_memory) for `columns` kept with the entry: a warm
  // scan of many small files asks for every file at every query, and working it out again
  // walks the file's metadata and scheduler trees. Borrowed: valid as long as the entry.
  // None when not kept.
  const datafile::FileReader::PlainImage* kept_plain_image(const datafile::ReaderProjection* columns) const;
  // Keeps `image`, in_memory's plain image for `columns`, unless a handful are kept already.
  // The entry holds the key, so no other projection can come to stand at its address.
  void keep_plain_image(std::shared_ptr<const datafile::ReaderProjection> columns,
                        const datafile::FileReader::PlainImage& image) const;
  // The least and greatest value of string column `column` of the plain image kept for
  // `columns` (PlainViewPlan::string_bounds), worked out on the first ask and kept with the
  // image: a filter on a name column asks for every held file at every
  // query. None when no image is kept for `columns` or its column has no bounds.
  std::optional<encoding::v2_0::StringBoundsView> kept_string_bounds(const datafile::ReaderProjection* columns,
                                                                     size_t column) const;

  OpenedDataFile() = default;
  ~OpenedDataFile();
  OpenedDataFile(const OpenedDataFile&) = delete;
  OpenedDataFile& operator=(const OpenedDataFile&) = delete;

 private:
  struct Image {
    std::shared_ptr<const datafile::ReaderProjection> columns;
    datafile::FileReader::PlainImage image;
  };
  // Append-only, published by the count: lookups take no lock; only an addition does.
  static constexpr size_t kMaxImages = 4;
  mutable std::mutex images_mu_;
  mutable std::array<Image, kMaxImages> images_;
  mutable std::atomic<size_t> num_images_{0};
  // One column's bounds: the least value's bytes, then the greatest's, in one string.
  struct KeptBounds {
    std::string bytes;
    size_t least_size = 0;
  };
  // Per kept image, the bounds of its first columns: null until asked, then &kNoBounds or the
  // bounds worked out. Set once, by whichever thread works them out first. The table is made
  // on the first ask: most entries are never asked, and a warm search over many held files
  // touches every entry, so each stays small.
  static constexpr size_t kMaxBoundedColumns = 8;
  static const KeptBounds kNoBounds;
  using BoundsTable = std::array<std::array<std::atomic<const KeptBounds*>, kMaxBoundedColumns>, kMaxImages>;
  mutable std::atomic<BoundsTable*> bounds_{nullptr};
};

// The fields of a projection one data file holds.
struct WantedFields {
  std::shared_ptr<const Schema> schema;
  // The schema's field ids in pre-order, ascending.
  std::vector<int32_t> sorted_ids;
  // Whether the file holds every field of the plan's projection (one it lacks is read as
  // nulls by the open).
  bool holds_projection = false;
  // Per output schema of the plan (indexed as OpenProjection::output_schema_with: row id 1 +
  // row address 2), where each of its fields lies in a plain image of the file's columns
  // (FragmentReader::plain_columns); none for a schema the plan lacks or a field not there.
  std::array<std::optional<std::vector<int32_t>>, 4> plain_columns;

  // The columns of the schema in a file of this format with this field-to-column map, as a
  // data file's reader reads them; worked out once per map value. Each map object asked
  // for is kept (while there is room), also one equal to a kept map, so that kept_columns
  // finds it by its address.
  Result<std::shared_ptr<const datafile::ReaderProjection>> columns(
      encoding::VimraFileVersion version, const std::shared_ptr<const std::map<uint32_t, uint32_t>>& field_to_column) const;
  // The columns worked out before for this map (the same object), borrowed: kept entries live
  // as long as this set; none when not kept.
  const datafile::ReaderProjection* kept_columns(encoding::VimraFileVersion version,
                                                 const std::map<uint32_t, uint32_t>* field_to_column) const;

 private:
  struct Columns {
    encoding::VimraFileVersion version{};
    // Maps come from OpenedFileCache::shared_map, so equal maps are mostly one object.
    std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column;
    std::shared_ptr<const datafile::ReaderProjection> projection;
  };
  // Append-only, published by the count: every open of a scan asks, from every thread, so
  // a lookup takes no lock; only an addition does.
  static constexpr size_t kMaxColumns = 16;
  mutable std::mutex mu_;
  mutable std::array<Columns, kMaxColumns> columns_;
  mutable std::atomic<size_t> num_columns_{0};
};

// The schema work of one projection over one dataset schema: a pure function of the two, so
// a plan serves every fragment and every version with the same schemas.
class OpenProjection {
 public:
  OpenProjection(const Schema& dataset_schema, const Schema& projection);
  const Schema& dataset_schema() const { return dataset_schema_; }
  const Schema& projection() const { return projection_; }
  // The fragment reader's output schema (projection_output_schema of the projection).
  const arrow::SchemaRef& output_schema() const { return output_schema_; }
  // The output schema with `_rowid` and/or `_rowaddr` appended, as the fragment reader adds
  // them; none when the projection already holds one of them (the reader then refuses it).
  const arrow::SchemaRef& output_schema_with(bool row_id, bool row_address) const {
    return with_row_columns_[(row_id ? 1 : 0) + (row_address ? 2 : 0)];
  }
  // The projection's field ids in pre-order.
  const std::vector<int32_t>& projection_ids() const { return projection_ids_; }
  // The fields of the projection a data file of these field ids holds, as the open of one
  // file works them out; computed once per set of ids.
  Result<std::shared_ptr<const WantedFields>> wanted(std::span<const int32_t> file_fields) const;
  // The fields worked out before for these ids, borrowed (kept entries live as long as the
  // plan); none when not kept.
  const WantedFields* kept_wanted(std::span<const int32_t> file_fields) const;

 private:
  Schema dataset_schema_;
  Schema projection_;
  arrow::SchemaRef output_schema_;
  // Indexed by row id (1) + row address (2).
  std::array<arrow::SchemaRef, 4> with_row_columns_;
  std::vector<int32_t> projection_ids_;
  // Append-only, published by the count, as WantedFields' columns.
  static constexpr size_t kMaxWanted = 64;
  mutable std::mutex mu_;
  mutable std::array<std::pair<std::vector<int32_t>, std::shared_ptr<const WantedFields>>, kMaxWanted> wanted_;
  mutable std::atomic<size_t> num_wanted_{0};
};

// The entries of the held files of one fragment list (a dataset version's) by the place of
// each record in the list: a warm read of many small fragments finds each fragment's entry at
// an index, without building, hashing or comparing its key or sharing a shard's lock with
// every other reader. A slot refers to its entry weakly, so the cache's eviction and bound
// hold as without it; an entry the cache let go is looked up by its key again. A slot is
// filled only with the entry found under its record's own key (this URI, the record's file
// path and size), and the list is kept as long as its slots, so a record's address names the
// same record all that time.
class HeldFileSlots {
 public:
  // A slot's entry, never changed once published: a reader loads the pointer and locks the
  // weak handle without writing to the slot. A node replaced stays until the slots go.
  struct Node {
    std::weak_ptr<const OpenedDataFile> entry;
  };
  struct Slot {
    std::atomic<const Node*> node{nullptr};
    // The first fill's node lies in the slot itself: a read of a run's fragments then walks
    // the slot array, not one allocation per fragment.
    std::atomic<bool> first_taken{false};
    Node first;
  };

  HeldFileSlots(uint64_t cache_id, std::string uri, table_format::FragmentList list);
  ~HeldFileSlots();
  HeldFileSlots(const HeldFileSlots&) = delete;
  HeldFileSlots& operator=(const HeldFileSlots&) = delete;

  // The cache whose entries the slots hold (OpenedFileCache::id).
  uint64_t cache_id() const { return cache_id_; }
  const std::string& uri() const { return uri_; }
  const table_format::FragmentSeq* list() const { return list_.get(); }
  size_t size() const { return list_ ? list_->size() : 0; }
  // The slot of `record`, which lies in the list; none for a record that does not (a copy).
  Slot* slot_of(const table_format::Fragment* record) const;
  // The entry in the slot while something (the cache) still holds it; none otherwise.
  static std::shared_ptr<const OpenedDataFile> held(const Slot& slot) {
    const Node* node = slot.node.load(std::memory_order_acquire);
    return node != nullptr ? node->entry.lock() : nullptr;
  }
  // Puts `entry`, found under the key of the slot's record, in the slot. A slot whose entry
  // went is filled again, up to one refill per slot on average over the list; past that the
  // record is looked up by its key (a cache too small for the list keeps no slot for long).
  void put(Slot& slot, const std::shared_ptr<const OpenedDataFile>& entry) const;

 private:
  // The records of one chunk of the list, and the place of the first in the list.
  struct Range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    size_t first = 0;
  };
  uint64_t cache_id_ = 0;
  std::string uri_;
  table_format::FragmentList list_;
  std::vector<Range> ranges_;  // ascending by address
  std::unique_ptr<Slot[]> slots_;
  mutable std::mutex retired_mu_;
  mutable std::vector<const Node*> retired_;
};

class OpenedFileCache {
 public:
  // 512 MiB unless VIMRA_OPENED_FILE_CACHE_BYTES gives another number of bytes (0: keep
  // nothing; a value that is not a number counts as unset).
  static uint64_t default_capacity();
  explicit OpenedFileCache(uint64_t capacity_bytes);

  // The entry for the data file `path` of the dataset at `uri`, of `size` bytes (0: not
  // recorded); none when not kept.
  std::shared_ptr<const OpenedDataFile> get(std::string_view uri, std::string_view path, uint64_t size) const;
  // The held-file slots of `list`, the fragment list of a version of the dataset at `uri`,
  // made on first use; the last few lists' are kept. Borrowed: valid until this thread asks
  // for another list's (every fragment of a run asks, and a count on one shared object would
  // be written by every core). None when nothing is kept.
  const HeldFileSlots* held_slots(std::string_view uri, const table_format::FragmentList& list);
  // Keeps (or replaces) the entry unless it alone weighs more than a shard may hold.
  void insert(std::string_view uri, std::string_view path, uint64_t size, std::shared_ptr<const OpenedDataFile> entry);

  // The map of a data file record's field ids to its column indices (negative indices left
  // out): one shared object for the records that give the same map.
  std::shared_ptr<const std::map<uint32_t, uint32_t>> shared_map(std::span<const int32_t> fields,
                                                                 std::span<const int32_t> column_indices);

  // The plan of `projection` over `dataset_schema`, made on first use; the last few plans
  // are kept.
  std::shared_ptr<const OpenProjection> plan(const Schema& dataset_schema, const Schema& projection);

  // ---- large files held whole ----
  // A data file too large for a shard, which wide reads (the pieces of a big fragment) open
  // again at every scan, is read whole once and held here beside the shards: its reads then
  // come from memory, as a small file's do, and a big fragment is read at the speed of many
  // small ones. The shards' bytes and the large files' stay within the capacity together: a
  // large file is taken only while there is room for it, and an insert into a shard takes
  // its room back from the large files (the oldest first). Each file is taken at most once
  // in the cache's life, so that two readers whose files do not fit together never read
  // them whole in turn.

  // Reserves room for the file of `size` bytes to be read whole; false when it was taken
  // before (held, under way or let go) or there is no room.
  bool reserve_large(std::string_view uri, std::string_view path, uint64_t size);
  // Holds `entry` (its bytes in memory, `in_memory` set) for the file reserved; dropped when
  // the reservation went meanwhile. Without an entry (the read failed), the room goes back.
  void hold_large(std::string_view uri, std::string_view path, uint64_t size,
                  std::shared_ptr<const OpenedDataFile> entry);
  // The entry of a large file held whole; none when not held.
  std::shared_ptr<const OpenedDataFile> large(std::string_view uri, std::string_view path, uint64_t size) const;
  // Whether the file was taken (held, under way or let go): it is not reserved again.
  bool large_taken(std::string_view uri, std::string_view path, uint64_t size) const;

  // ---- blocks of large files ----
  // The blocks that small reads of files too large to be held whole fall in (a lookup's few
  // rows of a large fragment), for the next reads of the same rows: a sixteenth of the
  // capacity of their own (32 MiB of the default 512), beside the shards and the large files
  // held whole, past which a random block goes. None with no capacity.
  const std::shared_ptr<io::HeldBlocks>& held_blocks() const { return held_blocks_; }
  static constexpr uint64_t kHeldBlocksShare = 16;
  static constexpr uint64_t kHeldBlockSize = 1024;

  uint64_t capacity() const { return capacity_; }
  // The bytes held: the shards' entries' and the large files'.
  uint64_t size_bytes() const;
  size_t entry_count() const;

 private:
  struct Key {
    std::string uri;
    std::string path;
    uint64_t size = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyView {
    std::string_view uri;
    std::string_view path;
    uint64_t size = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const { return hash(KeyView{k.uri, k.path, k.size}); }
    size_t operator()(const KeyView& k) const { return hash(k); }
    static size_t hash(const KeyView& k);
  };
  struct KeyEq {
    using is_transparent = void;
    static bool eq(const KeyView& a, const KeyView& b) { return a.size == b.size && a.path == b.path && a.uri == b.uri; }
    bool operator()(const Key& a, const Key& b) const { return a == b; }
    bool operator()(const KeyView& a, const Key& b) const { return eq(a, KeyView{b.uri, b.path, b.size}); }
    bool operator()(const Key& a, const KeyView& b) const { return eq(KeyView{a.uri, a.path, a.size}, b); }
  };
  struct Shard {
    // Every open of a warm scan looks its files up, from every thread at once: lookups share.
    mutable std::shared_mutex mu;
    std::unordered_map<Key, std::shared_ptr<const OpenedDataFile>, KeyHash, KeyEq> entries;
    uint64_t bytes = 0;
    uint64_t seed = 0;
  };
  static constexpr size_t kShards = 16;
  static constexpr size_t kPlans = 16;
  static constexpr size_t kSlotLists = 4;

  Shard& shard_of(size_t hash) const { return shards_[hash % kShards]; }

  // Unique among the caches of the process.
  uint64_t id_ = 0;
  uint64_t capacity_ = 0;
  uint64_t shard_capacity_ = 0;
  mutable std::vector<Shard> shards_;
  std::mutex maps_mu_;
  std::vector<std::shared_ptr<const std::map<uint32_t, uint32_t>>> maps_;  // most recent first
  std::mutex plans_mu_;
  std::vector<std::shared_ptr<const OpenProjection>> plans_;  // most recent first
  std::mutex slots_mu_;
  std::vector<std::shared_ptr<const HeldFileSlots>> slots_;  // most recent first

  // Gives the large files' room back, the oldest first, until the shards' and theirs fit.
  void make_room_for_shards();
  struct Large {
    Key key;
    uint64_t bytes = 0;  // reserved, 0 once let go
    std::shared_ptr<const OpenedDataFile> entry;  // none while it is read (or once let go)
  };
  // The shards' bytes, kept beside each shard's count for the large files' room.
  std::atomic<uint64_t> shard_bytes_{0};
  std::atomic<uint64_t> large_bytes_{0};
  // Large files held or read now, so that a scan of small files asks no lock.
  std::atomic<size_t> large_held_{0};
  mutable std::shared_mutex large_mu_;
  std::vector<Large> large_;  // every file taken, in the order taken
  std::shared_ptr<io::HeldBlocks> held_blocks_;
};

}  // namespace vimra
