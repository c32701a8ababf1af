#pragma once
// One program per folder. The first start holds an exclusive lock on a file in the folder
// and listens on a local socket beside it; a later start finds the lock taken and can ask
// the first one, through the socket, to show itself. The lock goes with the process, so a
// program that crashed leaves nothing that blocks the next start.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace os {

class InstanceLock {
 public:
  enum class Busy { HeldElsewhere };

  // Takes "<dir>/instance.lock" (the folder must exist) and listens on
  // "<dir>/instance.sock". HeldElsewhere when another process holds the lock; an errno when
  // the lock file cannot be made or locked. A socket that cannot be made (a path too long
  // for one, say) leaves the lock held without it: listen_fd() is then -1.
  static std::expected<std::unique_ptr<InstanceLock>, std::expected<Busy, int>> acquire(const std::string& dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Readable when a later start is asking; non-blocking.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting request. True when it came from a process of this user and asked for
  // the window; the request is answered once `shown` has run.
  bool serve_request(const std::function<void()>& shown);

 private:
  InstanceLock(int lock_fd, int listen_fd, std::string socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_;
  int listen_fd_;
  std::string socket_path_;
};

// Asks the process holding the lock of `dir` to show its window; true once it answered
// within `wait`.
bool ask_running_instance_to_show(const std::string& dir, std::chrono::milliseconds wait);

}  // namespace os
