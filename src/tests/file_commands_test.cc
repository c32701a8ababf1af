/*
 * Runs the file commands (list, create, move, rename, trash, desktop lookup) on real files and
 * checks both the replies and what is left on disk. A static initialiser points HOME and
 * XDG_DATA_HOME at a temporary home before a test starts, and the fixture puts its working folder
 * inside that home, so trashed files can be looked up under its .local/share/Trash. Refusals are
 * mostly tables of calls with their exact error texts, followed by a look at the disk for unwanted
 * changes. The HomeDir test does without the fixture and sets a HOME of its own.
 */
#include "src/files/file_commands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/os/fs.h"
#include "src/tests/temp_dir.h"

namespace sorvi {
namespace {

using sorvi::app_testing::read_file;
using sorvi::app_testing::TempDir;
using sorvi::app_testing::write_file;
namespace fs = std::filesystem;

// GLib reads HOME and XDG_DATA_HOME once per process, so the trash lives in a home of
// our own from the start (each test runs in its own process).
struct TestHome {
  TempDir dir;
  TestHome() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / ".local/share").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
};
// A function-local static is built on the first call and lives until the process exits, so the
// environment is set once and the folder outlasts the fixtures that use it.
TestHome& home() {
  static TestHome h;
  return h;
}
// Forces home() to run during static initialisation, before main hands over to the tests; without
// it the first call would come from SetUp, or not at all in a test without the fixture.
[[maybe_unused]] const bool home_ready = (home(), true);

// Gives a test an empty folder inside the temporary home, which also keeps it on the same
// filesystem as the trash folder. The process id in its name keeps concurrent processes apart.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home().dir / ("work-" + std::to_string(::getpid()));
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string at(const std::string& name) const { return root + "/" + name; }
  std::string root;
};

// Stamps access and modification time alike, on a link itself rather than its target. A failed
// ASSERT here only leaves this helper; the calling test goes on.
void set_times(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(FileCommands, ReadDirListsEveryKindSortedCaseFolded) {
  write_file(at("beta.txt"), "12345");
  write_file(at(".hidden"), "");
  write_file(at("Alpha.md"), "x");
  fs::create_directory(at("gamma"));
  fs::create_symlink(at("gamma"), at("link-to-dir"));
  fs::create_symlink(at("nowhere"), at("Dangling"));
  set_times(at("beta.txt"), 1000, 900000000);  // the fraction of a second is dropped
  set_times(at("Alpha.md"), -5, 0);            // before 1970 reads as 0

  auto r = read_dir(root);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (auto& e : *r) names.push_back(e.name);
  // Case folding puts "beta.txt" before "Dangling"; plain byte order would put the capital D
  // first. The indexes into j below rely on this order: 1 is Alpha.md, 2 beta.txt, 3 Dangling, 4
  // gamma, 5 link-to-dir.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Alpha.md", "beta.txt", "Dangling",
                                             "gamma", "link-to-dir"}));

  auto j = nlohmann::json::parse(file_entries_json(*r));
  EXPECT_EQ(j[2]["fullPath"], at("beta.txt"));
  EXPECT_EQ(j[2]["entityType"], "file");
  EXPECT_EQ(j[2]["metadata"]["fileSize"], 5);
  // Times are whole seconds given in milliseconds: 1000.9 s is cut to 1000 s and reported as
  // 1000000, not 1000900.
  EXPECT_EQ(j[2]["metadata"]["lastModified"], 1000000);
  EXPECT_EQ(j[1]["metadata"]["lastModified"], 0);
  EXPECT_EQ(j[3]["entityType"], "systemLink");
  EXPECT_TRUE(j[3]["metadata"].is_null());
  EXPECT_EQ(j[4]["entityType"], "folder");
  EXPECT_TRUE(j[4]["metadata"].is_null());
  EXPECT_EQ(j[5]["entityType"], "systemLink");
  // Member order is part of the reply.
  auto text = file_entries_json(*r);
  // Searched in the raw text because nlohmann::json sorts an object's keys when parsing, which
  // would hide the order they were written in.
  EXPECT_LT(text.find("\"name\""), text.find("\"fullPath\""));
  EXPECT_LT(text.find("\"fileSize\""), text.find("\"lastModified\""));
  EXPECT_LT(text.find("\"lastModified\""), text.find("\"createdAt\""));
}

TEST_F(FileCommands, ReadDirEdgesAndErrors) {
  // An empty path is no error: it lists as an empty folder, unlike a missing one.
  auto empty = read_dir("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(file_entries_json(*empty), "[]");

  auto missing = read_dir(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  write_file(at("plain"), "");
  auto not_dir = read_dir(at("plain"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "Not a directory (os error 20)");

  // A trailing "/" is not doubled in fullPath. A name that is not UTF-8 shows U+FFFD; its
  // full path keeps the byte as an escape that comes back in commands.
  fs::remove(at("plain"));
  // The byte 0xFF never occurs in valid UTF-8. "plain" was removed first so that this is the only
  // entry and at(0) below is sure to be it.
  write_file(at("bad\xff"), "");
  auto r = read_dir(root + "/");
  ASSERT_TRUE(r);
  // The byte 0xFF is written as the lone surrogate U+DC00 + 0xFF = U+DCFF. A strict JSON parser
  // refuses a lone surrogate, so the text is compared whole. The times come from the entry itself,
  // as they depend on when the test runs.
  EXPECT_EQ(file_entries_json(*r), "[{\"name\":\"bad\xEF\xBF\xBD\",\"fullPath\":\"" + root +
                                       "/bad\\udcff\",\"entityType\":\"file\",\"metadata\":{\"fileSize\":0,"
                                       "\"lastModified\":" + std::to_string(r->at(0).metadata->last_modified) +
                                       ",\"createdAt\":" + std::to_string(r->at(0).metadata->created_at) + "}}]");

  // Deleting one of two names that read alike trashes that one only.
  write_file(at("bad\xEF\xBF\xBD"), "twin");
  ASSERT_TRUE(delete_file_or_folder(at("bad\xff")));
  EXPECT_FALSE(fs::exists(at("bad\xff")));
  EXPECT_EQ(read_file(at("bad\xEF\xBF\xBD")), "twin");
}

TEST_F(FileCommands, CreateChecksInOrder) {
  write_file(at("taken"), "keep");
  struct Case {
    std::string path, name, error;
  };
  // The rows fix which check answers first: an empty path is reported before an empty name, and a
  // bad name before the existence check. "." and ".." count as valid names and are refused because
  // they exist. The name with a NUL is built with an explicit length, since a plain literal would
  // end at "a". Only the last row gets as far as the system's own error.
  const std::vector<Case> files = {
      {"", "", "File path cannot be empty"},
      {root, "", "File name cannot be empty"},
      {root, "taken", "Cannot create file: " + at("taken") + " already exists"},
      {root, "../escape", "Invalid file name: ../escape"},
      {root, ".", "Cannot create file: " + at(".") + " already exists"},
      {root, "..", "Cannot create file: " + at("..") + " already exists"},
      {root, std::string("a\0b", 3), "Invalid file name: " + std::string("a\0b", 3)},
      {at("nofolder"), "x", "Failed to create file: No such file or directory (os error 2)"},
  };
  for (const auto& c : files) {
    auto r = create_new_file(c.path, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  const std::vector<Case> folders = {
      {"", "", "Folder path cannot be empty"},
      {root, "", "Folder name cannot be empty"},
      {root, "taken", "Cannot create folder: " + at("taken") + " already exists"},
      {root, "a/b", "Invalid folder name: a/b"},
      {root, ".", "Cannot create folder: " + at(".") + " already exists"},
      {root, "..", "Cannot create folder: " + at("..") + " already exists"},
      {at("nofolder"), "x", "Failed to create folder: No such file or directory (os error 2)"},
  };
  for (const auto& c : folders) {
    auto r = create_new_folder(c.path, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_file(at("taken")), "keep");
  // "../escape" joined to root would have landed here, one level above the working folder.
  EXPECT_FALSE(fs::exists(home().dir / "escape"));

  ASSERT_TRUE(create_new_file(root, "new.txt"));
  EXPECT_TRUE(fs::is_regular_file(at("new.txt")));
  EXPECT_EQ(fs::file_size(at("new.txt")), 0u);
  ASSERT_TRUE(create_new_folder(root + "/", "sub"));
  EXPECT_TRUE(fs::is_directory(at("sub")));

  // A dangling link does not "exist", but the new file must not be made through it.
  fs::create_symlink(at("target-of-link"), at("dangling"));
  // EEXIST is what an exclusive create reports when the name is held by a link, even a dangling
  // one. A create without that flag would follow the link and make target-of-link.
  auto r = create_new_file(root, "dangling");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create file: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(at("target-of-link")));
}

TEST_F(FileCommands, MoveAndRename) {
  write_file(at("a.txt"), "A");
  write_file(at("b.txt"), "B");
  fs::create_directory(at("dest"));
  write_file(at("dest/b.txt"), "other B");

  // Holds the call as a closure, so nothing runs until the loop below reaches it; the closures
  // capture the fixture by reference.
  struct Case {
    std::function<CommandResult()> run;
    std::string error;
  };
  // Paths without a usable last component ("", "/", "x/..") are refused before the disk matters.
  // Moving a.txt into the folder it is already in collides with itself, and renaming to "" gives
  // root + "/", which exists. Each row must fail, so the files stay as set up for the rows after
  // it and for the successful moves below.
  const std::vector<Case> cases = {
      {[&] { return move_file_to_folder("", root); }, "Invalid file path: "},
      {[&] { return move_file_to_folder("/", root); }, "Invalid file path: /"},
      {[&] { return move_file_to_folder(root + "/x/..", root); }, "Invalid file path: " + root + "/x/.."},
      {[&] { return move_file_to_folder(at("b.txt"), at("dest")); },
       "Cannot move: destination already exists at " + at("dest/b.txt")},
      {[&] { return move_file_to_folder(at("a.txt"), root); },
       "Cannot move: destination already exists at " + at("a.txt")},
      {[&] { return move_file_to_folder(at("gone"), at("dest")); },
       "Failed to move file: No such file or directory (os error 2)"},
      {[&] { return rename_file_or_folder("/", "x"); }, "Invalid file path"},
      {[&] { return rename_file_or_folder("", "x"); }, "Invalid file path"},
      {[&] { return rename_file_or_folder(at("a.txt"), "b.txt"); },
       "Cannot rename: " + at("b.txt") + " already exists"},
      {[&] { return rename_file_or_folder(at("a.txt"), "../out.txt"); }, "Invalid name: ../out.txt"},
      {[&] { return rename_file_or_folder(at("a.txt"), "."); }, "Cannot rename: " + at(".") + " already exists"},
      {[&] { return rename_file_or_folder(at("a.txt"), ".."); }, "Cannot rename: " + at("..") + " already exists"},
      {[&] { return rename_file_or_folder(at("a.txt"), ""); }, "Cannot rename: " + root + "/ already exists"},
      {[&] { return rename_file_or_folder(at("gone"), "c.txt"); },
       "Failed to rename: No such file or directory (os error 2)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = cases[i].run();
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error(), cases[i].error) << "case " << i;
  }
  EXPECT_EQ(read_file(at("dest/b.txt")), "other B");

  ASSERT_TRUE(move_file_to_folder(at("a.txt"), at("dest")));
  EXPECT_EQ(read_file(at("dest/a.txt")), "A");
  fs::create_directory(at("m"));
  ASSERT_TRUE(move_file_to_folder(at("m") + "/", at("dest")));  // a trailing "/" is ignored
  EXPECT_TRUE(fs::is_directory(at("dest/m")));
  ASSERT_TRUE(rename_file_or_folder(at("dest/a.txt"), "A.txt"));  // case-sensitive here
  EXPECT_EQ(read_file(at("dest/A.txt")), "A");
  ASSERT_TRUE(rename_file_or_folder(at("dest"), "renamed"));
  EXPECT_TRUE(fs::is_directory(at("renamed")));
}

// What appears at the target between the existence check and the rename is never
// replaced: racing writers create the target while moves run.
TEST_F(FileCommands, RenameNeverReplacesARacingTarget) {
  // Which thread gets there first is up to the scheduler, so the race is repeated, with fresh
  // names each round so that no leftover decides the next one.
  for (int round = 0; round < 200; ++round) {
    std::string src = at("src" + std::to_string(round)), dst = at("dst" + std::to_string(round));
    write_file(src, "mine");
    std::thread racer([&] { write_file(dst, "theirs"); });
    // Calls the rename primitive directly: the commands' existence check would often catch the
    // target first and hide the race.
    auto r = os::rename_noreplace(src, dst);
    // Joined before looking at the result, so that dst is completely written when it is read
    // below.
    racer.join();
    if (r) {
      // We won: the racer then wrote into our moved file, or found nothing to replace.
      EXPECT_FALSE(fs::exists(src));
    } else {
      // Losing must leave both files whole: the racer's text at the target and ours still at the
      // source.
      EXPECT_EQ(r.error(), EEXIST);
      EXPECT_EQ(read_file(dst), "theirs");
      EXPECT_EQ(read_file(src), "mine");
    }
  }
}

TEST_F(FileCommands, DeleteGoesToTheTrash) {
  auto missing = delete_file_or_folder(at("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Path does not exist: " + at("nothing"));

  write_file(at("doomed.txt"), "bye");
  fs::create_directories(at("dir/inner"));
  write_file(at("dir/inner/f"), "deep");
  ASSERT_TRUE(delete_file_or_folder(at("doomed.txt"))) << "file";
  // The trailing "/" must not become part of the name: the folder is found in the trash as "dir",
  // with its contents.
  ASSERT_TRUE(delete_file_or_folder(at("dir") + "/")) << "folder";

  std::string trash = home().dir / ".local/share/Trash";
  EXPECT_FALSE(fs::exists(at("doomed.txt")));
  EXPECT_EQ(read_file(trash + "/files/doomed.txt"), "bye");
  EXPECT_EQ(read_file(trash + "/files/dir/inner/f"), "deep");
  auto info = read_file(trash + "/info/doomed.txt.trashinfo");
  // The .trashinfo file records where the item came from, for restoring it. The trash format
  // percent-encodes this path, so the literal match holds only while the path has no characters
  // that need escaping.
  EXPECT_NE(info.find("Path=" + at("doomed.txt")), std::string::npos) << info;

  // A link is trashed itself; its target stays.
  write_file(at("kept"), "kept");
  fs::create_symlink(at("kept"), at("link"));
  ASSERT_TRUE(delete_file_or_folder(at("link")));
  EXPECT_EQ(read_file(at("kept")), "kept");
  EXPECT_TRUE(fs::is_symlink(trash + "/files/link"));

  // A path ending in ".." trashes the folder before the "..", not the one it resolves to.
  fs::create_directories(at("outer/sub"));
  write_file(at("outer/sub/f"), "sub");
  write_file(at("outer/stay"), "stay");
  ASSERT_TRUE(delete_file_or_folder(at("outer/sub/..")));
  EXPECT_FALSE(fs::exists(at("outer/sub")));
  EXPECT_EQ(read_file(at("outer/stay")), "stay");
  EXPECT_EQ(read_file(trash + "/files/sub/f"), "sub");
}

// Paths the page sends back are never cut short at a NUL, never empty where a folder is
// meant, and a link is acted on itself, wherever it points.
TEST_F(FileCommands, HostilePathArguments) {
  write_file(at("victim"), "victim");
  write_file(at("other"), "other");
  fs::create_directory(at("dest"));
  // One real NUL byte, which std::string carries along in the middle of a path. Read as a C
  // string, dest + NUL + "x" would be just dest, an existing folder, and the call would succeed on
  // the wrong path.
  const std::string nul(1, '\0');
  const std::string einval = "Invalid argument (os error 22)";
  struct Case {
    std::function<CommandResult()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { return create_new_file(at("dest") + nul + "x", "f"); }, "Failed to create file: " + einval},
      {[&] { return create_new_folder(at("dest") + nul + "x", "f"); }, "Failed to create folder: " + einval},
      {[&] { return move_file_to_folder(at("victim") + nul + "x", at("dest")); }, "Failed to move file: " + einval},
      {[&] { return move_file_to_folder(at("victim"), at("dest") + nul + "x"); }, "Failed to move file: " + einval},
      {[&] { return rename_file_or_folder(at("victim") + nul + "x", "renamed"); }, "Failed to rename: " + einval},
      {[&] { return delete_file_or_folder(at("victim") + nul); }, "Failed to move to trash: " + einval},
      {[&] { return move_file_to_folder(at("victim"), ""); }, "Target folder cannot be empty"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = cases[i].run();
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error(), cases[i].error) << "case " << i;
  }
  auto listed = read_dir(at("dest") + nul + "x");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), einval);
  EXPECT_EQ(read_file(at("victim")), "victim");
  // An empty dest shows that neither the creates nor the moves fell back to the path before the
  // NUL.
  EXPECT_TRUE(fs::is_empty(at("dest")));
  // With an empty target folder, the move could have ended up as a relative name in the working
  // directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "victim"));

  // Links, dangling or pointing out of the folder: listed, renamed, moved and trashed
  // as themselves; their targets are never touched.
  TempDir outside;
  write_file(outside / "secret", "secret");
  fs::create_symlink(outside / "secret", at("out-link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  auto r = read_dir(root);
  ASSERT_TRUE(r);
  for (const auto& e : *r) {
    if (e.name == "out-link" || e.name == "dangling") {
      EXPECT_EQ(e.entity_type, "systemLink") << e.name;
    }
  }
  ASSERT_TRUE(rename_file_or_folder(at("out-link"), "out-link2"));
  EXPECT_TRUE(fs::is_symlink(at("out-link2")));
  ASSERT_TRUE(move_file_to_folder(at("out-link2"), at("dest")));
  EXPECT_TRUE(fs::is_symlink(at("dest/out-link2")));
  ASSERT_TRUE(delete_file_or_folder(at("dest/out-link2")));
  ASSERT_TRUE(delete_file_or_folder(at("dangling"))) << "a dangling link can be deleted";
  // symlink_status looks at the link itself. Plain exists() follows it and would say false for a
  // dangling link that is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("dangling"))));
  EXPECT_EQ(read_file(outside / "secret"), "secret");
  std::string trash = home().dir / ".local/share/Trash/files";
  EXPECT_TRUE(fs::is_symlink(trash + "/dangling"));
  EXPECT_TRUE(fs::is_symlink(trash + "/out-link2"));
}

// Each step adds to the state left by the one before, and the answers follow changes to the file
// and to HOME within one process.
TEST(HomeDir, DesktopFromUserDirsElseHome) {
  TempDir h;
  ::setenv("HOME", h.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(get_home_dir(), h.path());  // no Desktop folder, no user-dirs file
  fs::create_directories(h / "Desktop");
  EXPECT_EQ(get_home_dir(), h / "Desktop");
  fs::create_directories(h / ".config");
  write_file(h / ".config/user-dirs.dirs",
             "# comment\nXDG_DESKTOP_DIR=\"$HOME/My Desk\"\nXDG_DOWNLOAD_DIR=\"/abs/dl\"\n");
  // The configured folder wins over the existing Desktop folder, and is returned although "My
  // Desk" was never created.
  EXPECT_EQ(get_home_dir(), h / "My Desk");
  write_file(h / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  // The result is the home folder itself, not the Desktop folder that is still there.
  EXPECT_EQ(get_home_dir(), h.path());  // a special folder equal to $HOME is unset
  ::unsetenv("HOME");
  EXPECT_EQ(get_home_dir(), "/");
}

}  // namespace
}  // namespace sorvi
