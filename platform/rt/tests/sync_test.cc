/*
 * Checks how the blocking primitives count, wake and give up: semaphore permits, the single
 * wake-up a notifier can store, a cell filled once, a clock moved by hand and a group of tokens.
 * Spawned tasks play the other threads and capture test locals by reference, so each such test
 * collects the futures or waits on the group before those locals go. Short timed waits show only
 * that something has not happened yet; where order decides the result, a promise or a count of
 * sleepers fixes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rt/clock.h"
#include "platform/rt/notify.h"
#include "platform/rt/once_cell.h"
#include "platform/rt/pool.h"
#include "platform/rt/semaphore.h"
#include "platform/rt/wait_group.h"

namespace rt {
namespace {

TEST(Semaphore, PermitsReturnUnlessForgotten) {
  Semaphore sem(3);
  {
    auto two = sem.acquire(2);
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_FALSE(sem.try_acquire(2).has_value());
    auto one = sem.try_acquire();
    ASSERT_TRUE(one.has_value());
    // Only this permit is lost: at the end of the block `two` gives back 2, so the count goes from
    // 0 to 2, not 3.
    one->forget();
  }
  EXPECT_EQ(sem.available_permits(), 2u);  // the forgotten permit stays out
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 3u);
  // Asks for 4 when 3 exist, so it can only time out, and the abandoned request must leave the
  // count at 3.
  EXPECT_FALSE(sem.acquire_until(deadline_after(std::chrono::milliseconds(2)), 4).has_value());
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, BoundsConcurrencyAndServesLargeRequestsInTurn) {
  Semaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  std::vector<Future<void>> fs;
  for (int i = 0; i < 32; ++i)
    fs.push_back(spawn([&] {
      auto p = sem.acquire();
      int now = ++inside;
      int old = peak.load();
      // A failed exchange reloads `old`, so the loop ends once the peak is at least `now`, whoever
      // raised it.
      while (now > old && !peak.compare_exchange_weak(old, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Comes before `p` is destroyed, so `inside` never counts a task that has already given its
      // permit back.
      --inside;
    }));
  // A request for both permits queued among the small ones still gets its turn.
  auto big = spawn([&] { return sem.acquire(2).count(); });
  for (auto& f : fs) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(big.get().value(), 2u);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, BlockedWaiterWakesOnAddPermits) {
  Semaphore sem(0);
  auto waiter = spawn([&] { return sem.acquire(3).count(); });
  EXPECT_FALSE(waiter.wait_for(std::chrono::milliseconds(2)));
  // Two of the three permits wanted are not enough; the waiter must stay blocked until the third
  // arrives.
  sem.add_permits(2);
  EXPECT_FALSE(waiter.wait_for(std::chrono::milliseconds(2)));
  sem.add_permits(1);
  EXPECT_EQ(waiter.get().value(), 3u);
}

TEST(Notify, HoldsAtMostOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.notified_until(deadline_after(std::chrono::milliseconds(1))));
  EXPECT_FALSE(n.notified_until(deadline_after(std::chrono::milliseconds(1))));
}

TEST(Notify, WakesWaitersAndNotifyWaitersStoresNothing) {
  Notify n;
  auto one = spawn([&] { n.notified(); });
  while (one.wait_for(std::chrono::milliseconds(1)) == false) n.notify_one();
  EXPECT_TRUE(one.get().has_value());
  // Whatever wake-ups the loop above left over make at most one permit; drain it.
  (void)n.notified_until(deadline_after(std::chrono::milliseconds(1)));

  std::atomic<int> woken{0};
  std::vector<Future<void>> all;
  for (int i = 0; i < 3; ++i) all.push_back(spawn([&] {
    n.notified();
    ++woken;
  }));
  // A call made before a task has begun to wait is lost, since nothing is stored for it, so the
  // loop repeats until all three have woken.
  while (woken.load() < 3) {
    n.notify_waiters();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& f : all) EXPECT_TRUE(f.get().has_value());
  EXPECT_FALSE(n.notified_until(deadline_after(std::chrono::milliseconds(1))));
}

TEST(OnceCell, OneInitialiserAtATimeAndAllSeeTheValue) {
  OnceCell<std::string> cell;
  std::atomic<int> runs{0};
  std::vector<Future<const std::string*>> fs;
  for (int i = 0; i < 16; ++i)
    fs.push_back(spawn([&] {
      // Hands back the address of the value inside the cell, which stays valid because the cell
      // outlives the checks below.
      return &cell.get_or_init([&] {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::string("v");
      });
    }));
  for (auto& f : fs) EXPECT_EQ(*f.get().value(), "v");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(cell.set("w"));
  EXPECT_EQ(*cell.get(), "v");
}

TEST(OnceCell, FailedInitialiserLeavesItEmpty) {
  OnceCell<int> cell;
  auto failed = cell.get_or_try_init([]() -> std::expected<int, std::string> { return std::unexpected("no"); });
  EXPECT_EQ(failed.error(), "no");
  EXPECT_EQ(cell.get(), nullptr);
  // An initialiser that throws must leave the cell as empty as one that returns an error, and the
  // exception reaches the caller.
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  auto ok = cell.get_or_try_init([]() -> std::expected<int, std::string> { return 4; });
  EXPECT_EQ(*ok.value(), 4);
  EXPECT_EQ(*cell.get(), 4);
}

TEST(OnceCell, WaiterTakesOverAfterAFailedInitialiser) {
  OnceCell<int> cell;
  Promise<void> in_init, release;
  // Must be taken before the promise is moved into the first task below.
  auto in_init_f = in_init.future();
  SharedFuture<void> released(release.future());
  auto first = spawn([&, p = std::move(in_init)]() mutable {
    return cell.get_or_try_init([&]() -> std::expected<int, int> {
      p.set_value();
      (void)released.get();
      return std::unexpected(1);
    }).has_value();
  });
  (void)in_init_f.get();
  // The first initialiser is still held at `released`, so this one cannot run yet. Whether it is
  // already waiting or arrives after the failure, it must find the cell empty and fill it with 2.
  auto second = spawn([&] { return cell.get_or_init([] { return 2; }); });
  release.set_value();
  EXPECT_FALSE(first.get().value());
  EXPECT_EQ(second.get().value(), 2);
}

TEST(Clock, ManualClockWakesSleepersWhenAdvanced) {
  ManualClock clock;
  const Instant start = clock.now();
  auto sleeper = spawn([&] {
    clock.sleep_for(std::chrono::seconds(10));
    return clock.now() - start;
  });
  // Without this wait the clock could advance 4 s before the task goes to sleep; its deadline
  // would then be 14 s after `start`, the 10 s advanced in all would not reach it, and the `get`
  // below would block.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(sleeper.wait_for(std::chrono::milliseconds(2)));
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(sleeper.get().value(), std::chrono::seconds(10));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Clock, DeadlinesSaturate) {
  // Adding the largest duration to the current time would overflow, so the result is capped at the
  // last instant.
  EXPECT_EQ(deadline_after(Duration::max()), Instant::max());
  const Instant before = now();
  EXPECT_GE(deadline_after(Duration::zero()), before);
}

TEST(WaitGroup, WaitsForEveryTokenWhereverItGoes) {
  WaitGroup group;
  group.wait();  // nothing counted: at once
  std::atomic<int> done{0};
  Notify go;
  std::vector<Future<void>> spawned;
  for (int i = 0; i < 8; ++i) {
    // The closure owns its token, so the group counts the task until the closure is gone, which is
    // after `++done`; that is why `done` must be 8 once `wait` returns.
    spawned.push_back(spawn([&done, &go, token = group.add()] {
      go.notified();
      go.notify_one();  // the next task goes on in turn
      ++done;
    }));
  }
  // A token moved on and dropped unused counts as done too.
  WaitGroup::Token kept = group.add();
  // Moving hands the count over instead of adding one: 8 tasks and this token make 9, and `kept`
  // no longer counts.
  WaitGroup::Token moved = std::move(kept);
  EXPECT_EQ(group.count(), 9u);
  { WaitGroup::Token gone = std::move(moved); }
  EXPECT_EQ(group.count(), 8u);
  // Until here all eight tasks are blocked, which makes the counts of 9 and 8 above exact. This
  // one wake-up then passes from task to task.
  go.notify_one();
  group.wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(group.count(), 0u);
  WaitGroup::Token empty;  // counts nothing
  group.wait();
}

}  // namespace
}  // namespace rt
