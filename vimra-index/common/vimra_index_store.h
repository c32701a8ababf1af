#pragma once
// The index store over an object store: one index directory, its files named by single
// path segments, every 2.x read going through the store's own I/O scheduler. Files it writes
// are data files of format 2.0; a version-1 file opens through the version-1 reader.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/objstore/path.h"
#include "vimra-core/cache.h"
#include "vimra-index/common/index_store.h"
#include "vimra-io/object_store.h"
#include "vimra-io/scheduler.h"

namespace vimra::index {

// A file name as one segment under the index directory: "." and ".." become "%2E" and
// "%2E%2E"; control bytes, the bytes " # % * / < > ? [ \ ] ^ ` { | } ~, DEL and every byte
// from 0x80 up are percent-encoded (upper-case hex), so no name reaches outside it.
objstore::PathPart index_file_segment(std::string_view name);

class VimraIndexStore final : public IndexStore {
 public:
  // No I/O. The scheduler, whose byte budget is the store's I/O parallelism times 32 MiB,
  // is made on the first read.
  VimraIndexStore(io::ObjectStoreRef object_store, objstore::Path index_dir, VimraCache metadata_cache);

  const io::ObjectStoreRef& object_store() const { return object_store_; }
  const objstore::Path& index_dir() const { return index_dir_; }
  const VimraCache& metadata_cache() const { return metadata_cache_; }
  // The path of the file `name`.
  objstore::Path file_path(std::string_view name) const { return index_dir_.child(index_file_segment(name)); }
  // The scheduler every 2.x read of this store goes through; a malformed VIMRA_IO_THREADS
  // is refused.
  Result<std::shared_ptr<io::ScanScheduler>> scheduler() const;

  // VimraIndexStore { object_store: ..., index_dir: "...", metadata_cache: ..., scheduler: ... }
  std::string debug_string() const override;
  // The object store (its record and scheme) and the metadata cache, each once per
  // measurement; the directory and the scheduler are not counted.
  size_t self_size() const override { return sizeof(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  Result<uint64_t> io_parallelism() const override;
  Result<std::unique_ptr<IndexWriter>> new_index_file(std::string_view name,
                                                      const arrow::SchemaRef& schema) const override;
  // A 2.x file opens with the data-file reader; a footer of version 0.2 (a version-1 file)
  // opens with the version-1 reader instead. Any other failure is returned as it is.
  Result<std::shared_ptr<IndexReader>> open_index_file(std::string_view name) const override;
  // Byte for byte when the destination is a store over the same storage (same client, or
  // the same location of a non-memory scheme); otherwise the rows, 4,096 at a time, into a
  // new format 2.0 file with the source's schema and metadata.
  Status copy_index_file(std::string_view name, const IndexStore& destination) const override;
  // The store client's rename: atomic on a local file system.
  Status rename_index_file(std::string_view name, std::string_view new_name) const override;
  Status delete_index_file(std::string_view name) const override;

  // Whether both stores reach the same storage, so that one can copy the other's objects.
  static bool same_storage(const io::ObjectStore& a, const io::ObjectStore& b);

 private:
  io::ObjectStoreRef object_store_;
  objstore::Path index_dir_;
  VimraCache metadata_cache_;
  mutable std::mutex scheduler_mu_;
  mutable std::shared_ptr<io::ScanScheduler> scheduler_;
};

using VimraIndexStoreRef = std::shared_ptr<const VimraIndexStore>;

// A private store in a new temporary directory (".tmp" and six random characters in the
// system's temporary folder) over the local file system, keeping no file metadata cached.
// The directory and everything in it are removed when the last handle goes.
Result<VimraIndexStoreRef> scratch_index_store();

}  // namespace vimra::index
