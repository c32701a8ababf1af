#pragma once
// What a store is opened with: the caller's own client, the block size, credentials, a
// client decorator and the storage options. Apart from the store itself (object_store.h), so
// that the open and write parameters built on it stay cheap to include.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vimra-io/reader.h"
#include "vimra-io/storage_options.h"
#include "vimra-io/url.h"

namespace cloud {
class CredentialProvider;
}  // namespace cloud

namespace vimra::io {

// A decorator for store clients given with the parameters.
class StoreWrapper {
 public:
  virtual ~StoreWrapper() = default;
  virtual std::string debug_string() const { return "StoreWrapper"; }
  virtual ClientRef wrap(ClientRef client) = 0;
};

// Credentials for cloud stores: the caller's provider, which the store asks before each
// request it signs.
using CredentialProvider = cloud::CredentialProvider;

struct GivenStore {
  ClientRef client;
  Url url;
};

struct ObjectStoreParams {
  std::optional<uint64_t> block_size;
  std::optional<GivenStore> given_store;
  std::chrono::nanoseconds credentials_refresh_offset = std::chrono::seconds(60);
  std::shared_ptr<CredentialProvider> credential_provider;
  std::shared_ptr<StoreWrapper> store_wrapper;
  std::optional<StorageOptions> storage_options;
  bool use_constant_size_upload_parts = false;
  std::optional<bool> list_is_lexically_ordered;

  // Equal parameters may share a live store: clients, wrappers and credential providers
  // compare by identity (two callers with different credentials must never share one
  // store, or one's requests go out signed with the other's keys), option maps by content.
  bool operator==(const ObjectStoreParams& o) const;
  // Consistent with ==, under the hash key `key`.
  size_t hash(uint64_t key = 0) const;
};

// A hash of the bytes under `key`: the registry keys its map with a key of its own.
uint64_t keyed_hash(uint64_t key, std::string_view bytes);

}  // namespace vimra::io
