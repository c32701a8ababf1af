#include "platform/os/fs.h"

#include "platform/os/tests/test_files.h"
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace os {
namespace {

std::string make_temp_dir() { return testing::make_temp_dir("sorvi-fs"); }
using testing::slurp;

// "name kind size" per entry, in name order, or "error N".
std::string listing_text(const std::string& path) {
  auto listed = list_dir(path);
  if (!listed) return "error " + std::to_string(listed.error());
  std::sort(listed->begin(), listed->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string out;
  for (const DirEntry& e : *listed) {
    const char* kind = e.kind == EntryKind::Folder ? "folder" : e.kind == EntryKind::Link ? "link" : "file";
    out += e.name + " " + kind + " " + std::to_string(e.size) + "\n";
  }
  return out;
}

// Run by ListDir.AFolderReadableButNotSearchableListsEveryName in a process of its own,
// which gives up root first: root may search any folder.
TEST(ListDirChild, AsAnotherUser) {
  const char* path = std::getenv("LIST_DIR_PATH");
  const char* out = std::getenv("LIST_DIR_OUT");
  const char* uid = std::getenv("LIST_DIR_UID");
  if (path == nullptr || out == nullptr || uid == nullptr) {
    GTEST_SKIP() << "run by ListDir.AFolderReadableButNotSearchableListsEveryName";
  }
  const auto id = static_cast<uid_t>(std::stoul(uid));
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setgid(id), 0);
  ASSERT_EQ(::setuid(id), 0);
  std::ofstream(out) << listing_text(path);
}

// A folder whose names may be read but whose entries may not be looked at (read without
// search permission) lists every name, each with the kind the listing gives it and no size:
// every entry's stat is refused there, and the whole listing used to fail with it.
TEST(ListDir, AFolderReadableButNotSearchableListsEveryName) {
  const std::string dir = make_temp_dir();
  const std::string locked = dir + "/locked";
  std::filesystem::create_directories(locked + "/inner");
  std::ofstream(locked + "/notes.txt") << "twelve bytes";
  std::filesystem::create_symlink("notes.txt", locked + "/link");
  ASSERT_EQ(listing_text(locked), "inner folder 0\nlink link 0\nnotes.txt file 12\n");

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  std::string listed;
  if (::geteuid() != 0) {
    listed = listing_text(locked);
  } else {
    // Root searches every folder: the listing is made by a child that gives root up for
    // the user nobody (or its usual id where the system has no such user).
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const std::string out = dir + "/outcome";
    std::ofstream(out).close();
    ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    std::vector<std::string> vars = {"LIST_DIR_PATH=" + locked, "LIST_DIR_OUT=" + out,
                                     "LIST_DIR_UID=" + std::to_string(uid)};
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ListDirChild.AsAnotherUser";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    listed = slurp(out);
  }
  EXPECT_EQ(listed, "inner folder 0\nlink link 0\nnotes.txt file 0\n");
  ::chmod(locked.c_str(), 0755);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace os
