#pragma once
// Child processes: started with an exact argument list, output discarded, tied to the
// program's life (they get SIGKILL when the thread that started them ends).

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace os {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reaps the child when it has already ended; never kills and never blocks.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // SIGKILL; an error when the child is gone already.
  std::expected<void, int> kill();
  // Blocks until the child ends; its wait status.
  std::expected<int, int> wait();

 private:
  pid_t pid_;
};

// Starts `program` with argv[0] = program and then `args`, each passed as one argument.
// Working folder, environment and standard input are inherited; standard output and
// error go to /dev/null. Fails with the errno of the start (a missing program included).
std::expected<ChildProcess, int> spawn_process(const std::string& program,
                                               const std::vector<std::string>& args);

}  // namespace os
