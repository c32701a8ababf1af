#pragma once
// ObjectStore: the engine's handle on one storage location: a store client plus the
// settings that readers, the I/O scheduler and writers consult. Immutable once built and
// shared by reference counting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/cloud/credential.h"
#include "platform/objstore/object_store.h"
#include "platform/rt/stream.h"
#include "vimra-core/error.h"
#include "vimra-io/io_settings.h"
#include "vimra-io/object_store_params.h"
#include "vimra-io/open_file_cache.h"
#include "vimra-io/reader.h"
#include "vimra-io/storage_options.h"
#include "vimra-io/url.h"

namespace vimra::io {

class ObjectWriter;
struct ObjectWriterOptions;
struct WriteResult;

// A pulled stream of engine results, held by value: a handle on an rt::Stream, so an
// error ends it. A default one is empty.
template <typename T>
class EngineStream {
 public:
  using NextFn = std::function<Result<std::optional<T>>()>;
  EngineStream() = default;
  explicit EngineStream(NextFn next) : inner_(rt::stream_from_fn<T, VimraError>(std::move(next))) {}
  explicit EngineStream(rt::BoxStream<T, VimraError> inner) : inner_(std::move(inner)) {}
  Result<std::optional<T>> next() { return inner_ ? inner_->next() : Result<std::optional<T>>(std::optional<T>()); }
  Result<std::vector<T>> collect() { return inner_ ? rt::collect(*inner_) : Result<std::vector<T>>(); }

 private:
  rt::BoxStream<T, VimraError> inner_;
};

class ObjectStore {
 public:
  ClientRef inner;
  std::string scheme;
  uint64_t block_size = 0;
  uint64_t max_iop_size = 0;
  bool use_constant_size_upload_parts = false;
  bool list_is_lexically_ordered = false;
  uint64_t io_parallelism = 64;
  uint64_t download_retry_count = 3;
  // Local readers of known size kept open between reads ("file" stores; none elsewhere, or
  // when VIMRA_OPEN_FILE_CACHE_SIZE is 0). Copies of the store share it; its descriptors
  // close with the last one.
  std::shared_ptr<OpenFileCache> open_files = nullptr;
  // Whether a read is a local system call or a memory copy ("file", "memory"), not a round
  // trip: a few scattered reads then cost less done one after another on the thread that
  // waits for them than handed to the read slots and back.
  bool reads_locally() const { return scheme == "file" || scheme == "file-object-store" || scheme == "memory"; }

  // A store over a ready client: block size as given, else 4096 for "file" and 65536
  // otherwise; I/O parallelism 64. Fails only on a malformed VIMRA_MAX_IOP_SIZE.
  static Result<std::shared_ptr<ObjectStore>> make(ClientRef client, const Url& url, std::optional<uint64_t> block_size,
                                                   const std::shared_ptr<StoreWrapper>& wrapper,
                                                   bool use_constant_size_upload_parts, bool list_is_lexically_ordered,
                                                   uint64_t download_retry_count,
                                                   const IoSettings& settings = IoSettings::from_process());
  // The local file system as the file provider builds it for "file:///".
  static Result<std::shared_ptr<ObjectStore>> local(const IoSettings& settings = IoSettings::from_process());
  // The same for temporary files nobody reads after a crash: puts stay atomic, unsynced.
  static Result<std::shared_ptr<ObjectStore>> local_scratch(const IoSettings& settings = IoSettings::from_process());
  // A new, empty in-memory store as the memory provider builds it.
  static Result<std::shared_ptr<ObjectStore>> memory(const IoSettings& settings = IoSettings::from_process());

  std::string debug_string() const;

  // A reader for an object whose size the caller knows: a SmallReader up to one block,
  // else a local reader for "file" (a kept-open one when it is current) and a client
  // reader for every other scheme.
  Result<ReaderRef> open_reader(const Path& path, uint64_t known_size) const;
  // As open_reader for a file that is read whole once, whose bytes the caller keeps (a
  // manifest): its descriptor is never kept in the open-file cache. A process that keeps
  // one descriptor per version it read holds thousands on a long history, and each time its
  // descriptor table grows past a power of two the kernel waits for an RCU grace period
  // while every other thread that opens a file waits on it (tens of milliseconds to a few
  // hundred on a loaded machine, inside whatever commit or scan is opening a file then).
  Result<ReaderRef> open_reader_once(const Path& path, uint64_t known_size) const;
  // A reader for an object of unknown size (local for "file", client reader otherwise).
  Result<ReaderRef> open(const Path& path) const;
  // The object's size by a head request; a missing object is IO, not NotFound.
  Result<uint64_t> size(const Path& path) const;
  // All bytes of the object; a failure to open or read it, a missing object too, is IO.
  Result<Bytes> read_whole_object(const Path& path) const;
  // Whether an object is at the path (a head request); a not-found answer is false, any
  // other failure an error.
  Result<bool> exists(const Path& path) const;
  // The last path segments of the entries directly under `dir`: sub-directories first,
  // then objects, each in the store's listing order. A missing directory is empty.
  Result<std::vector<std::string>> read_dir(const Path& dir) const;
  // A writer for a new object (no request is made yet).
  Result<std::unique_ptr<ObjectWriter>> create(const Path& path) const;
  Result<std::unique_ptr<ObjectWriter>> create(const Path& path, const ObjectWriterOptions& options) const;
  // Writes `bytes` as one object through an ObjectWriter: a plain put below the initial
  // upload size, a multipart upload from it on.
  Result<WriteResult> put(const Path& path, std::span<const uint8_t> bytes) const;

  // Every object under the prefix, resuming after the last yielded path when the
  // listing fails with a transient error (at most five times per stream).
  EngineStream<objstore::ObjectMeta> list(const std::optional<Path>& prefix) const;
  // As list, keeping only the objects the filter keeps; a store that stats each listed
  // object stats only those (objstore::ListFilter).
  EngineStream<objstore::ObjectMeta> list_filtered(const std::optional<Path>& prefix, objstore::ListFilter filter) const;
  // Deletes each path of the input and yields it.
  EngineStream<Path> delete_paths(EngineStream<Path> paths) const;
};

using ObjectStoreRef = std::shared_ptr<ObjectStore>;

// The store as given, with the largest single read the settings allow. Fails only on a
// malformed VIMRA_MAX_IOP_SIZE.
Result<ObjectStoreRef> build_store(ObjectStore store, const IoSettings& settings = IoSettings::from_process());

// Reads in flight per scheduler: VIMRA_IO_THREADS when set, else the store's own. A
// malformed or zero value is a configuration error.
Result<uint64_t> get_io_parallelism(const ObjectStore& store, const IoSettings& settings = IoSettings::from_process());

}  // namespace vimra::io
