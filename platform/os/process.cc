/*
 * Starts a program and hands its pid to a ChildProcess, which then has the duty to reap it: a pid_
 * above zero is a child still held, -1 is none. spawn_process forks, and the parent learns from a
 * close-on-exec pipe whether execv worked before it returns. Once wait has the status it gives up
 * the pid, so later calls to kill and wait fail without a system call.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace os {

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  // Self-assignment must be skipped, since the steps below would end by setting the object's own
  // pid_ to -1.
  if (this != &o) {
    if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
}

std::expected<void, int> ChildProcess::kill() {
  // Passed on to ::kill, -1 would signal every process the user may signal, and 0 the whole
  // process group.
  if (pid_ <= 0) return std::unexpected(ESRCH);
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(errno);
  return {};
}

std::expected<int, int> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(errno);
  }
  // The kernel may reuse a reaped pid, so it is forgotten here and a later kill cannot hit an
  // unrelated process.
  pid_ = -1;
  return status;
}

std::expected<ChildProcess, int> spawn_process(const std::string& program,
                                               const std::vector<std::string>& args) {
  // fork + exec rather than posix_spawn: the death signal has to be set in the child
  // before exec, and posix_spawn has no hook for it. Everything between fork and exec
  // is async-signal-safe and prepared beforehand.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipefd[2];  // reports a failed exec back to us
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(errno);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::unexpected(e);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::close(devnull);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl; one that ended earlier shows as
    // a changed parent pid.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // The signal mask survives execv, so without this the program would start with the calling
    // thread's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    int e = errno;
    (void)!::write(pipefd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::close(devnull);
  // A successful execv closes the child's write end and read returns 0; a failed one delivers its
  // errno as one int. The parent's own write end had to be closed first, or the read would never
  // see the end.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  // No ChildProcess will own the failed child, so it is reaped here.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(child_errno);
  }
  return ChildProcess(pid);
}

}  // namespace os
