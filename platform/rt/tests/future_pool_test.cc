#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rt/future.h"
#include "platform/rt/pool.h"

extern char** environ;

namespace rt {
namespace {

TEST(Future, PromiseHandsOverValueAcrossThreads) {
  Promise<std::string> p;
  Future<std::string> f = p.future();
  EXPECT_FALSE(f.is_ready());
  EXPECT_FALSE(f.wait_for(std::chrono::milliseconds(1)));
  std::thread t([p = std::move(p)]() mutable { p.set_value("done"); });
  EXPECT_EQ(f.get().value(), "done");
  EXPECT_FALSE(f.valid());
  t.join();
}

// Completions that race the waiters' last look before sleep: each round a thread completes
// the future after a short, varying pause while several threads wait, from no wait at all to
// well past the waiters' spin, and one waiter's deadline may pass first. A lost wake-up
// leaves a waiter asleep past its generous deadline.
TEST(Future, NoCompletionIsLostOnWaitersAsleepOrLooking) {
  constexpr int kRounds = 400;
  constexpr int kWaiters = 3;
  std::atomic<int> lost{0};
  for (int round = 0; round < kRounds; ++round) {
    Promise<int> p;
    SharedFuture<int> shared(p.future());
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      waiters.emplace_back([shared, &lost] {
        // Woken, not found done once the deadline passed.
        const auto deadline = rt::now() + std::chrono::seconds(5);
        if (!shared.wait_until(deadline) || rt::now() >= deadline || shared.get().value() != 7) ++lost;
      });
    }
    // A deadline that passes first says so, and the future still completes for a later wait.
    Promise<int> q;
    Future<int> late = q.future();
    const bool early = late.wait_until(rt::now() + std::chrono::microseconds(round % 50));
    const auto pause = std::chrono::microseconds(round % 3 == 0 ? 0 : round % 3 == 1 ? round % 40 : 100 + round);
    std::thread completer([p = std::move(p), q = std::move(q), pause]() mutable {
      std::this_thread::sleep_for(pause);
      p.set_value(7);
      q.set_value(8);
    });
    for (auto& t : waiters) t.join();
    completer.join();
    ASSERT_EQ(lost.load(), 0) << "round " << round;
    EXPECT_FALSE(early);
    ASSERT_TRUE(late.wait_until(rt::now() + std::chrono::seconds(10)));
    EXPECT_EQ(late.get().value(), 8);
  }
}

TEST(Future, DroppedPromiseCompletesAsCancelled) {
  Future<int> f;
  {
    Promise<int> p;
    f = p.future();
  }
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(Future, CallbacksRunOnceWhetherRegisteredBeforeOrAfter) {
  Promise<void> p;
  Future<void> f = p.future();
  std::atomic<int> calls{0};
  f.on_complete([&] { calls++; });
  p.set_value();
  f.on_complete([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(f.get().has_value());
}

// A future complete from the start holds its value without a shared state; every way of
// waiting on it, moving it or handing it on must see it as complete, and once.
TEST(Future, AReadyFutureIsCompleteForEveryUseAndTakenOnce) {
  auto f = Future<std::unique_ptr<int>>::ready(std::make_unique<int>(5));
  EXPECT_TRUE(f.valid());
  EXPECT_TRUE(f.is_ready());
  EXPECT_TRUE(f.wait_for(std::chrono::milliseconds(0)));
  f.wait();
  int calls = 0;
  f.on_complete([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  f.cancel();  // nothing to stop: the value stays
  Future<std::unique_ptr<int>> moved = std::move(f);
  EXPECT_FALSE(f.valid());
  EXPECT_TRUE(moved.valid());
  Future<std::unique_ptr<int>> assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.valid());
  auto r = assigned.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 5);
  EXPECT_FALSE(assigned.valid());

  // Assigned over a future of a state, the ready value replaces it.
  Promise<int> p;
  Future<int> over = p.future();
  over = Future<int>::ready(9);
  p.set_value(1);
  EXPECT_EQ(over.get().value(), 9);

  // Copies share the one outcome, as copies of a promise's future do.
  auto original = Future<std::string>::ready("shared");
  Future<std::string> copy = original;
  EXPECT_TRUE(original.valid());
  EXPECT_TRUE(copy.is_ready());
  EXPECT_EQ(copy.get().value(), "shared");
  EXPECT_TRUE(original.valid());

  SharedFuture<int> many(Future<int>::ready(3));
  EXPECT_TRUE(many.is_ready());
  EXPECT_EQ(many.get().value(), 3);
  EXPECT_EQ(many.get().value(), 3);

  auto done = Future<void>::ready();
  EXPECT_TRUE(done.is_ready());
  EXPECT_TRUE(done.get().has_value());
  EXPECT_FALSE(done.valid());
}

TEST(SharedFuture, ManyWaitersGetCopiesOfOneRun) {
  std::atomic<int> runs{0};
  SharedFuture<std::vector<int>> shared(spawn([&] {
    runs++;
    return std::vector<int>{1, 2, 3};
  }));
  std::vector<Future<size_t>> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.push_back(spawn([shared] { return shared.get().value().size(); }));
  for (auto& w : waiters) EXPECT_EQ(w.get().value(), 3u);
  EXPECT_EQ(shared.get().value(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Spawn, JoinHandleReportsATaskThatDied) {
  auto ok = spawn([] { return 7; });
  auto died = spawn([]() -> int { throw std::runtime_error("boom"); });
  auto died_oddly = spawn([] { throw 5; });
  EXPECT_EQ(ok.get().value(), 7);
  auto r = died.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().to_string(), "task panicked: boom");
  EXPECT_EQ(died_oddly.get().error().to_string(), "task panicked");
}

TEST(Spawn, CancelBeforeStartSkipsTheWork) {
  TaskPool pool({.parallelism = 1, .max_threads = 1, .elastic = false, .name = "t-cancel"});
  Promise<void> gate;
  auto gate_f = SharedFuture<void>(gate.future());
  auto first = spawn_on(pool, [gate_f] { (void)gate_f.get(); });
  std::atomic<bool> ran{false};
  auto second = spawn_on(pool, [&] { ran = true; });
  second.cancel();
  gate.set_value();
  EXPECT_TRUE(first.get().has_value());
  auto r = second.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(ran.load());
}

// Every task waits for the next one: only a pool that grows while its workers block can
// finish this chain.
// Holds `held` a while after it starts to go: a task whose callable outlived its join would
// still hold it when the join returns.
struct SlowRelease {
  std::shared_ptr<int> held;
  SlowRelease(std::shared_ptr<int> h) : held(std::move(h)) {}
  SlowRelease(SlowRelease&&) = default;
  ~SlowRelease() {
    if (held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST(Spawn, AJoinedTaskHoldsNothingOfWhatItCaptured) {
  auto held = std::make_shared<int>(1);
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<int>)> join;
  };
  const Case cases[] = {
      {"value", [](std::shared_ptr<int> h) { (void)spawn([s = SlowRelease(std::move(h))] { return 1; }).get(); }},
      {"void", [](std::shared_ptr<int> h) { (void)spawn([s = SlowRelease(std::move(h))] {}).get(); }},
      {"throw",
       [](std::shared_ptr<int> h) {
         (void)spawn([s = SlowRelease(std::move(h))]() -> int { throw std::runtime_error("x"); }).get();
       }},
      {"then",
       [](std::shared_ptr<int> h) {
         (void)spawn([] { return 1; })
             .then(TaskPool::global(), [s = SlowRelease(std::move(h))](int v) { return v + 1; })
             .get();
       }},
  };
  for (const auto& c : cases) {
    c.join(held);
    EXPECT_EQ(held.use_count(), 1) << c.name;
  }
}

TEST(Spawn, ElasticPoolDoesNotDeadlockOnNestedWaits) {
  TaskPool pool({.parallelism = 2, .name = "t-elastic"});
  constexpr int kDepth = 40;
  std::function<int(int)> chain = [&](int depth) -> int {
    if (depth == 0) return 0;
    auto inner = spawn_on(pool, [&, depth] { return chain(depth - 1); });
    return inner.get().value() + 1;
  };
  EXPECT_EQ(spawn_on(pool, [&] { return chain(kDepth); }).get().value(), kDepth);
}

TEST(Spawn, BlockingWorkRunsBesideBusyWorkers) {
  TaskPool pool({.parallelism = 1, .name = "t-blocking"});
  Promise<void> release;
  SharedFuture<void> released(release.future());
  // Occupies the only non-blocking slot until the blocking task has run.
  auto busy = spawn_on(pool, [released] { (void)released.get(); });
  auto io = spawn_on(pool, [] { return 42; }, /*blocking=*/true);
  EXPECT_EQ(io.get().value(), 42);
  release.set_value();
  EXPECT_TRUE(busy.get().has_value());
}

// The process pool keeps only a few workers once a burst is over: each kept idle worker
// holds its stack and its allocator heap for the life of the process.
TEST(Spawn, TheProcessPoolRetiresABurstsWorkersOnceQuiet) {
  TaskPool& pool = TaskPool::global();
  Promise<void> release;
  SharedFuture<void> released(release.future());
  std::atomic<int> waiting{0};
  std::vector<Future<void>> waits;
  for (int i = 0; i < 16; ++i)
    waits.push_back(spawn_on(pool, [&waiting, released] {
      ++waiting;
      (void)released.get();
    }));
  while (waiting.load() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(pool.threads(), 16u);
  release.set_value();
  for (auto& w : waits) EXPECT_TRUE(w.get().has_value());
  for (int i = 0; i < 1000 && pool.threads() > 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(pool.threads(), 4u);
  // A new burst still finds workers.
  EXPECT_EQ(spawn_on(pool, [] { return 3; }).get().value(), 3);
}

// Blocking work that waits on this library (a dispatch loop on its wake-up, a read waiting
// for a permit) is one blocked worker, not two: counted twice, the pool took more workers
// for blocked than it had, saw its busy workers as beyond any bound, and left work queued
// with every worker waiting for it.
TEST(Spawn, AWaitInsideBlockingWorkStillLetsQueuedWorkRun) {
  TaskPool pool({.parallelism = 2, .keep_alive = std::chrono::milliseconds(20), .name = "t-nested"});
  Promise<void> release;
  SharedFuture<void> released(release.future());
  std::atomic<int> waiting{0};
  std::vector<Future<void>> waits;
  for (int i = 0; i < 2; ++i)
    waits.push_back(spawn_on(
        pool, [&waiting, released] {
          ++waiting;
          (void)released.get();
        },
        /*blocking=*/true));
  while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both are inside their wait; the workers started beside them retire meanwhile.
  for (int i = 0; i < 500 && pool.threads() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(pool.threads(), 2u);
  auto work = spawn_on(pool, [] { return 7; });
  ASSERT_TRUE(work.wait_until(rt::now() + std::chrono::seconds(10))) << "queued work never got a worker";
  EXPECT_EQ(work.get().value(), 7);
  release.set_value();
  for (auto& w : waits) EXPECT_TRUE(w.get().has_value());
}

TEST(Spawn, FixedPoolKeepsItsBoundAndOrder) {
  TaskPool pool({.parallelism = 2, .max_threads = 2, .keep_alive = Duration::max(), .elastic = false,
                 .name = "t-fixed"});
  std::atomic<int> running{0}, peak{0};
  std::vector<Future<void>> fs;
  for (int i = 0; i < 16; ++i) {
    fs.push_back(spawn_on(pool, [&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    }));
  }
  for (auto& f : fs) EXPECT_TRUE(f.get().has_value());
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool.threads(), 2u);
}

// Workers of a fixed pool start one another: a burst handed to a pool without workers
// still gets every worker the bound allows, all running at once; so does a burst larger than
// the workers that are idle.
TEST(Spawn, FixedPoolStartsEveryWorkerForABurst) {
  constexpr int kWorkers = 6;
  TaskPool pool({.parallelism = kWorkers, .max_threads = kWorkers, .keep_alive = Duration::max(),
                 .elastic = false, .name = "t-burst"});
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> arrived{0};
    std::vector<Future<bool>> fs;
    for (int i = 0; i < kWorkers; ++i) {
      fs.push_back(spawn_on(pool, [&arrived] {
        ++arrived;
        // Spins, not a wait of the pool's library: a worker would never be started for it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < kWorkers && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return arrived.load() == kWorkers;
      }));
    }
    for (auto& f : fs) EXPECT_TRUE(f.get().value()) << "round " << round;
    EXPECT_EQ(pool.threads(), static_cast<size_t>(kWorkers));
  }
  EXPECT_EQ(pool.threads_started(), static_cast<size_t>(kWorkers));
}

// Blocking work handed to a fresh elastic pool while its first worker is still starting, and
// while that worker's slot is taken by a busy task: the starting worker must start one more
// for it, beyond the parallelism. The busy task spins (no wait of this library, which would
// start a worker of its own) until the blocking one has run.
TEST(Spawn, BlockingWorkHandedOutWhileAWorkerStartsGetsOneBesideTheBusy) {
  for (int round = 0; round < 20; ++round) {
    TaskPool pool({.parallelism = 1, .name = "t-start"});
    std::atomic<bool> ran{false};
    auto busy = spawn_on(pool, [&ran] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return ran.load();
    });
    auto io = spawn_on(pool, [&ran] { ran.store(true); }, /*blocking=*/true);
    EXPECT_TRUE(io.get().has_value());
    ASSERT_TRUE(busy.get().value()) << "round " << round << ": the blocking task waited for the busy one";
  }
}

// The process pool starts the workers it keeps idle when it is made, and they serve a
// first burst of work that must run at once.
TEST(Spawn, TheProcessPoolStartsItsKeptWorkersAtOnce) {
  TaskPool& pool = TaskPool::global();
  const size_t kept = std::min<size_t>(4, processor_count());
  for (int i = 0; i < 1000 && pool.threads_started() < kept; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(pool.threads_started(), kept);
  std::atomic<size_t> arrived{0};
  std::vector<Future<bool>> fs;
  for (size_t i = 0; i < kept; ++i) {
    fs.push_back(spawn_blocking([&arrived, kept] {
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < kept && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return arrived.load() == kept;
    }));
  }
  for (auto& f : fs) EXPECT_TRUE(f.get().value());
}

TEST(Spawn, FixedPoolStartsQueuedWorkInSubmissionOrder) {
  TaskPool pool({.parallelism = 1, .max_threads = 1, .elastic = false, .name = "t-order"});
  std::vector<int> order;  // one worker: no two tasks touch it at once
  std::vector<Future<void>> fs;
  for (int i = 0; i < 50; ++i) fs.push_back(spawn_on(pool, [&order, i] { order.push_back(i); }));
  for (auto& f : fs) EXPECT_TRUE(f.get().has_value());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Spawn, DroppedFutureStillRunsTheWork) {
  Promise<void> done;
  Future<void> done_f = done.future();
  {
    auto ignored = spawn([d = std::move(done)]() mutable { d.set_value(); });
  }
  EXPECT_TRUE(done_f.get().has_value());
}

// Work handed over one task at a time, to workers awake or asleep, and from many threads at
// once, is never lost; idle extra workers still retire; a pool with sleeping workers joins.
TEST(Pool, NoHandOffIsLostWhetherWorkersSpinOrSleep) {
  for (bool elastic : {false, true}) {
    SCOPED_TRACE(elastic ? "elastic" : "fixed");
    TaskPool pool({.parallelism = 3, .max_threads = elastic ? size_t{0} : size_t{3},
                   .keep_alive = elastic ? Duration(std::chrono::milliseconds(30)) : Duration::max(),
                   .elastic = elastic, .name = "t-handoff"});
    std::atomic<int> ran{0};
    // Back to back: the workers are awake.
    for (int i = 0; i < 20000; ++i) EXPECT_TRUE(spawn_on(pool, [&] { ++ran; }).get().has_value());
    // After a pause each time: the workers have gone to sleep.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto f = spawn_on(pool, [&] { ++ran; });
      ASSERT_TRUE(f.wait_until(rt::now() + std::chrono::seconds(10))) << "a task handed to sleeping workers never ran";
    }
    // From several threads at once.
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
      submitters.emplace_back([&] {
        std::vector<Future<void>> fs;
        for (int i = 0; i < 2000; ++i) fs.push_back(spawn_on(pool, [&] { ++ran; }));
        for (auto& f : fs) EXPECT_TRUE(f.get().has_value());
      });
    for (auto& t : submitters) t.join();
    EXPECT_EQ(ran.load(), 20000 + 5 + 4 * 2000);
    if (elastic) {
      // Nested waits grow the pool; the extra workers leave once idle for their keep-alive.
      std::function<int(int)> chain = [&](int depth) -> int {
        if (depth == 0) return 0;
        return spawn_on(pool, [&, depth] { return chain(depth - 1); }).get().value() + 1;
      };
      EXPECT_EQ(spawn_on(pool, [&] { return chain(12); }).get().value(), 12);
      EXPECT_GT(pool.threads(), 3u);
      for (int i = 0; i < 500 && pool.threads() > 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_LE(pool.threads(), 3u);
    }
  }
}

// Tasks handed out in one burst, each running until all of them have started, get a worker
// each: the workers woken one after another reach every queued task, on a fixed pool and on
// an elastic one, whether the workers were asleep or still looking for work.
TEST(Pool, ABurstOfTasksThatMustRunTogetherGetsAWorkerEach) {
  for (bool elastic : {false, true}) {
    SCOPED_TRACE(elastic ? "elastic" : "fixed");
    constexpr int kTasks = 6;
    TaskPool pool({.parallelism = kTasks, .max_threads = elastic ? size_t{0} : size_t{kTasks},
                   .keep_alive = Duration::max(), .elastic = elastic, .name = "t-burst"});
    for (int pause_ms : {0, 5, 0, 5}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      std::atomic<int> started{0};
      std::atomic<bool> stuck{false};
      std::vector<Future<void>> fs;
      for (int t = 0; t < kTasks; ++t)
        fs.push_back(spawn_on(pool, [&] {
          ++started;
          // A plain spin, not a wait of this library: the pool sees a busy worker.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (started.load() < kTasks)
            if (std::chrono::steady_clock::now() > until) return stuck.store(true);
        }));
      for (auto& f : fs) ASSERT_TRUE(f.wait_until(rt::now() + std::chrono::seconds(20)));
      EXPECT_FALSE(stuck.load()) << started.load() << " of " << kTasks << " tasks started";
    }
  }
}

// Detached work, and the work it hands on, is waited for; a pool that stays busy is not.
TEST(Pool, WaitIdleSeesDetachedWorkThrough) {
  TaskPool pool(TaskPool::Options{.parallelism = 2});
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    (void)spawn_on(pool, [&pool, &done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)spawn_on(pool, [&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
      });
    });
  }
  EXPECT_TRUE(pool.wait_idle(now() + std::chrono::seconds(30)));
  EXPECT_EQ(done.load(), 8);
  EXPECT_TRUE(pool.wait_idle(now()));  // idle already: no wait

  std::atomic<bool> release{false};
  (void)spawn_on(pool, [&release] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto start = now();
  EXPECT_FALSE(pool.wait_idle(start + std::chrono::milliseconds(50)));
  EXPECT_GE(now() - start, std::chrono::milliseconds(50));
  release = true;
  EXPECT_TRUE(pool.wait_idle(now() + std::chrono::seconds(30)));
}

TEST(Pool, ProcessorCountIsPositive) { EXPECT_GE(processor_count(), 1u); }

// Run in a process of its own by the test below: detached work on the process's pool and on
// a pool that is never destroyed, still running when the test (and then main) returns.
TEST(PoolAtExitChild, Run) {
  const char* marker = std::getenv("RT_POOL_EXIT_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "run by Pool.WorkStillRunningWhenMainReturnsEndsFirst";
  // Held by a static pointer: never destroyed, and still reachable for the leak checker.
  static TaskPool* fixed = new TaskPool(TaskPool::Options{.parallelism = 1, .elastic = false, .name = "kept"});
  auto finish = [path = std::string(marker)](const char* line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(path, std::ios::app) << line << "\n";
  };
  (void)spawn([finish] { finish("elastic"); });
  (void)spawn_on(*fixed, [finish] { finish("fixed"); });
}

// The end of main stops the pools and waits for their workers: work still under way
// finishes before the static objects go (without the wait it is cut off with the process,
// or runs on while the libraries it uses are unloaded).
TEST(Pool, WorkStillRunningWhenMainReturnsEndsFirst) {
  const std::string marker = ::testing::TempDir() + "rt_pool_exit_" + std::to_string(::getpid());
  std::remove(marker.c_str());
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=PoolAtExitChild.Run";
  std::string var = "RT_POOL_EXIT_MARKER=" + marker;
  std::vector<char*> envp{var.data()};
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  std::ifstream in(marker);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"elastic", "fixed"}));
  std::remove(marker.c_str());
}

}  // namespace
}  // namespace rt
