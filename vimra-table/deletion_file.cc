/*
 * Stores the deleted rows of one fragment as an object under `_deletions` and reads them back.
 * Writing takes the file form from the vector's own form and returns a record, whose type, read
 * version and id are later needed to rebuild the path and pick the decoder. Loading asks the
 * metadata cache first, reads the object on a miss, and holds the vector to the row count in the
 * record either way.
 */
#include "vimra-table/deletion_file.h"

#include <fmt/format.h>

#include "platform/arrow/ipc/ipc.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/backoff.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-table/cache_keys.h"

namespace vimra::table_format {
namespace {

// From a generator of this thread seeded once from the system's random source (which falls
// back to the standard library's when that source fails): a writer never stops for want of
// randomness.
uint64_t random_id() {
  // Being thread_local, the generator needs no lock.
  thread_local Xoshiro256pp rng = Xoshiro256pp::from_os_random();
  return rng.next_u64();
}

std::string_view extension(DeletionFileType t) { return t == DeletionFileType::Bitmap ? "bin" : "arrow"; }

// Checks go from the outside in (batch count, schema, nulls) before a value is touched, since each
// step relies on the one before.
Result<DeletionVector> read_arrow_form(const objstore::Bytes& bytes, const std::string& path) {
  auto reader = VIMRA_TRY(arrow::ipc::FileReader::open(arrow_buffer_of(bytes)));
  std::vector<arrow::RecordBatch> batches;
  for (int64_t i = 0; i < reader->num_record_batches(); ++i) {
    auto batch = reader->read(i);
    if (!batch) return std::unexpected(VimraError::corrupt_file(path, box_error(std::move(batch).error())));
    batches.push_back(std::move(*batch));
  }
  // Zero batches are refused here too, which is what makes `front()` below valid.
  if (batches.size() != 1) {
    return std::unexpected(VimraError::corrupt_file(
        path, fmt::format("Expected exactly one batch in deletion file, got {}", batches.size())));
  }
  const arrow::RecordBatch& batch = batches.front();
  arrow::SchemaRef expected = deletion_file_schema();
  // The unchecked cast of column 0 rests on this comparison: a file with no column, or one of
  // another type, must not get past it.
  if (!batch.schema()->equals(*expected)) {
    return std::unexpected(VimraError::corrupt_file(
        path, fmt::format("Expected schema {} in deletion file, got {}", expected->debug_string(),
                          batch.schema()->debug_string())));
  }
  const auto& column = static_cast<const arrow::UInt32Array&>(*batch.column(0));
  // The loop below reads raw values without looking at validity, so a null would turn into
  // whatever offset its slot holds.
  if (column.null_count() != 0) {
    return std::unexpected(VimraError::corrupt_file(path, "Null values are not allowed in deletion files"));
  }
  DeletionVector::OffsetSet set;
  set.reserve(static_cast<size_t>(column.length()));
  for (uint32_t v : column.values()) set.insert(v);
  return DeletionVector::from_set(std::move(set));
}

}  // namespace

// Fragment 7 with read version 12, id 99 and the Array type gives `_deletions/7-12-99.arrow`.
// Writer and reader both come through here, so a change to the pattern makes stored files
// unreachable.
Path deletion_file_path(const Path& base, uint64_t fragment_id, const DeletionFile& file) {
  return base.child("_deletions")
      .child(fmt::format("{}-{}-{}.{}", fragment_id, file.read_version, file.id, extension(file.file_type)));
}

// Used for writing and as the yardstick in read_arrow_form: a changed name, type or nullability
// makes files already stored fail that comparison.
arrow::SchemaRef deletion_file_schema() {
  return std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("row_id", arrow::uint32(), false)});
}

Result<std::optional<DeletionFile>> write_deletion_file(const Path& base, uint64_t fragment_id, uint64_t read_version,
                                                        const DeletionVector& vector, const io::ObjectStore& store) {
  DeletionFile file;
  file.read_version = read_version;
  file.id = random_id();
  std::vector<uint8_t> bytes;
  if (const DeletionVector::OffsetSet* set = vector.set()) {
    file.file_type = DeletionFileType::Array;
    file.num_deleted_rows = set->size();
    // The offsets go out in the set's iteration order; the reader rebuilds a set, so their order
    // in the file means nothing.
    std::vector<uint32_t> offsets(set->begin(), set->end());
    const arrow::SchemaRef schema = deletion_file_schema();
    auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(schema, {arrow::UInt32Array::from_vector(std::move(offsets))}));
    // Exactly one batch, because read_arrow_form refuses any other number.
    auto written = VIMRA_TRY(arrow::ipc::write_file(schema, {batch},
                                          arrow::ipc::WriteOptions{64, arrow::ipc::Codec::Zstd}));
    bytes.assign(written.data(), written.data() + written.size());
  } else if (const RoaringBitmap* bitmap = vector.bitmap()) {
    file.file_type = DeletionFileType::Bitmap;
    file.num_deleted_rows = bitmap->cardinality();
    bytes = bitmap->to_portable();
  } else {
    return std::optional<DeletionFile>{};
  }
  // The path contains the extension, so it can be built only after a branch above has set the file
  // type. A failed put returns its error and no record.
  VIMRA_TRY(store.put(deletion_file_path(base, fragment_id, file), bytes));
  return std::optional<DeletionFile>{file};
}

// The record's type alone selects the decoder. The number of decoded rows is not compared with the
// record here; load_deletion_vector does that.
Result<DeletionVector> read_deletion_file(uint64_t fragment_id, const Path& base, const DeletionFile& file,
                                          const io::ObjectStore& store) {
  Path path = deletion_file_path(base, fragment_id, file);
  VIMRA_ASSIGN_OR_RETURN(objstore::Bytes bytes, store.read_whole_object(path));
  std::string path_text(path.as_str());
  if (file.file_type == DeletionFileType::Array) return read_arrow_form(bytes, path_text);
  auto read = RoaringBitmap::read_portable({bytes.data(), bytes.size()});
  if (!read) return std::unexpected(VimraError::corrupt_file(path_text, box_error(std::move(read).error())));
  return DeletionVector::from_bitmap(std::move(read->bitmap));
}

Result<std::shared_ptr<const DeletionVector>> load_deletion_vector(const VimraCache& metadata_cache,
                                                                   const io::ObjectStore& store, const Path& base,
                                                                   uint64_t fragment_id, const DeletionFile& file) {
  // A damaged file that still decodes to another count would bring deleted rows back or hide
  // live ones. It is checked before the vector is cached, so that a damaged vector never
  // stays cached for the next reader.
  auto check_count = [&](const DeletionVector& vector) -> Status {
    // A record without a count accepts any size. With a recorded count of 5, a vector of 4 rows is
    // an error.
    if (file.num_deleted_rows && *file.num_deleted_rows != vector.len()) {
      return std::unexpected(VimraError::corrupt_file(
          deletion_file_path(base, fragment_id, file).as_str(),
          fmt::format("the deletion file of fragment {} holds {} rows, its record says {}", fragment_id, vector.len(),
                      *file.num_deleted_rows)));
    }
    return {};
  };
  std::shared_ptr<const DeletionVector> vector = metadata_cache.get_by_key(DeletionVectorCacheKey(fragment_id, file));
  if (vector == nullptr) {
    // Lookup and insertion are separate steps, so callers that miss at the same time may each read
    // the file.
    VIMRA_ASSIGN_OR_RETURN(DeletionVector read, read_deletion_file(fragment_id, base, file, store));
    VIMRA_TRY(check_count(read));
    vector = std::make_shared<const DeletionVector>(std::move(read));
    insert_deletion_vector(metadata_cache, fragment_id, file, vector);
    return vector;
  }
  // Cached vectors are checked as well, because insert_deletion_vector stores what it is given
  // without comparing counts.
  VIMRA_TRY(check_count(*vector));
  return vector;
}

// The key must be built as in load_deletion_vector's lookup, or the entry would not be found and
// the file would be read again.
void insert_deletion_vector(const VimraCache& metadata_cache, uint64_t fragment_id, const DeletionFile& file,
                            std::shared_ptr<const DeletionVector> vector) {
  metadata_cache.insert_by_key(DeletionVectorCacheKey(fragment_id, file), std::move(vector));
}

}  // namespace vimra::table_format
