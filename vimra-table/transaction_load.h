#pragma once
// The loads a commit makes: the transaction of one version, through the metadata cache,
// and every version committed since the one a commit read. They take the parts of a
// dataset they use and the conversion of the stored record into the caller's in-memory
// transaction, so they stand before the dataset object does.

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

// Loads a manifest per version at a time, and a transaction per loaded manifest, each
// stage at most this many at once: half the store's I/O parallelism, at least 1.
size_t newer_versions_load_limit(const io::ObjectStore& store);

template <typename T>
struct NewerVersions {
  // The newest listed version above the threshold, for the caller to open a handle on;
  // none when there is no newer version or its manifest failed to load.
  std::optional<std::pair<std::shared_ptr<const Manifest>, ManifestLocation>> latest;
  // One item per newer version (or its error), and the listing's error if it failed.
  std::vector<Result<std::pair<uint64_t, std::shared_ptr<const T>>>> transactions;
};

// Every version above `threshold` from the newest-first listing: their manifests and
// transactions loaded (through the caches) with at most the load limit of each in flight.
template <typename T>
NewerVersions<T> load_newer_versions(const DatasetParts& dataset, uint64_t threshold,
                                     ManifestLocationStream newest_first, TransactionConversion<T> convert) {
  NewerVersions<T> out;
  std::vector<ManifestLocation> admitted;
  for (;;) {
    auto next = newest_first.next();
    if (!next) {
      out.transactions.push_back(std::unexpected(std::move(next).error()));
      break;
    }
    if (!*next) break;
    if ((*next)->version > threshold) admitted.push_back(std::move(**next));
  }
  size_t limit = newer_versions_load_limit(*dataset.store);
  using Item = Result<std::pair<uint64_t, std::shared_ptr<const T>>>;
  using Loaded = std::pair<Result<std::shared_ptr<const Manifest>>, std::optional<Item>>;
  for (size_t start = 0; start < admitted.size(); start += limit) {
    size_t end = std::min(admitted.size(), start + limit);
    std::vector<rt::Future<Loaded>> window;
    for (size_t i = start; i < end; ++i) {
      window.push_back(rt::spawn([dataset, location = admitted[i], convert]() -> Loaded {
        auto manifest = load_listed_manifest(dataset, location);
        if (!manifest) return {std::move(manifest), std::nullopt};
        return {manifest, load_version_transaction<T>(dataset, **manifest, convert)};
      }));
    }
    for (size_t i = start; i < end; ++i) {
      auto joined = window[i - start].get();
      if (!joined) {
        out.transactions.push_back(std::unexpected(VimraError::from_join_error(std::move(joined).error())));
        continue;
      }
      auto& [manifest, item] = *joined;
      if (!manifest) {
        out.transactions.push_back(std::unexpected(std::move(manifest).error()));
        continue;
      }
      if (i == 0) out.latest = std::pair{*manifest, admitted[0]};
      out.transactions.push_back(std::move(*item));
    }
  }
  return out;
}

}  // namespace vimra::table_format
