#pragma once
// The ways into a commit besides the loop itself: detached versions, the first version of
// a new dataset, and the commit builder that picks one of them (or the loop) for a
// destination given as an open dataset or a URI.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vimra-core/error.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra/commit/commit.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// A version with its top bit set, drawn at random: outside the main history, so it never
// conflicts with ordinary writers. The transaction file is written once; a drawn number
// that is taken is drawn again after a jittered wait, at most `num_retries` times.
Result<CommittedVersion> allocate_detached_version(const Dataset& dataset, const io::ObjectStore& store,
                                                   const table_format::CommitHandler& handler,
                                                   const Transaction& transaction, const ManifestBuildOptions& options,
                                                   const CommitConfig& config, std::optional<uint64_t> blob_version,
                                                   const CommitEnv& env = {});
// The transaction's blob part, committed as a detached version of the dataset's blob
// dataset (`_blobs`); that version, or none when the transaction has no blob part. A
// dataset without a blob dataset cannot take one: `InvalidInput`.
Result<std::optional<uint64_t>> commit_blob_part(const Dataset& dataset, const io::ObjectStore& store,
                                                 const table_format::CommitHandler& handler,
                                                 const Transaction& transaction, const ManifestBuildOptions& options,
                                                 const CommitConfig& config, const CommitEnv& env);
// The blob part first (as a detached version of `_blobs`), then the transaction.
Result<CommittedVersion> commit_detached_transaction(const Dataset& dataset, const io::ObjectStore& store,
                                                     const table_format::CommitHandler& handler,
                                                     const Transaction& transaction,
                                                     const ManifestBuildOptions& options, const CommitConfig& config,
                                                     const CommitEnv& env = {});

// The first manifest of the dataset at `base`; a version already there means someone else
// created it: `DatasetAlreadyExists` with the base path.
Result<CommittedVersion> commit_first_manifest(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                                               const objstore::Path& base, const Transaction& transaction,
                                               const ManifestBuildOptions& options,
                                               table_format::ManifestNamingScheme scheme,
                                               const VimraCache& metadata_cache, std::optional<uint64_t> blob_version);
// `_blobs` first when the transaction has a blob part (cached under its own prefix), then
// the dataset.
Result<CommittedVersion> commit_new_dataset(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                                            const objstore::Path& base, const std::string& uri,
                                            const Transaction& transaction, const ManifestBuildOptions& options,
                                            table_format::ManifestNamingScheme scheme, const Session& session);

using WriteDestination = std::variant<std::shared_ptr<const Dataset>, std::string>;

class CommitBuilder {
 public:
  explicit CommitBuilder(WriteDestination dest) : dest_(std::move(dest)) {}

  CommitBuilder& with_affected_rows(RowIdTreeMap rows) { affected_rows_ = std::move(rows); return *this; }
  CommitBuilder& with_store_params(io::ObjectStoreParams p) { store_params_ = std::move(p); return *this; }
  CommitBuilder& with_commit_handler(table_format::CommitHandlerRef h) { commit_handler_ = std::move(h); return *this; }
  CommitBuilder& with_object_store(io::ObjectStoreRef s) { object_store_ = std::move(s); return *this; }
  CommitBuilder& with_session(std::shared_ptr<Session> s) { session_ = std::move(s); return *this; }
  CommitBuilder& enable_v2_manifest_paths(bool on) { v2_paths_ = on; return *this; }
  CommitBuilder& with_detached(bool on) { detached_ = on; return *this; }
  CommitBuilder& use_stable_row_ids(bool on) { stable_row_ids_ = on; return *this; }
  CommitBuilder& with_storage_format(VimraFileVersion v) { storage_format_ = v; return *this; }
  CommitBuilder& with_commit_config(CommitConfig c) { config_ = c; return *this; }
  CommitBuilder& with_env(CommitEnv e) { env_ = std::move(e); return *this; }

  // Commits and returns a handle at the committed version. Checks that refuse the commit
  // (no dataset for a non-Overwrite, a storage format mismatch, detached on V1 names or on
  // a new dataset) come before anything is written. A builder commits once.
  Result<Dataset> execute(Transaction transaction);

 private:
  WriteDestination dest_;
  std::optional<RowIdTreeMap> affected_rows_;
  std::optional<io::ObjectStoreParams> store_params_;
  table_format::CommitHandlerRef commit_handler_;
  io::ObjectStoreRef object_store_;
  std::shared_ptr<Session> session_;
  bool v2_paths_ = false;
  bool detached_ = false;
  std::optional<bool> stable_row_ids_;
  std::optional<VimraFileVersion> storage_format_;
  CommitConfig config_;
  CommitEnv env_;
};

}  // namespace vimra
