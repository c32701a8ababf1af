#pragma once
// Test support shared by every engine module (header-only): work in a process of its own,
// for races between processes and for a process killed half way. The test executable runs
// itself again with one test selected; that test takes its orders from environment
// variables and skips when they are absent, so a normal run passes over it.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace vimra::test_support {

// Starts this test executable running only `test` ("Suite.Name"), with `vars`
// ("NAME=value") ahead of this process's environment. A failed start is a test failure and
// gives pid 0.
inline pid_t spawn_self(const std::string& test, std::vector<std::string> vars) {
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data());
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << exe << " for " << test << ": error " << rc;
    return 0;
  }
  return pid;
}

// The child's wait status; a failed wait is a test failure. A child that never started
// (pid 0) gives -1, which no clean exit matches.
inline int wait_child(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

inline bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// What a child wrote to its outcome file (empty when it wrote none).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vimra::test_support
