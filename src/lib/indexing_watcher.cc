#include "src/lib/indexing_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rt/os_error.h"

namespace sorvi {
namespace {

// A finished write (rather than every write(2)) counts as a modification, so that a file is
// not read half-written.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(WatchHandler handler,
                                                                                 WatchDiagnostic diagnostic) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::unexpected(rt::os_error_text(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return std::unexpected(rt::os_error_text(e));
  }
  std::unique_ptr<FolderWatcher> w(new FolderWatcher(fd, wake, std::move(handler), std::move(diagnostic)));
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

FolderWatcher::FolderWatcher(int inotify_fd, int wake_fd, WatchHandler handler, WatchDiagnostic diagnostic)
    : fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)), diagnostic_(std::move(diagnostic)) {}

FolderWatcher::~FolderWatcher() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(fd_);
  close(wake_fd_);
}

int FolderWatcher::add_one(const std::filesystem::path& dir, bool follow) {
  // Below the root a link is never followed, even one that replaced a new folder before
  // its watch was set: the watches stay inside the watched folders.
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask | (follow ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) return errno;
  std::lock_guard lock(mu_);
  dirs_[wd] = dir;
  reported_.erase(dir.native());
  return 0;
}

int list_folder(const std::filesystem::path& dir, std::vector<FolderEntry>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno;
  int failed = 0;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      failed = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  closedir(d);
  return failed;
}

int FolderWatcher::add_counted(const std::filesystem::path& dir, Failures& failures, bool follow) {
  int e = add_one(dir, follow);
  // A folder removed (or replaced by a file or link) since it was listed is no loss.
  if (e == 0 || e == ENOENT || e == ENOTDIR || e == ELOOP) return e;
  std::lock_guard lock(mu_);
  if (reported_.insert(dir.native()).second && failures.count++ == 0) {
    failures.first = dir;
    failures.error = e;
  }
  return e;
}

int FolderWatcher::add_tree(const std::filesystem::path& dir, Failures& failures, bool follow) {
  if (int e = add_counted(dir, failures, follow); e != 0) return e;
  // In pre-order, each folder's listing read whole and the folder closed before any folder
  // below it is entered: a folder held open per level ran out of descriptors in a deep
  // tree, and everything below went unwatched without a word. A folder that cannot be
  // listed stays watched; the walk names it.
  std::vector<std::filesystem::path> pending{dir};
  bool top = true;
  while (!pending.empty()) {
    std::filesystem::path next = std::move(pending.back());
    pending.pop_back();
    if (!top && add_counted(next, failures, false) != 0) continue;
    top = false;
    std::vector<FolderEntry> entries;
    (void)list_folder(next, entries);
    const size_t first = pending.size();
    for (const FolderEntry& e : entries) {
      std::filesystem::path child = next / e.name;
      bool is_dir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN) {
        struct stat st;
        is_dir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      // Links are not followed below the root, as in the walk.
      if (is_dir) pending.push_back(std::move(child));
    }
    // Taken from the back: the first listed is entered first.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
  return 0;
}

void FolderWatcher::report(const Failures& failures) {
  if (failures.count == 0 || !diagnostic_) return;
  std::string reason = failures.error == ENOSPC
                           ? "the limit on folder watches is reached (fs.inotify.max_user_watches)"
                           : rt::os_error_text(failures.error);
  std::string line = "Cannot watch " + failures.first.string();
  if (failures.count == 2) line += " and 1 other folder";
  if (failures.count > 2) line += " and " + std::to_string(failures.count - 1) + " other folders";
  line += " for changes (" + reason + "): files changed there are not indexed";
  diagnostic_(line);
}

std::expected<void, std::string> FolderWatcher::watch_recursive(const std::filesystem::path& root) {
  Failures failures;
  int e = add_tree(root, failures, true);
  report(failures);
  if (e != 0) return std::unexpected(rt::os_error_text(e));
  std::lock_guard lock(mu_);
  roots_.push_back(root);
  return {};
}

void FolderWatcher::recover_lost_events() {
  std::vector<std::filesystem::path> roots;
  {
    std::lock_guard lock(mu_);
    roots = roots_;
  }
  // Folders made while events were lost have no watch yet; those still watched keep theirs.
  Failures failures;
  for (const auto& root : roots) add_tree(root, failures, true);
  report(failures);
  WatchEvent out;
  out.kind = WatchEventKind::Rescan;
  out.paths = std::move(roots);
  handler_(std::move(out));
}

void FolderWatcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(std::unexpected(rt::os_error_text(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        recover_lost_events();
        continue;
      }
      std::filesystem::path dir;
      {
        std::lock_guard lock(mu_);
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        dir = it->second;
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(it);
          continue;
        }
      }
      if (ev->mask & IN_DELETE_SELF) continue;  // its parent reports the removal
      if (ev->len == 0) continue;
      std::filesystem::path path = dir / std::string(ev->name);
      bool is_dir = (ev->mask & IN_ISDIR) != 0;
      WatchEvent out;
      out.paths.push_back(path);
      out.arrived = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      if (ev->mask & IN_CREATE) {
        out.kind = WatchEventKind::Create;
        if (is_dir) {
          Failures failures;
          add_tree(path, failures);
          report(failures);
        }
      } else if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB)) {
        out.kind = WatchEventKind::Modify;
        if ((ev->mask & IN_MOVED_TO) && is_dir) {
          Failures failures;
          add_tree(path, failures);
          report(failures);
        }
      } else if (ev->mask & IN_DELETE) {
        out.kind = WatchEventKind::Remove;
      } else {
        out.kind = WatchEventKind::Other;
      }
      handler_(std::move(out));
    }
  }
}

}  // namespace sorvi
