/*
 * Turns a dataset location into an object store and a path inside it. The URI becomes a URL whose
 * scheme picks a provider; the registry returns a live store for the same prefix and parameters or
 * has the provider build one, and the provider then extracts the path. A store given in the
 * parameters bypasses the registry. The registry holds its stores weakly, so callers keep them
 * alive, and it guards providers and stores with separate locks that are not held together.
 */
#include "vimra-io/registry.h"

#include <random>

#include <mutex>

#include <fmt/format.h>

#include "platform/objstore/local.h"
#include "platform/objstore/memory.h"
#include "vimra-io/providers/aws.h"
#include "vimra-io/providers/azure.h"
#include "vimra-io/providers/gcp.h"
#include "vimra-io/providers/oss.h"
#include "vimra-io/traced.h"

namespace vimra::io {

Result<Path> ObjectStoreProvider::extract_path(const Url& url) const { return default_extract_path(url); }

Result<Path> default_extract_path(const Url& url) {
  auto p = Path::parse(url.path());
  // The parser's own error is dropped; the message carries only the path.
  if (!p) return std::unexpected(VimraError::invalid_input(fmt::format("Invalid path in URL: {}", url.path())));
  return *p;
}

namespace {

// Absent options are passed on as an empty map, so get_download_retry_count settles the number in
// both cases.
uint64_t download_retry_count_of(const ObjectStoreParams& params) {
  return get_download_retry_count(params.storage_options.value_or(StorageOptions{}));
}

}  // namespace

Result<ObjectStoreRef> FileStoreProvider::new_store(Url base, const ObjectStoreParams& params) {
  // One local store serves every path: the URL's location is not part of it.
  return build_store({.inner = std::make_shared<objstore::LocalFileSystem>(),
                      .scheme = base.scheme(),
                      .block_size = params.block_size.value_or(4096),
                      .io_parallelism = 8,
                      .download_retry_count = download_retry_count_of(params)});
}

// An absolute path on a local host is tried with from_url_path first. If that fails, or the URL
// names another host, Path::parse decides, and only its error is reported.
Result<Path> FileStoreProvider::extract_path(const Url& url) const {
  // A local path: no host, or "localhost" (which the URL parser clears only for "file").
  if (!url.path().empty() && url.path().front() == '/' && (url.host().empty() || url.host() == "localhost")) {
    if (auto p = Path::from_url_path(url.path())) return *p;
  }
  auto p = Path::parse(url.path());
  if (!p) {
    return std::unexpected(VimraError::invalid_input(box_error(std::move(p).error()))
                               .with_context(fmt::format("Failed to parse path '{}'", url.path())));
  }
  return *p;
}

Result<ObjectStoreRef> MemoryStoreProvider::new_store(Url, const ObjectStoreParams& params) {
  return build_store({.inner = objstore::InMemory::make(),
                      .scheme = "memory",
                      .block_size = params.block_size.value_or(4096),
                      .list_is_lexically_ordered = true,
                      .io_parallelism = 64,
                      .download_retry_count = download_retry_count_of(params)});
}

Result<Path> MemoryStoreProvider::extract_path(const Url& url) const {
  std::vector<objstore::PathPart> parts;
  auto add = [&](std::string_view text) {
    size_t pos = 0;
    // With no slash left, next is text.size() and pos ends one past it, which stops the loop. At
    // pos == text.size(), after a trailing slash or for an empty text, substr is still valid and
    // gives an empty piece.
    while (pos <= text.size()) {
      size_t next = text.find('/', pos);
      if (next == std::string_view::npos) next = text.size();
      std::string_view piece = text.substr(pos, next - pos);
      if (!piece.empty()) {
        auto part = objstore::PathPart::parse(piece);
        // A piece that parse refuses is converted by from instead of failing the whole call.
        parts.push_back(part ? *part : objstore::PathPart::from(piece));
      }
      pos = next + 1;
    }
  };
  add(url.host());
  add(url.path());
  return Path::from_parts(parts);
}

std::string object_store_prefix(const Url& url) {
  const std::string& s = url.scheme();
  if (s == "file" || s == "file-object-store" || s == "memory") return s + "://";
  Url copy = url;
  copy.set_path("");
  return copy.to_string();
}

std::shared_ptr<ObjectStoreRegistry> ObjectStoreRegistry::make_empty() {
  return std::shared_ptr<ObjectStoreRegistry>(new ObjectStoreRegistry());
}

std::shared_ptr<ObjectStoreRegistry> ObjectStoreRegistry::make_default() {
  auto r = make_empty();
  r->insert_provider("memory", std::make_shared<MemoryStoreProvider>());
  r->insert_provider("file", std::make_shared<FileStoreProvider>());
  r->insert_provider("file-object-store", std::make_shared<FileStoreProvider>());
  // Both S3 schemes use this one provider object, but their stores stay apart because the prefix
  // in the key keeps the scheme.
  auto aws = std::make_shared<AwsStoreProvider>();
  r->insert_provider("s3", aws);
  r->insert_provider("s3+ddb", aws);
  r->insert_provider("az", std::make_shared<AzureBlobStoreProvider>());
  r->insert_provider("gs", std::make_shared<GcsStoreProvider>());
  r->insert_provider("oss", std::make_shared<OssStoreProvider>());
  return r;
}

// Two 32-bit draws fill the 64-bit key. It is drawn once, when stores_ is initialized, and must
// not change afterwards, or entries already in the map could no longer be found.
ObjectStoreRegistry::KeyHash ObjectStoreRegistry::random_key_hash() {
  std::random_device rd;
  return KeyHash{(uint64_t{rd()} << 32) | rd()};
}

// A later provider for the same scheme replaces the earlier one. Stores already recorded are still
// handed out while they live, since get_store looks there first.
void ObjectStoreRegistry::insert_provider(std::string scheme, std::shared_ptr<ObjectStoreProvider> provider) {
  std::unique_lock lock(providers_mu_);
  providers_[std::move(scheme)] = std::move(provider);
}

// Returns null for an unknown scheme. The caller gets its own reference, so the provider outlives
// the lock even if it is replaced meanwhile.
std::shared_ptr<ObjectStoreProvider> ObjectStoreRegistry::get_provider(std::string_view scheme) const {
  std::shared_lock lock(providers_mu_);
  auto it = providers_.find(std::string(scheme));
  return it == providers_.end() ? nullptr : it->second;
}

size_t ObjectStoreRegistry::active_entries() const {
  std::shared_lock lock(stores_mu_);
  return stores_.size();
}

Result<ObjectStoreRef> ObjectStoreRegistry::get_store(Url url, const ObjectStoreParams& params) {
  Key key{object_store_prefix(url), params};
  bool found = false;
  {
    std::shared_lock lock(stores_mu_);
    if (auto it = stores_.find(key); it != stores_.end()) {
      found = true;
      // lock() tests and takes ownership in one step, so the store cannot be destroyed between the
      // check and the return.
      if (auto live = it->second.lock()) return live;
    }
  }
  if (found) {
    // A shared lock cannot be upgraded, and another thread may have put a live store here in
    // between, so the entry is looked up again and erased only if it is still expired.
    std::unique_lock lock(stores_mu_);
    if (auto it = stores_.find(key); it != stores_.end() && it->second.expired()) stores_.erase(it);
  }
  auto provider = get_provider(url.scheme());
  if (!provider) {
    std::string msg = fmt::format("No object store provider found for scheme: '{}'", url.scheme());
    // get_provider has released this mutex by now, so the thread does not lock it twice. The
    // schemes are listed in hash order, which is not fixed.
    std::shared_lock lock(providers_mu_);
    std::vector<std::string> schemes;
    for (const auto& [s, _] : providers_) schemes.push_back(s);
    msg += fmt::format("\nValid schemes: {}", fmt::join(schemes, ", "));
    return std::unexpected(VimraError::invalid_input(msg));
  }
  // No lock is held while the provider builds the store.
  auto store = VIMRA_TRY(provider->new_store(url, params));
  // Tracing wraps the provider's client and the caller's wrapper goes outside it, so a request the
  // wrapper answers itself is not traced. Both are added before the store is recorded, so a store
  // found later already has them and is not wrapped again.
  ClientRef traced = std::make_shared<TracedObjectStore>(store->inner);
  store->inner = params.store_wrapper ? params.store_wrapper->wrap(std::move(traced)) : std::move(traced);
  {
    // Two threads that both missed each build a store. The later one takes the entry and serves
    // later callers, while the other thread goes on with its own.
    std::unique_lock lock(stores_mu_);
    stores_.insert_or_assign(std::move(key), std::weak_ptr<ObjectStore>(store));
  }
  return store;
}

namespace {

Result<std::pair<ObjectStoreRef, Path>> resolve_through_registry(const std::shared_ptr<ObjectStoreRegistry>& registry,
                                                                 std::string_view uri, const ObjectStoreParams& params) {
  Url url = VIMRA_TRY(uri_to_url(uri));
  auto store = VIMRA_TRY(registry->get_store(url, params));
  auto provider = registry->get_provider(url.scheme());
  // Not an input error: get_store has already refused a scheme without a provider.
  if (!provider) return std::unexpected(VimraError::internal("Expected option to have value"));
  auto path = VIMRA_TRY(provider->extract_path(url));
  return std::pair{store, path};
}

}  // namespace

Result<std::pair<ObjectStoreRef, Path>> resolve_uri(const std::shared_ptr<ObjectStoreRegistry>& registry,
                                                    std::string_view uri, const ObjectStoreParams& params) {
  if (params.given_store) {
    // The caller's own store is used as given: neither traced nor recorded.
    const auto& given = *params.given_store;
    // With a given store, neither the registry nor the uri argument is consulted: the path comes
    // from the given URL.
    auto path = Path::parse(given.url.path());
    if (!path) return std::unexpected(VimraError::from_path_error(std::move(path).error()));
    auto store = VIMRA_TRY(build_store({.inner = params.store_wrapper ? params.store_wrapper->wrap(given.client)
                                                                      : given.client,
                                        .scheme = given.url.scheme(),
                                        .block_size = params.block_size.value_or(65536),
                                        .use_constant_size_upload_parts = params.use_constant_size_upload_parts,
                                        .list_is_lexically_ordered = params.list_is_lexically_ordered.value_or(false),
                                        .io_parallelism = 64,
                                        .download_retry_count = 3}));
    return std::pair{ObjectStoreRef(std::move(store)), *std::move(path)};
  }
  return resolve_through_registry(registry, uri, params);
}

ObjectStoreParams with_environment_overrides(ObjectStoreParams params, const EnvLookup& env) {
  // Without options there are none to override.
  if (params.storage_options && !params.storage_options->empty()) {
    // The parameters were taken by value, so moving the options out leaves the caller's own
    // untouched.
    params.storage_options = StorageOptionMap::from_options(std::move(*params.storage_options), env);
  }
  return params;
}

Result<std::pair<ObjectStoreRef, Path>> resolve_dataset_uri(const std::shared_ptr<ObjectStoreRegistry>& registry,
                                                            std::string_view uri, const ObjectStoreParams& given_params,
                                                            const EnvLookup& env) {
  // This comes before the registry lookup because the options are part of the store's key: if an
  // override changes, the same URI gets another store rather than one built with the old options.
  ObjectStoreParams params = with_environment_overrides(given_params, env);
  if (params.given_store) {
    // Built as ObjectStore::make builds a store: neither traced nor recorded, listing in
    // order unless it is a local folder.
    const auto& given = *params.given_store;
    bool is_file = given.url.scheme() == "file";
    auto store = VIMRA_TRY(ObjectStore::make(given.client, given.url, params.block_size, params.store_wrapper,
                                             params.use_constant_size_upload_parts, !is_file,
                                             download_retry_count_of(params)));
    // Path::from reports no error here, whereas resolve_uri parses the given URL's path and can
    // refuse it.
    return std::pair{ObjectStoreRef(std::move(store)), Path::from(given.url.path())};
  }
  return resolve_through_registry(registry, uri, params);
}

}  // namespace vimra::io
