#include "platform/os/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace os {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::vector<DirEntry>, int> list_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct statx sx;
    if (::statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;  // removed while we listed
      // A folder that may be read but not searched refuses every entry's stat: its names
      // are still listed, each with the kind the listing gives it (failing the whole
      // listing showed such a folder as unreadable).
      if (err != EACCES && err != EPERM) return std::unexpected(err);
      const EntryKind kind = d->d_type == DT_DIR   ? EntryKind::Folder
                             : d->d_type == DT_LNK ? EntryKind::Link
                                                   : EntryKind::File;
      out.push_back(DirEntry{std::move(name), kind, 0, 0, 0});
      continue;
    }
    DirEntry e{std::move(name), EntryKind::File, 0, 0, 0};
    if (S_ISLNK(sx.stx_mode)) {
      e.kind = EntryKind::Link;
    } else if (S_ISDIR(sx.stx_mode)) {
      e.kind = EntryKind::Folder;
    } else {
      e.size = sx.stx_size;
      e.modified_seconds = sx.stx_mtime.tv_sec;
      e.created_seconds = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : 0;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<void, int> create_file_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(errno);
  ::close(fd);
  return {};
}

std::expected<void, int> create_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> create_dir_all(const std::string& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(e);
  }
  return {};
}

std::expected<void, int> rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return std::unexpected(e);
  // No RENAME_NOREPLACE here. link(2) refuses an existing target atomically, but only
  // for non-folders; a folder is refused rather than risk replacing something.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(e);
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  if (::unlink(from.c_str()) != 0) {
    int ue = errno;
    ::unlink(to.c_str());
    return std::unexpected(ue);
  }
  return {};
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  std::string cwd = buf;
  if (path.empty()) return cwd;
  if (cwd.back() != '/') cwd += '/';
  return cwd + path;
}

std::expected<std::string, int> canonical_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::unexpected(errno);
  std::string s = r;
  std::free(r);
  return s;
}

}  // namespace os
