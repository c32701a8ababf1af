#pragma once
// Deletion files: the deleted row offsets of one fragment, as an Arrow IPC file of one
// UInt32 column (from a set) or as a portable roaring bitmap (from a bitmap).

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/arrow/field.h"
#include "vimra-core/cache.h"
#include "vimra-core/deletion.h"
#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-io/object_writer.h"
#include "vimra-table/fragment.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

// {base}/_deletions/{fragment_id}-{read_version}-{id}.{arrow|bin}
Path deletion_file_path(const Path& base, uint64_t fragment_id, const DeletionFile& file);

// One field "row_id", UInt32, not nullable, no metadata: a new schema on every call.
arrow::SchemaRef deletion_file_schema();

// Writes the vector as a new file under a fresh random id and returns its record; writes
// nothing and returns none for a vector without deletions.
Result<std::optional<DeletionFile>> write_deletion_file(const Path& base, uint64_t fragment_id, uint64_t read_version,
                                                        const DeletionVector& vector, const io::ObjectStore& store);

// Reads and checks one deletion file: a set from the Arrow form, a bitmap from the other.
Result<DeletionVector> read_deletion_file(uint64_t fragment_id, const Path& base, const DeletionFile& file,
                                          const io::ObjectStore& store);

// Through the dataset's metadata cache: a cached vector, else the file read and cached.
// A vector of another size than the record's deleted-row count, when it keeps one, is
// CorruptFile naming the file.
Result<std::shared_ptr<const DeletionVector>> load_deletion_vector(const VimraCache& metadata_cache,
                                                                   const io::ObjectStore& store, const Path& base,
                                                                   uint64_t fragment_id, const DeletionFile& file);
void insert_deletion_vector(const VimraCache& metadata_cache, uint64_t fragment_id, const DeletionFile& file,
                            std::shared_ptr<const DeletionVector> vector);

}  // namespace vimra::table_format
