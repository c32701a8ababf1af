// Create-only publishing on the local file system under real contention: threads of one
// process and separate processes race for the same names; exactly one must win each.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/objstore/local.h"
#include "platform/objstore/tests/temp_dir.h"

namespace objstore {
namespace {

// Keep this below 100: the process test returns a child's win count as its exit code, where 100
// and 101 mean failure.
constexpr int kNames = 40;

// Payloads big enough that a torn or mixed write would show.
std::string payload(int writer, int name) { return fmt::format("writer {} name {} ", writer, name) + std::string(8192, 'a' + writer % 26); }

// Call this once all writers are done. Each body must equal one writer's whole payload, and the
// listing covers the entire store, so a caller must first remove any other objects it made.
void check_winners(LocalFileSystem& store, int writers) {
  for (int n = 0; n < kNames; ++n) {
    auto got = store.get(Path::from(fmt::format("v/{}", n)));
    ASSERT_TRUE(got);
    std::string body = got->bytes()->to_string();
    bool from_one = false;
    for (int w = 0; w < writers; ++w) from_one |= body == payload(w, n);
    EXPECT_TRUE(from_one) << "name " << n << " holds a torn or foreign body";
  }
  auto listed = store.list(std::nullopt).collect();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), static_cast<size_t>(kNames)) << "staging files leaked into the listing";
}

// Runs the race on both publishing roads: renameat2, and link + unlink as on file systems
// that refuse RENAME_NOREPLACE.
class LocalRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set outside any store and before the test body runs, so forked children inherit
  // it. TearDown resets it to keep the forced road from reaching later tests.
  void SetUp() override { detail::force_link_publish(GetParam()); }
  void TearDown() override { detail::force_link_publish(false); }
};

TEST_P(LocalRaceTest, CreateOnlyPutFromThreadsHasOneWinnerPerName) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  constexpr int kThreads = 8;
  std::atomic<int> wins{0}, losses{0}, other{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kNames; ++n) {
        auto r = store.put_opts(Path::from(fmt::format("v/{}", n)), Bytes::copy_of(payload(w, n)), {PutMode::create()});
        if (r) ++wins;
        else if (r.error().kind() == ErrorKind::AlreadyExists) ++losses;
        else ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads try 40 names each: 320 attempts, 40 wins and 280 losses. The total alone would
  // also fit one name won twice and another never; check_winners rules that out by requiring an
  // object under every name.
  EXPECT_EQ(wins.load(), kNames);
  EXPECT_EQ(losses.load(), kNames * (kThreads - 1));
  EXPECT_EQ(other.load(), 0);
  check_winners(store, kThreads);
}

TEST_P(LocalRaceTest, RenameIfNotExistsFromThreadsHasOneWinnerPerName) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kNames; ++n) {
        // Writer and name are both in the source path, so threads contend only for the
        // destination.
        Path staged = Path::from(fmt::format("staging/{}-{}", w, n));
        ASSERT_TRUE(store.put(staged, Bytes::copy_of(payload(w, n))));
        auto r = store.rename_if_not_exists(staged, Path::from(fmt::format("v/{}", n)));
        if (r) {
          ++wins;
        } else {
          EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
          // The loser keeps its source.
          EXPECT_TRUE(store.head(staged));
          // Winners' sources are moved away and losers delete theirs, so "staging" must end up
          // empty; a leftover would also upset the count in check_winners.
          EXPECT_TRUE(store.delete_object(staged));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), kNames);
  auto staging_left = store.list(Path::from("staging")).collect();
  ASSERT_TRUE(staging_left);
  EXPECT_TRUE(staging_left->empty());
  check_winners(store, kThreads);
}

TEST_P(LocalRaceTest, CreateOnlyPutFromTwoProcessesHasOneWinnerPerName) {
  testing::TempDir dir;
  constexpr int kProcs = 2;
  pid_t pids[kProcs];
  // One pipe per child serves as its starting gate: the child blocks in read until the parent
  // sends a byte.
  int pipes[kProcs][2];
  for (int w = 0; w < kProcs; ++w) {
    ASSERT_EQ(::pipe(pipes[w]), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Memory is not shared after fork, so the child reports by exit code: 0 to 40 is its wins, 100
    // a missing start byte, 101 an unexpected error. It leaves through _exit, which skips the
    // destructors and exit handlers inherited from the test process.
    if (pid == 0) {
      // Wait for the start signal so both processes race.
      char go;
      ::close(pipes[w][1]);
      if (::read(pipes[w][0], &go, 1) != 1) ::_exit(100);
      LocalFileSystem store(dir.path());
      int wins = 0;
      for (int n = 0; n < kNames; ++n) {
        auto r = store.put_opts(Path::from(fmt::format("v/{}", n)), Bytes::copy_of(payload(w, n)), {PutMode::create()});
        if (r) ++wins;
        else if (r.error().kind() != ErrorKind::AlreadyExists) ::_exit(101);
      }
      ::_exit(wins);
    }
    pids[w] = pid;
    ::close(pipes[w][0]);
  }
  for (int w = 0; w < kProcs; ++w) {
    // Sent only after both forks, so the first child gets no head start while the second is being
    // created.
    ASSERT_EQ(::write(pipes[w][1], "g", 1), 1);
    ::close(pipes[w][1]);
  }
  int total = 0;
  for (int w = 0; w < kProcs; ++w) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[w], &status, 0), pids[w]);
    // A child killed by a signal has no exit code to read, so this must hold before WEXITSTATUS is
    // used.
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_LE(code, kNames) << "child failed with code " << code;
    total += code;
  }
  EXPECT_EQ(total, kNames);
  LocalFileSystem store(dir.path());
  check_winners(store, kProcs);
}

// Each test runs twice, with the parameter choosing the publishing road and the last part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Publish, LocalRaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LinkUnlink" : "Renameat2"; });

}  // namespace
}  // namespace objstore
