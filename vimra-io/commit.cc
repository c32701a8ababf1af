/*
 * Turns the output of a manifest writer into one create-only put. Each step returns its failure
 * before the next one runs, so nothing reaches `store` until the whole manifest has been produced
 * and read back.
 */
#include "vimra-io/commit.h"

namespace vimra::io {

std::expected<ConditionalPutCommitted, ConditionalPutFailure> conditional_put_commit(
    const ObjectStore& store, const Path& final_path, const ManifestWriteFn& write_manifest) {
  using Failure = ConditionalPutFailure;
  auto staging = ObjectStore::memory();
  if (!staging) return std::unexpected(Failure::other(staging.error()));
  // The name exists only inside the staging store, which goes away with this call; the callback
  // has to write at this path because the read-back looks there.
  Path staged = Path::from("dummy");
  if (auto w = write_manifest(**staging, staged); !w) return std::unexpected(Failure::other(w.error()));
  auto bytes = (*staging)->read_whole_object(staged);
  if (!bytes) return std::unexpected(Failure::other(bytes.error()));
  auto put = store.inner->put_opts(final_path, *bytes, {objstore::PutMode::create()});
  if (!put) {
    auto kind = put.error().kind();
    if (kind == objstore::ErrorKind::AlreadyExists || kind == objstore::ErrorKind::Precondition) {
      return std::unexpected(Failure::commit_conflict());
    }
    return std::unexpected(Failure::other(VimraError::from_object_store_error(put.error())));
  }
  return ConditionalPutCommitted{final_path, bytes->size(), put->e_tag};
}

}  // namespace vimra::io
