#include "platform/objstore/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/rt/fd_io.h"
#include "platform/rt/os_error.h"
#include "platform/rt/try.h"

namespace objstore {
namespace {

constexpr const char* kStore = "LocalFileSystem";

Error io_error(const std::string& what, int err) {
  return Error::generic(kStore, fmt::format("{}: {}", what, rt::os_error_text(err)));
}

// Closes its descriptor when the last holder lets go.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The descriptors of files put without a sync of their bytes, kept open for the sync that
// a caller makes of them later (a commit syncs the data files it names): that sync then
// needs no open, check and close of its own. Process-wide, keyed by the file's name, so any
// store over the folder finds them; a put, delete, copy or rename of the name lets its entry
// go. At most kMost are kept, the oldest closed first: a file whose entry went is synced
// through a fresh descriptor as before, so nothing but a reopen is lost.
class UnsyncedFiles {
 public:
  static constexpr size_t kMost = 32;

  void keep(const std::string& file, std::shared_ptr<Fd> fd) {
    std::shared_ptr<Fd> dropped;
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e.first == file) {
        dropped = std::exchange(e.second, std::move(fd));
        return;
      }
    }
    if (entries_.size() == kMost) {
      dropped = std::move(entries_.front().second);
      entries_.erase(entries_.begin());
    }
    entries_.emplace_back(file, std::move(fd));
  }
  // The kept descriptor of `file`, taken out; none when there is none.
  std::shared_ptr<Fd> take(const std::string& file) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == file) {
        std::shared_ptr<Fd> fd = std::move(it->second);
        entries_.erase(it);
        return fd;
      }
    }
    return nullptr;
  }
  void forget(const std::string& file) { (void)take(file); }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Fd>>> entries_;
};

UnsyncedFiles& unsynced_files() {
  static UnsyncedFiles* files = new UnsyncedFiles();
  return *files;
}

std::string random_hex16() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  return fmt::format("{:016x}", rng());
}

bool is_staging_name(std::string_view name) {
  // "<name>#<16 hex>.tmp" or "<name>#<16 hex>.upload"
  for (std::string_view suffix : {std::string_view(".tmp"), std::string_view(".upload")}) {
    if (name.size() < 17 + suffix.size() || !name.ends_with(suffix)) continue;
    std::string_view core = name.substr(0, name.size() - suffix.size());
    if (core[core.size() - 17] != '#') continue;
    bool hex = std::all_of(core.end() - 16, core.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (hex) return true;
  }
  return false;
}

std::string parent_of(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::mutex g_sync_observer_mu;
detail::SyncObserver g_sync_observer;

void observe_sync(detail::SyncKind kind, const std::string& path) {
  std::lock_guard lock(g_sync_observer_mu);
  if (g_sync_observer) g_sync_observer(kind, path);
}

// With `missing_ok`, a folder that is not there (it or a parent) has no names to make
// durable; a name there that is not a folder still cannot be synced.
Result<void> fsync_dir(const std::string& dir, bool missing_ok = false) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (missing_ok && (err == ENOENT || (err == ENOTDIR && ::stat(dir.c_str(), &st) != 0))) return {};
    return std::unexpected(io_error("Unable to open folder " + dir, err));
  }
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder (EINVAL); that is not a failed write. EROFS is:
  // a file system that stopped its journal after a failed write (ext4 remounting itself
  // read-only) says so, and the names made since are not durable.
  if (rc != 0 && err != EINVAL) return std::unexpected(io_error("Unable to sync folder " + dir, err));
  observe_sync(detail::SyncKind::Folder, dir);
  return {};
}

// Creates the folder and its missing ancestors, syncing the parent of each new one.
Result<void> make_dirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io_error("Unable to create folder " + dir, ENOTDIR));
  }
  std::string parent = parent_of(dir);
  if (parent != dir) {
    if (auto r = make_dirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(io_error("Unable to create folder " + dir, errno));
  }
  return fsync_dir(parent);
}

// All n bytes at the descriptor's position, or at `offset` when one is given.
Result<void> write_all(int fd, const uint8_t* data, size_t n, const std::string& name,
                       std::optional<uint64_t> offset = std::nullopt) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = offset ? ::pwrite(fd, data + done, n - done, static_cast<off_t>(*offset + done))
                       : ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("Unable to write " + name, errno));
    }
    if (w == 0) return std::unexpected(io_error("Unable to write " + name, EIO));
    done += static_cast<size_t>(w);
  }
  return {};
}

Result<void> read_exact_at(int fd, uint8_t* out, size_t n, uint64_t offset, const std::string& name) {
  auto done = rt::read_at(fd, out, n, offset);
  if (!done) return std::unexpected(io_error("Unable to read " + name, done.error()));
  if (*done < n) {
    return std::unexpected(Error::generic(
        kStore, fmt::format("Out of range of file {}, expected: {}, actual: {}", name, n, *done)));
  }
  return {};
}

// Whether a call that makes a name failed because its folder or a parent is missing (or
// a parent is a file, which make_dirs then reports as it always has).
bool missing_folder(int err) { return err == ENOENT || err == ENOTDIR; }

// Opens `file` for writing, making its folder when the first try finds it missing.
int open_for_write(const std::string& file, int flags, Result<void>& made) {
  int fd = ::open(file.c_str(), flags, 0644);
  if (fd >= 0 || !missing_folder(errno)) return fd;
  made = make_dirs(parent_of(file));
  if (!made) return -1;
  return ::open(file.c_str(), flags, 0644);
}

// Opens a fresh staging file next to `target` and returns its name and descriptor.
Result<std::pair<std::string, std::shared_ptr<Fd>>> open_staging(const std::string& target) {
  bool made = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = target + "#" + random_hex16() + ".tmp";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{tmp, std::make_shared<Fd>(fd)};
    // The folder is made when a create finds it (or a parent) missing, not looked at
    // before every write: it is there for all but a table's first files.
    if (missing_folder(errno) && !made) {
      VIMRA_TRY(make_dirs(parent_of(target)));
      made = true;
      continue;
    }
    if (errno != EEXIST) return std::unexpected(io_error("Unable to create file " + tmp, errno));
  }
  return std::unexpected(io_error("Unable to create a staging file for " + target, EEXIST));
}

Result<void> sync_and_close(std::shared_ptr<Fd>& fd, const std::string& name) {
  if (::fsync(fd->fd) != 0) return std::unexpected(io_error("Unable to sync " + name, errno));
  observe_sync(detail::SyncKind::File, name);
  fd.reset();
  return {};
}

std::atomic<bool> g_force_link{false};

// Moves `from` to `to` only if `to` does not exist. renameat2 does that in one step;
// where the file system refuses the flag, link() gives the same guarantee (it fails on
// an existing name) and the source name is then removed.
int rename_noreplace(const std::string& from, const std::string& to) {
  int err = EINVAL;
  if (!g_force_link.load(std::memory_order_relaxed)) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Lower-case hexadecimal digits of `v`, no leading zeros, as "{:x}" writes them.
void append_hex(std::string& out, uint64_t v) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// "{inode:x}-{mtime ns:x}-{size:x}", written by hand: a listing makes one per entry.
std::string e_tag_of(const struct stat& st) {
  uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  std::string out;
  out.reserve(40);
  append_hex(out, static_cast<uint64_t>(st.st_ino));
  out.push_back('-');
  append_hex(out, mtime);
  out.push_back('-');
  append_hex(out, static_cast<uint64_t>(st.st_size));
  return out;
}

ObjectMeta meta_of(const Path& location, const struct stat& st) {
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return ObjectMeta{location, mtime, static_cast<uint64_t>(st.st_size), e_tag_of(st), std::nullopt};
}

Result<struct stat> stat_file(const Path& location, const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(Error::not_found(location.as_str(), rt::os_error_text(err)));
    return std::unexpected(io_error("Unable to access metadata for " + file, err));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::not_found(location.as_str(), "is a folder"));
  return st;
}

// Closes a staging file, synced first unless the store keeps scratch files.
Result<void> close_staged(std::shared_ptr<Fd>& fd, const std::string& name, bool sync) {
  if (sync) return sync_and_close(fd, name);
  fd.reset();
  return {};
}

// Writes payload to a (synced) staging file next to `file`; the caller publishes it. The
// name of the staging file and its descriptor, still open.
Result<std::pair<std::string, std::shared_ptr<Fd>>> stage(const std::string& file, const uint8_t* data, size_t n,
                                                          bool sync) {
  auto staged = VIMRA_TRY(open_staging(file));
  auto& [tmp, fd] = staged;
  auto r = write_all(fd->fd, data, n, tmp);
  if (r && sync) {
    if (::fsync(fd->fd) != 0) {
      r = std::unexpected(io_error("Unable to sync " + tmp, errno));
    } else {
      observe_sync(detail::SyncKind::File, tmp);
    }
  }
  if (!r) ::unlink(tmp.c_str());
  VIMRA_TRY(std::move(r));
  return staged;
}

// The result of a put whose file `fd` holds, now published as `file`; the descriptor kept
// for a later sync when the put did not sync the bytes. The file is the one written (a
// rename keeps its inode, times and size), so its tag is the one a look at the name gives.
PutResult published_put(const std::string& file, std::shared_ptr<Fd> fd, bool keep_for_sync) {
  struct stat st;
  const bool known = ::fstat(fd->fd, &st) == 0;
  if (keep_for_sync) {
    unsynced_files().keep(file, std::move(fd));
  } else {
    unsynced_files().forget(file);
  }
  if (!known) return PutResult{};
  return PutResult{e_tag_of(st), std::nullopt};
}

// Copies file `src` into a synced staging file next to `dst_file`.
Result<std::string> stage_copy(const Path& from, const std::string& src, const std::string& dst_file) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(Error::not_found(from.as_str(), rt::os_error_text(err)));
    return std::unexpected(io_error("Unable to open " + src, err));
  }
  Fd in_fd(in);
  struct stat in_st;
  if (::fstat(in, &in_st) != 0) return std::unexpected(io_error("Unable to access metadata for " + src, errno));
  if (!S_ISREG(in_st.st_mode)) return std::unexpected(Error::generic(kStore, src + " is not a regular file"));
  auto staged = VIMRA_TRY(open_staging(dst_file));
  auto& [tmp, fd] = staged;
  Result<void> r;
  // The kernel copies between the two files itself where it can; a file system that cannot
  // (or a first call that copies nothing) takes the read and write loop.
  bool kernel_copy = true;
  while (kernel_copy) {
    ssize_t n = ::copy_file_range(in, nullptr, fd->fd, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
      r = std::unexpected(io_error("Unable to copy " + src, errno));
    }
    kernel_copy = false;
  }
  std::vector<uint8_t> buf(kernel_copy || !r ? 0 : 1 << 20);
  while (r && !kernel_copy) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r = std::unexpected(io_error("Unable to read " + src, errno));
      break;
    }
    if (n == 0) break;
    r = write_all(fd->fd, buf.data(), static_cast<size_t>(n), tmp);
  }
  if (r) r = sync_and_close(fd, tmp);
  if (!r) ::unlink(tmp.c_str());
  VIMRA_TRY(std::move(r));
  return tmp;
}

Result<void> publish(const Path& to, const std::string& tmp, const std::string& file, bool no_replace,
                     bool sync = true) {
  if (no_replace) {
    int err = rename_noreplace(tmp, file);
    if (err != 0) {
      ::unlink(tmp.c_str());
      if (err == EEXIST) return std::unexpected(Error::already_exists(to.as_str(), rt::os_error_text(err)));
      return std::unexpected(io_error("Unable to publish " + file, err));
    }
  } else if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("Unable to rename " + tmp + " to " + file, err));
  }
  if (!sync) return {};
  return fsync_dir(parent_of(file));
}

// A multipart put writes every part straight into one staging file, at the place the
// parts before it leave it (their sizes are known when it is handed over), so the bytes are
// written once; completing publishes the file like a plain put. Should a part not have
// finished, the finished ones are copied in order into a second staging file instead.
class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(Path location, std::string file, std::string tmp, std::shared_ptr<Fd> fd, bool sync,
              const PutMultipartOptions& opts)
      : location_(std::move(location)),
        file_(std::move(file)),
        state_(std::make_shared<State>()),
        sync_(sync),
        sync_folder_(opts.sync_folder),
        sync_contents_(opts.sync_contents) {
    state_->tmp = std::move(tmp);
    state_->fd = std::move(fd);
  }
  ~LocalUpload() override {
    if (!finished_) ::unlink(state_->tmp.c_str());
  }

  std::string debug_string() const override { return fmt::format("LocalUpload {{ dest: {} }}", file_); }

  PartUpload put_part(Bytes data) override {
    const size_t idx = parts_.size();
    parts_.push_back({end_, data.size()});
    end_ += data.size();
    {
      std::lock_guard lock(state_->mu);
      state_->done.push_back(false);
    }
    // The task holds the descriptor: a transfer that runs late writes into the unlinked file.
    return [state = state_, idx, offset = parts_.back().first, data = std::move(data)]() -> Result<void> {
      VIMRA_TRY(write_all(state->fd->fd, data.data(), data.size(), state->tmp, offset));
      std::lock_guard lock(state->mu);
      state->done[idx] = true;
      return {};
    };
  }

  Result<PutResult> complete() override {
    std::vector<bool> done;
    {
      std::lock_guard lock(state_->mu);
      done = state_->done;
    }
    std::string tmp = state_->tmp;
    std::shared_ptr<Fd> published;
    if (std::find(done.begin(), done.end(), false) != done.end()) {
      tmp = VIMRA_TRY(compact(done));
    } else {
      // Every transfer is over. The descriptor itself stays open until the last task is gone.
      published = state_->fd;
      if (sync_ && sync_contents_) {
        std::shared_ptr<Fd> fd = state_->fd;
        VIMRA_TRY(close_staged(fd, tmp, true));
      }
    }
    finished_ = true;
    if (tmp != state_->tmp) ::unlink(state_->tmp.c_str());
    VIMRA_TRY(publish(location_, tmp, file_, false, sync_ && sync_folder_));
    if (published != nullptr) return published_put(file_, std::move(published), sync_ && !sync_contents_);
    unsynced_files().forget(file_);
    struct stat st;
    if (::stat(file_.c_str(), &st) != 0) return PutResult{};
    return PutResult{e_tag_of(st), std::nullopt};
  }

  Result<void> abort() override {
    finished_ = true;
    ::unlink(state_->tmp.c_str());
    return {};
  }

 private:
  // The finished parts, in put_part order, in a new staging file (closed, synced as the
  // store's puts are); its name.
  Result<std::string> compact(const std::vector<bool>& done) {
    auto staged = VIMRA_TRY(open_staging(file_));
    auto& [tmp, fd] = staged;
    Result<void> r;
    std::vector<uint8_t> buf(1 << 20);
    for (size_t i = 0; i < parts_.size() && r; ++i) {
      if (!done[i]) continue;
      for (uint64_t at = 0; at < parts_[i].second && r;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), parts_[i].second - at));
        r = read_exact_at(state_->fd->fd, buf.data(), n, parts_[i].first + at, state_->tmp);
        if (r) r = write_all(fd->fd, buf.data(), n, tmp);
        at += n;
      }
    }
    if (r) r = close_staged(fd, tmp, sync_ && sync_contents_);
    if (!r) ::unlink(tmp.c_str());
    VIMRA_TRY(std::move(r));
    return tmp;
  }

  struct State {
    std::string tmp;
    std::shared_ptr<Fd> fd;
    std::mutex mu;
    std::vector<bool> done;
  };
  Path location_;
  std::string file_;
  std::shared_ptr<State> state_;
  std::vector<std::pair<uint64_t, uint64_t>> parts_;  // (offset, size) in the staging file
  uint64_t end_ = 0;
  bool finished_ = false;
  bool sync_;
  bool sync_folder_;
  bool sync_contents_;
};

// An open folder: its names are read once and its entries looked at through its
// descriptor, so no lookup walks the whole path again.
struct OpenFolder {
  std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
  std::vector<std::string> names;
  // Each name's type as the folder gives it (DT_UNKNOWN where the file system does not).
  std::vector<unsigned char> types;
};

// The names in a folder, staging files left out. A folder that is not there lists as
// empty; one that cannot be read (no permission, an I/O error) is an error: listed as
// empty it would read as "no objects", and a table as not there.
Result<OpenFolder> open_folder(const std::string& dir) {
  OpenFolder out;
  out.dir.reset(::opendir(dir.c_str()));
  if (!out.dir) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return out;
    return std::unexpected(io_error("Unable to list folder " + dir, err));
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(out.dir.get());
    if (e == nullptr) {
      int err = errno;
      if (err != 0) return std::unexpected(io_error("Unable to list folder " + dir, err));
      return out;
    }
    std::string name = e->d_name;
    if (name == "." || name == ".." || is_staging_name(name)) continue;
    out.names.push_back(std::move(name));
    out.types.push_back(e->d_type);
  }
}

Result<std::vector<std::string>> folder_names(const std::string& dir) {
  auto folder = VIMRA_TRY(open_folder(dir));
  return std::move(folder.names);
}

// Every object below `dir` into `out`; with a filter, only the objects it keeps, and an
// entry the folder says is a plain file or a folder is stat'ed only when it is kept or
// entered.
Result<void> walk(const std::string& dir, const Path& base, std::vector<ObjectMeta>& out,
                  const ListFilter* filter = nullptr) {
  auto folder = VIMRA_TRY(open_folder(dir));
  if (!folder.dir) return {};
  const int dir_fd = ::dirfd(folder.dir.get());
  for (size_t i = 0; i < folder.names.size(); ++i) {
    const std::string& name = folder.names[i];
    std::optional<Path> child;
    if (filter != nullptr) {
      const unsigned char type = folder.types[i];
      if (type == DT_REG && filter->keep_object && !filter->keep_object(child.emplace(base.child(name)))) continue;
      if (type == DT_DIR && filter->enter_folder && !filter->enter_folder(child.emplace(base.child(name)))) continue;
    }
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
      // Gone since the folder was read, or a link to nothing: not an object. Any other
      // failure leaves the listing incomplete, and a caller must not take it for whole.
      int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      return std::unexpected(io_error("Unable to access metadata for " + (dir == "/" ? "/" + name : dir + "/" + name), err));
    }
    Path p = child ? *std::move(child) : base.child(name);
    if (S_ISDIR(st.st_mode)) {
      if (filter != nullptr && filter->enter_folder && !filter->enter_folder(p)) continue;
      std::string full = dir == "/" ? "/" + name : dir + "/" + name;
      if (auto r = walk(full, p, out, filter); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (filter != nullptr && filter->keep_object && !filter->keep_object(p)) continue;
      out.push_back(meta_of(p, st));
    }
  }
  return {};
}

}  // namespace

void detail::force_link_publish(bool on) { g_force_link.store(on); }

void detail::set_sync_observer(SyncObserver observer) {
  std::lock_guard lock(g_sync_observer_mu);
  g_sync_observer = std::move(observer);
}

LocalFileSystem::LocalFileSystem(std::string root, Durability durability)
    : root_(std::move(root)), sync_(durability == Durability::Synced) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty()) root_ = "/";
}

Result<std::string> LocalFileSystem::filesystem_path(const std::string& root, const Path& location) {
  std::string out = root;
  for (const auto& part : location.parts()) {
    std::string seg = part.decoded();
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string::npos ||
        seg.find('\0') != std::string::npos) {
      return std::unexpected(Error::invalid_path(
          fmt::format("Path \"{}\" has a segment that cannot name a file", location.as_str())));
    }
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += seg;
  }
  return out;
}

std::string LocalFileSystem::display() const { return fmt::format("LocalFileSystem(file://{})", root_ == "/" ? "/" : root_ + "/"); }

std::string LocalFileSystem::debug_string() const {
  return fmt::format("LocalFileSystem {{ config: Config {{ root: file://{} }} }}", root_ == "/" ? "/" : root_ + "/");
}

Result<PutResult> LocalFileSystem::put_opts(const Path& location, Bytes payload, const PutOptions& opts) {
  if (opts.mode.kind == PutMode::Kind::Update) return std::unexpected(Error::not_implemented());
  auto file = VIMRA_TRY(path_to_filesystem(location));
  const bool create = opts.mode.kind == PutMode::Kind::Create;
  // Scratch files are written in place: nobody reads one before its put returns, and a
  // crash may lose them anyway, so the staging file and its rename buy nothing. The same
  // for a name the caller says nobody reads before the put returns.
  if (!sync_ || opts.in_place) {
    Result<void> made;
    int fd = open_for_write(file, O_WRONLY | O_CREAT | O_CLOEXEC | (create ? O_EXCL : O_TRUNC), made);
    if (fd < 0) {
      VIMRA_TRY(std::move(made));
      int err = errno;
      if (err == EEXIST) return std::unexpected(Error::already_exists(location.as_str(), rt::os_error_text(err)));
      return std::unexpected(io_error("Unable to create file " + file, err));
    }
    auto guard = std::make_shared<Fd>(fd);
    auto written = write_all(fd, payload.data(), payload.size(), file);
    if (written && sync_ && opts.sync_contents) {
      if (::fsync(fd) != 0) {
        written = std::unexpected(io_error("Unable to sync " + file, errno));
      } else {
        observe_sync(detail::SyncKind::File, file);
      }
    }
    if (!written) ::unlink(file.c_str());
    VIMRA_TRY(std::move(written));
    // Kept for the caller's sync of the bytes, as after a staged put.
    if (sync_ && !opts.sync_contents) {
      unsynced_files().keep(file, std::move(guard));
    } else {
      unsynced_files().forget(file);
    }
    if (sync_ && opts.sync_folder) VIMRA_TRY(fsync_dir(parent_of(file)));
    if (sync_) return PutResult{};
    struct stat st;
    if (::fstat(fd, &st) != 0) return PutResult{};
    return PutResult{e_tag_of(st), std::nullopt};
  }
  auto [tmp, fd] = VIMRA_TRY(stage(file, payload.data(), payload.size(), sync_ && opts.sync_contents));
  VIMRA_TRY(publish(location, tmp, file, create, sync_ && opts.sync_folder));
  return published_put(file, std::move(fd), sync_ && !opts.sync_contents);
}

Result<std::unique_ptr<MultipartUpload>> LocalFileSystem::put_multipart_opts(const Path& location,
                                                                             const PutMultipartOptions& opts) {
  auto file = VIMRA_TRY(path_to_filesystem(location));
  auto staged = VIMRA_TRY(open_staging(file));
  auto& [tmp, fd] = staged;
  return std::unique_ptr<MultipartUpload>(new LocalUpload(location, file, std::move(tmp), std::move(fd), sync_, opts));
}

Result<GetResult> LocalFileSystem::get_opts(const Path& location, const GetOptions& opts) {
  auto file = VIMRA_TRY(path_to_filesystem(location));
  // Never blocking on a named pipe (or a device) put in an object's place.
  int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(Error::not_found(location.as_str(), rt::os_error_text(err)));
    return std::unexpected(io_error("Unable to open file " + file, err));
  }
  auto fd = std::make_shared<Fd>(raw);
  struct stat st;
  if (::fstat(raw, &st) != 0) return std::unexpected(io_error("Unable to access metadata for " + file, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::not_found(location.as_str(), "is a folder"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::generic(kStore, file + " is not a regular file"));
  ObjectMeta meta = meta_of(location, st);
  VIMRA_TRY(opts.check(meta));
  uint64_t start = 0, end = meta.size;
  if (opts.range) {
    auto r = opts.range->resolve(meta.size);
    if (!r) return std::unexpected(Error::generic(kStore, r.error().source_text()));
    std::tie(start, end) = *r;
  }
  if (opts.head) return GetResult(std::move(meta), start, end, []() -> Result<Bytes> { return Bytes(); });
  std::string name = file;
  return GetResult(std::move(meta), start, end, [fd, start, end, name]() -> Result<Bytes> {
    size_t n = static_cast<size_t>(end - start);
    MutableBytes buf(n);
    VIMRA_TRY(read_exact_at(fd->fd, buf.data(), n, start, name));
    return std::move(buf).freeze();
  });
}

Result<ObjectMeta> LocalFileSystem::head(const Path& location) {
  auto file = VIMRA_TRY(path_to_filesystem(location));
  auto st = VIMRA_TRY(stat_file(location, file));
  return meta_of(location, st);
}

Result<void> LocalFileSystem::delete_object(const Path& location) {
  auto file = VIMRA_TRY(path_to_filesystem(location));
  unsynced_files().forget(file);
  if (::unlink(file.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) return std::unexpected(Error::not_found(location.as_str(), rt::os_error_text(err)));
    return std::unexpected(io_error("Unable to delete " + file, err));
  }
  return {};
}

// Every object below `base` (the ones `filter` keeps, when there is one), in path order.
Result<std::vector<ObjectMeta>> LocalFileSystem::sorted_objects(const Path& base, const ListFilter* filter) const {
  auto dir = VIMRA_TRY(path_to_filesystem(base));
  std::vector<ObjectMeta> metas;
  VIMRA_TRY(walk(dir, base, metas, filter));
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.location < b.location; });
  return metas;
}

ListStream LocalFileSystem::list(const std::optional<Path>& prefix) {
  return ListStream::from_result(sorted_objects(prefix.value_or(Path()), nullptr));
}

ListStream LocalFileSystem::list_filtered(const std::optional<Path>& prefix, ListFilter filter) {
  return ListStream::from_result(sorted_objects(prefix.value_or(Path()), &filter));
}

Result<ListResult> LocalFileSystem::list_with_delimiter(const std::optional<Path>& prefix) {
  Path base = prefix.value_or(Path());
  auto dir = VIMRA_TRY(path_to_filesystem(base));
  ListResult out;
  auto listed = VIMRA_TRY(folder_names(dir));
  std::vector<std::string> names = std::move(listed);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      return std::unexpected(io_error("Unable to access metadata for " + full, err));
    }
    if (S_ISDIR(st.st_mode)) {
      out.common_prefixes.push_back(base.child(name));
    } else if (S_ISREG(st.st_mode)) {
      out.objects.push_back(meta_of(base.child(name), st));
    }
  }
  return out;
}

Result<void> LocalFileSystem::sync_folder(const Path& folder) {
  if (!sync_) return {};
  auto dir = VIMRA_TRY(path_to_filesystem(folder));
  // No folder, no names in it to make durable.
  return fsync_dir(dir, true);
}

Result<void> LocalFileSystem::sync_contents(const Path& location) {
  if (!sync_) return {};
  auto file = VIMRA_TRY(path_to_filesystem(location));
  // A sync through any descriptor of the file writes back all of its bytes: the one its put
  // kept, when there is one.
  if (std::shared_ptr<Fd> kept = unsynced_files().take(file)) {
    if (::fsync(kept->fd) != 0) return std::unexpected(io_error("Unable to sync " + file, errno));
    observe_sync(detail::SyncKind::File, file);
    return {};
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // No file, no bytes of it to make durable.
    if (err == ENOENT || err == ENOTDIR) return {};
    return std::unexpected(io_error("Unable to open " + file, err));
  }
  Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error("Unable to access metadata for " + file, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::generic(kStore, file + " is not a regular file"));
  if (::fsync(fd) != 0) return std::unexpected(io_error("Unable to sync " + file, errno));
  observe_sync(detail::SyncKind::File, file);
  return {};
}

Result<void> LocalFileSystem::copy(const Path& from, const Path& to) {
  auto src = VIMRA_TRY(path_to_filesystem(from));
  auto dst = VIMRA_TRY(path_to_filesystem(to));
  unsynced_files().forget(dst);
  auto tmp = VIMRA_TRY(stage_copy(from, src, dst));
  return publish(to, tmp, dst, false);
}

Result<void> LocalFileSystem::copy_if_not_exists(const Path& from, const Path& to) {
  auto src = VIMRA_TRY(path_to_filesystem(from));
  auto dst = VIMRA_TRY(path_to_filesystem(to));
  unsynced_files().forget(dst);
  auto tmp = VIMRA_TRY(stage_copy(from, src, dst));
  return publish(to, tmp, dst, true);
}

Result<void> LocalFileSystem::rename(const Path& from, const Path& to) {
  auto src = VIMRA_TRY(path_to_filesystem(from));
  auto dst = VIMRA_TRY(path_to_filesystem(to));
  unsynced_files().forget(src);
  unsynced_files().forget(dst);
  int rc = ::rename(src.c_str(), dst.c_str());
  if (rc != 0 && missing_folder(errno)) {
    // The destination's folder is made when the rename finds it missing.
    if (auto r = make_dirs(parent_of(dst)); !r) return r;
    rc = ::rename(src.c_str(), dst.c_str());
  }
  if (rc != 0) {
    int err = errno;
    if (err == ENOENT) return std::unexpected(Error::not_found(from.as_str(), rt::os_error_text(err)));
    return std::unexpected(io_error("Unable to rename " + src + " to " + dst, err));
  }
  return fsync_dir(parent_of(dst));
}

Result<void> LocalFileSystem::rename_if_not_exists(const Path& from, const Path& to) {
  return rename_if_not_exists_opts(from, to, RenameOptions{});
}

Result<void> LocalFileSystem::rename_if_not_exists_opts(const Path& from, const Path& to, const RenameOptions& opts) {
  auto src = VIMRA_TRY(path_to_filesystem(from));
  auto dst = VIMRA_TRY(path_to_filesystem(to));
  unsynced_files().forget(src);
  unsynced_files().forget(dst);
  int err = rename_noreplace(src, dst);
  if (missing_folder(err)) {
    // The destination's folder is made when the rename finds it missing.
    if (auto r = make_dirs(parent_of(dst)); !r) return r;
    err = rename_noreplace(src, dst);
  }
  if (err == EEXIST) return std::unexpected(Error::already_exists(to.as_str(), rt::os_error_text(err)));
  if (err == ENOENT) return std::unexpected(Error::not_found(from.as_str(), rt::os_error_text(err)));
  if (err != 0) return std::unexpected(io_error("Unable to rename " + src + " to " + dst, err));
  if (!opts.sync_folder) return {};
  if (auto r = fsync_dir(parent_of(dst)); !r) return r;
  if (parent_of(src) != parent_of(dst)) return fsync_dir(parent_of(src));
  return {};
}

}  // namespace objstore
