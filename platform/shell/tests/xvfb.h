#pragma once
// A private X server for window tests, started by the test and ended with it.
//
// Xvfb picks a free display number itself (-displayfd) and writes it to a pipe once it
// accepts clients, so tests running side by side never share or steal a display and
// nobody polls for a socket that another server may have made. It is ended with
// SIGTERM, which lets it remove its socket; a test that dies takes it down the same way.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace shell::testing {

class Xvfb {
 public:
  // Starts the server and points DISPLAY at it; display() is empty when none started.
  // A loaded machine may take long to start it; the wait is generous.
  explicit Xvfb(int timeout_ms = 60000) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::string fd_arg = "3";
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd_arg.c_str(), "-screen", "0", "1600x1000x24",
                          "-nolisten", "tcp", nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      // The copy on 3 must stay open across exec: dup2 clears close-on-exec, but not
      // when the pipe already sits there.
      if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
      else ::dup2(fds[1], 3);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (devnull >= 0) ::close(devnull);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    std::string number;
    if (read_line(fds[0], timeout_ms, &number)) {
      display_ = ":" + number;
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
    ::close(fds[0]);
    if (display_.empty()) stop();
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  // The display number the server writes once it is ready; false when it ends or the
  // deadline passes first.
  static bool read_line(int fd, int timeout_ms, std::string* out) {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed >= timeout_ms) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout_ms - elapsed));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char c;
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the server ended without a display
      if (c == '\n') return !out->empty();
      if (c < '0' || c > '9' || out->size() > 8) return false;
      out->push_back(c);
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // It normally ends at once; never let a stuck server hang the test.
    for (int i = 0; i < 1000; ++i) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace shell::testing
