/*
 * Runs streams of work items through ordered and unordered windows, and checks which results come
 * out, in what order, and what happens to tasks still under way when the window ends. A window
 * pulls work from its source, spawns a limited number of items at once and gives results through
 * `next`; a failed item, a failing source and a dying task all arrive there as one error type.
 * Shared atomic counters, held by each work item, tell how many bodies started or are still
 * running. The last tests check task sets and `try_join` in the same way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rt/task_set.h"
#include "platform/rt/window.h"

namespace rt {
namespace {

using Err = std::string;
using W = Work<int, Err>;

// Gives a task that threw or was cancelled the stream's own error type, so callers see text such
// as "task panicked: kaput".
std::string join_text(JoinError e) { return e.to_string(); }

// Work items 0..count-1; item `fail_at` fails; item i sleeps a little longer the smaller
// it is, so unordered results arrive out of order.
BoxStream<W, Err> numbers(int count, std::shared_ptr<std::atomic<int>> started, int fail_at = -1,
                          int source_error_at = -1) {
  return stream_from_fn<W, Err>([=, i = 0]() mutable -> std::expected<std::optional<W>, Err> {
    // `i` starts at 0, so the default of -1 switches this error off. It is not advanced here, so a
    // further pull would give the same error again.
    if (i == source_error_at) return std::unexpected("source broke");
    if (i == count) return std::optional<W>();
    // Each work item needs its own copy of the index: it runs later on another thread, while `i`
    // moves on with the next pull.
    int k = i++;
    return std::optional<W>(W([=]() -> std::expected<int, Err> {
      ++*started;
      // With 20 items, item 0 sleeps 2000 microseconds and item 19 sleeps 100.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (count - k)));
      if (k == fail_at) return std::unexpected("item " + std::to_string(k) + " failed");
      return k * 10;
    }));
  });
}

TEST(Window, OrderedKeepsStreamOrder) {
  auto started = std::make_shared<std::atomic<int>>(0);
  // Four items run at once and the later ones sleep less, so the window must hold back results
  // that finish early.
  auto w = ordered_window<int, Err>(numbers(20, started), 4, join_text);
  auto all = collect(*w).value();
  ASSERT_EQ(all.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i * 10);
}

TEST(Window, UnorderedGivesEveryResultOnce) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto w = unordered_window<int, Err>(numbers(20, started), 4, join_text);
  auto all = collect(*w).value();
  // Completion order is not fixed; sorting still reveals a lost or doubled result.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i * 10);
}

TEST(Window, FirstErrorWinsAndEndsTheStream) {
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    auto started = std::make_shared<std::atomic<int>>(0);
    auto src = numbers(50, started, /*fail_at=*/5);
    auto w = ordered ? ordered_window<int, Err>(std::move(src), 3, join_text)
                     : unordered_window<int, Err>(std::move(src), 3, join_text);
    std::vector<int> got;
    std::optional<Err> err;
    for (;;) {
      auto r = w->next();
      if (!r) {
        err = r.error();
        break;
      }
      if (!*r) break;
      got.push_back(**r);
    }
    EXPECT_EQ(err, "item 5 failed");
    // Only the ordered window fixes what precedes the error: items 0 to 4, as 0 to 40. Unordered,
    // any of the neighbours may or may not have come out first.
    if (ordered) {
      EXPECT_EQ(got, (std::vector<int>{0, 10, 20, 30, 40}));
    }
    EXPECT_FALSE(w->next().value().has_value());  // ended
    // With three places in the window, the error at item 5 must stop the pulling long before item
    // 50.
    EXPECT_LT(started->load(), 50);
  }
}

TEST(Window, SourceErrorComesAfterEarlierItemsWhenOrdered) {
  auto started = std::make_shared<std::atomic<int>>(0);
  // The window is wider than the three good items, so the source can fail while they still run;
  // the error has to wait its turn behind them.
  auto w = ordered_window<int, Err>(numbers(10, started, -1, /*source_error_at=*/3), 8, join_text);
  EXPECT_EQ(w->next().value(), 0);
  EXPECT_EQ(w->next().value(), 10);
  EXPECT_EQ(w->next().value(), 20);
  EXPECT_EQ(w->next().error(), "source broke");

  auto u = unordered_window<int, Err>(numbers(10, started, -1, 3), 8, join_text);
  // Here the error overtakes: items 0 to 2 sleep 800 to 1000 microseconds, and the source fails
  // while they are still at it.
  EXPECT_EQ(u->next().error(), "source broke");
}

TEST(Window, DyingTaskIsAnError) {
  auto src = stream_from_vector<W, Err>({});
  std::vector<W> items;
  items.emplace_back([]() -> std::expected<int, Err> { throw std::runtime_error("kaput"); });
  auto w = ordered_window<int, Err>(stream_from_vector<W, Err>(std::move(items)), 2, join_text);
  EXPECT_EQ(w->next().error(), "task panicked: kaput");
}

// Holds submitted tasks until the test runs them.
class ManualExecutor final : public Executor {
 public:
  // May be called from any thread, such as the one inside `next`. It only queues, so nothing runs
  // until the test asks for it.
  void submit(Task task, bool) override {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  void run_one_when_queued() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !tasks_.empty(); });
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs on the caller's thread without the lock, because whatever it sets off may call
    // `submit`, which takes the same mutex.
    lock.unlock();
    t();
  }
  // Runs what is queued at the time of the call; tasks submitted meanwhile stay for a later call.
  // The result counts cancelled tasks too, though their work is skipped.
  size_t run_all() {
    std::deque<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t();
    return all.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
};

TEST(Window, DestroyingTheWindowCancelsWhatHasNotStartedAndWaitsForTheRest) {
  for (bool ordered : {true, false}) {
    ManualExecutor exec;
    auto started = std::make_shared<std::atomic<int>>(0);
    auto w = ordered ? ordered_window<int, Err>(numbers(10, started), 4, join_text, exec)
                     : unordered_window<int, Err>(numbers(10, started), 4, join_text, exec);
    // `next` blocks until the first item is complete, and this thread has to run that item, so the
    // pull needs a thread of its own.
    std::thread puller([&] { EXPECT_EQ(w->next().value(), 0); });
    exec.run_one_when_queued();  // the first item only
    puller.join();
    // The drop cancels the four tasks queued behind the first and then waits until each is
    // complete, which only the test's executor can make them: it runs them once the drop
    // has had ample time to cancel them.
    std::atomic<bool> dropped{false};
    // The drop blocks until `run_all` below has run the queued tasks, so calling it on this thread
    // would never return.
    std::thread dropper([&] {
      w.reset();
      dropped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(dropped.load()) << "the drop returned with its tasks still queued";
    EXPECT_EQ(exec.run_all(), 4u);  // spawned, never started: they see the cancel
    dropper.join();
    // Only item 0 ran its body; the four cancelled tasks passed through the executor without
    // touching the counter.
    EXPECT_EQ(started->load(), 1);
  }
}

TEST(Window, NoTaskOutlivesItsWindow) {
  // Dropped with tasks running, or ended by an error while others run: either way the
  // window returns only once every task it started has finished.
  for (bool ordered : {true, false}) {
    for (bool by_error : {false, true}) {
      auto running = std::make_shared<std::atomic<int>>(0);
      auto source = stream_from_fn<W, Err>([=, i = 0]() mutable -> std::expected<std::optional<W>, Err> {
        if (i == 8) return std::optional<W>();
        const int k = i++;
        return std::optional<W>(W([=]() -> std::expected<int, Err> {
          // Raised on entry and lowered on each way out, so any value but 0 after the window has
          // ended means a body is still running.
          ++*running;
          if (by_error && k == 0) {
            --*running;
            return std::unexpected("item 0 failed");
          }
          // Keeps the neighbours busy when item 0 fails at once, so an early return would be seen.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          --*running;
          return k;
        }));
      });
      auto w = ordered ? ordered_window<int, Err>(std::move(source), 4, join_text)
                       : unordered_window<int, Err>(std::move(source), 4, join_text);
      auto first = w->next();
      // On an error the window is kept alive, which shows that `next` itself waited for the other
      // tasks. Otherwise the drop has to do the waiting.
      if (by_error) {
        EXPECT_FALSE(first.has_value());
      } else {
        EXPECT_TRUE(first.has_value());
        w.reset();
      }
      EXPECT_EQ(running->load(), 0) << (ordered ? "ordered" : "unordered") << (by_error ? ", ended by an error" : "");
    }
  }
}

TEST(TaskSet, JoinsInCompletionOrderAndCancelsOnAbort) {
  TaskSet<int> set;
  for (int i = 0; i < 5; ++i) set.spawn([i] {
    // The sleeps run from 25 ms for task 0 down to 5 ms for task 4. Only the number of results is
    // checked, as the exact order depends on scheduling.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (5 - i)));
    return i;
  });
  std::vector<int> got;
  while (auto r = set.join_next()) got.push_back(r->value());
  EXPECT_EQ(got.size(), 5u);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.join_next().has_value());

  // With one thread, the first task blocks it at the gate and the second cannot start, so the
  // abort finds the second still queued.
  TaskPool pool({.parallelism = 1, .max_threads = 1, .elastic = false, .name = "t-set"});
  Promise<void> gate;
  SharedFuture<void> open(gate.future());
  TaskSet<int> held(pool);
  held.spawn([open] {
    (void)open.get();
    return 1;
  });
  held.spawn([] { return 2; });
  held.abort_all();
  // Has to come before the joins: a first task already running waits for the gate, and `join_next`
  // would wait for that task.
  gate.set_value();
  int ok = 0, cancelled = 0;
  while (auto r = held.join_next()) (r->has_value() ? ok : cancelled)++;
  // Aborted tasks are still reported, so both are joined. The first may have started before the
  // abort or not, hence one or two cancelled.
  EXPECT_EQ(ok + cancelled, 2);
  EXPECT_GE(cancelled, 1);
}

TEST(TryJoin, AllValuesInOrderOrTheFirstError) {
  std::vector<Future<std::expected<int, Err>>> fs;
  for (int i = 0; i < 4; ++i) fs.push_back(spawn([i]() -> std::expected<int, Err> { return i; }));
  EXPECT_EQ(try_join(std::move(fs), join_text).value(), (std::vector<int>{0, 1, 2, 3}));

  std::vector<Future<std::expected<int, Err>>> bad;
  Promise<void> never_before_error;
  SharedFuture<void> gate(never_before_error.future());
  bad.push_back(spawn([gate]() -> std::expected<int, Err> {
    (void)gate.get();
    return 1;
  }));
  bad.push_back(spawn([]() -> std::expected<int, Err> { return std::unexpected("bad"); }));
  // The error is returned while the first future is still blocked.
  EXPECT_EQ(try_join(std::move(bad), join_text).error(), "bad");
  // Lets the first task finish; `try_join` has returned without it.
  never_before_error.set_value();

  std::vector<Future<std::expected<int, Err>>> died;
  died.push_back(spawn([]() -> std::expected<int, Err> { throw std::runtime_error("x"); }));
  // An exception takes the same way out as a returned error, with `join_text` supplying the
  // message.
  EXPECT_EQ(try_join(std::move(died), join_text).error(), "task panicked: x");
}

}  // namespace
}  // namespace rt
