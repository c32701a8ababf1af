#include "vimra-table/commit_handler.h"


namespace vimra::table_format {

CommitResult<ManifestLocation> RenameCommitHandler::commit(Manifest& manifest,
                                                           std::optional<std::vector<IndexMetadata>> indices,
                                                           const Path& base, const io::ObjectStore& store,
                                                           const ManifestWriter& writer,
                                                           ManifestNamingScheme scheme) const {
  Path final_path = scheme.manifest_path(base, manifest.version);
  Path staging = VIMRA_TRY(make_staging_manifest_path(final_path));
  // A failed write leaves whatever it wrote under the staging name: no manifest reads it.
  io::WriteResult written = VIMRA_TRY(writer(store, manifest, std::move(indices), staging));
  // The local store syncs the staging file on put and the folder after the rename, so
  // a success here is on disk.
  auto renamed = store.inner->rename_if_not_exists(staging, final_path);
  if (!renamed) {
    if (renamed.error().kind() == objstore::ErrorKind::AlreadyExists) {
      (void)store.inner->delete_object(staging);
      return std::unexpected(CommitError::commit_conflict());
    }
    return std::unexpected(CommitError(VimraError::from_object_store_error(renamed.error())));
  }
  // The writer's e-tag was the staging object's.
  return ManifestLocation{manifest.version, final_path, written.size, scheme, std::nullopt};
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
