// Quitting waits for what is in flight: the indexing task (stopped first, in its watch of
// real folders), commands still running, and engine work left detached.
#include "src/lib/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/rt/pool.h"
#include "src/lib/indexing.h"
#include "tests/support/standin.h"

namespace sorvi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The thread is detached, so no test can join it; the end of the work shows only through
// RunningWork.
void on_thread(std::function<void()> f) { std::thread(std::move(f)).detach(); }

TEST(Quit, WaitsForTheIndexingTaskCommandsAndEngineWork) {
  testing::ScratchDir dir;
  fs::path docs = dir.path() / "Documents";
  fs::create_directories(docs);
  std::ofstream(docs / "a.md") << "a";
  std::atomic<bool> watching{false}, indexed{false};
  IndexingTask task({std::chrono::milliseconds(0),
                     [&] {
                       // This indexer only raises a flag for whatever path it gets, so the task
                       // needs no model server.
                       return std::expected<FileIndexer, std::string>([&](const fs::path&) { indexed = true; });
                     },
                     [&] { return std::vector<std::optional<fs::path>>{docs}; }, [&] { watching = true; }});
  RunningWork work;
  work.start(on_thread, [&] { task.run(); });
  // A command still answering, and engine work a dropped stream left behind.
  std::atomic<bool> answered{false}, detached_done{false};
  work.start(on_thread, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answered = true;
  });
  (void)rt::spawn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    detached_done = true;
  });
  // Polls for at most 2000 times 10 ms, about 20 seconds, so a task that never reaches its watch
  // fails the test instead of hanging it.
  for (int i = 0; i < 2000 && !watching; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(watching);
  EXPECT_TRUE(indexed);
  // The two are the indexing task and the sleeping command; work given to rt::spawn is not counted
  // here, so the drain has to wait for it separately.
  EXPECT_EQ(work.running(), 2u);

  EXPECT_TRUE(drain_at_quit(&task, nullptr, work, Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(work.running(), 0u);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(detached_done);
}

TEST(Quit, ATaskThatDoesNotEndMakesTheWaitGiveUpAtItsDeadline) {
  RunningWork work;
  std::atomic<bool> release{false};
  work.start(on_thread, [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto start = Clock::now();
  // The deadline is counted from `start`, so the elapsed time checked next cannot fall short of
  // 100 ms unless the drain gave up early.
  EXPECT_FALSE(drain_at_quit(nullptr, nullptr, work, start + std::chrono::milliseconds(100)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  release = true;
  // The thread reads `release` by reference, so it has to finish before this test's locals go
  // away.
  EXPECT_TRUE(work.wait(Clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace sorvi
