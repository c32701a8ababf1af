#pragma once
// Opening a dataset: which version (latest, by number, by tag), with which session, store
// options and commit handler, and the store, base path and handler an open stands on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vimra-core/error.h"
#include "vimra-file/file_reader_options.h"
#include "vimra-io/object_store.h"
#include "vimra-table/commit_handler.h"
#include "vimra-table/manifest.h"
#include "vimra/dataset/read_params.h"
#include "vimra/dataset/session.h"

namespace vimra {

using table_format::CommitHandlerRef;

class Dataset;

// Which version to open: a number or a tag name.
struct Ref {
  std::variant<uint64_t, std::string> value;
  static Ref version(uint64_t v) { return {v}; }
  static Ref tag(std::string name) { return {std::move(name)}; }
  bool operator==(const Ref&) const = default;
};

// What an open stands on: the store, the base path inside it and the commit handler.
struct OpenedStore {
  io::ObjectStoreRef store;
  objstore::Path base;
  CommitHandlerRef commit_handler;
};

class DatasetBuilder {
 public:
  std::string uri;
  io::ObjectStoreParams store_params;
  CommitHandlerRef commit_handler;
  std::optional<Ref> version;
  std::shared_ptr<Session> session;
  uint64_t index_cache_bytes = kDefaultIndexCacheBytes;
  uint64_t metadata_cache_bytes = kDefaultMetadataCacheBytes;
  std::optional<table_format::Manifest> manifest;
  std::optional<datafile::FileReaderOptions> file_reader_options;

  static DatasetBuilder from_uri(std::string uri);
  DatasetBuilder& with_version(uint64_t v);
  DatasetBuilder& with_tag(std::string name);
  DatasetBuilder& with_session(std::shared_ptr<Session> s);
  DatasetBuilder& with_commit_handler(CommitHandlerRef h);
  DatasetBuilder& with_store_params(io::ObjectStoreParams p);
  // Both cache sizes always; the rest only where the parameters hold a value.
  DatasetBuilder& apply_read_params(const ReadParams& params);

  // The store (the caller's own, else from the session's registry, else a registry of this
  // call alone), the base path and the commit handler.
  Result<OpenedStore> build_object_store() const;
  // Opens the dataset (the builder is used up). Only a missing dataset is `DatasetNotFound`: any other failure of
  // the latest-version lookup (a listing or permission error) is returned as it is, so
  // writers never take a dataset they cannot read for one that is not there.
  Result<Dataset> load();
};

}  // namespace vimra
