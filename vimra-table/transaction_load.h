#pragma once
// The loads a commit makes of one version: its manifest and its transaction, through the
// metadata cache. They take the parts of a dataset they use and the conversion of the
// stored record into the caller's in-memory transaction, so they stand before the dataset
// object does; the dataset runs them for every version committed since a commit read.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/rt/pool.h"
#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/manifest.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra-table/transaction.pb.h"

namespace vimra::table_format {

// What the loads use of a dataset.
struct DatasetParts {
  std::shared_ptr<const io::ObjectStore> store;
  Path base;
  std::string uri;
  VimraCache metadata_cache = VimraCache::no_cache();
  VimraCache index_cache = VimraCache::no_cache();
};

template <typename T>
using TransactionConversion = std::function<Result<T>(vimra::table::Transaction&&)>;

// The whole object {base}/_transactions/{name} decoded as one transaction record; a
// missing file and undecodable bytes are `IO`.
Result<vimra::table::Transaction> read_transaction_message(const io::ObjectStore& store, const Path& base,
                                                           const std::string& name);

template <typename T>
Result<T> read_transaction_file(const io::ObjectStore& store, const Path& base, const std::string& name,
                                const TransactionConversion<T>& convert) {
  VIMRA_ASSIGN_OR_RETURN(vimra::table::Transaction message, read_transaction_message(store, base, name));
  return convert(std::move(message));
}

// `Internal` "Dataset version {} does not have a transaction file" for a manifest without one.
Status check_transaction_file(const Manifest& manifest);

// The transaction of the manifest's version: cached under "txn/{version}", else read,
// converted and cached. Nothing is cached after a failure.
template <typename T>
Result<std::pair<uint64_t, std::shared_ptr<const T>>> load_version_transaction(const DatasetParts& dataset,
                                                                               const Manifest& manifest,
                                                                               const TransactionConversion<T>& convert) {
  uint64_t version = manifest.version;
  TransactionCacheKey<T> key(version);
  if (auto hit = dataset.metadata_cache.get_by_key(key)) return std::pair{version, std::move(hit)};
  VIMRA_TRY(check_transaction_file(manifest));
  VIMRA_ASSIGN_OR_RETURN(T transaction,
                         read_transaction_file<T>(*dataset.store, dataset.base, *manifest.transaction_file, convert));
  auto shared = std::make_shared<const T>(std::move(transaction));
  dataset.metadata_cache.insert_by_key(key, shared);
  return std::pair{version, std::shared_ptr<const T>(shared)};
}

// The manifest of a listed version: cached under its location's key, else loaded (reader
// flags tested) and cached.
Result<std::shared_ptr<const Manifest>> load_listed_manifest(const DatasetParts& dataset,
                                                             const ManifestLocation& location);

// How many manifest loads, and how many transaction loads, run at once when newer versions
// are loaded: half the store's I/O parallelism, at least 1.
size_t newer_versions_load_limit(const io::ObjectStore& store);

}  // namespace vimra::table_format
