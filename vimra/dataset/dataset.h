#pragma once
// The dataset handle: one version of a dataset with the store, caches and commit handler it
// lives on; moving it to other versions, and the versions committed since it was opened
// (its session is in session.h, opening it in dataset_builder.h). Calls block like the
// store calls under them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/stream.h"
#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_range.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-index/common/scalar_index_loader.h"
#include "vimra-io/object_store.h"
#include "vimra-io/registry.h"
#include "vimra-table/commit_handler.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/manifest.h"
#include "vimra-table/transaction_load.h"
#include "vimra/transaction/commit_config.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra/transaction/transaction.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/dataset/session.h"
#include "vimra/dataset/tags.h"

namespace vimra {

using table_format::ManifestLocation;

// The summary of one version.
struct DatasetVersion {
  uint64_t version = 0;
  table_format::UtcDateTime timestamp;
  std::map<std::string, std::string> metadata;
  // The epoch when the time lies outside the representable dates.
  static DatasetVersion from_manifest(uint64_t version, unsigned __int128 timestamp_ns);
  bool operator==(const DatasetVersion&) const = default;
};

class FileFragment;
class Scanner;
}  // namespace vimra
namespace vimra::index {
class VectorSearchIndex;
}  // namespace vimra::index
namespace vimra {
namespace row_take {
class RangeTakeStream;
}
class DatasetRecordBatchStream;

// The transactions committed after a handle's version, as their loads finish, and the
// handle at the newest of them. Drain `transactions` before asking `latest_dataset`.
class NewerVersions {
 public:
  using Item = std::pair<uint64_t, std::shared_ptr<const Transaction>>;
  io::EngineStream<Item> transactions;
  // The handle at the newest listed version when its manifest loaded, else a copy of the
  // handle the versions were loaded for.
  Result<Dataset> latest_dataset();

 private:
  friend class Dataset;
  NewerVersions(const Dataset& base, io::EngineStream<Item> stream,
                rt::OneshotReceiver<std::pair<std::shared_ptr<const table_format::Manifest>, ManifestLocation>> latest);
  std::shared_ptr<const Dataset> base_;
  rt::OneshotReceiver<std::pair<std::shared_ptr<const table_format::Manifest>, ManifestLocation>> latest_;
};

// A dataset is the loader of its scalar indices (vimra/dataset/scalar_index_open.h).
class Dataset : public index::ScalarIndexLoader {
 public:
  io::ObjectStoreRef object_store;
  objstore::Path base;
  std::string uri;
  std::shared_ptr<const table_format::Manifest> manifest;
  ManifestLocation manifest_location;
  std::shared_ptr<Session> session;
  CommitHandlerRef commit_handler;
  Tags tags;
  VimraCache metadata_cache = VimraCache::no_cache();
  VimraCache index_cache = VimraCache::no_cache();
  std::optional<datafile::FileReaderOptions> file_reader_options;

  // The handle over a manifest already read; the cache views are keyed by the URI.
  static Result<Dataset> from_manifest(io::ObjectStoreRef store, objstore::Path base, std::string uri,
                                       std::shared_ptr<const table_format::Manifest> manifest,
                                       ManifestLocation location, std::shared_ptr<Session> session,
                                       CommitHandlerRef commit_handler,
                                       std::optional<datafile::FileReaderOptions> file_reader_options);

  // The latest version at `uri`, with the builder's defaults (a new session).
  static Result<Dataset> open(std::string uri);
  // A new scanner over a copy of this handle, pinned to its version (vimra/scan/scanner.h).
  Scanner scan() const;

  uint64_t version() const { return manifest->version; }
  // The ids of this version's fragments, made the first time any handle at this version
  // asks (FragmentSeq::id_bitmap) and shared by all of them.
  const RoaringBitmap& fragment_bitmap() const;
  bool is_legacy_storage() const;
  // The newest committed version number, by the commit handler's lookup.
  Result<uint64_t> latest_version_id() const;

  // The newest manifest: from the cache, else the handle's own when it is that version
  // (same e_tag), else read. Nothing is cached here.
  Result<std::pair<std::shared_ptr<const table_format::Manifest>, ManifestLocation>> latest_manifest() const;
  // Moves this handle to the newest version; on error it stays where it was.
  Status checkout_latest();
  Result<Dataset> checkout_version(const Ref& ref) const;
  Result<Dataset> checkout_by_version(uint64_t version) const;
  // Every committed version, oldest first.
  Result<std::vector<DatasetVersion>> list_versions() const;
  // The blob sub-dataset `_blobs` at the version this manifest records; none without one.
  Result<std::optional<Dataset>> open_blob_dataset() const;

  // Every version above this handle's, from one listing: manifests and transactions
  // through the caches, each stage with at most half the store's I/O parallelism.
  NewerVersions load_newer_versions() const;

  // The parts the table-format loads take.
  table_format::DatasetParts parts() const;

  // The scalar index named `index_name`, opened through the index cache.
  Result<std::shared_ptr<const index::ScalarIndex>> load_index(std::string_view column, std::string_view index_name,
                                                               index::MetricsCollector& metrics) const override;
  // The vector index whose uuid text (canonical, lower case) is `uuid`, on `column`, opened
  // through the index cache (vimra/index_access/vector_index_open.h).
  Result<std::shared_ptr<const index::VectorSearchIndex>> open_vector_index(std::string_view column, std::string_view uuid,
                                                                            index::MetricsCollector& metrics) const;

  // Every fragment of this version, in manifest order (vimra/fragment/fragment.h).
  std::vector<FileFragment> get_fragments() const;
  // The live rows of this version, at most 16 fragment counts in flight (vimra/fragment/fragment.h).
  Result<uint64_t> count_rows() const;
  // The live rows that pass the SQL filter, by a scan that reads only the filter's columns
  // (vimra/scan/scanner.h); without a filter the count above.
  Result<uint64_t> count_rows(std::optional<std::string_view> filter) const;

  // Commits the transaction through the commit loop, with no affected rows, and moves this
  // handle to the version it made; on an error the handle stays where it was.
  Status apply_commit(Transaction transaction, const ManifestBuildOptions& options = {},
                      const CommitConfig& config = {});
  // Commits the removal of every segment of the named index; `IndexNotFound` "name={}"
  // when there is none.
  Status drop_index(std::string_view name);

  // The rows at dataset-wide offsets (deleted rows not counted), in offset order, with the
  // projection's columns in the dataset's order (vimra/fragment/take_rows.h).
  Result<arrow::RecordBatch> take(std::span<const uint64_t> offsets, std::shared_ptr<const Schema> projection) const;
  // The rows of every range of dataset positions, one batch per range in range order, at
  // most `width` ranges in flight (vimra/fragment/take_rows.h); a range's error is an IO error in its
  // place, and the ranges after it follow.
  std::unique_ptr<DatasetRecordBatchStream> take_range_stream(rt::BoxStream<RowRange, VimraError> ranges,
                                                              std::shared_ptr<const Schema> projection,
                                                              size_t width) const;
};

// The transaction that made the manifest's version, through the dataset's cache.
Result<std::pair<uint64_t, std::shared_ptr<const Transaction>>> load_version_transaction(const Dataset& dataset,
                                                                                         const table_format::Manifest& manifest);

}  // namespace vimra
