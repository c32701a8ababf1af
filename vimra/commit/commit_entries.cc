/*
 * Commits a transaction as a detached version, as a new dataset's first version, or through the
 * ordinary commit loop, and picks the path for a destination. CommitBuilder::execute settles
 * session, store, handler and naming scheme, loads the dataset if there is one, refuses what
 * cannot be done, and only then calls a path that writes. The detached and first-version paths
 * store the transaction file, then publish a manifest built with it. A blob part is committed
 * ahead of the main transaction because the main manifest takes its version. The Dataset methods
 * at the end use the loop and update their handle in place.
 */
#include "vimra/commit/commit_entries.h"

#include <fmt/format.h>

#include "vimra-io/registry.h"
#include "vimra-table/commit_handler_selection.h"
#include "vimra/commit/transaction_write.h"
#include "vimra/dataset/index_list.h"

namespace vimra {

namespace {

using table_format::ManifestLocation;
using table_format::ManifestNamingScheme;

// Marks a version as detached: a drawn 5 becomes 2^63 + 5. execute() tests the same bit to see
// whether a transaction was read at a detached version.
constexpr uint64_t kDetachedBit = uint64_t{1} << 63;

// The generator is seeded from the operating system once per thread, so threads draw without a
// lock. A fixed seed would make separate writers propose the same numbers and collide.
uint64_t random_u64() {
  thread_local Xoshiro256pp rng = Xoshiro256pp::from_os_random();
  return rng.next_u64();
}

// A blob part's own transaction: read at the blob dataset's version, nothing else carried.
Transaction blob_transaction(uint64_t read_version, const Operation& blobs_op) {
  return Transaction::create(read_version, blobs_op);
}

// The doubled braces are fmt's escape for single ones, so the text reads DataStorageFormat {
// file_format: "a", version: "b" }.
std::string format_debug(const DataStorageFormat& f) {
  return fmt::format("DataStorageFormat {{ file_format: \"{}\", version: \"{}\" }}", f.file_format, f.version);
}

}  // namespace

Result<CommittedVersion> allocate_detached_version(const Dataset& dataset, const io::ObjectStore& store,
                                                   const table_format::CommitHandler& handler,
                                                   const Transaction& transaction, const ManifestBuildOptions& options,
                                                   const CommitConfig& config, std::optional<uint64_t> blob_version,
                                                   const CommitEnv& env) {
  // A retry needs only a new manifest, since the transaction is the same whichever number wins.
  // With num_retries at 0 the file is still written, and the call then ends in the conflict error
  // below.
  VIMRA_ASSIGN_OR_RETURN(std::string transaction_file, write_transaction_file(store, dataset.base, transaction));
  JitterBackoff backoff;
  while (backoff.attempt() < config.num_retries) {
    const uint64_t candidate = random_u64() | kDetachedBit;
    // The manifest is built anew on each pass because the candidate is its version; one built for
    // a taken number cannot be reused.
    VIMRA_ASSIGN_OR_RETURN(NextManifest next,
                           prepare_next_manifest(dataset, store, handler, transaction, transaction_file, options,
                                                 blob_version, candidate, false));
    auto published = publish_next_manifest(store, handler, dataset.base, next, options, ManifestNamingScheme::V2);
    if (published) return CommittedVersion{std::move(next.manifest), *std::move(published)};
    // Only a conflict leads to another draw. A different number would not cure any other failure,
    // so that goes back at once with its own error.
    if (!published.error().is_conflict()) return std::unexpected(*published.error().error());
    env.clock->sleep_for(std::chrono::milliseconds(backoff.next_backoff().count()));
  }
  return std::unexpected(VimraError::commit_conflict(
      0, fmt::format("Failed find unused random u64 after {} retries.", config.num_retries)));
}

Result<std::optional<uint64_t>> commit_blob_part(const Dataset& dataset, const io::ObjectStore& store,
                                                 const table_format::CommitHandler& handler,
                                                 const Transaction& transaction, const ManifestBuildOptions& options,
                                                 const CommitConfig& config, const CommitEnv& env) {
  if (!transaction.blobs_op) return std::nullopt;
  VIMRA_ASSIGN_OR_RETURN(auto blobs, dataset.open_blob_dataset());
  if (!blobs) {
    return std::unexpected(
        VimraError::invalid_input("The transaction has a blob operation but the dataset has no blob dataset"));
  }
  // The blob dataset supplies the base path and the read version, because the main dataset's read
  // version counts a different history. Store and handler are the main dataset's. The blob
  // manifest gets no blob version of its own, hence the nullopt.
  VIMRA_ASSIGN_OR_RETURN(auto committed,
                         allocate_detached_version(*blobs, store, handler,
                                                   blob_transaction(blobs->version(), *transaction.blobs_op), options,
                                                   config, std::nullopt, env));
  return committed.manifest.version;
}

Result<CommittedVersion> commit_detached_transaction(const Dataset& dataset, const io::ObjectStore& store,
                                                     const table_format::CommitHandler& handler,
                                                     const Transaction& transaction,
                                                     const ManifestBuildOptions& options, const CommitConfig& config,
                                                     const CommitEnv& env) {
  // Runs ahead of both commits, so a transaction that fails the check leaves neither a blob
  // version nor a transaction file behind.
  VIMRA_TRY(check_stored_text(transaction));
  // The blob version is a random number known only after this commit, and the main manifest has to
  // be built with it. If this step fails, the main transaction is not attempted.
  VIMRA_ASSIGN_OR_RETURN(std::optional<uint64_t> blob_version,
                         commit_blob_part(dataset, store, handler, transaction, options, config, env));
  return allocate_detached_version(dataset, store, handler, transaction, options, config, blob_version, env);
}

Result<CommittedVersion> commit_first_manifest(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                                               const objstore::Path& base, const Transaction& transaction,
                                               const ManifestBuildOptions& options, ManifestNamingScheme scheme,
                                               const VimraCache& metadata_cache, std::optional<uint64_t> blob_version) {
  VIMRA_ASSIGN_OR_RETURN(std::string transaction_file, write_transaction_file(store, base, transaction));
  // The null manifest and the empty list stand for a previous version that does not exist.
  VIMRA_ASSIGN_OR_RETURN(NextManifest next,
                         manifest_from_transaction(transaction, nullptr, {}, transaction_file, options, blob_version));
  auto published = publish_next_manifest(store, handler, base, next, options, scheme);
  if (!published) {
    // There is one attempt and no loop: moving on to another number would lay first-version
    // contents over a dataset someone else has just created.
    if (published.error().is_conflict()) return std::unexpected(VimraError::dataset_already_exists(base.as_str()));
    return std::unexpected(*published.error().error());
  }
  // Cached only after publishing, so the cache never holds a version that lost the race, and
  // before the moves below empty the manifest and the location.
  cache_committed_version(metadata_cache, transaction, next.manifest, *published);
  return CommittedVersion{std::move(next.manifest), *std::move(published)};
}

Result<CommittedVersion> commit_new_dataset(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                                            const objstore::Path& base, const std::string& uri,
                                            const Transaction& transaction, const ManifestBuildOptions& options,
                                            ManifestNamingScheme scheme, const Session& session) {
  VIMRA_TRY(check_stored_text(transaction));
  std::optional<uint64_t> blob_version;
  if (transaction.blobs_op) {
    // The blob dataset's entries go under its own prefix: a failed main commit must not
    // leave them under the main dataset's keys.
    VIMRA_ASSIGN_OR_RETURN(auto blobs,
                           commit_first_manifest(store, handler, base.child("_blobs"),
                                                 blob_transaction(0, *transaction.blobs_op), options, scheme,
                                                 session.file_metadata_cache.with_key_prefix(uri + "/_blobs"),
                                                 std::nullopt));
    blob_version = blobs.manifest.version;
  }
  return commit_first_manifest(store, handler, base, transaction, options, scheme,
                               session.file_metadata_cache.with_key_prefix(uri), blob_version);
}

Result<Dataset> CommitBuilder::execute(Transaction transaction) {
  const auto* given = std::get_if<std::shared_ptr<const Dataset>>(&dest_);
  std::shared_ptr<Session> session = session_;
  // A session set on the builder wins, then the open dataset's own, and a new default one is made
  // only for a URI without either.
  if (!session) session = given ? (*given)->session : Session::new_default();

  io::ObjectStoreRef store;
  objstore::Path base;
  table_format::CommitHandlerRef handler;
  std::string uri;
  std::optional<Dataset> existing;
  if (given) {
    // An open dataset brings its own store, base and handler, so the builder's store parameters,
    // handler and store are not consulted here. The uri stays empty, which is fine because only
    // the URI path goes on to use it.
    store = (*given)->object_store;
    base = (*given)->base;
    handler = (*given)->commit_handler;
    existing = **given;
  } else {
    uri = std::get<std::string>(dest_);
    std::optional<io::ObjectStoreParams> params;
    if (store_params_) params = io::with_environment_overrides(*store_params_);
    // The store is opened before the handler is chosen: when both fail the store's error is
    // the one given, and an "s3+ddb" handler checks no table for a store that cannot open.
    VIMRA_ASSIGN_OR_RETURN(auto opened,
                           io::resolve_dataset_uri(session->store_registry, uri, params.value_or(io::ObjectStoreParams{})));
    // A given handler is taken as it is only together with a given store. On its own it is passed
    // to the selection along with the URI and the parameters.
    if (commit_handler_ && object_store_) {
      handler = commit_handler_;
    } else {
      VIMRA_ASSIGN_OR_RETURN(handler, table_format::choose_commit_handler(uri, commit_handler_, params));
    }
    // The URI is resolved even when the caller supplies a store, because the base path comes from
    // that result.
    store = object_store_ ? object_store_ : opened.first;
    base = opened.second;

    ReadParams read;
    read.session = session;
    read.store_options = store_params_;
    read.commit_handler = commit_handler_;
    DatasetBuilder loader = DatasetBuilder::from_uri(uri);
    loader.apply_read_params(read);
    // A detached version is not the latest of the main history, so it has to be asked for by
    // number. For any other read version the loader is given no number.
    if (transaction.read_version & kDetachedBit) loader.with_version(transaction.read_version);
    auto loaded = loader.load();
    // Nothing there yet is no error: the transaction may create the dataset.
    const bool absent = !loaded && (loaded.error().kind() == VimraError::Kind::DatasetNotFound ||
                                    loaded.error().kind() == VimraError::Kind::NotFound);
    // Other load errors return here. Treating them as absence would let an Overwrite take the
    // creation path for a dataset that exists but could not be read.
    if (!absent) existing = VIMRA_TRY(std::move(loaded));
  }

  if (!existing && !transaction.operation.is<op::Overwrite>()) {
    return std::unexpected(
        VimraError::dataset_not_found(base.as_str(), "The dataset must already exist unless the operation is Overwrite"));
  }

  ManifestNamingScheme scheme = ManifestNamingScheme::V1;
  ManifestBuildOptions options;
  // An existing dataset keeps its naming scheme and its row id setting whatever the builder says;
  // the builder's two switches count only for a new one.
  if (existing) {
    scheme = existing->manifest_location.naming_scheme;
    options.stable_row_ids = (existing->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  } else {
    scheme = v2_paths_ ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
    options.stable_row_ids = stable_row_ids_.value_or(false);
  }
  if (storage_format_) {
    DataStorageFormat requested = DataStorageFormat::of(*storage_format_);
    // An Overwrite may change the storage format because it replaces the data. Other operations
    // must ask for the format already in use, or for none.
    if (existing && requested != existing->manifest->data_storage_format && !transaction.operation.is<op::Overwrite>()) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Storage format mismatch. Existing dataset uses {}, but new data uses {}",
                      format_debug(existing->manifest->data_storage_format), format_debug(requested))));
    }
    options.requested_storage_format = requested;
  }

  CommittedVersion committed;
  if (existing && detached_) {
    if (scheme == ManifestNamingScheme::V1) {
      return std::unexpected(VimraError::not_supported("detached commits cannot be used with v1 manifest paths"));
    }
    VIMRA_ASSIGN_OR_RETURN(committed, commit_detached_transaction(*existing, *store, *handler, transaction, options,
                                                                  config_, env_));
  } else if (existing) {
    // The affected rows are moved out of the builder, which is why a second execute() on it would
    // not see them.
    VIMRA_ASSIGN_OR_RETURN(committed, commit_transaction(*existing, *store, *handler, transaction, options, config_,
                                                         scheme, std::move(affected_rows_), env_));
  } else if (detached_) {
    return std::unexpected(
        VimraError::not_supported("detached commits cannot currently be used to create new datasets"));
  } else {
    VIMRA_ASSIGN_OR_RETURN(committed,
                           commit_new_dataset(*store, *handler, base, uri, transaction, options, scheme, *session));
  }

  auto manifest = std::make_shared<const table_format::Manifest>(std::move(committed.manifest));
  // The caller's dataset is const and stays at its old version; the result is a copy with session,
  // location and manifest replaced. The location is still intact here, as only the manifest was
  // moved out of the committed version above.
  if (given) {
    Dataset out = **given;
    out.session = session;
    out.manifest_location = committed.location;
    out.manifest = std::move(manifest);
    return out;
  }
  return Dataset::from_manifest(store, base, uri, std::move(manifest), std::move(committed.location), session, handler,
                                std::nullopt);
}

Status Dataset::apply_commit(Transaction transaction, const ManifestBuildOptions& options, const CommitConfig& config) {
  VIMRA_ASSIGN_OR_RETURN(CommittedVersion committed,
                         commit_transaction(*this, *object_store, *commit_handler, transaction, options, config,
                                            manifest_location.naming_scheme, std::nullopt));
  // Reached only on success, so after a failed commit the handle still shows the version it had.
  manifest = std::make_shared<const table_format::Manifest>(std::move(committed.manifest));
  manifest_location = std::move(committed.location);
  return {};
}

Status Dataset::drop_index(std::string_view name) {
  VIMRA_ASSIGN_OR_RETURN(auto indices, load_index_section(*this));
  std::vector<IndexMetadata> removed;
  // Several entries can share a name, and they must all go. With entries a, a and b, dropping a
  // collects two.
  for (const auto& i : *indices)
    if (i.name == name) removed.push_back(i);
  if (removed.empty()) return std::unexpected(VimraError::index_not_found(fmt::format("name={}", name)));
  // A drop is a CreateIndex that adds nothing and removes the collected entries, so it meets
  // concurrent commits under the CreateIndex rules.
  return apply_commit(Transaction::create(version(), op::CreateIndex{{}, std::move(removed)}));
}

}  // namespace vimra
