#pragma once
// Old-version cleanup: removes the manifests committed before a cutoff and every file that
// only they, or no version at all, refer to. Tagged versions, the handle's version and
// newer ones, and everything they refer to stay. It only deletes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/rt/clock.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

inline constexpr std::chrono::seconds kCleanupGracePeriod{7 * 24 * 3600};

struct CleanupStats {
  uint64_t removed_bytes = 0;
  uint64_t removed_versions = 0;
  bool operator==(const CleanupStats&) const = default;
};

// Hashes a path's text however it is held, so that a set of paths is searched by views.
struct PathTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using PathSet = std::unordered_set<std::string, PathTextHash, std::equal_to<>>;

// Paths relative to the dataset's base, compared as exact text.
struct FileRefs {
  PathSet data_files;
  PathSet deletion_files;
  PathSet transaction_files;
  PathSet index_dirs;
};

struct ManifestScan {
  std::vector<objstore::Path> removable_manifests;
  FileRefs retained_files;
  FileRefs removable_files;
  std::set<uint64_t> old_tagged_versions;
};

struct VersionCleanup {
  std::shared_ptr<const Dataset> dataset;
  // Manifests committed before it are old; objects modified at or after it are never removed.
  rt::WallTime cutoff;
  bool delete_recent_orphans = false;
  bool error_if_tagged_old_versions = true;
  // The clock the grace period is measured on.
  rt::Clock* clock = &rt::Clock::system();

  Result<CleanupStats> run() const;
};

// Keeps what a cleanup decides `manifest` by (its version and commit time) in the
// dataset's session, under the location as the store lists it (path, size, e-tag), so that
// the next cleanup need not read back a manifest this session has just written.
void remember_manifest_facts(const Dataset& dataset, const table_format::ManifestLocation& listed,
                             const table_format::Manifest& manifest);

// Starts, once per session and dataset, the background read of the facts of every manifest
// the session does not know yet, so that the cleanup due later finds them known (a cleanup
// waits for it while it runs); the work stops with the session. Whether it started.
bool start_cleanup_warmup(const Dataset& dataset);
// Returns once no warm-up of the dataset runs in its session.
void wait_for_cleanup_warmup(const Dataset& dataset);
// Whether a warm-up of the dataset runs in its session now.
bool cleanup_warmup_running(const Dataset& dataset);

// Starts keeping the names of the folders below `base` that a due cleanup lists (a local
// store's, vimra-table/kept_versions.h), so that no cleanup reads them whole again.
void keep_cleanup_folder_names(const objstore::Path& base, const io::ObjectStore& store);

// Runs the cleanup for `cutoff`; absent options are false and true.
Result<CleanupStats> cleanup_old_versions(const Dataset& dataset, rt::WallTime cutoff,
                                          std::optional<bool> delete_recent_orphans = std::nullopt,
                                          std::optional<bool> error_if_tagged_old_versions = std::nullopt,
                                          rt::Clock& clock = rt::Clock::system());

// The (not started) cleanup whose cutoff is now minus `age`; an age reaching before the
// earliest representable time is `InvalidInput`.
Result<VersionCleanup> cleanup_older_than(const Dataset& dataset, std::chrono::nanoseconds age,
                                          std::optional<bool> delete_recent_orphans,
                                          std::optional<bool> error_if_tagged_old_versions,
                                          rt::Clock& clock = rt::Clock::system());

// A run's two halves one after the other, without what the session remembers between runs:
// the scan of the manifests (cleanup_scan.cc: every version judged, then the file sets of
// those judged) and the removal of what only the removable versions or none name
// (cleanup.cc). A run takes the same steps; it looks for the removal's first candidate
// before the file sets are read, so that a run with nothing to remove reads none of them.
Result<ManifestScan> scan_manifests(const VersionCleanup& cleanup, const std::set<uint64_t>& tagged_versions);
Result<CleanupStats> remove_unreferenced(const VersionCleanup& cleanup, const ManifestScan& scan);

// The path's text below `base`, or the path's own text when it is not below it.
std::string relative_to_base(const objstore::Path& base, const objstore::Path& path);

}  // namespace vimra
