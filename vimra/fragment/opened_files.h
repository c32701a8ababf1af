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
#include "vimra-file/file_reader_options.h"
#include "vimra-file/metadata.h"
#include "vimra-file/projection.h"
#include "vimra-file/reader.h"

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
};

// The fields of a projection one data file holds.
struct WantedFields {
  std::shared_ptr<const Schema> schema;
  // The schema's field ids in pre-order, ascending.
  std::vector<int32_t> sorted_ids;

  // The columns of the schema in a file of this format with this field-to-column map, as a
  // data file's reader reads them; worked out once per map.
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

class OpenedFileCache {
 public:
  // 512 MiB unless VIMRA_OPENED_FILE_CACHE_BYTES gives another number of bytes (0: keep
  // nothing; a value that is not a number counts as unset).
  static uint64_t default_capacity();
  explicit OpenedFileCache(uint64_t capacity_bytes);

  // The entry for the data file `path` of the dataset at `uri`, of `size` bytes (0: not
  // recorded); none when not kept.
  std::shared_ptr<const OpenedDataFile> get(std::string_view uri, std::string_view path, uint64_t size) const;
  // Keeps (or replaces) the entry unless it alone weighs more than a shard may hold.
  void insert(std::string_view uri, std::string_view path, uint64_t size, std::shared_ptr<const OpenedDataFile> entry);

  // The map of a data file record's field ids to its column indices (negative indices left
  // out): one shared object for the records that give the same map.
  std::shared_ptr<const std::map<uint32_t, uint32_t>> shared_map(std::span<const int32_t> fields,
                                                                 std::span<const int32_t> column_indices);

  // The plan of `projection` over `dataset_schema`, made on first use; the last few plans
  // are kept.
  std::shared_ptr<const OpenProjection> plan(const Schema& dataset_schema, const Schema& projection);

  uint64_t capacity() const { return capacity_; }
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

  Shard& shard_of(size_t hash) const { return shards_[hash % kShards]; }

  uint64_t capacity_ = 0;
  uint64_t shard_capacity_ = 0;
  mutable std::vector<Shard> shards_;
  std::mutex maps_mu_;
  std::vector<std::shared_ptr<const std::map<uint32_t, uint32_t>>> maps_;  // most recent first
  std::mutex plans_mu_;
  std::vector<std::shared_ptr<const OpenProjection>> plans_;  // most recent first
};

}  // namespace vimra
