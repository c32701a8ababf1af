#include "vimra-table/commit_handler.h"

#include "vimra-io/commit.h"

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
  auto committed = io::conditional_put_commit(store, final_path, [&](const io::ObjectStore& s, const Path& p) -> Status {
    VIMRA_TRY(writer(s, manifest, std::move(indices), p));
    return {};
  });
  if (!committed) {
    if (committed.error().conflict) return std::unexpected(CommitError::commit_conflict());
    return std::unexpected(CommitError(*committed.error().error));
  }
  return ManifestLocation{manifest.version, final_path, committed->size, scheme, committed->e_tag};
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
