// Deferred freeing of retired partitions: nothing retired is freed while a reader pinned
// before its retirement is still pinned, and the last such reader to leave frees it.

#include "vimra-index/vector/ivf/partition_reclaim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace vimra::index {
namespace {

struct Tracked {
  std::atomic<int>* freed;
};

void destroy_tracked(const void* object) {
  const auto* t = static_cast<const Tracked*>(object);
  t->freed->fetch_add(1);
  delete t;
}

// A thread that pins (`depth` times, nested), says so, and unpins when told.
class PinnedThread {
 public:
  explicit PinnedThread(int depth = 1) : pinned_(1) {
    thread_ = std::thread([this, depth] {
      std::vector<std::unique_ptr<ReadPin>> pins;
      for (int i = 0; i < depth; ++i) pins.push_back(std::make_unique<ReadPin>());
      pinned_.count_down();
      for (int i = depth; i > 0; --i) {
        leave_[i - 1].wait(false);
        pins.pop_back();
        left_[i - 1].store(true);
        left_[i - 1].notify_all();
      }
    });
    pinned_.wait();
  }
  // Drops the innermost pin still held and waits until it is gone.
  void unpin_one(int level) {
    leave_[level].store(true);
    leave_[level].notify_all();
    left_[level].wait(false);
  }
  ~PinnedThread() { thread_.join(); }

 private:
  std::latch pinned_;
  std::atomic<bool> leave_[4] = {false, false, false, false};
  std::atomic<bool> left_[4] = {false, false, false, false};
  std::thread thread_;
};

TEST(PartitionReclaim, FreedOnceEveryReaderPinnedBeforeItHasLeft) {
  std::atomic<int> freed{0};
  // No reader pinned: freed at once.
  retire_partition(new Tracked{&freed}, destroy_tracked);
  EXPECT_EQ(freed.load(), 1);

  freed = 0;
  {
    PinnedThread a;
    PinnedThread b(2);  // nested pins: only the outer one's end counts
    retire_partition(new Tracked{&freed}, destroy_tracked);
    // A reader that pins after the retirement cannot have seen the object: it holds nothing back.
    PinnedThread late;
    EXPECT_EQ(freed.load(), 0);
    a.unpin_one(0);
    EXPECT_EQ(freed.load(), 0) << "b is still pinned";
    b.unpin_one(1);
    EXPECT_EQ(freed.load(), 0) << "b's outer pin is still held";
    b.unpin_one(0);
    EXPECT_EQ(freed.load(), 1) << "the last reader to leave frees it, late still pinned";
    late.unpin_one(0);
  }
  EXPECT_EQ(freed.load(), 1);

  // A retiring thread that is itself pinned frees the object as it unpins.
  freed = 0;
  {
    ReadPin pin;
    retire_partition(new Tracked{&freed}, destroy_tracked);
    EXPECT_EQ(freed.load(), 0);
  }
  EXPECT_EQ(freed.load(), 1);
}

// Many readers pinning and unpinning while objects are retired: every object is freed exactly
// once, and none while a reader that pinned before it was retired still holds its pin.
TEST(PartitionReclaim, ChurnFreesEachObjectOnceAndNeverUnderAnEarlierPin) {
  constexpr int kReaders = 8;
  constexpr int kRetired = 2000;
  std::atomic<int> freed{0};
  // Each object is published here; a reader that loads it while pinned checks that it is
  // still alive (its counter untouched) until it unpins.
  struct Published {
    std::atomic<int>* freed;
    std::atomic<bool> alive{true};
  };
  std::atomic<Published*> current{new Published{&freed}};
  std::atomic<bool> stop{false};
  std::atomic<int> dead_reads{0};
  auto destroy = [](const void* object) {
    auto* p = const_cast<Published*>(static_cast<const Published*>(object));
    p->alive.store(false);
    p->freed->fetch_add(1);
    delete p;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ReadPin pin;
        Published* p = current.load(std::memory_order_acquire);
        for (int i = 0; i < 16; ++i) {
          if (!p->alive.load(std::memory_order_relaxed)) dead_reads.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < kRetired; ++i) {
    Published* old = current.exchange(new Published{&freed}, std::memory_order_seq_cst);
    retire_partition(old, destroy);
  }
  stop = true;
  for (auto& r : readers) r.join();
  retire_partition(current.exchange(nullptr), destroy);
  EXPECT_EQ(dead_reads.load(), 0);
  EXPECT_EQ(freed.load(), kRetired + 1);
}

}  // namespace
}  // namespace vimra::index
