#include "src/lib/indexing_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(WatchHandler handler) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::unexpected(rt::os_error_text(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return std::unexpected(rt::os_error_text(e));
  }
  std::unique_ptr<FolderWatcher> w(new FolderWatcher(fd, wake, std::move(handler)));
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

FolderWatcher::FolderWatcher(int inotify_fd, int wake_fd, WatchHandler handler)
    : fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

FolderWatcher::~FolderWatcher() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(fd_);
  close(wake_fd_);
}

bool FolderWatcher::add_one(const std::filesystem::path& dir, std::string* error, bool follow) {
  // Below the root a link is never followed, even one that replaced a new folder before
  // its watch was set: the watches stay inside the watched folders.
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask | (follow ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) {
    if (error) *error = rt::os_error_text(errno);
    return false;
  }
  std::lock_guard lock(mu_);
  dirs_[wd] = dir;
  return true;
}

bool FolderWatcher::add_tree(const std::filesystem::path& dir, std::string* error, bool follow) {
  if (!add_one(dir, error, follow)) return false;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;  // watched, but its contents cannot be listed
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::filesystem::path child = dir / e->d_name;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Links are not followed below the root, as in the walk.
    if (is_dir) add_tree(child, nullptr);
  }
  closedir(d);
  return true;
}

std::expected<void, std::string> FolderWatcher::watch_recursive(const std::filesystem::path& root) {
  std::string error;
  if (!add_tree(root, &error, true)) return std::unexpected(error);
  return {};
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
        handler_(std::unexpected(std::string("inotify event queue overflowed")));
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
      if (ev->mask & IN_CREATE) {
        out.kind = WatchEventKind::Create;
        if (is_dir) add_tree(path, nullptr);
      } else if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB)) {
        out.kind = WatchEventKind::Modify;
        if ((ev->mask & IN_MOVED_TO) && is_dir) add_tree(path, nullptr);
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
