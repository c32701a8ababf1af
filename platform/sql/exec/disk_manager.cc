/*
 * Hands out uniquely numbered files in a folder made at the first request, and keeps one running
 * total of the sizes their users report. A file's destructor deletes it and takes its last
 * reported size off that total. Each file holds a reference to its manager, so the manager's
 * destructor, which removes the folder, runs only after the last file is gone.
 */
#include "platform/sql/exec/disk_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/rt/os_error.h"

namespace sql {

namespace {

SqlError os_error(const std::string& what, int err) {
  return SqlError(SqlErrorKind::Io, fmt::format("{}: {}", what, rt::os_error_text(err)));
}

// Only plain characters of the caller's description reach the file name, so that it can
// never leave the manager's folder or hide as a dot file.
std::string safe_name_part(const std::string& description) {
  // Turns "sort/run 1" into "sort_run_1" and stops at 64 bytes. Different descriptions can come
  // out equal, so create_tmp_file adds a number to keep names apart.
  std::string out;
  for (char ch : description) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    out += plain ? ch : '_';
    if (out.size() == 64) break;
  }
  return out.empty() ? "tmp" : out;
}

}  // namespace

TempFile::~TempFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (manager_) manager_->used_.fetch_sub(counted_);
}

Result<void> TempFile::update_disk_usage(uint64_t bytes) {
  auto& used = manager_->used_;
  uint64_t cur = used.load();
  for (;;) {
    // With 1000 bytes in use, a file going from 300 to 500 makes the total 1200. Only growth is
    // checked against the limit, so reporting a smaller size is never refused.
    uint64_t next = cur - counted_ + bytes;
    if (bytes > counted_ && next > manager_->max_) {
      return std::unexpected(SqlError::resources_exhausted(fmt::format(
          "The used disk space during the spilling process has exceeded the allowable limit of {} bytes. "
          "{} bytes were already in use when a temporary file asked to grow from {} to {} bytes",
          manager_->max_, cur, counted_, bytes)));
    }
    // A failed exchange loads the current total into cur, so the next pass computes and checks the
    // sum afresh.
    if (used.compare_exchange_weak(cur, next)) break;
  }
  counted_ = bytes;
  return {};
}

std::shared_ptr<DiskManager> DiskManager::create(Mode mode, uint64_t max_temp_directory_size) {
  return std::shared_ptr<DiskManager>(new DiskManager(mode, max_temp_directory_size));
}

DiskManager::~DiskManager() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<TempFileRef> DiskManager::create_tmp_file(const std::string& description) {
  if (!tmp_files_enabled()) {
    return std::unexpected(SqlError::configuration(
        fmt::format("Cannot create a temporary file for {}: the disk manager is disabled", description)));
  }
  std::lock_guard lock(mu_);
  if (dir_.empty()) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp makes the folder with mode 0700 under a name nobody could have guessed.
    std::string tmpl = (base / "sorvi-sql-XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl. A failure leaves dir_ empty, so the next call
    // tries again.
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(os_error("Failed to create temporary directory", errno));
    dir_ = tmpl;
  }
  std::filesystem::path p = dir_ / fmt::format("{}-{}.tmp", safe_name_part(description), next_id_++);
  int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error("Failed to create temporary file " + p.string(), errno));
  ::close(fd);
  return TempFileRef(new TempFile(std::move(p), shared_from_this()));
}

}  // namespace sql
