#pragma once
// An emulator run as a child process for the interop tests: started on 127.0.0.1 with a
// free port (it is given port 0 and prints the one it took), stopped when the fixture goes.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "sorvi_test_paths.h"

namespace objstore::testing {

class PeerProcess {
 public:
  // Runs argv (argv[0] a path) and waits for a line matching `port_pattern`, whose first
  // group is the port. port() is 0 when the peer did not come up.
  PeerProcess(std::vector<std::string> argv, const std::string& port_pattern,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // A test that crashes must not leave its emulator behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    std::regex re(port_pattern);
    std::string seen;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      std::smatch m;
      if (std::regex_search(seen, m, re)) {
        port_ = std::stoi(m[1].str());
        break;
      }
    }
    output_ = seen;
    // Keep reading so a chatty peer never blocks on a full pipe.
    drain_ = std::thread([fd = fd_] {
      char b[4096];
      while (read(fd, b, sizeof b) > 0) {
      }
    });
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      // The emulators keep nothing worth a graceful stop, and one of them may ignore
      // SIGTERM while it winds down: end it at once.
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (fd_ >= 0) close(fd_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  const std::string& output() const { return output_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string output_;
  std::thread drain_;
};

inline std::string interop_bin(const std::string& name) {
  return std::string(SORVI_SOURCE_DIR) + "/tests/interop/node_modules/.bin/" + name;
}

}  // namespace objstore::testing
