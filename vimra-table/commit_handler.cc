#include "vimra-table/commit_handler.h"


namespace vimra::table_format {

CommitResult<ManifestLocation> CommitHandler::commit_staged(Manifest& manifest,
                                                            std::optional<std::vector<IndexMetadata>> indices,
                                                            const Path& base, const io::ObjectStore& store,
                                                            const ManifestWriter& writer, ManifestNamingScheme scheme,
                                                            const std::function<Status()>& before_publish,
                                                            const std::function<void()>& after_publish) const {
  ManifestWriter then_wait = [&](const io::ObjectStore& s, Manifest& m, std::optional<std::vector<IndexMetadata>> i,
                                 const Path& path) -> Result<io::WriteResult> {
    VIMRA_ASSIGN_OR_RETURN(io::WriteResult written, writer(s, m, std::move(i), path));
    VIMRA_TRY(before_publish());
    return written;
  };
  auto committed = commit(manifest, std::move(indices), base, store, then_wait, scheme);
  if (committed && after_publish) after_publish();
  return committed;
}

CommitResult<ManifestLocation> RenameCommitHandler::commit(Manifest& manifest,
                                                           std::optional<std::vector<IndexMetadata>> indices,
                                                           const Path& base, const io::ObjectStore& store,
                                                           const ManifestWriter& writer,
                                                           ManifestNamingScheme scheme) const {
  return commit_staged(manifest, std::move(indices), base, store, writer, scheme, [] { return Status{}; });
}

CommitResult<ManifestLocation> RenameCommitHandler::commit_staged(Manifest& manifest,
                                                                  std::optional<std::vector<IndexMetadata>> indices,
                                                                  const Path& base, const io::ObjectStore& store,
                                                                  const ManifestWriter& writer,
                                                                  ManifestNamingScheme scheme,
                                                                  const std::function<Status()>& before_publish,
                                                                  const std::function<void()>& after_publish) const {
  Path final_path = scheme.manifest_path(base, manifest.version);
  Path staging = VIMRA_TRY(make_staging_manifest_path(final_path));
  // The file is built in memory and put under the staging name in one request. The put
  // syncs the file but not its folder: nobody reads the staging name, and the rename below
  // syncs the folder that gains the final name, which is what makes the version durable.
  // For the same reason the put writes the staging name itself rather than a name of its
  // own renamed to it. A failed put leaves at most the staging name behind (with part of
  // the bytes): no manifest reads it, and no listing takes it for a version.
  io::ObjectStoreRef built = VIMRA_TRY(io::ObjectStore::memory());
  Path built_path = Path::from("staged");
  VIMRA_TRY(writer(*built, manifest, std::move(indices), built_path));
  objstore::Bytes bytes = VIMRA_TRY(built->read_whole_object(built_path));
  objstore::PutOptions put_options;
  put_options.sync_folder = false;
  put_options.in_place = true;
  const uint64_t size = bytes.size();
  if (auto put = store.inner->put_opts(staging, std::move(bytes), put_options); !put) {
    return std::unexpected(CommitError(VimraError::from_object_store_error(put.error())));
  }
  // What must be durable before the version appears, waited for beside the staging put.
  if (auto ready = before_publish(); !ready) {
    (void)store.inner->delete_object(staging);
    return std::unexpected(CommitError(std::move(ready.error())));
  }
  // The rename decides, and the folder's sync after it makes the version durable; what the
  // caller let go in between (after_publish) cannot change either. Another writer that
  // renames its version into the folder meanwhile syncs the folder too, with this name in it.
  objstore::RenameOptions unsynced;
  unsynced.sync_folder = false;
  auto renamed = store.inner->rename_if_not_exists_opts(staging, final_path, unsynced);
  if (!renamed) {
    if (renamed.error().kind() == objstore::ErrorKind::AlreadyExists) {
      (void)store.inner->delete_object(staging);
      return std::unexpected(CommitError::commit_conflict());
    }
    return std::unexpected(CommitError(VimraError::from_object_store_error(renamed.error())));
  }
  if (after_publish) after_publish();
  if (auto synced = store.inner->sync_folder(base.child(kVersionsDir)); !synced) {
    return std::unexpected(CommitError(VimraError::from_object_store_error(synced.error())));
  }
  // The put's e-tag was the staging object's.
  return ManifestLocation{manifest.version, final_path, size, scheme, std::nullopt};
}

CommitResult<ManifestLocation> ConditionalPutCommitHandler::commit(Manifest& manifest,
                                                                   std::optional<std::vector<IndexMetadata>> indices,
                                                                   const Path& base, const io::ObjectStore& store,
                                                                   const ManifestWriter& writer,
                                                                   ManifestNamingScheme scheme) const {
  Path final_path = scheme.manifest_path(base, manifest.version);
  // The whole file is built in a store of this call alone, so the one create-only put
  // below is the only request that can make the version appear.
  io::ObjectStoreRef staging = VIMRA_TRY(io::ObjectStore::memory());
  Path staged = Path::from("dummy");
  VIMRA_TRY(writer(*staging, manifest, std::move(indices), staged));
  objstore::Bytes bytes = VIMRA_TRY(staging->read_whole_object(staged));
  auto put = store.inner->put_opts(final_path, bytes, {objstore::PutMode::create()});
  if (!put) {
    auto kind = put.error().kind();
    if (kind == objstore::ErrorKind::AlreadyExists || kind == objstore::ErrorKind::Precondition) {
      return std::unexpected(CommitError::commit_conflict());
    }
    return std::unexpected(CommitError(VimraError::from_object_store_error(put.error())));
  }
  return ManifestLocation{manifest.version, final_path, bytes.size(), scheme, put->e_tag};
}

CommitResult<ManifestLocation> UnsafeCommitHandler::commit(Manifest& manifest,
                                                           std::optional<std::vector<IndexMetadata>> indices,
                                                           const Path& base, const io::ObjectStore& store,
                                                           const ManifestWriter& writer,
                                                           ManifestNamingScheme scheme) const {
  Path final_path = scheme.manifest_path(base, manifest.version);
  io::WriteResult written = VIMRA_TRY(writer(store, manifest, std::move(indices), final_path));
  return ManifestLocation{manifest.version, final_path, written.size, scheme, written.e_tag};
}

}  // namespace vimra::table_format
