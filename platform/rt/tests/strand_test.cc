#include "platform/rt/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rt {
namespace {

// Hundreds of strands fed by one sender: each handles its messages in order, and all of
// them share a few pool threads.
TEST(Strand, ManyConsumersInOrderOnFewThreads) {
  TaskPool pool(TaskPool::Options{.parallelism = 4, .name = "strand-test"});
  constexpr int kStrands = 300, kMessages = 50;
  std::vector<std::vector<int>> seen(kStrands);
  std::vector<std::unique_ptr<Strand<int>>> strands;
  for (int s = 0; s < kStrands; ++s) {
    strands.push_back(std::make_unique<Strand<int>>(2, [&seen, s](int&& v) {
      seen[static_cast<size_t>(s)].push_back(v);
      return true;
    }, pool));
  }
  for (int m = 0; m < kMessages; ++m)
    for (auto& s : strands) ASSERT_TRUE(s->send(m));
  for (auto& s : strands) EXPECT_TRUE(s->close());
  std::vector<int> want(kMessages);
  for (int m = 0; m < kMessages; ++m) want[static_cast<size_t>(m)] = m;
  for (const auto& v : seen) EXPECT_EQ(v, want);
  EXPECT_LT(pool.threads_started(), static_cast<size_t>(kStrands) / 4);
  // Closed: no more messages.
  EXPECT_FALSE(strands[0]->send(99));
}

// A failing handler stops its strand: what waits is dropped, later sends fail, and close
// tells it.
TEST(Strand, AFailedHandlerStopsTheStrand) {
  std::atomic<int> handled{0};
  Strand<int> s(2, [&](int&& v) {
    ++handled;
    return v != 3;
  });
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) refused = !s.send(i);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(s.close());
  EXPECT_EQ(handled.load(), 4);
}

// A sender that is itself a pool task can wait for room: the pool starts another worker.
TEST(Strand, SendersOnThePoolMayWait) {
  TaskPool pool(TaskPool::Options{.parallelism = 1, .name = "strand-test"});
  std::atomic<int> sum{0};
  Strand<int> s(1, [&](int&& v) {
    sum += v;
    return true;
  }, pool);
  auto sender = spawn_on(pool, [&] {
    for (int i = 1; i <= 100; ++i) s.send(i);
  });
  ASSERT_TRUE(sender.get().has_value());
  EXPECT_TRUE(s.close());
  EXPECT_EQ(sum.load(), 5050);
}

}  // namespace
}  // namespace rt
