#include "platform/objstore/block_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace objstore {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

Bytes filled(BlockPool& pool, size_t size, uint8_t value) {
  MutableBytes m = pool.acquire(size);
  std::memset(m.data(), value, size);
  return std::move(m).freeze();
}

// A block comes back once the last Bytes over it drops and serves the next request of its
// class; until then, a slice alone keeps it out of the free list and its bytes intact.
TEST(BlockPool, ReleasedBlocksAreHandedOutAgainOnlyWhenNothingPointsIntoThem) {
  auto pool = BlockPool::make();
  const uint8_t* first_memory = nullptr;
  Bytes slice;
  {
    Bytes whole = filled(*pool, 3 * kMiB / 2, 7);
    first_memory = whole.block()->data();
    EXPECT_EQ(whole.block()->capacity(), 2 * kMiB);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(whole.data()) % kIoAlignment, 0u);
    slice = whole.slice(kMiB, kMiB + 10);
  }
  EXPECT_EQ(pool->stats().free_blocks, 0u) << "a live slice must keep its block out of the pool";
  Bytes other = filled(*pool, 2 * kMiB, 9);
  EXPECT_NE(other.block()->data(), first_memory);
  EXPECT_EQ(slice.view(), std::string(10, '\7'));

  slice = Bytes();
  EXPECT_EQ(pool->stats().free_blocks, 1u);
  Bytes again = filled(*pool, 2 * kMiB - 1, 1);  // same class
  EXPECT_EQ(again.block()->data(), first_memory);
  auto st = pool->stats();
  EXPECT_EQ(st.reused, 1u);
  EXPECT_EQ(st.allocated, 2u);
  EXPECT_EQ(st.free_blocks, 0u);
}

// Sizes outside the classes get plain blocks that never enter the pool; a pool that keeps
// no free bytes reuses nothing.
TEST(BlockPool, SizesOutsideTheClassesAndAZeroCapAreNeverPooled) {
  struct Case {
    const char* name;
    size_t size;
    size_t cap;
  };
  const Case cases[] = {
      {"below the smallest request", 4096, 256 * kMiB},
      {"above the largest class", 16 * kMiB + 1, 256 * kMiB},
      {"in a class, cap zero", 4 * kMiB, 0},
  };
  for (const auto& c : cases) {
    BlockPool::Options o;
    o.max_free_bytes = c.cap;
    auto pool = BlockPool::make(o);
    const uint8_t* first = nullptr;
    {
      Bytes b = filled(*pool, c.size, 3);
      first = b.data();
      EXPECT_EQ(b.size(), c.size) << c.name;
    }
    EXPECT_EQ(pool->stats().free_blocks, 0u) << c.name;
    Bytes b = filled(*pool, c.size, 4);
    EXPECT_EQ(pool->stats().reused, 0u) << c.name;
    (void)first;
  }
}

// A block outside the classes is a plain block of its own: each is 64-byte aligned,
// with the request rounded up to the alignment as its room (one of at least the alignment for
// no bytes), writable to its last byte without touching a neighbour's, and it outlives the
// pool that handed it out.
TEST(BlockPool, BlocksOutsideTheClassesAreAlignedAndApart) {
  std::vector<Bytes> kept;
  {
    auto pool = BlockPool::make();
    for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}, size_t{100000}}) {
      SCOPED_TRACE(size);
      Bytes b = filled(*pool, size, static_cast<uint8_t>(size % 251 + 1));
      EXPECT_EQ(b.size(), size);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kIoAlignment, 0u);
      EXPECT_EQ(b.block()->capacity(), size == 0 ? kIoAlignment : (size + kIoAlignment - 1) / kIoAlignment * kIoAlignment);
      EXPECT_EQ(b.block()->data(), b.data());
      kept.push_back(std::move(b));
    }
    EXPECT_EQ(pool->stats().allocated, 0u);
  }
  for (const Bytes& b : kept) {
    EXPECT_EQ(b.view(), std::string(b.size(), static_cast<char>(b.size() % 251 + 1))) << b.size();
  }
}

// Free blocks past the per-class count or the byte cap go back to the allocator.
TEST(BlockPool, FreeListsStayWithinTheirCountAndTheCap) {
  BlockPool::Options o;
  o.max_free_per_class = 3;
  o.max_free_bytes = 10 * kMiB;
  auto pool = BlockPool::make(o);
  {
    std::vector<Bytes> live;
    for (int i = 0; i < 5; ++i) live.push_back(filled(*pool, kMiB, 1));  // class 1 MiB
    for (int i = 0; i < 3; ++i) live.push_back(filled(*pool, 4 * kMiB, 2));  // class 4 MiB
  }
  auto st = pool->stats();
  EXPECT_LE(st.free_bytes, o.max_free_bytes);
  EXPECT_EQ(st.free_bytes, 3 * kMiB + 4 * kMiB) << "three 1 MiB blocks and one 4 MiB block fit";
  EXPECT_EQ(st.free_blocks, 4u);
  EXPECT_EQ(st.released, 4u);
}

// A pool quiet for its interval frees its free blocks down to the idle bound, largest
// first; one that keeps taking and giving back blocks keeps them; a pool dropped while its
// watch sleeps goes without harm.
TEST(BlockPool, FreeBlocksGoBackOnlyAfterAQuietInterval) {
  BlockPool::Options o;
  o.quiet_interval = std::chrono::milliseconds(100);
  o.idle_free_bytes = 3 * kMiB;
  auto pool = BlockPool::make(o);
  auto fill = [&] {
    std::vector<Bytes> live;
    for (int i = 0; i < 3; ++i) live.push_back(filled(*pool, kMiB, 1));
    for (int i = 0; i < 2; ++i) live.push_back(filled(*pool, 4 * kMiB, 2));
  };
  fill();
  ASSERT_EQ(pool->stats().free_bytes, 11 * kMiB);
  // Busy: a block taken and dropped every few milliseconds, for several intervals.
  const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < busy_until) {
    (void)filled(*pool, kMiB, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(pool->stats().trimmed, 0u) << "a busy pool must keep its free blocks";
  EXPECT_EQ(pool->stats().free_bytes, 11 * kMiB);
  // Quiet: within a few intervals the 4 MiB blocks go, the three 1 MiB ones stay.
  for (int i = 0; i < 200 && pool->stats().free_bytes > o.idle_free_bytes; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto st = pool->stats();
  EXPECT_EQ(st.free_bytes, 3 * kMiB);
  EXPECT_EQ(st.free_blocks, 3u);
  EXPECT_EQ(st.trimmed, 2u);
  // Filled again, the pool watches again; dropped while its watch sleeps, nothing is left.
  fill();
  EXPECT_EQ(pool->stats().free_bytes, 11 * kMiB);
  std::weak_ptr<BlockPool> weak = pool;
  pool.reset();
  EXPECT_TRUE(weak.expired()) << "the watch must not keep the pool alive";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Many threads take and drop buffers at once, some dropping them on another thread: no
// block is handed out twice while in use, and the cap holds throughout.
TEST(BlockPool, ManyThreadsNeverShareALiveBlock) {
  BlockPool::Options o;
  o.max_free_bytes = 24 * kMiB;
  auto pool = BlockPool::make(o);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Bytes> held;
      for (int r = 0; r < kRounds; ++r) {
        const size_t size = kMiB / 2 + static_cast<size_t>((t * 7 + r) % 4) * kMiB;
        const uint8_t mark = static_cast<uint8_t>(t * 31 + r);
        Bytes b = filled(*pool, size, mark);
        held.push_back(b.slice(size - 64, size));
        if (held.size() > 3) {
          // Every byte must still be this thread's mark: a block reused under a live
          // slice would have been overwritten.
          for (const Bytes& h : held)
            if (h.view().find_first_not_of(static_cast<char>(h[0])) != std::string_view::npos) ++bad;
          held.erase(held.begin());
        }
        if (pool->stats().free_bytes > o.max_free_bytes) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  auto st = pool->stats();
  EXPECT_GT(st.reused, 0u);
  EXPECT_LE(st.free_bytes, o.max_free_bytes);
}

// A thread gets back the free block it took last, even when another thread's block was
// freed after it (blocks are dropped where their readers are done, often on a third
// thread); a thread with no free block of its own gets the latest freed one.
TEST(BlockPool, AThreadGetsItsOwnLastBlockBackFirst) {
  auto pool = BlockPool::make();
  auto take_on_new_thread = [&](Bytes& out) {
    std::thread([&] { out = filled(*pool, 3 * kMiB, 5); }).join();
  };
  Bytes mine = filled(*pool, 3 * kMiB, 1);
  Bytes theirs;
  take_on_new_thread(theirs);
  const uint8_t* my_memory = mine.block()->data();
  const uint8_t* their_memory = theirs.block()->data();
  ASSERT_NE(my_memory, their_memory);
  mine = Bytes();
  theirs = Bytes();  // freed last
  ASSERT_EQ(pool->stats().free_blocks, 2u);

  Bytes again = filled(*pool, 3 * kMiB - 1, 2);  // same class
  EXPECT_EQ(again.block()->data(), my_memory);
  // Free now, latest first: the other thread's block, then this thread's.
  again = Bytes();
  Bytes stranger;
  take_on_new_thread(stranger);
  EXPECT_EQ(stranger.block()->data(), my_memory);
  EXPECT_EQ(stranger.view(), std::string(3 * kMiB, '\5'));
  EXPECT_EQ(pool->stats().reused, 2u);
  EXPECT_EQ(pool->stats().free_blocks, 1u);
}

// A buffer that outlives its pool's last handle still goes back somewhere safe.
// A lent place serves one acquire of exactly its size on its own thread, from any pool and
// below the pooled sizes too; other sizes, other threads and acquires after the lend ends get
// blocks of their own, and an inner lend gives way to the outer one when it ends.
TEST(BlockPool, ALentPlaceServesOneAcquireOfItsSizeOnItsThread) {
  auto pool = BlockPool::make();
  auto other_pool = BlockPool::make();
  MutableBytes whole(4 * kMiB);
  uint8_t* base = whole.data();
  Bytes frozen = std::move(whole).freeze();
  auto place = [&](size_t at, size_t size) { return MutableBytes::over_block(frozen.block(), base + at, size); };
  {
    BlockPool::Lend lend(place(0, kMiB));
    EXPECT_FALSE(lend.taken());
    EXPECT_NE(pool->acquire(kMiB - 64).data(), base) << "another size";
    uint8_t* elsewhere = nullptr;
    std::thread([&] { elsewhere = pool->acquire(kMiB).data(); }).join();
    EXPECT_NE(elsewhere, base) << "another thread";
    EXPECT_FALSE(lend.taken());
    {
      BlockPool::Lend inner(place(kMiB, 1000));
      MutableBytes small = other_pool->acquire(1000);
      EXPECT_EQ(small.data(), base + kMiB) << "the inner lend, from any pool, at any size";
      EXPECT_TRUE(inner.taken());
      EXPECT_NE(pool->acquire(1000).data(), base + kMiB) << "taken once";
    }
    MutableBytes got = pool->acquire(kMiB);
    EXPECT_EQ(got.data(), base) << "the outer lend again once the inner one ended";
    EXPECT_TRUE(lend.taken());
    std::memset(got.data(), 5, kMiB);
    EXPECT_EQ(frozen.slice(kMiB - 1, kMiB).view(), std::string(1, '\5')) << "the bytes land in the lent place";
    EXPECT_NE(pool->acquire(kMiB).data(), base);
  }
  EXPECT_NE(pool->acquire(2 * kMiB).data(), base);
  BlockPool::Lend unused(place(2 * kMiB, kMiB));
  EXPECT_NE(pool->acquire(kMiB / 2).data(), base + 2 * kMiB);
  EXPECT_FALSE(unused.taken());
}

TEST(BlockPool, ABufferMayOutliveThePoolHandle) {
  Bytes b;
  {
    auto pool = BlockPool::make();
    b = filled(*pool, kMiB, 5);
  }
  EXPECT_EQ(b.view(), std::string(kMiB, '\5'));
  b = Bytes();
}

}  // namespace
}  // namespace objstore
