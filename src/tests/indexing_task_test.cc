// The indexing task's walk and watch over real folders and inotify, with a recording
// indexer in place of the table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "src/lib/indexing.h"
#include "tests/support/standin.h"

namespace sorvi {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Collects offered paths; lets a test wait for a path without a fixed sleep.
class Recorder {
 public:
  void offer(const fs::path& p) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !paused_; });
    paths_.push_back(p);
    seen_.insert(p);
    cv_.notify_all();
  }
  // Waits until `n` distinct paths have been offered.
  bool wait_distinct(size_t n, std::chrono::milliseconds cap) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, cap, [&] { return seen_.size() >= n; });
  }
  bool seen(const fs::path& p) {
    std::lock_guard lock(mu_);
    return seen_.count(p) != 0;
  }
  bool wait_for(const fs::path& p, size_t times = 1, std::chrono::milliseconds cap = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, cap, [&] { return count_locked(p) >= times; });
  }
  void mark_watching() {
    std::lock_guard lock(mu_);
    watching_ = true;
    cv_.notify_all();
  }
  bool wait_watching() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return watching_; });
  }
  size_t count(const fs::path& p) {
    std::lock_guard lock(mu_);
    return count_locked(p);
  }
  std::vector<fs::path> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void pause(bool on) {
    std::lock_guard lock(mu_);
    paused_ = on;
    cv_.notify_all();
  }

 private:
  size_t count_locked(const fs::path& p) { return std::count(paths_.begin(), paths_.end(), p); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<fs::path> paths_;
  std::set<fs::path> seen_;
  bool paused_ = false;
  bool watching_ = false;
};

// A task that starts at once over `folders` and offers every file to `rec`.
IndexingOptions recorded(Recorder& rec, std::vector<std::optional<fs::path>> folders) {
  return {std::chrono::milliseconds(0),
          [&rec] { return std::expected<FileIndexer, std::string>([&rec](const fs::path& p) { rec.offer(p); }); },
          [folders = std::move(folders)] { return folders; },
          [&rec] { rec.mark_watching(); }};
}

TEST(IndexingWalk, OffersRegularFilesOnly) {
  testing::ScratchDir dir;
  fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(dir.path() / "elsewhere");
  write(root / "a.md", "a");
  write(root / "sub" / "b.txt", "b");
  write(root / "sub" / "deeper" / "c.csv", "c");
  write(dir.path() / "elsewhere" / "x.md", "x");
  fs::create_symlink(root / "a.md", root / "link.md");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked-dir");
  mkfifo((root / "pipe.txt").c_str(), 0600);
  fs::create_directory_symlink(root, dir.path() / "root-link");

  std::vector<fs::path> seen;
  walk_regular_files(dir.path() / "root-link", [&](const fs::path& p) {
    seen.push_back(p);
    return true;
  });
  fs::path r = dir.path() / "root-link";
  std::set<fs::path> want = {r / "a.md", r / "sub" / "b.txt", r / "sub" / "deeper" / "c.csv"};
  EXPECT_EQ(std::set<fs::path>(seen.begin(), seen.end()), want);
  EXPECT_EQ(seen.size(), 3u);

  walk_regular_files(dir.path() / "missing", [&](const fs::path&) { return ADD_FAILURE(), true; });
}

TEST(IndexingTask, NoTableMeansNoWalkAndNoWatch) {
  bool folders_asked = false;
  IndexingTask task({std::chrono::milliseconds(0),
                     [] { return std::expected<FileIndexer, std::string>(std::unexpect, "Table 'documents' was not found"); },
                     [&] {
                       folders_asked = true;
                       return std::vector<std::optional<fs::path>>{};
                     },
                     nullptr});
  task.run();  // returns on its own
  EXPECT_FALSE(folders_asked);
}

TEST(IndexingTask, WalksThenFollowsChanges) {
  testing::ScratchDir dir;
  fs::path desktop = dir.path() / "Desktop", downloads = dir.path() / "Downloads";
  fs::create_directories(desktop);
  fs::create_directories(downloads / "old");
  write(desktop / "one.md", "1");
  write(downloads / "old" / "two.txt", "2");

  Recorder rec;
  IndexingTask task(recorded(rec, {desktop, std::nullopt, downloads}));
  std::thread runner([&] { task.run(); });

  ASSERT_TRUE(rec.wait_for(desktop / "one.md"));
  ASSERT_TRUE(rec.wait_for(downloads / "old" / "two.txt"));
  // The walk went folder by folder in list order.
  EXPECT_EQ(rec.paths()[0], desktop / "one.md");

  ASSERT_TRUE(rec.wait_watching());
  write(desktop / "one.md", "1 again");
  EXPECT_TRUE(rec.wait_for(desktop / "one.md", 2));

  write(desktop / "new.md", "n");
  EXPECT_TRUE(rec.wait_for(desktop / "new.md"));

  // A new folder is watched as it appears; a file written at once may beat its watch.
  fs::create_directories(downloads / "fresh");
  for (int i = 0; rec.count(downloads / "fresh" / "f.csv") == 0 && i < 200; ++i) {
    write(downloads / "fresh" / "f.csv", "f" + std::to_string(i));
    rec.wait_for(downloads / "fresh" / "f.csv", 1, std::chrono::milliseconds(100));
  }
  EXPECT_GE(rec.count(downloads / "fresh" / "f.csv"), 1u);

  fs::rename(desktop / "new.md", desktop / "renamed.md");
  EXPECT_TRUE(rec.wait_for(desktop / "renamed.md"));
  size_t new_md_calls = rec.count(desktop / "new.md");
  fs::remove(desktop / "renamed.md");
  write(desktop / "marker.md", "m");  // events arrive in order: once this is seen, the rest has been
  ASSERT_TRUE(rec.wait_for(desktop / "marker.md"));
  EXPECT_EQ(rec.count(desktop / "new.md"), new_md_calls);  // the old name no longer exists
  for (const auto& p : rec.paths()) EXPECT_FALSE(fs::is_directory(p)) << p;

  task.stop();
  runner.join();
}

// Quiet for a while, the task gives its freed memory back and then waits with no limit:
// changes after that are still followed, in order, and stop() still ends the wait.
TEST(IndexingTask, ChangesAfterAQuietSpellAreStillFollowed) {
  testing::ScratchDir dir;
  fs::path docs = dir.path() / "Documents";
  fs::create_directories(docs);
  Recorder rec;
  IndexingTask task(recorded(rec, {docs}));
  std::thread runner([&] { task.run(); });
  ASSERT_TRUE(rec.wait_watching());
  for (const char* name : {"after-quiet.md", "again-after-quiet.md"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    write(docs / name, name);
    EXPECT_TRUE(rec.wait_for(docs / name)) << name;
  }
  write(docs / "at-once.md", "a");
  EXPECT_TRUE(rec.wait_for(docs / "at-once.md"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  task.stop();
  runner.join();
  // A write may come as a creation and a change: each is offered.
  std::vector<fs::path> offered = rec.paths();
  offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
  EXPECT_EQ(offered, (std::vector<fs::path>{docs / "after-quiet.md", docs / "again-after-quiet.md",
                                            docs / "at-once.md"}));
}

// A link named by an event counts as what it leads to: a link to a file is offered under its
// own path, a link to a folder is not walked (nor is what changes behind it followed).
TEST(IndexingTask, LinksToFilesAreOfferedAndLinksToFoldersAreNotWalked) {
  testing::ScratchDir dir;
  fs::path downloads = dir.path() / "Downloads", outside = dir.path() / "outside";
  fs::create_directories(downloads);
  fs::create_directories(outside / "sub");
  write(outside / "linked.txt", "a document kept elsewhere");
  write(outside / "sub" / "inner.md", "behind a folder link");
  mkfifo((outside / "pipe").c_str(), 0600);
  Recorder rec;
  IndexingTask task(recorded(rec, {downloads}));
  std::thread runner([&] { task.run(); });
  ASSERT_TRUE(rec.wait_watching());
  fs::create_symlink(outside / "linked.txt", downloads / "linked.txt");
  fs::create_directory_symlink(outside / "sub", downloads / "linked-folder");
  fs::create_symlink(outside / "pipe", downloads / "pipe.txt");
  fs::create_symlink(outside / "missing.txt", downloads / "dangling.txt");
  write(outside / "sub" / "inner.md", "changed behind the link");
  write(downloads / "marker.md", "m");
  ASSERT_TRUE(rec.wait_for(downloads / "marker.md"));
  std::set<fs::path> offered;
  for (const auto& p : rec.paths()) offered.insert(p);
  EXPECT_EQ(offered, (std::set<fs::path>{downloads / "linked.txt", downloads / "marker.md"}));
  task.stop();
  runner.join();
}

// A folder moved into a watched folder (a real rename from outside) brings its files along:
// they are offered when it arrives, nested ones too, and changes in it are followed.
TEST(IndexingTask, AFolderMovedInIsWalkedWhenItArrives) {
  testing::ScratchDir dir;
  fs::path docs = dir.path() / "Documents", outside = dir.path() / "outside";
  fs::create_directories(docs);
  fs::create_directories(outside / "trip" / "days");
  write(outside / "trip" / "plan.md", "plan");
  write(outside / "trip" / "days" / "monday.txt", "monday");
  fs::create_symlink(outside / "trip" / "plan.md", outside / "trip" / "link.md");
  Recorder rec;
  IndexingTask task(recorded(rec, {docs}));
  std::thread runner([&] { task.run(); });
  ASSERT_TRUE(rec.wait_watching());
  fs::rename(outside / "trip", docs / "trip");
  EXPECT_TRUE(rec.wait_for(docs / "trip" / "plan.md"));
  EXPECT_TRUE(rec.wait_for(docs / "trip" / "days" / "monday.txt"));
  write(docs / "trip" / "days" / "tuesday.txt", "tuesday");
  EXPECT_TRUE(rec.wait_for(docs / "trip" / "days" / "tuesday.txt"));
  // A folder renamed in place is walked under its new name.
  fs::rename(docs / "trip", docs / "journey");
  EXPECT_TRUE(rec.wait_for(docs / "journey" / "days" / "monday.txt"));
  for (const auto& p : rec.paths()) {
    EXPECT_FALSE(fs::is_directory(p)) << p;
    EXPECT_NE(p.filename(), "link.md") << "the walk offered a link";
  }
  task.stop();
  runner.join();
}

TEST(IndexingTask, ASlowIndexerLosesNoEvents) {
  testing::ScratchDir dir;
  fs::path docs = dir.path() / "Documents";
  fs::create_directories(docs);
  write(docs / "first.md", "x");
  Recorder rec;
  IndexingTask task(recorded(rec, {docs}));
  std::thread runner([&] { task.run(); });
  ASSERT_TRUE(rec.wait_for(docs / "first.md"));
  ASSERT_TRUE(rec.wait_watching());
  rec.pause(true);  // the indexer stalls: the channel fills and the watcher's thread waits
  for (int i = 0; i < 25; ++i) write(docs / ("f" + std::to_string(i) + ".md"), "z");
  rec.pause(false);
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(rec.wait_for(docs / ("f" + std::to_string(i) + ".md"))) << i;
  task.stop();
  runner.join();
}

// When the kernel's event queue overflows (the indexer is slow and the watcher's thread
// waits on the full channel), the events in it are lost: the task walks its folders again,
// and a folder made meanwhile, whose creation was lost too, is watched from then on.
TEST(IndexingTask, AnOverflowedEventQueueIsMadeGoodByARescan) {
  long queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit <= 0 || queue_limit > 200000)
    GTEST_SKIP() << "the kernel's event queue holds " << queue_limit << " events: too many to overflow here";
  testing::ScratchDir dir;
  fs::path docs = dir.path() / "Documents";
  fs::create_directories(docs / "batch");
  write(docs / "first.md", "x");
  Recorder rec;
  IndexingTask task(recorded(rec, {docs}));
  std::thread runner([&] { task.run(); });
  ASSERT_TRUE(rec.wait_for(docs / "first.md"));
  ASSERT_TRUE(rec.wait_watching());
  rec.pause(true);
  // Each new file is two events (its creation and the end of its write).
  const long files = queue_limit / 2 + 1000;
  for (long i = 0; i < files; ++i) {
    int fd = ::open((docs / "batch" / ("f" + std::to_string(i) + ".md")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(docs / "late");
  rec.pause(false);
  EXPECT_TRUE(rec.wait_distinct(static_cast<size_t>(files) + 1, std::chrono::seconds(120)));
  for (long i = 0; i < files; ++i)
    if (!rec.seen(docs / "batch" / ("f" + std::to_string(i) + ".md"))) {
      ADD_FAILURE() << "never offered: f" << i << ".md";
      break;
    }
  write(docs / "late" / "x.md", "x");
  EXPECT_TRUE(rec.wait_for(docs / "late" / "x.md"));
  task.stop();
  runner.join();
}

// A folder that cannot be watched is named on standard output, once; so is one made later.
// The kernel's limit on watches is global to the machine, and tests do not change it: the
// check runs in a child process with a user namespace of its own, whose limit is lowered.
TEST(IndexingTask, FoldersBeyondTheWatchLimitAreNamedOnStandardOutput) {
  testing::ScratchDir dir;
  fs::path docs = dir.path() / "Documents";
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(docs / sub);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    {
      std::ofstream limit("/proc/sys/user/max_inotify_watches");
      limit << 3 << std::endl;  // the root and two of its four folders
      if (!limit) ::_exit(77);
    }
    ::dup2(out[1], STDOUT_FILENO);
    std::mutex mu;
    std::condition_variable cv;
    int lines = 0;
    IndexingOptions options{std::chrono::milliseconds(0),
                            [] { return std::expected<FileIndexer, std::string>([](const fs::path&) {}); },
                            [&] { return std::vector<std::optional<fs::path>>{docs}; },
                            [&] { fs::create_directories(docs / "new"); }};
    options.diagnostic = [&](const std::string& line) {
      print_watch_diagnostic(line);
      std::lock_guard lock(mu);
      ++lines;
      cv.notify_all();
    };
    IndexingTask task(std::move(options));
    std::thread runner([&] { task.run(); });
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return lines >= 2; });
    }
    task.stop();
    runner.join();
    std::cout.flush();
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no user namespace with its own watch limit here (the global limit is left alone)";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string reason =
      " for changes (the limit on folder watches is reached (fs.inotify.max_user_watches)): "
      "files changed there are not indexed\n";
  std::regex first("Cannot watch " + docs.string() + "/[abcd] and 1 other folder" + std::regex_replace(reason, std::regex(R"([()])"), R"(\$&)"));
  size_t cut = text.find('\n');
  ASSERT_NE(cut, std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, cut + 1), first)) << text;
  EXPECT_EQ(text.substr(cut + 1), "Cannot watch " + (docs / "new").string() + reason);
}


// Runs `body` in a child process (forked, as the watch-limit test above) whose standard
// output is read back; an exit status of 77 means the child could not set itself up.
std::pair<int, std::string> in_child(const std::function<void()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    body();
    std::cout.flush();
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, text};
  return {WEXITSTATUS(status), text};
}

// A tree far deeper than the folders the process may hold open is walked and watched whole:
// the walk and the watch each held one open folder per level, and below the depth where
// descriptors ran out every file went unindexed and unwatched without a word.
TEST(IndexingTask, ADeepTreeIsWalkedAndWatchedWithFewOpenFolders) {
  testing::ScratchDir dir;
  const fs::path docs = dir.path() / "Documents";
  constexpr int kDepth = 64;
  fs::path deepest = docs;
  for (int i = 0; i < kDepth; ++i) {
    deepest /= "level" + std::to_string(i);
    fs::create_directories(deepest);
    write(deepest / "notes.md", "n");
  }
  auto [status, text] = in_child([&] {
    size_t open = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(77);
    limit.rlim_cur = open + 16;  // the watcher's own, a file written, and a few to spare
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(77);
    Recorder rec;
    IndexingOptions options = recorded(rec, {docs});
    options.watching = [&] {
      write(deepest / "late.md", "l");
      rec.mark_watching();
    };
    options.diagnostic = print_watch_diagnostic;
    IndexingTask task(std::move(options));
    std::thread runner([&] { task.run(); });
    const bool late = rec.wait_watching() && rec.wait_for(deepest / "late.md", 1, std::chrono::seconds(10));
    task.stop();
    runner.join();
    size_t walked = 0;
    for (const fs::path& p : rec.paths()) walked += p.filename() == "notes.md" ? 1 : 0;
    std::cout << "walked " << walked << (late ? ", late file seen" : ", late file missed") << std::endl;
  });
  ASSERT_NE(status, 77) << "the child could not lower its limit on open files";
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(text, "walked " + std::to_string(kDepth) + ", late file seen\n");
}

// Folders the walk cannot read are named on standard output in one line, as the folders
// that cannot be watched are, and the rest is walked. Root reads every folder: as root the
// walk runs in a child that gives root up for the user nobody.
TEST(IndexingWalk, FoldersThatCannotBeReadAreNamed) {
  testing::ScratchDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "open");
  fs::create_directories(root / "shut" / "inner");
  fs::create_directories(root / "shut2");
  write(root / "a.md", "a");
  write(root / "open" / "b.md", "b");
  write(root / "shut" / "c.md", "c");
  write(root / "shut" / "inner" / "d.md", "d");
  write(root / "shut2" / "e.md", "e");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "shut", fs::perms::none);
  fs::permissions(root / "shut2", fs::perms::none);
  auto [status, text] = in_child([&] {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      const uid_t id = nobody != nullptr ? nobody->pw_uid : 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(77);
    }
    std::set<fs::path> offered;
    walk_regular_files(
        root,
        [&](const fs::path& p) {
          offered.insert(p);
          return true;
        },
        print_watch_diagnostic);
    for (const fs::path& p : offered) std::cout << "offered " << p.lexically_relative(root).string() << "\n";
  });
  fs::permissions(root / "shut", fs::perms::owner_all);
  fs::permissions(root / "shut2", fs::perms::owner_all);
  ASSERT_NE(status, 77) << "the child could not give up root";
  ASSERT_EQ(status, 0) << text;
  const std::regex want("Cannot read " + root.string() +
                        "/shut2? and 1 other folder \\(Permission denied \\(os error 13\\)\\): files there are not "
                        "indexed\noffered a\\.md\noffered open/b\\.md\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

}  // namespace
}  // namespace sorvi
