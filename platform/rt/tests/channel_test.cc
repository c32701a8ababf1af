/*
 * Runs the message-passing types between real threads and checks what one end sees when the other
 * end goes away. Ends are tied to the lifetime of their handles: moving a handle into a local of a
 * nested block destroys it at the closing brace, and the peer then sees the channel closed. A
 * refused send hands its value back in the error. Receivers of a queueing channel still get what
 * was buffered before they see the end, while a watch receiver gets just the newest value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rt/channel.h"
#include "platform/rt/mpmc.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/pool.h"
#include "platform/rt/watch.h"

namespace rt {
namespace {

TEST(Channel, ManyProducersThenEndWhenAllSendersGo) {
  auto [tx, rx] = bounded<int>(2);
  std::vector<std::thread> producers;
  // The init capture copies the sender, so every thread owns a handle of its own. A value encodes
  // its producer: 2057 is number 57 of producer 2.
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(p * 1000 + i).has_value());
    });
  { auto gone = std::move(tx); }
  long sum = 0;
  int count = 0;
  std::vector<int> last(4, -1);
  // Ends once no sender is left. The original handle died in the block above and the copies die
  // with their threads; were the original still alive, this loop would wait forever after value
  // 400.
  while (auto v = rx.recv()) {
    int p = *v / 1000, i = *v % 1000;
    EXPECT_GT(i, last[p]);  // each producer's values arrive in order
    last[p] = i;
    sum += *v;
    ++count;
  }
  // Joined after draining: with two slots and nobody receiving, the producers would stay blocked
  // in send() and a join placed earlier would hang.
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 400);
  // Each producer adds 0 + ... + 99 = 4950 plus 100 times its offset, so 19800 + 600000 = 619800.
  EXPECT_EQ(sum, 4 * 4950 + 100 * (0 + 1000 + 2000 + 3000));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, BoundedTrySendAndDeadlines) {
  auto [tx, rx] = bounded<std::string>(1);
  EXPECT_TRUE(tx.try_send("a").has_value());
  auto full = tx.try_send("b");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().first, TrySendError::Full);
  EXPECT_EQ(full.error().second, "b");
  auto timed = tx.send_until("c", deadline_after(std::chrono::milliseconds(5)));
  EXPECT_EQ(timed.error().first, TrySendError::Full);
  // Neither "b" nor "c" entered the buffer, so after "a" the channel is Empty, and not Closed,
  // because tx is still alive.
  EXPECT_EQ(rx.recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_EQ(rx.recv_until(deadline_after(std::chrono::milliseconds(5))).error(), RecvTimeoutError::Timeout);
}

TEST(Channel, ClosedReceiverRefusesSendsAndUnblocksBlockedSender) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  std::thread blocked([tx = std::move(tx)]() mutable {
    auto r = tx.send(std::make_unique<int>(2));  // blocks: buffer full
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error(), 2);  // the value comes back
    EXPECT_TRUE(tx.is_closed());
  });
  // May run before or after the thread has blocked in send(); the outcome is the same either way.
  rx.close();
  blocked.join();
  // What was buffered before closing is still received, then the end.
  EXPECT_EQ(*rx.recv().value(), 1);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, DroppedReceiverFailsSends) {
  auto [tx, rx] = unbounded<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(3).error(), 3);
  EXPECT_EQ(tx.try_send(4).error().first, TrySendError::Closed);
}

TEST(Channel, UnboundedNeverBlocks) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  EXPECT_EQ(rx.len(), 10000u);
}

TEST(Oneshot, ValueSenderDroppedAndReceiverDropped) {
  {
    auto [tx, rx] = oneshot<std::string>();
    // send() consumes the sender, hence the std::move on the call and the mutable lambda. The
    // task's own result tells whether the value was accepted.
    auto f = spawn([tx = std::move(tx)]() mutable { return std::move(tx).send("v").has_value(); });
    EXPECT_EQ(rx.recv().value(), "v");
    EXPECT_TRUE(f.get().value());
    EXPECT_EQ(rx.recv().error(), OneshotError::SenderDropped);  // only one value
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), OneshotError::Empty);
    EXPECT_EQ(rx.recv_until(deadline_after(std::chrono::milliseconds(2))).error(), OneshotError::Timeout);
    std::thread t([tx = std::move(tx)] {});  // dropped without sending
    EXPECT_EQ(rx.recv().error(), OneshotError::SenderDropped);
    t.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(std::move(tx).send(9).error(), 9);
  }
}

TEST(Watch, ReceiversSeeLatestValueAndSenderDrop) {
  auto [tx, rx] = watch<int>(0);
  // A copy keeps its own record of what it has seen, which is why rx and rx2 diverge below.
  auto rx2 = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 2);  // latest only, no backlog
  EXPECT_FALSE(rx.changed_until(deadline_after(std::chrono::milliseconds(2))));
  // rx2 has seen nothing since the initial 0, so it may report 2 and then 3, or just 3, depending
  // on timing. Hence only the last element is checked.
  auto waiter = spawn([rx = rx2]() mutable {
    std::vector<int> seen;
    while (rx.changed()) seen.push_back(rx.borrow());
    return seen;
  });
  tx.send(3);
  { auto gone = std::move(tx); }
  auto seen = waiter.get().value();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3);
  EXPECT_TRUE(rx.sender_dropped());
  EXPECT_TRUE(rx.changed());  // 3 was not seen yet by rx
  EXPECT_FALSE(rx.changed());
}

TEST(Watch, SendWithoutReceiversReportsIt) {
  auto [tx, rx] = watch<std::string>("a");
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(tx.borrow(), "b");
  // A new receiver starts with the current value counted as seen; "b" was stored although send()
  // returned false.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), "b");
}

}  // namespace
}  // namespace rt

namespace rt {
namespace {

TEST(MpmcChannel, EveryValueReachesExactlyOneOfManyReceivers) {
  auto [tx, rx] = mpmc_bounded<int>(3);
  std::vector<std::thread> consumers;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // The main thread reads them after the joins.
  std::vector<std::vector<int>> got(4);
  for (int c = 0; c < 4; ++c)
    consumers.emplace_back([rx = rx, &got, c]() mutable {
      while (auto v = rx.recv()) got[c].push_back(*v);
    });
  { auto gone = std::move(rx); }
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  { auto gone = std::move(tx); }  // the last sender goes: receivers drain, then end
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // each receiver takes values in send order
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 1000u);
  // Sorted, 1000 values that equal their index rule out both a lost and a duplicated one.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(all[i], i);
}

TEST(MpmcChannel, SendGivesTheValueBackOnceNoReceiverIsLeft) {
  auto [tx, rx] = mpmc_bounded<std::string>(1);
  ASSERT_TRUE(tx.send("kept").has_value());
  // A sender blocked on a full channel wakes when the last receiver goes.
  std::thread blocked([&tx] {
    auto r = tx.send("late");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "late");
  });
  auto copy = rx;
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_closed());  // one receiver is still there
  { auto gone = std::move(copy); }
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send("after").error(), "after");
}

}  // namespace
}  // namespace rt
