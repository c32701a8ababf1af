#pragma once
// The object-store registry: one provider per URL scheme, and the stores it has built,
// held by weak reference so that datasets opened with the same location prefix and equal
// parameters share one live store.

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "vimra-io/object_store.h"
#include "vimra-io/storage_options.h"

namespace vimra::io {

class ObjectStoreProvider {
 public:
  virtual ~ObjectStoreProvider() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) = 0;
  // The dataset's base path inside the store.
  virtual Result<Path> extract_path(const Url& url) const;
};

// The URL's path parsed as an object path; InvalidInput "Invalid path in URL: {}".
Result<Path> default_extract_path(const Url& url);

class FileStoreProvider final : public ObjectStoreProvider {
 public:
  std::string debug_string() const override { return "FileStoreProvider"; }
  Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) override;
  Result<Path> extract_path(const Url& url) const override;
};

class MemoryStoreProvider final : public ObjectStoreProvider {
 public:
  std::string debug_string() const override { return "MemoryStoreProvider"; }
  Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) override;
  Result<Path> extract_path(const Url& url) const override;
};

// "file://", "file-object-store://" and "memory://" for those schemes; otherwise the URL
// with an empty path ("s3://bucket").
std::string object_store_prefix(const Url& url);

class ObjectStoreRegistry {
 public:
  // The eight schemes: memory, file, file-object-store, s3, s3+ddb, az, gs, oss.
  static std::shared_ptr<ObjectStoreRegistry> make_default();
  // A registry without providers (tests register their own).
  static std::shared_ptr<ObjectStoreRegistry> make_empty();

  void insert_provider(std::string scheme, std::shared_ptr<ObjectStoreProvider> provider);
  std::shared_ptr<ObjectStoreProvider> get_provider(std::string_view scheme) const;
  // A live store for the key (prefix, params), or a new one from the scheme's provider.
  Result<ObjectStoreRef> get_store(Url url, const ObjectStoreParams& params);

  // Entries held (live or dead), for tests.
  size_t active_entries() const;

 private:
  struct Key {
    std::string prefix;
    ObjectStoreParams params;
    bool operator==(const Key& o) const { return prefix == o.prefix && params == o.params; }
  };
  // Keyed per registry, from the system's random source, so that keys chosen from outside
  // cannot be made to collide.
  struct KeyHash {
    uint64_t key = 0;
    size_t operator()(const Key& k) const { return keyed_hash(key, k.prefix) ^ k.params.hash(key) * 31; }
  };
  static KeyHash random_key_hash();

  mutable std::shared_mutex providers_mu_;
  std::unordered_map<std::string, std::shared_ptr<ObjectStoreProvider>> providers_;
  mutable std::shared_mutex stores_mu_;
  std::unordered_map<Key, std::weak_ptr<ObjectStore>, KeyHash> stores_{16, random_key_hash()};
};

// A location to its store and its path inside the store. A store given in the parameters
// is used as it is (block size 65536 unless given, 3 download retries, listing in order only
// when the parameters say so); its URL's path must parse as an object path (`IO` if not).
Result<std::pair<ObjectStoreRef, Path>> resolve_uri(const std::shared_ptr<ObjectStoreRegistry>& registry,
                                                    std::string_view uri, const ObjectStoreParams& params);

// The parameters with the caller's storage options under the environment's overrides
// (StorageOptionMap::from_options); parameters without options, or with none, unchanged.
// Applying it twice gives what applying it once gives.
ObjectStoreParams with_environment_overrides(ObjectStoreParams params, const EnvLookup& env = process_env());

// The same, as the dataset builder opens its store: a given store is built by
// ObjectStore::make (block size 4096 for "file", else 65536, unless given; listing in order
// unless "file"; download retries from the storage options) over the URL's path split at "/".
// Storage options, when the caller gave any, first take the environment's overrides
// (StorageOptionMap::from_options).
Result<std::pair<ObjectStoreRef, Path>> resolve_dataset_uri(const std::shared_ptr<ObjectStoreRegistry>& registry,
                                                            std::string_view uri, const ObjectStoreParams& params,
                                                            const EnvLookup& env = process_env());

}  // namespace vimra::io
