/*
 * Makes one process the holder of a folder by a flock on a file in it, and lets later starts reach
 * that holder through a Unix socket. The lock comes first, because holding it is what gives the
 * right to remove and rebind the socket file. The asker connects and sends kRequest; the holder
 * checks who is asking, runs its callback and replies with kAnswer. Both sides move their bytes
 * through transfer, which works against a deadline.
 */
#include "platform/os/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace os {
namespace {

// Both texts travel without their terminating zero, 5 bytes one way and 6 the other, hence the
// "sizeof - 1" buffers below.
constexpr char kRequest[] = "show\n";
constexpr char kAnswer[] = "shown\n";

bool socket_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for a zero from the memset to end it: with Linux's 108-byte sun_path,
  // 107 bytes fit and 108 do not.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Reads or writes all of `n` bytes before the deadline; false otherwise.
bool transfer(int fd, char* buf, size_t n, bool reading, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    // Worked out afresh on each turn, so a peer that sends byte by byte cannot stretch the
    // deadline. The cast drops fractions, so less than a millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // MSG_NOSIGNAL makes writing to a peer that hung up an error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t k = reading ? ::read(fd, buf + done, n - done) : ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

// The error is itself an expected: it holds Busy when the lock is taken and an errno for other
// failures, so callers test has_value() on the error to tell them apart.
std::expected<std::unique_ptr<InstanceLock>, std::expected<InstanceLock::Busy, int>> InstanceLock::acquire(
    const std::string& dir) {
  const std::string lock_path = dir + "/instance.lock";
  // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the open
  // file and keep the lock after this process ends.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::expected<Busy, int>(std::unexpect, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unexpected(std::expected<Busy, int>(Busy::HeldElsewhere));
    return std::unexpected(std::expected<Busy, int>(std::unexpect, e));
  }
  // The lock is ours, so a socket file left there is a crashed start's.
  std::string socket_path = dir + "/instance.sock";
  int listener = -1;
  sockaddr_un addr;
  if (socket_address(socket_path, addr)) {
    ::unlink(socket_path.c_str());
    // Non-blocking, so that accept4 in serve_request returns at once when nobody is waiting.
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener >= 0 && (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                          ::listen(listener, 8) != 0)) {
      ::close(listener);
      listener = -1;
    }
  }
  if (listener < 0) socket_path.clear();
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, listener, std::move(socket_path)));
}

// The socket file goes before the lock, because a new holder may bind its own at the same path as
// soon as the lock is free. The lock file stays: if it were removed, one process could hold the
// old file while another locked a new one.
InstanceLock::~InstanceLock() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  ::close(lock_fd_);
}

bool InstanceLock::serve_request(const std::function<void()>& shown) {
  if (listen_fd_ < 0) return false;
  int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  // Only the user's own processes may ask (the folder is the user's, but a socket's
  // permissions are not everywhere honoured).
  ucred peer{};
  socklen_t len = sizeof peer;
  bool ok = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
  char buf[sizeof kRequest - 1];
  // One limit of 500 ms spans the request, the callback and the answer, so `shown` must return
  // quickly for the answer to go out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  ok = ok && transfer(conn, buf, sizeof buf, true, deadline) && std::memcmp(buf, kRequest, sizeof buf) == 0;
  if (ok) {
    shown();
    char answer[sizeof kAnswer - 1];
    std::memcpy(answer, kAnswer, sizeof answer);
    (void)transfer(conn, answer, sizeof answer, false, deadline);
  }
  ::close(conn);
  return ok;
}

bool ask_running_instance_to_show(const std::string& dir, std::chrono::milliseconds wait) {
  sockaddr_un addr;
  if (!socket_address(dir + "/instance.sock", addr)) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The first program may hold the lock a moment before it listens.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char request[sizeof kRequest - 1];
      std::memcpy(request, kRequest, sizeof request);
      char answer[sizeof kAnswer - 1];
      bool ok = transfer(fd, request, sizeof request, false, deadline) &&
                transfer(fd, answer, sizeof answer, true, deadline) &&
                std::memcmp(answer, kAnswer, sizeof answer) == 0;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    // Gives up when the next pause would reach the deadline: a wait of 300 ms allows tries at
    // about 0, 100 and 200 ms. Once connected there is no further try.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline) return false;
    ::usleep(100000);
  }
}

}  // namespace os
