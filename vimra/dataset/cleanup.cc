#include "vimra/dataset/cleanup.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/rt/window.h"
#include "vimra-core/uuid.h"
#include "vimra-table/deletion_file.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/manifest_file.h"

namespace vimra {

namespace {

using table_format::Manifest;
using table_format::ManifestLocation;

// The commit time as the cleanup compares it: a time outside the dates counts as the epoch.
__int128 manifest_time_ns(const Manifest& m) {
  table_format::UtcDateTime t = m.timestamp();
  return static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanos;
}

__int128 signed_nanos(rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string segment(std::string_view raw) { return objstore::PathPart::from(raw).as_str(); }

void record_refs(FileRefs& refs, const objstore::Path& base, const Manifest& m,
                 const std::vector<table_format::IndexMetadata>& indices) {
  for (const auto& f : *m.fragments) {
    for (const auto& file : f.files) refs.data_files.insert("data/" + segment(file.path));
    if (f.deletion_file) {
      refs.deletion_files.insert(relative_to_base(base, table_format::deletion_file_path(base, f.id, *f.deletion_file)));
    }
  }
  if (m.transaction_file) refs.transaction_files.insert("_transactions/" + segment(*m.transaction_file));
  for (const auto& i : indices) refs.index_dirs.insert(uuid_to_string(i.uuid));
}

struct Classifier {
  const ManifestScan& scan;
  rt::WallTime recent_since;
  bool delete_recent_orphans;

  bool is_recent(const objstore::ObjectMeta& meta) const {
    return !delete_recent_orphans && meta.last_modified >= recent_since;
  }

  bool reference_rule(const std::string& rel, const std::unordered_set<std::string>& retained,
                      const std::unordered_set<std::string>& removable, bool recent) const {
    if (retained.contains(rel)) return false;
    if (!recent) return true;
    return removable.contains(rel);
  }

  // Only the dataset's own folders are touched, matched on the whole first segment: a file
  // "data.vimra" or "data_old/x.vimra" at the base, or a folder "_indicesX", is somebody
  // else's and stays.
  bool remove(const objstore::Path& base, const objstore::ObjectMeta& meta) const {
    std::string rel = relative_to_base(base, meta.location);
    size_t slash = rel.find('/');
    std::string_view first = std::string_view(rel).substr(0, slash);
    std::string_view rest = slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(slash + 1);
    bool recent = is_recent(meta);
    if (first == "_versions") {
      return rest.starts_with(".tmp") && rest.find('/') == std::string_view::npos && !recent;
    }
    if (first == "_indices") {
      if (rest.empty()) return false;
      std::string dir(rest.substr(0, rest.find('/')));
      if (scan.retained_files.index_dirs.contains(dir)) return false;
      return !recent || scan.removable_files.index_dirs.contains(dir);
    }
    auto ext = meta.location.extension();
    if (!ext) return false;
    if (*ext == "vimra" && first == "data") {
      return reference_rule(rel, scan.retained_files.data_files, scan.removable_files.data_files, recent);
    }
    if ((*ext == "arrow" || *ext == "bin") && first == "_deletions") {
      return reference_rule(rel, scan.retained_files.deletion_files, scan.removable_files.deletion_files, recent);
    }
    if (*ext == "txn" && first == "_transactions") {
      return reference_rule(rel, scan.retained_files.transaction_files, scan.removable_files.transaction_files, recent);
    }
    return false;
  }
};

}  // namespace

std::string relative_to_base(const objstore::Path& base, const objstore::Path& path) {
  const std::string& b = base.as_str();
  const std::string& p = path.as_str();
  if (!p.starts_with(b)) return p;
  if (!b.empty() && p.size() != b.size() && p[b.size()] != '/') return p;
  std::string_view rest = std::string_view(p).substr(b.size());
  std::string out;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t next = rest.find('/', i);
    if (next == std::string_view::npos) next = rest.size();
    if (next > i) {
      if (!out.empty()) out += '/';
      out += rest.substr(i, next - i);
    }
    i = next + 1;
  }
  return out;
}

Result<ManifestScan> scan_manifests(const VersionCleanup& cleanup, const std::set<uint64_t>& tagged) {
  const Dataset& ds = *cleanup.dataset;
  auto listing = std::make_shared<table_format::ManifestLocationStream>(
      ds.commit_handler->list_manifest_locations(ds.base, *ds.object_store, false));
  uint64_t parallelism = VIMRA_TRY(io::get_io_parallelism(*ds.object_store));
  auto scan = std::make_shared<std::pair<std::mutex, ManifestScan>>();
  uint64_t handle_version = ds.manifest->version;
  __int128 cutoff = signed_nanos(cleanup.cutoff);
  auto store = ds.object_store;
  objstore::Path base = ds.base;
  {
    // The handle's own version stays, whatever the listing shows: a listing that misses it
    // (one that failed part way and was taken for a short one) must not take its files.
    auto indices = VIMRA_TRY(table_format::read_manifest_indexes(*store, ds.manifest_location, *ds.manifest));
    record_refs(scan->second.retained_files, base, *ds.manifest, indices);
  }

  auto source = rt::stream_from_fn<rt::Work<bool, VimraError>, VimraError>(
      [=]() -> Result<std::optional<rt::Work<bool, VimraError>>> {
        auto next = VIMRA_TRY(listing->next());
        if (!next) return std::optional<rt::Work<bool, VimraError>>();
        rt::Work<bool, VimraError> work = [=, location = std::move(*next)]() -> Result<bool> {
          Manifest m = VIMRA_TRY(table_format::read_manifest(*store, location.path, location.size));
          bool latest = handle_version <= m.version;
          bool is_tagged = tagged.contains(m.version);
          bool recent_enough = manifest_time_ns(m) >= cutoff;
          bool old = !latest && !recent_enough;
          bool retained = latest || recent_enough || is_tagged;
          auto indices = VIMRA_TRY(table_format::read_manifest_indexes(*store, location, m));
          std::lock_guard lock(scan->first);
          if (is_tagged && old) scan->second.old_tagged_versions.insert(m.version);
          record_refs(retained ? scan->second.retained_files : scan->second.removable_files, base, m, indices);
          if (!retained) scan->second.removable_manifests.push_back(location.path);
          return true;
        };
        return std::optional<rt::Work<bool, VimraError>>(std::move(work));
      });
  // A parallelism of 0 sets no limit; the window needs one, so it takes the largest.
  size_t limit = parallelism == 0 ? SIZE_MAX : static_cast<size_t>(parallelism);
  auto window = rt::unordered_window<bool, VimraError>(std::move(source), limit,
                                                       [](rt::JoinError e) { return VimraError::from_join_error(std::move(e)); });
  VIMRA_TRY(rt::collect(*window));
  std::lock_guard lock(scan->first);
  return std::move(scan->second);
}

Result<CleanupStats> remove_unreferenced(const VersionCleanup& cleanup, const ManifestScan& scan) {
  const Dataset& ds = *cleanup.dataset;
  Classifier classify{scan, cleanup.clock->wall_now() - kCleanupGracePeriod, cleanup.delete_recent_orphans};

  // Manifest sizes before anything is deleted; a failure is reported after the deletions.
  uint64_t parallelism = io::get_io_parallelism(*ds.object_store).value_or(ds.object_store->io_parallelism);
  std::vector<rt::Work<uint64_t, VimraError>> sizes;
  for (const auto& path : scan.removable_manifests) {
    sizes.push_back([store = ds.object_store, path]() { return store->size(path); });
  }
  auto size_window = rt::unordered_window<uint64_t, VimraError>(
      rt::stream_from_vector<rt::Work<uint64_t, VimraError>, VimraError>(std::move(sizes)),
      parallelism == 0 ? 1 : static_cast<size_t>(parallelism),
      [](rt::JoinError e) { return VimraError::from_join_error(std::move(e)); });
  auto manifest_sizes = rt::collect(*size_window);

  // The manifests go first, all of them, before any file they name: a run that stops at
  // any point (a kill, an I/O error) leaves every version still listed with all its files.
  // The files that no remaining manifest names are then orphans a later run removes.
  {
    auto manifests = std::make_shared<const std::vector<objstore::Path>>(scan.removable_manifests);
    io::EngineStream<objstore::Path> paths(
        [manifests, next = size_t{0}]() mutable -> Result<std::optional<objstore::Path>> {
          if (next == manifests->size()) return std::optional<objstore::Path>();
          return std::optional<objstore::Path>((*manifests)[next++]);
        });
    auto deleted = ds.object_store->delete_paths(std::move(paths));
    for (;;) {
      auto item = VIMRA_TRY(deleted.next());
      if (!item) break;
    }
  }

  struct State {
    io::EngineStream<objstore::ObjectMeta> listing;
    uint64_t listed_bytes = 0;
  };
  auto state = std::make_shared<State>();
  state->listing = ds.object_store->list(ds.base);
  objstore::Path base = ds.base;
  rt::WallTime cutoff = cleanup.cutoff;
  io::EngineStream<objstore::Path> to_delete([=]() -> Result<std::optional<objstore::Path>> {
    for (;;) {
      auto item = state->listing.next();
      if (!item) return std::unexpected(VimraError::io(box_error(std::move(item).error())));
      if (!*item) break;
      const objstore::ObjectMeta& meta = **item;
      if (meta.last_modified >= cutoff) continue;
      if (!classify.remove(base, meta)) continue;
      state->listed_bytes += meta.size;
      return std::optional<objstore::Path>(meta.location);
    }
    return std::optional<objstore::Path>();
  });
  auto deleted = ds.object_store->delete_paths(std::move(to_delete));
  for (;;) {
    auto item = VIMRA_TRY(deleted.next());
    if (!item) break;
  }
  if (!manifest_sizes) return std::unexpected(std::move(manifest_sizes).error());
  CleanupStats stats;
  stats.removed_versions = scan.removable_manifests.size();
  stats.removed_bytes = state->listed_bytes;
  for (uint64_t s : *manifest_sizes) stats.removed_bytes += s;
  return stats;
}

Result<CleanupStats> VersionCleanup::run() const {
  auto tags = VIMRA_TRY(dataset->tags.list());
  std::set<uint64_t> tagged;
  for (const auto& [name, contents] : tags) tagged.insert(contents.version);
  ManifestScan scan = VIMRA_TRY(scan_manifests(*this, tagged));
  if (error_if_tagged_old_versions && !scan.old_tagged_versions.empty()) {
    std::vector<std::string> entries;
    for (const auto& [name, contents] : tags) {
      if (scan.old_tagged_versions.contains(contents.version)) {
        entries.push_back(fmt::format("\"{}\": {}", name, contents.version));
      }
    }
    return std::unexpected(VimraError::cleanup(fmt::format(
        "{} tagged version(s) have been marked for cleanup. Either set `error_if_tagged_old_versions=false` or "
        "delete the following tag(s) to enable cleanup: {{{}}}",
        entries.size(), fmt::join(entries, ", "))));
  }
  return remove_unreferenced(*this, scan);
}

Result<CleanupStats> cleanup_old_versions(const Dataset& dataset, rt::WallTime cutoff,
                                          std::optional<bool> delete_recent_orphans,
                                          std::optional<bool> error_if_tagged_old_versions, rt::Clock& clock) {
  VersionCleanup c{std::make_shared<const Dataset>(dataset), cutoff, delete_recent_orphans.value_or(false),
                   error_if_tagged_old_versions.value_or(true), &clock};
  return c.run();
}

Result<VersionCleanup> cleanup_older_than(const Dataset& dataset, std::chrono::nanoseconds age,
                                          std::optional<bool> delete_recent_orphans,
                                          std::optional<bool> error_if_tagged_old_versions, rt::Clock& clock) {
  rt::WallTime now = clock.wall_now();
  auto since_epoch = now.time_since_epoch();
  auto span = std::chrono::duration_cast<rt::WallTime::duration>(age);
  if (age.count() < 0 || since_epoch < rt::WallTime::duration::min() + span) {
    return std::unexpected(VimraError::invalid_input("Cleanup age reaches before the earliest representable time"));
  }
  return VersionCleanup{std::make_shared<const Dataset>(dataset),
                        now - span,
                        delete_recent_orphans.value_or(false), error_if_tagged_old_versions.value_or(true), &clock};
}

}  // namespace vimra
