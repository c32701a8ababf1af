/*
 * Builds store handles over a client and carries out their reads, listings and deletes. The
 * factories fill in an ObjectStore and pass it to build_store, which sets the read size limit and,
 * for "file", the cache of open files. Opening then picks a reader by scheme, known size and that
 * cache. Listings and deletes are pulled streams that share ownership of the client, so they may
 * outlive the store they came from. The parameters' equality and keyed hash are here too and must
 * change together.
 */
#include "vimra-io/object_store.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "platform/objstore/local.h"
#include "platform/objstore/memory.h"
#include "platform/rt/byte_reader.h"
#include "vimra-core/mix64.h"
#include "vimra-core/objstore_error.h"

namespace vimra::io {

// Clients, credential providers and wrappers compare by address, so two built alike but separately
// are different. Each field compared here is also mixed in by hash(); a field hashed but not
// compared would let equal parameters hash apart.
bool ObjectStoreParams::operator==(const ObjectStoreParams& o) const {
  if (credential_provider.get() != o.credential_provider.get()) return false;
  if (block_size != o.block_size) return false;
  // Once this has passed, a given store on this side means there is one in `o` too, so the
  // dereferences below hold.
  if (given_store.has_value() != o.given_store.has_value()) return false;
  if (given_store &&
      (given_store->client.get() != o.given_store->client.get() ||
       given_store->url.to_string() != o.given_store->url.to_string())) {
    return false;
  }
  if (credentials_refresh_offset != o.credentials_refresh_offset) return false;
  if (store_wrapper.get() != o.store_wrapper.get()) return false;
  if (storage_options != o.storage_options) return false;
  if (use_constant_size_upload_parts != o.use_constant_size_upload_parts) return false;
  return list_is_lexically_ordered == o.list_is_lexically_ordered;
}

// Takes the bytes as eight-byte words and then a zero-padded tail: 19 bytes make two words and a
// tail of three. The length goes into the starting value, which tells "a" from "a" followed by a
// zero byte, whose padded tails are the same. Words are in the machine's byte order, so the result
// is not portable.
uint64_t keyed_hash(uint64_t key, std::string_view bytes) {
  auto mix = [](uint64_t x) { return mix64(x + kGolden64); };
  uint64_t h = mix(key ^ bytes.size());
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w = 0;
    // memcpy, since the text may start at any address and a direct 64-bit load could be
    // misaligned.
    std::memcpy(&w, bytes.data() + i, 8);
    h = mix(h ^ w);
  }
  uint64_t tail = 0;
  // The test also keeps an empty view, whose data pointer may be null, away from memcpy.
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  return mix(h ^ tail ^ key);
}

// Each value is folded into the running hash, so the order of the calls counts. Addresses are
// among the values, so a result means something only within this process.
size_t ObjectStoreParams::hash(uint64_t key) const {
  uint64_t h = key;
  auto mix = [&h, key](uint64_t v) {
    const char* p = reinterpret_cast<const char*>(&v);
    h = keyed_hash(h ^ key, std::string_view(p, sizeof v));
  };
  // Shifted by one to tell an unset size (0) from a size of 0 (1).
  mix(block_size ? *block_size + 1 : 0);
  if (given_store) {
    mix(reinterpret_cast<uintptr_t>(given_store->client.get()));
    mix(keyed_hash(key, given_store->url.to_string()));
  }
  mix(static_cast<uint64_t>(credentials_refresh_offset.count()));
  mix(reinterpret_cast<uintptr_t>(credential_provider.get()));
  mix(reinterpret_cast<uintptr_t>(store_wrapper.get()));
  if (storage_options) {
    // Order-independent: a sum of per-entry hashes.
    uint64_t sum = 1;
    // The hash of the name is the key for hashing its value, so exchanging the values of two
    // options changes the sum. An empty map still mixes in 1, where absent options mix in nothing.
    for (const auto& [k, v] : *storage_options) sum += keyed_hash(keyed_hash(key, k), v);
    mix(sum);
  }
  mix(use_constant_size_upload_parts);
  // Three states, three numbers: unset 0, false 1, true 2.
  mix(list_is_lexically_ordered ? 1 + static_cast<uint64_t>(*list_is_lexically_ordered) : 0);
  return static_cast<size_t>(h);
}

Result<std::shared_ptr<ObjectStore>> ObjectStore::make(ClientRef client, const Url& url,
                                                       std::optional<uint64_t> block_size,
                                                       const std::shared_ptr<StoreWrapper>& wrapper,
                                                       bool use_constant_size_upload_parts,
                                                       bool list_is_lexically_ordered, uint64_t download_retry_count,
                                                       const IoSettings& settings) {
  // The wrapper goes around the client before the store exists, so whatever is later asked of
  // `inner` passes through it. max_iop_size is not set here, as build_store fills it in.
  return build_store({.inner = wrapper ? wrapper->wrap(std::move(client)) : std::move(client),
                      .scheme = url.scheme(),
                      .block_size = block_size.value_or(url.scheme() == "file" ? 4096 : 65536),
                      .use_constant_size_upload_parts = use_constant_size_upload_parts,
                      .list_is_lexically_ordered = list_is_lexically_ordered,
                      .io_parallelism = 64,
                      .download_retry_count = download_retry_count},
                     settings);
}

Result<std::shared_ptr<ObjectStore>> ObjectStore::local(const IoSettings& settings) {
  // Fields not named keep their defaults from the header, so listings count as unordered here,
  // unlike in memory().
  return build_store({.inner = std::make_shared<objstore::LocalFileSystem>(),
                      .scheme = "file",
                      .block_size = 4096,
                      .io_parallelism = 8,
                      .download_retry_count = 3},
                     settings);
}

Result<std::shared_ptr<ObjectStore>> ObjectStore::local_scratch(const IoSettings& settings) {
  return build_store({.inner = std::make_shared<objstore::LocalFileSystem>("/", objstore::Durability::Scratch),
                      .scheme = "file",
                      .block_size = 4096,
                      .io_parallelism = 8,
                      .download_retry_count = 3},
                     settings);
}

Result<std::shared_ptr<ObjectStore>> ObjectStore::memory(const IoSettings& settings) {
  return build_store({.inner = objstore::InMemory::make(),
                      .scheme = "memory",
                      .block_size = 4096,
                      .list_is_lexically_ordered = true,
                      .io_parallelism = 64,
                      .download_retry_count = 3},
                     settings);
}

Result<ObjectStoreRef> build_store(ObjectStore store, const IoSettings& settings) {
  store.max_iop_size = VIMRA_TRY(settings.max_iop_size());
  // A cache already in the store is kept, so a copy of a store built again goes on sharing its
  // open files.
  if (store.scheme == "file" && store.open_files == nullptr) {
    // With 0 the pointer stays null, and open_reader opens the file anew each time.
    if (const uint64_t n = settings.open_file_cache_size(); n > 0) {
      store.open_files = std::make_shared<OpenFileCache>(static_cast<size_t>(n));
    }
  }
  return std::make_shared<ObjectStore>(std::move(store));
}

std::string ObjectStore::debug_string() const {
  return fmt::format(
      "ObjectStore {{ inner: {}, scheme: \"{}\", block_size: {}, max_iop_size: {}, use_constant_size_upload_parts: {}, "
      "list_is_lexically_ordered: {}, io_parallelism: {}, download_retry_count: {} }}",
      inner->debug_string(), scheme, block_size, max_iop_size, use_constant_size_upload_parts, list_is_lexically_ordered,
      io_parallelism, download_retry_count);
}

Result<ReaderRef> ObjectStore::open_reader(const Path& path, uint64_t known_size) const {
  // Checked before the scheme, so small local files go through the client too. With 4096-byte
  // blocks, a file of 4096 bytes gets a SmallReader and one of 4097 a local reader.
  if (known_size <= block_size) {
    return ReaderRef(std::make_shared<SmallReader>(inner, path, download_retry_count, known_size));
  }
  if (scheme != "file") {
    return ReaderRef(std::make_shared<CloudObjectReader>(inner, path, block_size, known_size, download_retry_count));
  }
  if (open_files) return open_files->open(path, block_size, known_size);
  return LocalObjectReader::open(path, block_size, known_size);
}

Result<ReaderRef> ObjectStore::open_reader_once(const Path& path, uint64_t known_size) const {
  // What falls through is either within one block or not "file", and open_reader returns for both
  // before it reaches the cache.
  if (scheme == "file" && known_size > block_size) return LocalObjectReader::open(path, block_size, known_size);
  return open_reader(path, known_size);
}

Result<ReaderRef> ObjectStore::open(const Path& path) const {
  // The cache is asked with a known size, so without one the file is opened directly.
  if (scheme == "file") return LocalObjectReader::open(path, block_size);
  return ReaderRef(std::make_shared<CloudObjectReader>(inner, path, block_size, std::nullopt, download_retry_count));
}

Result<uint64_t> ObjectStore::size(const Path& path) const {
  auto meta = VIMRA_TRY(inner->head(path));
  return meta.size;
}

Result<Bytes> ObjectStore::read_whole_object(const Path& path) const {
  // An open or read failure is an IO failure of the read, a missing object too; the store's
  // own error stays whole as its source.
  auto as_io = [](VimraError e) { return e.kind() == VimraError::Kind::IO ? e : VimraError::io(box_error(std::move(e))); };
  auto reader = open(path);
  if (!reader) return std::unexpected(as_io(std::move(reader).error()));
  // VIMRA_TRY returns from the function around it. The lambda is that function, so a read error
  // lands in `bytes` and still goes through as_io.
  auto bytes = [&]() -> Result<Bytes> { return VIMRA_TRY((*reader)->get_all()); }();
  if (!bytes) return std::unexpected(as_io(std::move(bytes).error()));
  return std::move(*bytes);
}

Result<bool> ObjectStore::exists(const Path& path) const {
  auto meta = inner->head(path);
  // Must be tested before VIMRA_TRY below, which would return not-found as a failure.
  if (!meta && meta.error().kind() == objstore::ErrorKind::NotFound) return false;
  VIMRA_TRY(std::move(meta));
  return true;
}

Result<std::vector<std::string>> ObjectStore::read_dir(const Path& dir) const {
  auto listed = inner->list_with_delimiter(dir);
  if (!listed && listed.error().kind() == objstore::ErrorKind::NotFound) return std::vector<std::string>{};
  auto listing = VIMRA_TRY(std::move(listed));
  std::vector<std::string> names;
  names.reserve(listing.common_prefixes.size() + listing.objects.size());
  // A path without a last segment gives an empty name, so there is still one name per entry.
  auto last = [](const Path& p) { return p.filename().value_or(std::string()); };
  for (const Path& p : listing.common_prefixes) names.push_back(last(p));
  for (const auto& o : listing.objects) names.push_back(last(o.location));
  return names;
}

namespace {

// A listing that resumes after the last yielded path when it fails with a transient error
// (at most five times per stream); with a filter, through the store's filtered listing.
EngineStream<objstore::ObjectMeta> resuming_list(ClientRef client, const std::optional<Path>& prefix,
                                                 std::optional<objstore::ListFilter> filter) {
  // What the stream needs to begin again by itself. The closure holds it by shared pointer, so it
  // lives as long as the stream does.
  struct State {
    ClientRef client;
    std::optional<Path> prefix;
    std::optional<objstore::ListFilter> filter;
    std::optional<Path> last;
    objstore::ListStream stream;
    int retries = 0;

    // Begins from the start until a path has been yielded, and after `last` from then on. The
    // filtered listing takes no offset, so it is run again in full and the part already passed is
    // dropped here.
    objstore::ListStream start() {
      if (!filter) return last ? client->list_with_offset(prefix, *last) : client->list(prefix);
      auto listed = std::make_shared<objstore::ListStream>(client->list_filtered(prefix, *filter));
      if (!last) return std::move(*listed);
      return objstore::ListStream([listed, after = *last]() -> objstore::Result<std::optional<objstore::ObjectMeta>> {
        while (true) {
          auto item = listed->next();
          // Errors and the end of the listing pass through at once. Otherwise paths are compared
          // as text: after "a/2", "a/1" and "a/2" are dropped and "a/3" is returned.
          if (!item || !*item || (*item)->location.as_str() > after.as_str()) return item;
        }
      });
    }
  };
  auto st = std::make_shared<State>();
  st->client = std::move(client);
  st->prefix = prefix;
  st->filter = std::move(filter);
  st->stream = st->start();
  return EngineStream<objstore::ObjectMeta>([st]() -> Result<std::optional<objstore::ObjectMeta>> {
    constexpr int kMaxRetries = 5;
    while (true) {
      auto item = st->stream.next();
      if (item) {
        // Recorded before the item is moved out, as a restart depends on it. The end of the
        // listing has no path and leaves it alone.
        if (*item) st->last = (*item)->location;
        return std::move(*item);
      }
      using K = objstore::ErrorKind;
      K kind = item.error().kind();
      // Failures that asking again would not mend, so they are returned at once.
      bool permanent = kind == K::NotFound || kind == K::InvalidPath || kind == K::NotSupported ||
                       kind == K::NotImplemented;
      // The count is not set back after a success: five failures anywhere in the stream are
      // retried, and the sixth is returned.
      if (permanent || st->retries >= kMaxRetries) return VIMRA_TRY(std::move(item));
      ++st->retries;
      // Replaces the failed stream at once, with no wait. `last` is the path most recently
      // yielded, so the caller does not get it twice.
      st->stream = st->start();
    }
  });
}

}  // namespace

EngineStream<objstore::ObjectMeta> ObjectStore::list(const std::optional<Path>& prefix) const {
  return resuming_list(inner, prefix, std::nullopt);
}

EngineStream<objstore::ObjectMeta> ObjectStore::list_filtered(const std::optional<Path>& prefix,
                                                             objstore::ListFilter filter) const {
  return resuming_list(inner, prefix, std::move(filter));
}

// Works in two layers: the inner stream turns the engine's paths into what the client's delete
// stream takes, and the outer one turns its results back.
EngineStream<Path> ObjectStore::delete_paths(EngineStream<Path> paths) const {
  auto input = std::make_shared<EngineStream<Path>>(std::move(paths));
  objstore::Stream<Path> converted([input]() -> objstore::Result<std::optional<Path>> {
    auto item = input->next();
    // The client's stream carries only its own kind of error, so a failure of the input travels
    // through it as a generic store error.
    if (!item) return std::unexpected(objstore::Error::generic_from("N/A", std::move(item).error()));
    return std::move(*item);
  });
  auto out = std::make_shared<objstore::Stream<Path>>(inner->delete_stream(std::move(converted)));
  // Keeps the client alive while the stream is in use, even when the store is gone.
  ClientRef keep = inner;
  return EngineStream<Path>([out, keep, open = open_files]() -> Result<std::optional<Path>> {
    auto item = VIMRA_TRY(out->next());
    // Runs only once the client has yielded the path, so an error leaves the cache alone. Without
    // it a kept reader could go on serving a deleted file.
    if (open && item) open->forget(*item);
    return item;
  });
}

Result<uint64_t> get_io_parallelism(const ObjectStore& store, const IoSettings& settings) {
  auto threads = VIMRA_TRY(settings.io_threads());
  // The setting wins in both directions: for a store with 8, VIMRA_IO_THREADS=32 gives 32 and 2
  // gives 2.
  return threads.value_or(store.io_parallelism);
}

}  // namespace vimra::io
