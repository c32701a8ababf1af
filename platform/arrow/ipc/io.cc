/*
 * Moves bytes to and from memory or POSIX file descriptors behind the two stream interfaces. The
 * file loops retry interrupted calls and carry on after partial transfers, so a successful write
 * took every byte and a read comes back short only at the end of the data. Failed system calls
 * become io errors with the system's own text.
 */
#include "platform/arrow/ipc/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rt/os_error.h"

namespace arrow::ipc {
namespace {

Error os_error(const std::string& what, const std::string& path) {
  // Saved first, since building the message may allocate and change errno.
  int e = errno;
  return Error::io(what + " " + path + ": " + rt::os_error_text(e));
}

}  // namespace

Result<void> BufferOutputStream::write(const void* data, int64_t len) {
  if (len < 0) return std::unexpected(Error::invalid_argument("negative write length"));
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + len);
  return {};
}

Buffer BufferOutputStream::finish() {
  auto out = Buffer::from_vector(std::move(bytes_));
  // A moved-from vector has no specified contents, so it is reset to let the stream start again at
  // position 0.
  bytes_ = {};
  return out;
}

Result<std::unique_ptr<FileOutputStream>> FileOutputStream::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("cannot create", path));
  return std::unique_ptr<FileOutputStream>(new FileOutputStream(fd, path));
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileOutputStream::write(const void* data, int64_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd_, p, static_cast<size_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot write", path_));
    }
    // The kernel may take less than asked: if 60 of 100 bytes went out, the next round starts at
    // byte 60 with 40 left.
    p += n;
    len -= n;
    pos_ += n;
  }
  return {};
}

Result<void> FileOutputStream::flush() {
  if (::fsync(fd_) != 0) return std::unexpected(os_error("cannot sync", path_));
  return {};
}

Result<void> FileOutputStream::close() {
  int fd = fd_;
  // Cleared before the call, so neither the destructor nor a second close() can close a descriptor
  // number that has since been reused, even when this close fails.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error("cannot close", path_));
  return {};
}

Result<int64_t> BufferInputStream::read(void* out, int64_t len) {
  int64_t n = std::min(len, data_.size() - pos_);
  // Covers both the end of the data and a negative len, which would turn into a huge size in the
  // memcpy.
  if (n <= 0) return 0;
  std::memcpy(out, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

Result<std::unique_ptr<FileInputStream>> FileInputStream::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before the descriptor is closed, because close may overwrite errno.
    auto e = os_error("cannot stat", path);
    ::close(fd);
    return std::unexpected(e);
  }
  // The size is taken once, at open, and remaining() counts down from it.
  return std::unique_ptr<FileInputStream>(new FileInputStream(fd, st.st_size));
}

FileInputStream::~FileInputStream() { ::close(fd_); }

Result<int64_t> FileInputStream::read(void* out, int64_t len) {
  auto* p = static_cast<uint8_t*>(out);
  int64_t total = 0;
  while (total < len) {
    ssize_t n = ::read(fd_, p + total, static_cast<size_t>(len - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return std::unexpected(Error::io(rt::os_error_text(e)));
    }
    if (n == 0) break;
    total += n;
  }
  pos_ += total;
  return total;
}

}  // namespace arrow::ipc
