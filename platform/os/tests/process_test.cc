/*
 * Runs real programs through spawn_process to check argument passing, the error for a missing
 * program, killing, and the tie to the parent's life. Since a child's output is discarded, the
 * script in the first test reports through a file named in the environment, and the middle process
 * in the last one through a pipe.
 */
#include "platform/os/process.h"

#include "platform/os/tests/test_files.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace os {
namespace {

std::string make_temp_dir() { return testing::make_temp_dir("sorvi-proc"); }
using testing::slurp;

TEST(SpawnProcess, PassesEachArgumentWhole) {
  std::string dir = make_temp_dir();
  std::string script = dir + "/with space/echo args";
  std::filesystem::create_directories(dir + "/with space");
  // One line per argument, so the empty argument shows as a blank line in the result.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n"
                           "echo noise; echo noise >&2\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("OUT", (dir + "/out").c_str(), 1);

  auto child = spawn_process(script, {"-m", "/a path/with spaces.gguf", "", "--port", "6436"});
  ASSERT_TRUE(child) << child.error();
  // The output file is complete only once the script has ended, so this wait must come before the
  // read.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(slurp(dir + "/out"), "-m\n/a path/with spaces.gguf\n\n--port\n6436\n");
  std::filesystem::remove_all(dir);
}

TEST(SpawnProcess, MissingProgramFailsAtStart) {
  auto child = spawn_process("/nonexistent/llama-server", {"-m", "x"});
  ASSERT_FALSE(child);
  // This is the errno of execv in the child, carried back over the pipe.
  EXPECT_EQ(child.error(), ENOENT);
}

TEST(SpawnProcess, KillEndsTheChild) {
  auto child = spawn_process("/bin/sleep", {"100"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

// The children die with the program: a middle process starts a server and then ends
// abruptly; the server must not outlive it.
TEST(SpawnProcess, ChildDiesWithItsParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    auto child = spawn_process("/bin/sleep", {"100"});
    // A failed start sends -1, which the check for a positive pid below catches.
    pid_t pid = child ? child->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  pid_t grandchild = -1;
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ASSERT_GT(grandchild, 0);
  ::waitpid(middle, nullptr, 0);
  // The orphan is re-parented (to init or a subreaper), so poll its state rather than wait.
  bool gone = false;
  // At most 500 polls 10 ms apart, so about 5 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = slurp("/proc/" + std::to_string(grandchild) + "/stat");
    // An empty text means the process entry is gone. The state letter follows the command name in
    // parentheses, so "(sleep) Z" is a zombie: dead, but not yet reaped by its new parent.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
  // Keeps a failed run from leaving the sleep behind.
  if (!gone) ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace os
