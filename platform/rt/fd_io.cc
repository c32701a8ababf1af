/*
 * Repeats positioned reads until the buffer is full, the file ends or a call fails; one function
 * may wait for the disk, the other asks not to. Each call passes its own offset, so the
 * descriptor's file position is neither used nor moved.
 */
#include "platform/rt/fd_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace rt {

std::expected<size_t, int> read_at(int fd, uint8_t* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

std::expected<std::optional<size_t>, int> read_cached_at(int fd, uint8_t* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    struct iovec piece{out + done, n - done};
    const ssize_t r = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Not in memory (EAGAIN), or no reading without waiting here at all.
      if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS) return std::optional<size_t>();
      return std::unexpected(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return std::optional<size_t>(done);
}

}  // namespace rt
