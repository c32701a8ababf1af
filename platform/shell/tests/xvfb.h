#pragma once
// A private X server for window tests: Xvfb on a display number nobody uses, started by
// the test and killed with it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/os/process.h"

namespace shell::testing {

class Xvfb {
 public:
  // Starts the server and points DISPLAY at it; display() is empty when none started.
  Xvfb() {
    for (int n = 90 + static_cast<int>(::getpid() % 97); n < 400 && display_.empty(); n += 7) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      struct stat st;
      if (::stat(sock.c_str(), &st) == 0 || ::stat(lock.c_str(), &st) == 0) continue;
      auto child = os::spawn_process("/usr/bin/Xvfb", {":" + std::to_string(n), "-screen", "0", "1600x1000x24",
                                                       "-nolisten", "tcp"});
      if (!child) return;
      // Ready when its socket appears; another server that took the number makes ours exit.
      bool up = false;
      for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child->pid(), nullptr, WNOHANG) == child->pid()) break;
        if (::stat(sock.c_str(), &st) == 0) {
          up = true;
          break;
        }
        ::usleep(10000);
      }
      if (!up) {
        (void)child->kill();
        continue;
      }
      server_.emplace(std::move(*child));
      display_ = ":" + std::to_string(n);
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~Xvfb() {
    if (server_) {
      (void)server_->kill();
      (void)server_->wait();
    }
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<os::ChildProcess> server_;
  std::string display_;
};

}  // namespace shell::testing
