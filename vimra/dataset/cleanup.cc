#include "vimra/dataset/cleanup.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string_view>
#include <sys/stat.h>

#include "platform/objstore/local.h"

#include <fmt/format.h>

#include "platform/rt/window.h"
#include "vimra-core/missing_object.h"
#include "vimra-core/tasks.h"
#include "vimra-table/kept_versions.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra/dataset/cleanup_scan.h"
#include "vimra/dataset/session.h"

namespace vimra {

using namespace cleanup_scan;

namespace {

using table_format::Manifest;

// The files the handle's own version names (it is always retained), as their paths
// below the base. The data files are views of the manifest's own paths (the run holds the
// handle, and so the manifest): a version names a data file per fragment, and a due cleanup
// looks them up without spelling each one again.
class HandleFiles {
 public:
  explicit HandleFiles(const Manifest& m) {
    data_.reserve(m.fragments->size());
    for (const auto& f : *m.fragments) {
      for (const auto& file : f.files) {
        const std::string_view raw = file.path;
        if (plain_name(raw)) {
          data_.insert(raw);
        } else {
          data_.insert(escaped_.emplace_back(objstore::PathPart::from(raw).as_str()));
        }
      }
      if (f.deletion_file) deletions_.insert(deletion_rel(f.id, *f.deletion_file));
    }
    if (m.transaction_file) transaction_ = segment_below("_transactions/", *m.transaction_file);
  }

  bool names_data(std::string_view rel) const {
    constexpr std::string_view kFolder = "data/";
    return rel.starts_with(kFolder) && data_.contains(rel.substr(kFolder.size()));
  }
  bool names_deletion(std::string_view rel) const { return deletions_.contains(rel); }
  bool names_transaction(std::string_view rel) const { return !transaction_.empty() && rel == transaction_; }

 private:
  // Segments below "data/".
  std::unordered_set<std::string_view, PathTextHash, std::equal_to<>> data_;
  // The escaped segments `data_` views.
  std::deque<std::string> escaped_;
  PathSet deletions_;
  std::string transaction_;
};

// Which of the dataset's own folders a listed object belongs to, as far as the cleanup may
// remove it. Only whole first segments match: a file "data.vimra" or "data_old/x.vimra" at
// the base, or a folder "_indicesX", is somebody else's and stays.
enum class Kind { Other, TempManifest, IndexFile, DataFile, DeletionFile, TransactionFile };

struct Listed {
  std::string rel;
  Kind kind = Kind::Other;

  // The index folder of an index file: the second segment of `rel`.
  std::string index_dir() const {
    std::string_view rest = std::string_view(rel).substr(rel.find('/') + 1);
    return std::string(rest.substr(0, rest.find('/')));
  }
};

// The extension of a listed file's name: the text after its last "." (none when there is no
// "." or nothing follows it). A name that is all extension, as ".txn", has one.
std::optional<std::string_view> extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// A listed file's kind from its path below the base; `extension` is asked for only where the
// folder leaves the kind open (none: the file has no extension).
template <typename Extension>
Kind kind_of_listed(std::string_view rel, const Extension& extension) {
  const size_t slash = rel.find('/');
  const std::string_view first = rel.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  if (first == "_versions") {
    return rest.starts_with(".tmp") && rest.find('/') == std::string_view::npos ? Kind::TempManifest : Kind::Other;
  }
  if (first == "_indices") return rest.empty() ? Kind::Other : Kind::IndexFile;
  const std::optional<std::string_view> ext = extension();
  if (!ext) return Kind::Other;
  if (*ext == "vimra" && first == "data") return Kind::DataFile;
  if ((*ext == "arrow" || *ext == "bin") && first == "_deletions") return Kind::DeletionFile;
  if (*ext == "txn" && first == "_transactions") return Kind::TransactionFile;
  return Kind::Other;
}

Listed sort_listed(const objstore::Path& base, const objstore::Path& location) {
  Listed out;
  out.rel = relative_to_base(base, location);
  // The extension of the decoded name.
  std::optional<std::string> name;
  out.kind = kind_of_listed(out.rel, [&]() -> std::optional<std::string_view> {
    name = location.filename();
    if (!name) return std::nullopt;
    return extension_of(*name);
  });
  return out;
}

// What sort_listed gives, without a copy of the path's text: `rel` views the location's. None
// for a file name with an escape, whose extension is that of its decoded text: sort_listed
// then decides.
struct ListedView {
  std::string_view rel;
  Kind kind = Kind::Other;
};

std::optional<ListedView> view_listed(const objstore::Path& base, const objstore::Path& location) {
  const std::string& b = base.as_str();
  const std::string& p = location.as_str();
  ListedView out;
  // As relative_to_base: a path's text has no empty segment, so below the base it is the
  // text after the base and its "/".
  if (b.empty() || !p.starts_with(b)) {
    out.rel = p;
  } else if (p.size() == b.size()) {
    out.rel = {};
  } else if (p[b.size()] != '/') {
    out.rel = p;
  } else {
    out.rel = std::string_view(p).substr(b.size() + 1);
  }
  const std::string_view name = std::string_view(p).substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (name.find('%') != std::string_view::npos) return std::nullopt;
  out.kind = kind_of_listed(out.rel, [&]() { return extension_of(name); });
  return out;
}

struct Classifier {
  const ManifestScan& scan;
  // The files of the removed manifests: recent ones among them go too.
  const FileRefs* gone;
  rt::WallTime recent_since;
  bool delete_recent_orphans;

  bool is_recent(const objstore::ObjectMeta& meta) const {
    return !delete_recent_orphans && meta.last_modified >= recent_since;
  }

  static bool reference_rule(const std::string& rel, const PathSet& retained, const PathSet& removable,
                             bool recent) {
    if (retained.contains(rel)) return false;
    if (!recent) return true;
    return removable.contains(rel);
  }

  bool remove(const Listed& item, const objstore::ObjectMeta& meta) const {
    bool recent = is_recent(meta);
    const FileRefs& kept = scan.retained_files;
    const FileRefs& gone = *this->gone;
    switch (item.kind) {
      case Kind::Other: return false;
      case Kind::TempManifest: return !recent;
      case Kind::IndexFile: {
        std::string dir = item.index_dir();
        if (kept.index_dirs.contains(dir)) return false;
        return !recent || gone.index_dirs.contains(dir);
      }
      case Kind::DataFile: return reference_rule(item.rel, kept.data_files, gone.data_files, recent);
      case Kind::DeletionFile: return reference_rule(item.rel, kept.deletion_files, gone.deletion_files, recent);
      case Kind::TransactionFile:
        return reference_rule(item.rel, kept.transaction_files, gone.transaction_files, recent);
    }
    return false;
  }
};

// A listed object the removal may take: older than the cutoff and in one of the dataset's
// own folders. Nothing else is ever removed, so the rest need not be kept.
struct Candidate {
  objstore::ObjectMeta meta;
  Listed item;
};

// Whether a folder below the base may hold objects the cleanup may remove: only its own
// folders do.
bool may_hold_candidates(const objstore::Path& base, const objstore::Path& folder) {
  const std::string rel = relative_to_base(base, folder);
  const std::string_view first = std::string_view(rel).substr(0, rel.find('/'));
  return first == "_versions" || first == "_indices" || first == "data" || first == "_deletions" ||
         first == "_transactions";
}

// The cleanup's own folders below the base, each listed on its own where a local store keeps
// its names (`_indices` holds a folder per index, and is always read).
constexpr std::string_view kKeptFileFolders[] = {"data", "_transactions", "_deletions"};

// The names of the local folder `folder` (below the base, as `rel`) kept by their names
// (kept_versions.h: as fresh as a read of the folder now) that `keeps` may take, in the order
// of the folder's listing; none when the folder is not kept, for the listing to decide.
// `temporaries`: the folder is `_versions`, whose temporary manifests are the only files the
// cleanup may remove.
std::optional<std::vector<std::string>> kept_names(const objstore::Path& folder, std::string_view rel, bool temporaries,
                                                   const std::function<bool(const ListedView&)>& keeps,
                                                   std::optional<std::vector<std::string>> supplied) {
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", folder);
  if (!dir_path) return std::nullopt;
  std::optional<std::vector<std::string>> names;
  if (temporaries) {
    names = table_format::kept_temporary_manifests(*dir_path);
  } else {
    // Most names are judged from their text alone; a name whose segment would be escaped is
    // judged by `keep` on its path below.
    std::string spelled(rel);
    spelled.push_back('/');
    const size_t stem = spelled.size();
    auto wanted = [&](std::string_view raw) {
      if (!plain_name(raw)) return true;
      spelled.resize(stem);
      spelled.append(raw);
      ListedView view{spelled, Kind::Other};
      view.kind = kind_of_listed(view.rel, [&]() { return extension_of(raw); });
      return keeps(view);
    };
    if (supplied) {
      names = std::move(supplied);
      std::erase_if(*names, [&](const std::string& raw) { return !wanted(raw); });
    } else {
      names = table_format::kept_file_names(*dir_path, wanted);
    }
  }
  if (!names) return std::nullopt;
  // By the text of their segments, as the folder's listing orders the paths.
  auto segment = [](const std::string& raw) {
    return plain_name(raw) ? raw : std::string(objstore::PathPart::from(raw).as_str());
  };
  std::sort(names->begin(), names->end(), [&](const std::string& a, const std::string& b) {
    if (plain_name(a) && plain_name(b)) return a < b;
    return segment(a) < segment(b);
  });
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return names;
}

// The objects the removal may take, pulled one at a time in the order of one listing of the
// base, and classified and deleted as they come: nothing of the listing is collected, so
// what a run holds does not grow with the objects listed. With `kept`, files it names are
// left out as well: files a retained version names, which are never removed whatever their
// age, so that they need not be stat'ed either; so are the `retained` transaction files.
class Candidates {
 public:
  Candidates(const VersionCleanup& cleanup, std::shared_ptr<const HandleFiles> kept,
             std::shared_ptr<const RetainedTransactions> retained = nullptr, CleanupMemory* memory = nullptr)
      : ds_(*cleanup.dataset), cutoff_(cleanup.cutoff) {
    keeps_ = [kept, retained](const ListedView& sorted) {
      if (kept) {
        switch (sorted.kind) {
          case Kind::DataFile: return !kept->names_data(sorted.rel);
          case Kind::DeletionFile: return !kept->names_deletion(sorted.rel);
          case Kind::TransactionFile:
            // Most are a retained version's: looked up there first.
            return !(retained && retained->contains(sorted.rel)) && !kept->names_transaction(sorted.rel);
          default: break;
        }
      }
      return sorted.kind != Kind::Other;
    };
    // Sorted by name first, so that only objects the cleanup may remove are stat'ed (the
    // manifests, one per version, never are: they go by the verdicts). Each path is sorted
    // without a copy of its text: the folders hold one transaction file and one manifest per
    // version.
    keep_ = [base = ds_.base, keeps = keeps_](const objstore::Path& p) {
      Listed spelled;
      ListedView sorted;
      if (auto view = view_listed(base, p)) {
        sorted = *view;
      } else {
        spelled = sort_listed(base, p);
        sorted = ListedView{spelled.rel, spelled.kind};
      }
      return keeps(sorted);
    };
    if (ds_.object_store->scheme != "file" || !table_format::kept_versions_enabled()) {
      sources_.push_back(Source{ds_.base, std::nullopt, 0, std::nullopt, std::nullopt});
      return;
    }
    // A local table's folders one by one, those whose names are kept from their names: the
    // folders hold a transaction file, a manifest and a data file per version, which a read
    // of the folders at every due cleanup would list again. In the order of their names, as
    // one listing of the base meets them.
    for (std::string_view name : {std::string_view("_deletions"), std::string_view("_indices"),
                                  std::string_view("_transactions"), table_format::kVersionsDir,
                                  std::string_view("data")}) {
      Source source{ds_.base.child(name), std::nullopt, 0, std::nullopt, std::nullopt};
      if (name != "_indices") {
        // The transaction folder holds one file per version: from the memory, only the names
        // that may go are looked at.
        std::optional<std::vector<std::string>> supplied;
        if (memory != nullptr && retained && name == "_transactions") {
          supplied = transaction_candidates(ds_, *memory, *retained);
        }
        source.names = kept_names(source.folder, name, name == table_format::kVersionsDir, keeps_, std::move(supplied));
      }
      sources_.push_back(std::move(source));
    }
  }

  // Pulls the next candidate and holds it for next(): whether there is one.
  Result<bool> peek() {
    if (!pending_) pending_ = pull();
    if (!*pending_) {
      // The stream ends with its error.
      auto failed = std::unexpected(std::move(*pending_).error());
      pending_.reset();
      current_ = sources_.size();
      return failed;
    }
    return pending_->value().has_value();
  }

  // The next candidate; none at the end. A failed listing or look-up is an `IO` error.
  Result<std::optional<Candidate>> next() {
    if (pending_) {
      auto out = std::move(*pending_);
      pending_.reset();
      return out;
    }
    return pull();
  }

 private:
  struct Source {
    objstore::Path folder;
    // The kept names still to look at, from `next_name` on; none: the folder is listed.
    std::optional<std::vector<std::string>> names;
    size_t next_name = 0;
    std::optional<io::EngineStream<objstore::ObjectMeta>> listing;
    // The last path taken from the kept names, for a listing that takes over after it.
    std::optional<objstore::Path> after;
  };

  Result<std::optional<Candidate>> pull() {
    while (current_ < sources_.size()) {
      Source& source = sources_[current_];
      std::optional<objstore::ObjectMeta> meta;
      if (source.names) {
        // None: the names are done, or the rest of the folder is its listing's.
        meta = VIMRA_TRY(from_names(source));
        if (!meta) continue;
      } else {
        if (!source.listing) {
          objstore::ListFilter filter;
          filter.keep_object = keep_;
          filter.enter_folder = [base = ds_.base](const objstore::Path& p) { return may_hold_candidates(base, p); };
          source.listing = ds_.object_store->list_filtered(source.folder, std::move(filter));
        }
        auto item = source.listing->next();
        if (!item) return std::unexpected(VimraError::io(box_error(std::move(item).error())));
        if (!*item) {
          source.listing.reset();
          ++current_;
          continue;
        }
        if (source.after && (*item)->location <= *source.after) continue;
        meta = std::move(*item);
      }
      if (meta->last_modified >= cutoff_) continue;
      Listed sorted = sort_listed(ds_.base, meta->location);
      if (sorted.kind == Kind::Other) continue;
      return std::optional<Candidate>(Candidate{std::move(*meta), std::move(sorted)});
    }
    return std::optional<Candidate>();
  }

  // The next kept name's object; none at the end of the names, which then moves on to the
  // next folder, or when one of the names is now a folder, which hands the rest of the folder
  // to its listing.
  Result<std::optional<objstore::ObjectMeta>> from_names(Source& source) {
    while (source.next_name < source.names->size()) {
      objstore::Path path = source.folder.child((*source.names)[source.next_name++]);
      if (!keep_(path)) continue;
      auto meta = ds_.object_store->inner->head(path);
      if (meta) {
        source.after = path;
        return std::optional<objstore::ObjectMeta>(*std::move(meta));
      }
      if (meta.error().kind() != objstore::ErrorKind::NotFound) {
        return std::unexpected(VimraError::io(box_error(std::move(meta).error())));
      }
      // Gone since the names were read, or a folder now (whose files the listing finds).
      struct stat st{};
      if (auto file = objstore::LocalFileSystem::filesystem_path("/", path);
          file && ::stat(file->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        source.names.reset();
        return std::optional<objstore::ObjectMeta>();
      }
    }
    source.names.reset();
    source.after.reset();
    ++current_;
    return std::optional<objstore::ObjectMeta>();
  }

  const Dataset& ds_;
  rt::WallTime cutoff_;
  std::function<bool(const ListedView&)> keeps_;
  std::function<bool(const objstore::Path&)> keep_;
  std::vector<Source> sources_;
  size_t current_ = 0;
  std::optional<Result<std::optional<Candidate>>> pending_;
};

Result<CleanupStats> remove_listed(const VersionCleanup& cleanup, const ManifestScan& scan, Candidates& candidates,
                                   rt::WallTime recent_since) {
  const Dataset& ds = *cleanup.dataset;
  Classifier classify{scan, &scan.removable_files, recent_since, cleanup.delete_recent_orphans};
  bool taken_back = false;

  // Manifest sizes before anything is deleted; a failure is reported after the deletions.
  uint64_t parallelism = io::get_io_parallelism(*ds.object_store).value_or(ds.object_store->io_parallelism);
  std::vector<rt::Work<uint64_t, VimraError>> sizes;
  for (const auto& path : scan.removable_manifests) {
    // A manifest gone since it was judged (a writer took back a version it found under a
    // newer one, or another cleanup removed it) frees nothing here.
    sizes.push_back([store = ds.object_store, path]() -> Result<uint64_t> {
      auto size = store->size(path);
      if (!size && is_missing_object(size.error())) return uint64_t{0};
      return size;
    });
  }
  auto size_window = rt::unordered_window<uint64_t, VimraError>(
      rt::stream_from_vector<rt::Work<uint64_t, VimraError>, VimraError>(std::move(sizes)),
      parallelism == 0 ? 1 : static_cast<size_t>(parallelism),
      join_error_map());
  auto manifest_sizes = rt::collect(*size_window);

  // The manifests go first, all of them, before any file they name: a run that stops at
  // any point (a kill, an I/O error) leaves every version still listed with all its files.
  // The files that no remaining manifest names are then orphans a later run removes.
  if (!scan.removable_manifests.empty()) {
    auto manifests = std::make_shared<const std::vector<objstore::Path>>(scan.removable_manifests);
    io::EngineStream<objstore::Path> paths(
        [manifests, next = size_t{0}]() mutable -> Result<std::optional<objstore::Path>> {
          if (next == manifests->size()) return std::optional<objstore::Path>();
          return std::optional<objstore::Path>((*manifests)[next++]);
        });
    auto deleted = ds.object_store->delete_paths(std::move(paths));
    for (;;) {
      auto next = deleted.next();
      if (!next && is_missing_object(next.error())) {
        // Gone before this run removed it: a writer took back a version it found published
        // under a newer one, and publishes it again, naming the same new files. Those files
        // are named by no manifest this run saw but the removed ones, so none of them may
        // go now: only the old files no manifest names do. The stream goes on to the next.
        taken_back = true;
        continue;
      }
      auto item = VIMRA_TRY(std::move(next));
      if (!item) break;
    }
    // The removals made durable before any file goes: otherwise a crash of the machine
    // could bring back a removed manifest whose files are gone.
    if (auto synced = ds.object_store->inner->sync_folder(ds.base.child(table_format::kVersionsDir)); !synced) {
      return std::unexpected(VimraError::from_object_store_error(std::move(synced).error())
                                 .with_context(fmt::format(
                                     "cleanup of {}: syncing the versions folder after removing manifests failed", ds.uri)));
    }
  }
  const FileRefs none;
  if (taken_back) classify.gone = &none;

  // Each listed object is classified as the deletions pull it, and goes before the next is
  // listed. A failed listing ends the deletions; what went before it stays gone.
  uint64_t listed_bytes = 0;
  std::optional<VimraError> listing_error;
  io::EngineStream<objstore::Path> to_delete(
      [&candidates, &classify, &listed_bytes, &listing_error]() -> Result<std::optional<objstore::Path>> {
        for (;;) {
          auto next = candidates.next();
          if (!next) {
            listing_error.emplace(std::move(next).error());
            return std::optional<objstore::Path>();
          }
          if (!*next) return std::optional<objstore::Path>();
          if (!classify.remove((*next)->item, (*next)->meta)) continue;
          listed_bytes += (*next)->meta.size;
          return std::optional<objstore::Path>(std::move((*next)->meta.location));
        }
      });
  auto deleted = ds.object_store->delete_paths(std::move(to_delete));
  for (;;) {
    auto next = deleted.next();
    if (!next && is_missing_object(next.error())) continue;
    auto item = VIMRA_TRY(std::move(next));
    if (!item) break;
  }
  if (listing_error) return std::unexpected(std::move(*listing_error));
  auto removed_sizes = VIMRA_TRY(std::move(manifest_sizes));
  CleanupStats stats;
  stats.removed_versions = scan.removable_manifests.size();
  stats.removed_bytes = listed_bytes;
  for (uint64_t s : removed_sizes) stats.removed_bytes += s;
  return stats;
}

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

Result<CleanupStats> remove_unreferenced(const VersionCleanup& cleanup, const ManifestScan& scan) {
  rt::WallTime recent_since = cleanup.clock->wall_now() - kCleanupGracePeriod;
  Candidates candidates(cleanup, nullptr);
  return remove_listed(cleanup, scan, candidates, recent_since);
}

Result<CleanupStats> VersionCleanup::run() const {
  auto tags = VIMRA_TRY(dataset->tags.list());
  std::set<uint64_t> tagged;
  for (const auto& [name, contents] : tags) tagged.insert(contents.version);
  // A local table whose folders are kept is judged from what the session's last run
  // remembered and what changed since; it goes back to the session after the run, unless a
  // manifest's facts turned out not to be its file's.
  std::shared_ptr<CleanupMemory> memory;
  Verdicts verdicts;
  if (keeps_folder_names(*dataset->object_store)) {
    if (dataset->session) stop_warmup(*dataset->session, dataset->uri);
    memory = take_memory(*dataset);
    if (!memory) memory = std::make_shared<CleanupMemory>();
    if (VIMRA_TRY(update_manifests(CleanupPlace::of(*dataset), *memory))) {
      verdicts = judge_from_memory(*this, tagged, *memory);
    } else {
      memory.reset();
    }
  }
  if (!memory) verdicts = VIMRA_TRY(judge_manifests(*this, tagged));
  auto stale_facts = std::make_shared<std::atomic<bool>>(false);
  struct GiveBack {
    const Dataset& dataset;
    std::shared_ptr<CleanupMemory>& memory;
    const std::atomic<bool>& stale;
    ~GiveBack() {
      if (memory && !stale.load()) put_memory(dataset, std::move(memory));
    }
  } give_back{*dataset, memory, *stale_facts};
  // Judged once the versions are read, before anything is removed.
  auto refuse_old_tagged = [&](const std::set<uint64_t>& old_tagged) -> Status {
    if (!error_if_tagged_old_versions || old_tagged.empty()) return {};
    std::vector<std::string> entries;
    for (const auto& [name, contents] : tags) {
      if (old_tagged.contains(contents.version)) entries.push_back(fmt::format("\"{}\": {}", name, contents.version));
    }
    return std::unexpected(VimraError::cleanup(fmt::format(
        "{} tagged version(s) have been marked for cleanup. Either set `error_if_tagged_old_versions=false` or "
        "delete the following tag(s) to enable cleanup: {{{}}}",
        entries.size(), fmt::join(entries, ", "))));
  };
  // What is known kept without reading a manifest: the handle's own files and the
  // transaction files of the retained versions. A failed listing is the removal's error,
  // reported after the versions are judged.
  auto kept = std::make_shared<const HandleFiles>(*dataset->manifest);
  Candidates candidates(*this, std::move(kept), verdicts.retained_transactions, memory.get());
  auto any_candidate = candidates.peek();
  // With no version to remove and nothing listed old enough, no file can go: the file sets
  // of the versions (every manifest and its index sections) are not read at all. A run that refuses old tagged versions reads them
  // first, so that a damaged manifest gives its own error.
  const bool refuses = error_if_tagged_old_versions && !verdicts.old_tagged_versions.empty();
  if (verdicts.removable.empty() && any_candidate && !*any_candidate && !refuses) return CleanupStats{};
  if (memory) fill_retained(verdicts, *memory);
  ManifestScan scan = VIMRA_TRY(record_file_sets(*this, std::move(verdicts), stale_facts));
  VIMRA_TRY(refuse_old_tagged(scan.old_tagged_versions));
  VIMRA_TRY(std::move(any_candidate));
  rt::WallTime recent_since = clock->wall_now() - kCleanupGracePeriod;
  return remove_listed(*this, scan, candidates, recent_since);
}

// Starts keeping the names of a local table's folders that a due cleanup lists, so that the
// first one reads none of them whole.
void keep_cleanup_folder_names(const objstore::Path& base, const io::ObjectStore& store) {
  if (store.scheme != "file" || !table_format::kept_versions_enabled()) return;
  for (std::string_view name : kKeptFileFolders) {
    if (auto dir_path = objstore::LocalFileSystem::filesystem_path("/", base.child(name))) {
      table_format::keep_file_names(*dir_path);
    }
  }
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