#include "vimra-table/kept_versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/rt/env.h"

namespace vimra::table_format {

std::optional<ClassifiedName> classify_versions_entry(const Path& dir, std::string_view raw) {
  // A name of letters, digits and dots is its own path segment; any other goes through the
  // path's encoding and back, as the general listing sees it.
  const bool plain = std::all_of(raw.begin(), raw.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
  });
  std::optional<std::string> decoded;
  if (!plain) {
    decoded = dir.child(raw).filename();
    if (!decoded) return std::nullopt;
  }
  const std::string_view name = plain ? raw : std::string_view(*decoded);
  auto scheme = ManifestNamingScheme::detect_scheme(name);
  if (!scheme) return std::nullopt;
  return ClassifiedName{*scheme, scheme->parse_version(name)};
}

namespace {

// At most this many folders of each kind are kept; the one used longest ago goes first. The
// folders kept by their file names (a cleanup's) never push a versions folder out, which every
// commit reads.
constexpr size_t kKeptFolders = 8;
// The changes a folder remembers: many times what a due cleanup meets between two runs
// (some tens per version), so that only a reader that slept through thousands of commits
// reads the names whole again.
constexpr size_t kKeptChanges = 16 * 1024;
// An event with the longest name a folder entry can have, padding included.
constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

bool local_file_system(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// A name the local store stages a file under ("<name>#<16 hex>.tmp" or ".upload"): its
// listing never shows one, so neither do the kept names.
bool staging_name(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".tmp"), std::string_view(".upload")}) {
    if (name.size() < 17 + suffix.size() || !name.ends_with(suffix)) continue;
    const std::string_view core = name.substr(0, name.size() - suffix.size());
    if (core[core.size() - 17] != '#') continue;
    if (std::all_of(core.end() - 16, core.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return true;
  }
  return false;
}

// A name of a versions folder that is no manifest but a manifest's temporary file.
bool temporary_manifest_name(std::string_view raw) { return raw.starts_with(".tmp") && !staging_name(raw); }

struct Folder {
  // Kept by the manifests it holds (a `_versions` folder), or by the names of its files.
  enum class Kind { Versions, Files };
  Kind kind = Kind::Versions;
  uint64_t id = 0;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;  // keeps the inode, so no other folder takes its number while it is kept
  int wd = -1;
  Path dir;
  std::map<std::pair<uint64_t, std::string>, ManifestNamingScheme> parsed;
  std::set<std::string> unparsed;  // manifest names whose version does not parse
  size_t v1 = 0, v2 = 0;           // names of each scheme, parsed or not
  size_t sub_folders = 0;
  // A versions folder's temporary manifests; a files folder's every file but staged ones.
  std::set<std::string> files;
  // The changes to `parsed` (a versions folder) or `files` (a files folder) in the order
  // they were applied, the last kKeptChanges of them: `generation` counts every change, so a
  // reader that kept a generation learns what changed since without copying every name.
  uint64_t generation = 0;
  std::deque<FolderChange> changes;
  // Off while the folder is read whole: no reader holds a point of it before.
  bool logging = false;

  void log(bool added, std::string_view name) {
    ++generation;
    if (!logging) return;
    changes.push_back(FolderChange{added, std::string(name)});
    if (changes.size() > kKeptChanges) changes.pop_front();
  }

  ~Folder() {
    if (fd >= 0) ::close(fd);
  }

  void add(std::string_view raw, bool is_dir) {
    if (is_dir) {
      ++sub_folders;
      return;
    }
    if (kind == Kind::Files) {
      if (!staging_name(raw) && files.emplace(raw).second) log(true, raw);
      return;
    }
    if (temporary_manifest_name(raw)) {
      files.emplace(raw);
      return;
    }
    auto c = classify_versions_entry(dir, raw);
    if (!c) return;
    bool inserted = c->version ? parsed.emplace(std::pair(*c->version, std::string(raw)), c->scheme).second
                               : unparsed.emplace(raw).second;
    if (inserted) ++(c->scheme == ManifestNamingScheme::V1 ? v1 : v2);
    if (inserted && c->version) log(true, raw);
  }
  void remove(std::string_view raw, bool is_dir) {
    if (is_dir) {
      if (sub_folders > 0) --sub_folders;
      return;
    }
    if (kind == Kind::Files || temporary_manifest_name(raw)) {
      if (files.erase(std::string(raw)) != 0 && kind == Kind::Files) log(false, raw);
      return;
    }
    auto c = classify_versions_entry(dir, raw);
    if (!c) return;
    bool erased = c->version ? parsed.erase({*c->version, std::string(raw)}) != 0
                             : unparsed.erase(std::string(raw)) != 0;
    if (erased) --(c->scheme == ManifestNamingScheme::V1 ? v1 : v2);
    if (erased && c->version) log(false, raw);
  }
  // The changes after `since`, when this folder's log still holds them all.
  std::optional<std::vector<FolderChange>> changes_since(const KeptFolderPoint& since) const {
    if (since.folder != id || since.generation > generation) return std::nullopt;
    const uint64_t count = generation - since.generation;
    if (count > changes.size()) return std::nullopt;
    return std::vector<FolderChange>(changes.end() - static_cast<std::ptrdiff_t>(count), changes.end());
  }
  KeptFolderPoint point() const { return KeptFolderPoint{id, generation}; }
  bool usable() const { return sub_folders == 0 && (kind == Kind::Files || v1 == 0 || v2 == 0); }
};

struct Kept {
  std::mutex mu;
  bool enabled = KeptVersionsSettings::from_process().enabled();
  bool forked = false;
  bool broken = false;  // no inotify here: never kept
  int fd = -1;
  uint64_t next_id = 1;
  uint64_t whole_reads = 0;
  std::list<std::unique_ptr<Folder>> folders;  // most recently used first

  Folder* by_wd(int wd) {
    for (auto& f : folders)
      if (f->wd == wd) return f.get();
    return nullptr;
  }
  Folder* by_id(uint64_t id) {
    for (auto& f : folders)
      if (f->id == id) return f.get();
    return nullptr;
  }
  void drop(Folder* f) {
    if (fd >= 0 && f->wd >= 0) (void)::inotify_rm_watch(fd, f->wd);
    folders.remove_if([f](const auto& p) { return p.get() == f; });
  }
  void drop_all() {
    while (!folders.empty()) drop(folders.front().get());
  }

  // After a fork the queue and the watches are the parent's: the child forgets them.
  void reset_after_fork() {
    forked = false;
    for (auto& f : folders) f->wd = -1;
    folders.clear();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool ensure_queue() {
    if (forked) reset_after_fork();
    if (fd >= 0) return true;
    if (broken) return false;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) broken = true;
    return fd >= 0;
  }

  // Applies every queued event; false when the queue lost events (every folder is forgotten).
  void drain() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) drop_all();
        return;
      }
      if (n == 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if (at > n) {
          // An event whose name runs past what was read: the kernel never cuts one, so the
          // kept names can no longer be trusted.
          drop_all();
          return;
        }
        if (e->mask & IN_Q_OVERFLOW) {
          drop_all();
          continue;
        }
        Folder* f = by_wd(e->wd);
        if (f == nullptr) continue;
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          if (e->mask & IN_IGNORED) f->wd = -1;  // the kernel removed the watch
          drop(f);
          continue;
        }
        if (e->len == 0) continue;
        const std::string_view name(e->name, ::strnlen(e->name, e->len));
        const bool is_dir = (e->mask & IN_ISDIR) != 0;
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) f->add(name, is_dir);
        if (e->mask & (IN_DELETE | IN_MOVED_FROM)) f->remove(name, is_dir);
      }
      // A read hands over every queued event that fits: one that left room for the largest
      // event emptied the queue as it stood when the read began, which is all a drain
      // promises (the changes finished before it), so no second read is needed to learn it.
      if (static_cast<size_t>(n) + kLargestEvent <= sizeof buf) return;
    }
  }

  // The folder at `path` kept, read whole once its watch is set; none when it cannot be.
  Folder* start(const std::string& path, const struct stat& st, Folder::Kind kind) {
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0 || !local_file_system(fs)) return nullptr;
    auto f = std::make_unique<Folder>();
    f->kind = kind;
    f->id = next_id++;
    f->path = path;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->dir = Path::from(path);
    f->wd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
    if (f->wd < 0) return nullptr;
    // Another kept path may name the same folder: its watch is this one.
    if (by_wd(f->wd) != nullptr) {
      f->wd = -1;
      return nullptr;
    }
    Folder* raw = f.get();
    folders.push_front(std::move(f));
    auto forget = [&] {
      drop(raw);
      return nullptr;
    };
    raw->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw->fd < 0) return forget();
    struct stat opened{};
    if (::fstat(raw->fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return forget();
    ++whole_reads;
    int read_fd = ::dup(raw->fd);
    if (read_fd < 0) return forget();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(read_fd), ::closedir);
    if (!d) {
      ::close(read_fd);
      return forget();
    }
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(d.get());
      if (entry == nullptr) {
        if (errno != 0) return forget();
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (entry->d_type == DT_DIR) {
        raw->add(name, true);
      } else if (entry->d_type != DT_REG) {
        return forget();  // what the general listing sees of it is its own
      } else {
        raw->add(name, false);
      }
    }
    raw->logging = true;
    trim(kind);
    return raw;
  }

  // Drops the folders of `kind` used longest ago, past kKeptFolders of them.
  void trim(Folder::Kind kind) {
    size_t seen = 0;
    for (auto it = folders.begin(); it != folders.end();) {
      Folder* f = it->get();
      ++it;
      if (f->kind == kind && ++seen > kKeptFolders) drop(f);
    }
  }

  // The kept folder at `folder`, of `kind`, brought up to date; none when it cannot be kept.
  // Called with the lock held.
  Folder* open(const std::string& folder, Folder::Kind kind) {
    if (!enabled || !ensure_queue()) return nullptr;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    drain();
    Folder* f = nullptr;
    for (auto& p : folders) {
      if (p->dev == st.st_dev && p->ino == st.st_ino && p->path == folder && p->kind == kind) f = p.get();
    }
    // A kept path that now names another folder (moved, or removed and made again), or the
    // same one kept as the other kind.
    for (auto it = folders.begin(); it != folders.end();) {
      Folder* p = it->get();
      ++it;
      if (p != f && p->path == folder) drop(p);
    }
    if (f == nullptr) {
      f = start(folder, st, kind);
      if (f == nullptr) return nullptr;
      // What changed while the folder was read.
      drain();
      f = by_id(f->id);
      if (f == nullptr) return nullptr;
    } else {
      folders.splice(folders.begin(), folders,
                     std::find_if(folders.begin(), folders.end(), [f](const auto& p) { return p.get() == f; }));
    }
    return f->usable() ? f : nullptr;
  }
};

Kept& kept() {
  static Kept* k = [] {
    auto* made = new Kept();  // lives to the end of the process: listings may run at exit
    // The lock is taken across a fork, so the child never finds it held by a thread it
    // does not have.
    ::pthread_atfork([] { kept().mu.lock(); }, [] { kept().mu.unlock(); },
                     [] {
                       kept().forked = true;
                       kept().mu.unlock();
                     });
    return made;
  }();
  return *k;
}

}  // namespace

KeptVersionsSettings KeptVersionsSettings::from_process() { return {rt::env_var("VIMRA_KEPT_VERSIONS")}; }

bool KeptVersionsSettings::enabled() const { return !kept_versions_text || *kept_versions_text != "0"; }

bool kept_versions_enabled() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  return k.enabled;
}

void set_kept_versions_enabled(bool enabled) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  // Kept folders stay watched: their events are applied when they are listed again.
  k.enabled = enabled;
}

uint64_t kept_versions_whole_reads() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  return k.whole_reads;
}

std::optional<KeptVersionsCursor> open_kept_versions(const std::string& folder) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  Folder* f = k.open(folder, Folder::Kind::Versions);
  if (f == nullptr) return std::nullopt;
  KeptVersionsCursor cursor;
  cursor.state_id_ = f->id;
  return cursor;
}

std::optional<std::vector<KeptManifestName>> kept_manifest_names(const std::string& folder) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  Folder* f = k.open(folder, Folder::Kind::Versions);
  if (f == nullptr) return std::nullopt;
  std::vector<KeptManifestName> out;
  out.reserve(f->parsed.size());
  for (auto it = f->parsed.rbegin(); it != f->parsed.rend(); ++it) {
    out.push_back(KeptManifestName{it->first.first, it->first.second, it->second});
  }
  return out;
}

std::optional<std::vector<std::string>> kept_temporary_manifests(const std::string& folder) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  Folder* f = k.open(folder, Folder::Kind::Versions);
  if (f == nullptr) return std::nullopt;
  return std::vector<std::string>(f->files.begin(), f->files.end());
}

std::optional<std::vector<std::string>> kept_file_names(const std::string& folder,
                                                        const std::function<bool(std::string_view)>& wanted) {
  std::vector<std::string> out;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    Folder* f = k.open(folder, Folder::Kind::Files);
    if (f == nullptr) return std::nullopt;
    // Copied out, and judged after the lock is let go: the commits of every kept folder wait
    // for it, and a folder can hold a hundred thousand names.
    out.assign(f->files.begin(), f->files.end());
  }
  if (wanted) std::erase_if(out, [&](const std::string& name) { return !wanted(name); });
  return out;
}

void keep_file_names(const std::string& folder) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  (void)k.open(folder, Folder::Kind::Files);
}

std::optional<KeptChanges<KeptManifestName>> kept_manifest_changes(const std::string& folder,
                                                                    std::optional<KeptFolderPoint> since) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  Folder* f = k.open(folder, Folder::Kind::Versions);
  if (f == nullptr) return std::nullopt;
  KeptChanges<KeptManifestName> out;
  out.point = f->point();
  auto named = [f](std::string_view raw) -> std::optional<KeptManifestName> {
    auto c = classify_versions_entry(f->dir, raw);
    if (!c || !c->version) return std::nullopt;
    return KeptManifestName{*c->version, std::string(raw), c->scheme};
  };
  if (since) {
    if (auto changes = f->changes_since(*since)) {
      out.whole = false;
      for (auto& change : *changes) {
        if (auto name = named(change.name)) out.changes.push_back({change.added, std::move(*name)});
      }
      return out;
    }
  }
  out.changes.reserve(f->parsed.size());
  for (auto it = f->parsed.rbegin(); it != f->parsed.rend(); ++it) {
    out.changes.push_back({true, KeptManifestName{it->first.first, it->first.second, it->second}});
  }
  return out;
}

std::optional<KeptChanges<std::string>> kept_file_changes(const std::string& folder,
                                                          std::optional<KeptFolderPoint> since) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  Folder* f = k.open(folder, Folder::Kind::Files);
  if (f == nullptr) return std::nullopt;
  KeptChanges<std::string> out;
  out.point = f->point();
  if (since) {
    if (auto changes = f->changes_since(*since)) {
      out.whole = false;
      for (auto& change : *changes) out.changes.push_back({change.added, std::move(change.name)});
      return out;
    }
  }
  out.changes.reserve(f->files.size());
  for (const auto& name : f->files) out.changes.push_back({true, name});
  return out;
}

std::optional<KeptManifestName> KeptVersionsCursor::next() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  Folder* f = k.by_id(state_id_);
  if (f == nullptr || f->parsed.empty()) return std::nullopt;
  auto it = last_ ? f->parsed.lower_bound(*last_) : f->parsed.end();
  if (it == f->parsed.begin()) return std::nullopt;
  --it;
  last_ = it->first;
  return KeptManifestName{it->first.first, it->first.second, it->second};
}

}  // namespace vimra::table_format
