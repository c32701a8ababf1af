/*
 * Tests continuations, when_all, cancellation and producer tasks, mostly by controlling exactly
 * when a task may proceed. A promise serves as a gate that holds a worker, or as a signal that a
 * task has started, so that a cancel lands before or during the run as intended. Outcomes travel
 * as a value or a JoinError: a plain value step is skipped on failure, while a step that takes the
 * whole outcome still runs. Worker threads carry their pool's name, which is how a test tells
 * where a step ran.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rt/cancel.h"
#include "platform/rt/channel.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "platform/rt/producer.h"

namespace rt {
namespace {

// Linux limits thread names to 16 bytes with the terminator, so the buffer holds any of them. It
// is zeroed, so a failed lookup gives an empty string.
std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Records every task handed to it and runs them on its own pool.
class CountingExecutor final : public Executor {
 public:
  explicit CountingExecutor(std::string name) : pool_({.parallelism = 1, .elastic = false, .name = std::move(name)}) {}
  void submit(Task task, bool blocking) override {
    // Counted before the hand-over: once a task's result can be seen, its submission is already in
    // the count.
    ++submitted;
    pool_.submit(std::move(task), blocking);
  }
  std::atomic<int> submitted{0};

 private:
  TaskPool pool_;
};

TEST(Then, RunsOnTheNamedExecutorNeverInline) {
  CountingExecutor decode("t-decode");
  const auto caller = std::this_thread::get_id();

  // Completed later by another thread: f runs on the executor, not on the completing thread.
  Promise<int> p;
  std::thread::id completer;
  auto later = p.future().then(decode, [](int v) { return std::make_pair(v * 2, thread_name()); });
  // The thread writes completer and is joined before the second step reads it on the executor, so
  // that read needs no lock.
  std::thread t([&, p = std::move(p)]() mutable {
    completer = std::this_thread::get_id();
    p.set_value(21);
  });
  t.join();
  auto r = later.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 42);
  EXPECT_EQ(r->second, "t-decode");

  // Already complete when chained: still submitted, not run on the caller's thread.
  std::atomic<bool> inline_run{false};
  auto now = Future<int>::ready(1).then(decode, [&](int v) {
    inline_run = std::this_thread::get_id() == caller || std::this_thread::get_id() == completer;
    return v + 1;
  });
  EXPECT_EQ(now.get().value(), 2);
  EXPECT_FALSE(inline_run.load());

  // Chains of continuations, void on both sides.
  std::atomic<int> steps{0};
  auto chain = Future<void>::ready().then(decode, [&] { ++steps; }).then(decode, [&] {
    ++steps;
    return std::string("done");
  });
  EXPECT_EQ(chain.get().value(), "done");
  EXPECT_EQ(steps.load(), 2);
  // One submission per continuation: later, now, and the two links of the chain.
  EXPECT_EQ(decode.submitted.load(), 4);
}

TEST(Then, FailuresPassOnOrReachAnOutcomeTaker) {
  CountingExecutor ex("t-fail");
  std::atomic<bool> value_step_ran{false};
  auto died = spawn([]() -> int { throw std::runtime_error("boom"); });
  // Takes a plain int, so there is nothing to call it with when the source failed; the source's
  // error moves on unchanged to skipped.
  auto skipped = std::move(died).then(ex, [&](int v) {
    value_step_ran = true;
    return v;
  });
  auto r = skipped.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "task panicked: boom");
  EXPECT_FALSE(value_step_ran.load());

  // A step taking the whole outcome sees the error and may recover.
  Future<int> dropped;
  {
    Promise<int> p;
    dropped = p.future();
  }
  auto recovered = std::move(dropped).then(ex, [](std::expected<int, JoinError> o) {
    // A promise destroyed without a value completes its future as cancelled, so this takes the -1
    // branch; a panic would give -2.
    return o.has_value() ? *o : (o.error().is_cancelled() ? -1 : -2);
  });
  EXPECT_EQ(recovered.get().value(), -1);

  // A step that throws fails its own future.
  auto thrown = Future<int>::ready(3).then(ex, [](int) -> int { throw std::runtime_error("bad step"); });
  EXPECT_EQ(thrown.get().error().to_string(), "task panicked: bad step");
}

TEST(Then, CancellingTheContinuationCancelsWhatItWaitsFor) {
  // With a single worker held at the gate by busy, source is certain to be still queued when the
  // cancel arrives. A second worker could have started it already.
  TaskPool one({.parallelism = 1, .max_threads = 1, .elastic = false, .name = "t-cancel2"});
  Promise<void> gate;
  SharedFuture<void> gate_f(gate.future());
  auto busy = spawn_on(one, [gate_f] { (void)gate_f.get(); });
  std::atomic<bool> source_ran{false}, step_ran{false};
  auto source = spawn_on(one, [&] {
    source_ran = true;
    return 1;
  });
  auto step = std::move(source).then(one, [&](int v) {
    step_ran = true;
    return v;
  });
  // Comes before the gate opens. The request goes through the step to source, so once the worker
  // is free neither callable runs.
  step.cancel();
  gate.set_value();
  EXPECT_TRUE(busy.get().has_value());
  auto r = step.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(source_ran.load());
  EXPECT_FALSE(step_ran.load());
}

TEST(WhenAll, EveryOutcomeInOrderAFailureIncluded) {
  TaskPool pool({.parallelism = 2, .name = "t-when-all"});
  // Holds back the first task so that the others can finish before it; the results must still
  // follow the order of the input.
  Promise<void> gate;
  SharedFuture<void> gate_f(gate.future());
  std::vector<Future<int>> fs;
  fs.push_back(spawn_on(pool, [gate_f] {
    (void)gate_f.get();
    return 1;
  }));
  fs.push_back(spawn_on(pool, []() -> int { throw std::runtime_error("second failed"); }));
  fs.push_back(Future<int>::ready(3));
  auto all = when_all(std::move(fs));
  EXPECT_FALSE(all.wait_for(std::chrono::milliseconds(20)));  // the first is still held
  gate.set_value();
  auto r = all.get();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].value(), 1);
  // One failed input does not fail the whole: the outer result has a value, and the error sits in
  // that input's own slot.
  ASSERT_FALSE((*r)[1].has_value());
  EXPECT_EQ((*r)[1].error().to_string(), "task panicked: second failed");
  EXPECT_EQ((*r)[2].value(), 3);

  // With no inputs there is no completion to wait for, so the result must be ready from the start.
  auto none = when_all(std::vector<Future<int>>{});
  EXPECT_TRUE(none.is_ready());
  EXPECT_TRUE(none.get()->empty());
}

TEST(CancelToken, SpawnPassesATokenThatCancelReaches) {
  Promise<void> started;
  auto started_f = started.future();
  auto f = spawn([s = std::move(started)](CancelToken token) mutable {
    s.set_value();
    int spins = 0;
    while (!token.is_cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++spins;
    }
    return spins;
  });
  // Waits until the task is running. A cancel that came earlier could skip it, and get() would
  // then return an error instead of the spin count.
  EXPECT_TRUE(started_f.get().has_value());
  f.cancel();
  EXPECT_TRUE(f.get().has_value());  // it ran, saw the request and returned

  // A default token belongs to no source, so there is nothing to register with and on_cancel()
  // returns null.
  CancelToken never;
  EXPECT_FALSE(never.can_be_cancelled());
  EXPECT_EQ(never.on_cancel([] {}), nullptr);
  CancelSource source;
  std::atomic<int> calls{0};
  auto reg = source.token().on_cancel([&] { ++calls; });
  EXPECT_TRUE(source.cancel());
  EXPECT_FALSE(source.cancel());
  auto late = source.token().on_cancel([&] { ++calls; });  // already cancelled: runs at once
  // One call from reg at the first cancel() and one from late at its registration. The second
  // cancel() returned false and ran nothing again.
  EXPECT_EQ(calls.load(), 2);
}

TEST(SpawnProducer, StopsWhenItsConsumerGoesAway) {
  // One producer blocked in a send to a full channel, one busy with its own input (it only
  // looks at its token): dropping the receiver ends both.
  auto [tx, rx] = bounded<int>(2);
  std::atomic<int> sent{0};
  auto sender = spawn_producer<int>(tx, [&](Sender<int>& out) {
    for (int i = 0;; ++i) {
      // The sole way out of the endless loop: send() fails once the receiver is gone, also when it
      // was already blocked on the full buffer.
      if (!out.send(i)) return;
      ++sent;
    }
  });
  Promise<void> waiting;
  auto waiting_f = waiting.future();
  // Never sends, so a closed channel alone would go unnoticed; it ends because losing the receiver
  // also cancels its token.
  auto waiter = spawn_producer<int>(std::move(tx), [w = std::move(waiting)](Sender<int>&, CancelToken token) mutable {
    w.set_value();
    while (!token.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(rx.recv().value(), 0);
  EXPECT_EQ(rx.recv().value(), 1);
  // Makes sure the second producer has started before the receiver goes, so that its get() reports
  // a finished run.
  EXPECT_TRUE(waiting_f.get().has_value());
  {
    auto gone = std::move(rx);
  }
  EXPECT_TRUE(sender.get().has_value());
  EXPECT_TRUE(waiter.get().has_value());
  // Two values were received and at most two more fit in the buffer, so no more than four sends
  // can have succeeded.
  EXPECT_LE(sent.load(), 4);

  // A producer that dies sends its panic item, so the stream does not just end early.
  auto out = spawn_producer<std::string>(
      4,
      [](Sender<std::string>& s) {
        (void)s.send("a");
        throw std::runtime_error("input broke");
      },
      [](const JoinError& e) { return "error: " + e.to_string(); });
  // The value sent before the throw comes first, then the item that the third callable made from
  // the JoinError, then the end of the stream.
  EXPECT_EQ(out.recv().value(), "a");
  EXPECT_EQ(out.recv().value(), "error: task panicked: input broke");
  EXPECT_FALSE(out.recv().has_value());
}

TEST(ForbiddenWaitsDeathTest, AWaitInsideTheFixedPoolStopsWithItsLocation) {
  // This style runs the death statement in a freshly executed process, since a plain fork of a
  // program that already has threads can deadlock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pool is built inside the statement, so its worker lives in the child. never is not
  // completed: without the check the child would hang instead of dying. The pattern wants the file
  // and line of the wait itself.
  EXPECT_DEATH(
      {
        TaskPool strict({.parallelism = 1, .max_threads = 1, .elastic = false, .name = "t-strict",
                         .forbid_blocking_waits = true});
        Promise<int> never;
        auto never_f = SharedFuture<int>(never.future());
        auto f = spawn_on(strict, [never_f] { return never_f.get().value_or(0); });
        (void)f.get();
      },
      "continuation_test.cc:[0-9]+: a task of the \"t-strict\" pool blocked in a wait");
}

}  // namespace
}  // namespace rt
