#pragma once
// Commit handlers: they find manifests and make a new one durable so that, of several
// writers of one version, exactly one wins and the others learn that they lost. Calls
// block like the store calls under them; callers run them on rt tasks.
//
// A writer publishes version H+1, where H is the newest version its newest-first listing
// saw, and the rename (or create-only put) of H+1 fails when H+1 exists. That is enough only
// if no version above H+1 can exist while H+1 does not: a writer whose read version N is
// older than the newest must never publish over newer versions. Versions are made one above
// the newest at their time, so every number up to the newest was made once; a gap below the
// newest is a version a cleanup removed, and a cleanup removes only versions below the
// newest it saw (below its handle's version), keeping tagged ones and, by age, any others.
// So a writer held at a tagged N, or at an N the cleanup removed with N+1..N+k, finds a gap
// at N+1 while N+k+1 is the newest: looking for N+1 (or any stop at the first missing
// number) would publish N+1 under N+k+1 and its rows would never be read. The listing
// therefore always sees every name in `_versions`, newest first: on a local disk from the
// folder's names kept since an earlier listing and brought up to date by the folder's
// change events, which is as fresh as reading the folder whole at that moment
// (vimra-table/kept_versions.h says why), else from a read of the whole folder or the
// store's listing. The gap then never hides N+k+1: the writer rebases onto it and
// publishes N+k+2. A listing of the versions above N (list_manifest_locations_above) ends at
// the first name at or below N, after every name above it, gaps or not; and the look a commit
// takes just before its rename (kept_version_above) asks the same names whether any is above
// N, so it too sees N+k+1 across the gap.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-io/object_writer.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/manifest.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

// The failure of a commit: another writer holds the version (retry after a rebase), or
// any other error (stop and report it).
class CommitError {
 public:
  enum class Kind : uint8_t { CommitConflict, OtherError };

  static CommitError commit_conflict() { return CommitError(); }
  // Any engine error is an OtherError.
  CommitError(VimraError error) : error_(std::move(error)) {}  // NOLINT: converts like the error it carries

  Kind kind() const { return error_ ? Kind::OtherError : Kind::CommitConflict; }
  bool is_conflict() const { return !error_; }
  // The carried error of an OtherError; null for a conflict.
  const VimraError* error() const { return error_ ? &*error_ : nullptr; }
  std::string to_string() const { return error_ ? "OtherError(" + error_->to_string() + ")" : "CommitConflict"; }

 private:
  CommitError() = default;
  std::optional<VimraError> error_;
};

// VIMRA_TRY inside a commit: an engine error leaves as an OtherError.
inline CommitError from_error(std::type_identity<CommitError>, VimraError e, const std::source_location&) {
  return CommitError(std::move(e));
}
inline CommitError from_error(std::type_identity<CommitError>, objstore::Error e, const std::source_location& loc) {
  return CommitError(VimraError::from_object_store_error(std::move(e), loc));
}

template <typename T>
using CommitResult = std::expected<T, CommitError>;

// Writes one whole manifest file at the path; may update the manifest while it writes.
// write_manifest has this shape.
using ManifestWriter = std::function<Result<io::WriteResult>(
    const io::ObjectStore& store, Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices, const Path& path)>;

class CommitHandler {
 public:
  virtual ~CommitHandler() = default;

  virtual std::string debug_string() const = 0;
  // The three store-based handlers look up through the folder lookups.
  virtual Result<ManifestLocation> resolve_latest_location(const Path& base, const io::ObjectStore& store) const {
    return latest_manifest_location(base, store);
  }
  virtual Result<ManifestLocation> resolve_version_location(const Path& base, uint64_t version,
                                                            const io::ClientRef& client) const {
    return default_resolve_version(base, version, client);
  }
  virtual ManifestLocationStream list_manifest_locations(const Path& base, const io::ObjectStore& store,
                                                         bool sorted_descending) const {
    return table_format::list_manifest_locations(base, store, sorted_descending);
  }
  // What list_manifest_locations yields newest first, ended at the first version at or below
  // `floor` (the versions committed after a handle at `floor`), without looking at that one.
  // A handler that overrides list_manifest_locations overrides this too.
  virtual ManifestLocationStream list_manifest_locations_above(const Path& base, const io::ObjectStore& store,
                                                               uint64_t floor) const {
    return table_format::list_manifest_locations_above(base, store, floor);
  }
  // Commits the manifest's own version under the caller's naming scheme.
  virtual CommitResult<ManifestLocation> commit(Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices,
                                                const Path& base, const io::ObjectStore& store,
                                                const ManifestWriter& writer, ManifestNamingScheme scheme) const = 0;
  // As commit, with `before_publish` run after the manifest is written and before the step
  // that makes the version appear; its failure fails the commit with nothing published. A
  // handler that stores the manifest under a name nobody reads first runs it after that
  // store (so the two overlap with whatever `before_publish` waits for); the default runs it
  // once the writer has returned. `after_publish`, when given, runs once the version has
  // appeared, before the step that makes its name durable (a handler without one runs it
  // last): what the caller held for the publication alone it may let go there.
  virtual CommitResult<ManifestLocation> commit_staged(Manifest& manifest,
                                                       std::optional<std::vector<IndexMetadata>> indices,
                                                       const Path& base, const io::ObjectStore& store,
                                                       const ManifestWriter& writer, ManifestNamingScheme scheme,
                                                       const std::function<Status()>& before_publish,
                                                       const std::function<void()>& after_publish = nullptr) const;
  // Forgets the dataset at `base` (named for the operation `delete`); nothing to do for
  // handlers that keep no state outside the store.
  virtual Status delete_(const Path& base) const {
    (void)base;
    return {};
  }
};

using CommitHandlerRef = std::shared_ptr<const CommitHandler>;

// Staging name, then rename-if-not-exists: for local disks.
class RenameCommitHandler final : public CommitHandler {
 public:
  std::string debug_string() const override { return "RenameCommitHandler"; }
  CommitResult<ManifestLocation> commit(Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices,
                                        const Path& base, const io::ObjectStore& store, const ManifestWriter& writer,
                                        ManifestNamingScheme scheme) const override;
  // Runs `before_publish` between the staging put and the rename, and `after_publish`
  // between the rename and the sync of the folder that gained the final name.
  CommitResult<ManifestLocation> commit_staged(Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices,
                                               const Path& base, const io::ObjectStore& store,
                                               const ManifestWriter& writer, ManifestNamingScheme scheme,
                                               const std::function<Status()>& before_publish,
                                               const std::function<void()>& after_publish = nullptr) const override;
};

// The whole file built in memory, then one create-only put: for stores that have one.
class ConditionalPutCommitHandler final : public CommitHandler {
 public:
  std::string debug_string() const override { return "ConditionalPutCommitHandler"; }
  CommitResult<ManifestLocation> commit(Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices,
                                        const Path& base, const io::ObjectStore& store, const ManifestWriter& writer,
                                        ManifestNamingScheme scheme) const override;
};

// Writes straight to the final name: concurrent commits of one version overwrite each
// other without notice. Only for callers that choose it knowingly.
class UnsafeCommitHandler final : public CommitHandler {
 public:
  std::string debug_string() const override { return "UnsafeCommitHandler"; }
  CommitResult<ManifestLocation> commit(Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices,
                                        const Path& base, const io::ObjectStore& store, const ManifestWriter& writer,
                                        ManifestNamingScheme scheme) const override;
};

}  // namespace vimra::table_format
