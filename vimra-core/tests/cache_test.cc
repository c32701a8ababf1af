#include "vimra-core/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vimra {
namespace {

struct A {
  int v;
};
struct B {
  std::string s;
  size_t deep_size_of_children(DeepSizeContext& ctx) const { return vimra::deep_size_of_children(s, ctx); }
};
struct C {
  int v;
};

// Reports whatever size the test needs.
struct Sized {
  uint64_t size;
  size_t deep_size() const { return size; }
};

void wait_for_waiters(const VimraCache& cache, size_t n) {
  while (cache.waiting_calls() < n) std::this_thread::yield();
}

TEST(DeepSize, CountsOwnedBytesAndSharedObjectsOnce) {
  EXPECT_EQ(deep_size_of(uint64_t{5}), 8u);
  std::vector<uint32_t> v(10);
  EXPECT_EQ(deep_size_of(v), sizeof(v) + v.capacity() * 4);
  EXPECT_EQ(deep_size_of(std::string("short")), sizeof(std::string));
  std::string long_text(100, 'x');
  EXPECT_EQ(deep_size_of(long_text), sizeof(std::string) + long_text.capacity());
  // Maps: one entry per slot (a hash map's free room included), plus what keys and values own.
  std::map<uint32_t, uint64_t> tree{{1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(deep_size_of(tree), sizeof(tree) + 3 * sizeof(std::pair<const uint32_t, uint64_t>));
  std::unordered_map<uint32_t, uint64_t> hash{{1, 1}};
  hash.reserve(100);
  const auto room = static_cast<size_t>(static_cast<double>(hash.bucket_count()) * hash.max_load_factor());
  ASSERT_GE(room, 100u);
  EXPECT_EQ(deep_size_of(hash), sizeof(hash) + room * sizeof(std::pair<const uint32_t, uint64_t>));

  auto shared = std::make_shared<std::vector<uint64_t>>(100);
  size_t one = deep_size_of(shared);
  EXPECT_EQ(one, 16 + sizeof(std::vector<uint64_t>) + 800);
  std::pair<std::shared_ptr<std::vector<uint64_t>>, std::shared_ptr<std::vector<uint64_t>>> twice{shared, shared};
  EXPECT_EQ(deep_size_of(twice), 32 + sizeof(std::vector<uint64_t>) + 800);
}

TEST(VimraCache, KeysPrefixesAndTypes) {
  VimraCache root = VimraCache::with_capacity(1 << 20);
  VimraCache ab = root.with_key_prefix("a").with_key_prefix("b");
  EXPECT_EQ(ab.prefix(), "a/b/");

  ab.insert("k", std::make_shared<A>(A{1}));
  EXPECT_EQ(root.get<A>("a/b//k")->v, 1);  // two slashes between the name and the key
  EXPECT_EQ(root.get<A>("k"), nullptr);
  EXPECT_EQ(root.with_key_prefix("a").get<A>("k"), nullptr);

  root.insert("", std::make_shared<A>(A{2}));
  EXPECT_EQ(root.get<A>("")->v, 2);
  VimraCache p = root.with_key_prefix("p");
  p.insert("", std::make_shared<A>(A{3}));
  EXPECT_EQ(root.get<A>("p//")->v, 3);

  // One key text, one entry per value type.
  root.insert("x", std::make_shared<A>(A{4}));
  root.insert("x", std::make_shared<B>(B{"four"}));
  EXPECT_EQ(root.get<A>("x")->v, 4);
  EXPECT_EQ(root.get<B>("x")->s, "four");
  EXPECT_EQ(root.get<C>("x"), nullptr);

  // Replacing leaves earlier holders with a working value.
  std::shared_ptr<const A> old = root.get<A>("x");
  root.insert("x", std::make_shared<A>(A{5}));
  EXPECT_EQ(root.get<A>("x")->v, 5);
  EXPECT_EQ(old->v, 4);

  EXPECT_EQ(root.item_count(), 5u);
  EXPECT_EQ(ab.item_count(), root.item_count());
  EXPECT_EQ(ab.size_bytes(), root.size_bytes());
  EXPECT_EQ(root.get<A>("nothing"), nullptr);
}

TEST(VimraCache, HandlesToInterfaces) {
  struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
    size_t deep_size_of_children(DeepSizeContext&) const { return 0; }
  };
  struct Square : Shape {
    int sides() const override { return 4; }
  };
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  std::shared_ptr<Shape> sq = std::make_shared<Square>();
  cache.insert_handle<Shape>("s", sq);
  std::shared_ptr<Shape> back = cache.get_handle<Shape>("s");
  EXPECT_EQ(back, sq);  // the object itself, not a copy
  EXPECT_EQ(cache.size_bytes(), 16 + sizeof(Shape) + 8);  // handle, object, entry
  EXPECT_EQ(cache.get_handle<Shape>("t"), nullptr);
}

// A value the store keeps may hold a handle without a hold on that store: the store still
// goes with its last held handle, and the unheld handle then keeps nothing.
TEST(VimraCache, AHandleWithoutHoldLetsTheStoreGo) {
  struct Holder {
    VimraCache cache;
    size_t deep_size_of_children(DeepSizeContext&) const { return 0; }
  };
  std::weak_ptr<const Holder> watch;
  VimraCache unheld = VimraCache::no_cache();
  {
    VimraCache root = VimraCache::with_capacity(1 << 20);
    unheld = root.with_key_prefix("idx").without_hold();
    auto holder = std::make_shared<const Holder>(Holder{unheld});
    watch = holder;
    root.insert<Holder>("h", holder);
    unheld.insert<int>("page", std::make_shared<const int>(7));
    ASSERT_NE(root.with_key_prefix("idx").get<int>("page"), nullptr);  // one store, the prefix kept
  }
  EXPECT_TRUE(watch.expired()) << "the store kept itself alive through a value it holds";
  unheld.insert<int>("page", std::make_shared<const int>(8));
  EXPECT_EQ(unheld.get<int>("page"), nullptr);
  EXPECT_EQ(unheld.item_count(), 0u);
}

// Lookups through a handle without a hold race the release of the store's last holder: each
// finds the value or, once the store is gone, nothing; none reads a freed store.
TEST(VimraCache, LookupsWithoutHoldRaceTheStoresRelease) {
  for (int round = 0; round < 50; ++round) {
    auto root = std::make_unique<VimraCache>(VimraCache::with_capacity(1 << 20));
    VimraCache unheld = root->with_key_prefix("idx").without_hold();
    unheld.insert<int>("page", std::make_shared<const int>(7));
    auto pages = unheld.key_family<int>("pa");
    std::atomic<int> wrong{0};
    std::latch start(5);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        start.arrive_and_wait();
        bool gone = false;
        for (int i = 0; i < 2000; ++i) {
          auto a = unheld.get<int>("page");
          auto b = pages.get("ge");
          for (const auto& v : {a, b}) {
            if (v != nullptr && (gone || *v != 7)) ++wrong;  // nothing comes back once gone
            if (v == nullptr) gone = true;
          }
        }
      });
    }
    start.arrive_and_wait();
    root.reset();
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(unheld.get<int>("page"), nullptr);
  }
}

// Every lookup counts a hit or a miss on the store, whichever handle or key form asked; a
// get-or-insert counts a miss when its own loader starts and a hit when it gets a value
// another load or the store gave it.
TEST(VimraCache, HitsAndMisses) {
  VimraCache root = VimraCache::with_capacity(1 << 20);
  VimraCache idx = root.with_key_prefix("idx");
  VimraCache unheld = idx.without_hold();
  EXPECT_EQ(root.hits() + root.misses(), 0u);
  EXPECT_EQ(idx.get<A>("k"), nullptr);
  idx.insert("k", std::make_shared<A>(A{1}));
  EXPECT_EQ(root.hits(), 0u);
  EXPECT_EQ(root.misses(), 1u);
  EXPECT_NE(idx.get<A>("k"), nullptr);
  EXPECT_NE(unheld.get<A>("k"), nullptr);
  EXPECT_EQ(unheld.get<B>("k"), nullptr);
  auto family = unheld.key_family<A>("");
  EXPECT_NE(family.get("k"), nullptr);
  EXPECT_EQ(family.get("j"), nullptr);
  EXPECT_EQ(root.hits(), 3u);
  EXPECT_EQ(root.misses(), 3u);
  EXPECT_EQ(unheld.hits(), 3u) << "one count for every handle on the store";
  // A peek finds what a get finds and counts nothing.
  EXPECT_NE(idx.peek<A>("k"), nullptr);
  EXPECT_NE(unheld.peek<A>("k"), nullptr);
  EXPECT_EQ(idx.peek<B>("k"), nullptr);
  EXPECT_EQ(root.hits(), 3u);
  EXPECT_EQ(root.misses(), 3u);
  auto load = [](std::string) -> Result<C> { return C{5}; };
  ASSERT_TRUE(root.get_or_insert<C>("c", load));
  EXPECT_EQ(root.misses(), 4u);
  ASSERT_TRUE(root.get_or_insert<C>("c", load));
  EXPECT_EQ(root.hits(), 4u);
  EXPECT_EQ(root.misses(), 4u);
  // Counted from many threads at once: no count is lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        (void)unheld.get<A>("k");
        (void)idx.get<A>("none");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(root.hits(), 8004u);
  EXPECT_EQ(root.misses(), 8004u);
}

// An entry found since the last eviction outlasts the older ones not found, and the one just
// stored stays.
TEST(VimraCache, EvictionSparesWhatWasFound) {
  VimraCache small = VimraCache::with_capacity(1000);
  small.insert("a", std::make_shared<Sized>(Sized{300}));
  small.insert("b", std::make_shared<Sized>(Sized{300}));
  small.insert("c", std::make_shared<Sized>(Sized{300}));
  ASSERT_EQ(small.item_count(), 3u);
  EXPECT_NE(small.get<Sized>("a"), nullptr);
  small.insert("d", std::make_shared<Sized>(Sized{300}));
  EXPECT_EQ(small.item_count(), 3u);
  EXPECT_NE(small.get<Sized>("a"), nullptr);
  EXPECT_NE(small.get<Sized>("d"), nullptr);
  EXPECT_EQ((small.get<Sized>("b") == nullptr) + (small.get<Sized>("c") == nullptr), 1);
}

TEST(VimraCache, WeightsAndBudget) {
  VimraCache big = VimraCache::with_capacity(uint64_t{1} << 40);
  big.insert("huge", std::make_shared<Sized>(Sized{5'000'000'000}));
  EXPECT_EQ(big.size_bytes(), 4294967295u);

  VimraCache small = VimraCache::with_capacity(1000);
  small.insert("too big", std::make_shared<Sized>(Sized{2000}));
  EXPECT_EQ(small.get<Sized>("too big"), nullptr);
  auto loaded = small.get_or_insert<Sized>("too big", [](std::string) -> Result<Sized> { return Sized{2000}; });
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->size, 2000u);  // handed out, not kept
  EXPECT_EQ(small.item_count(), 0u);

  for (int i = 0; i < 20; ++i) {
    small.insert("k" + std::to_string(i), std::make_shared<Sized>(Sized{300}));
    EXPECT_LE(small.size_bytes(), 1000u);
  }
  EXPECT_EQ(small.item_count(), 3u);
  EXPECT_NE(small.get<Sized>("k19"), nullptr);  // the newest stays

  VimraCache none = VimraCache::no_cache();
  none.insert("k", std::make_shared<A>(A{1}));
  EXPECT_EQ(none.get<A>("k"), nullptr);
  EXPECT_EQ(none.item_count(), 0u);
}

// A value holding blocks other values may hold too, as versions of a table hold the chunks
// of records they share.
struct Versioned {
  std::vector<std::shared_ptr<const std::vector<char>>> blocks;
  std::vector<char> own;
  size_t deep_size_of_children(DeepSizeContext& ctx) const {
    size_t n = vimra::deep_size_of_children(own, ctx) + blocks.capacity() * sizeof(blocks[0]);
    for (const auto& b : blocks) n += ctx.shared_block(b.get(), [&] { return sizeof(*b) + b->capacity(); });
    return n;
  }
};

// Each entry weighs what it holds, a block met twice within it once, whatever other entries
// hold the same block: the count is the sum of the entries' weights.
TEST(VimraCache, EachEntryWeighsTheBlocksItShares) {
  auto block = [](size_t n) { return std::make_shared<const std::vector<char>>(n); };
  auto versioned = [](std::vector<std::shared_ptr<const std::vector<char>>> blocks) {
    return std::make_shared<const Versioned>(Versioned{std::move(blocks), std::vector<char>(100)});
  };
  const auto x = block(10'000), y = block(20'000);
  auto bytes = [](const std::shared_ptr<const std::vector<char>>& b) { return sizeof(*b) + b->capacity(); };
  const uint64_t own0 = VimraCache::measure(*versioned({}));
  auto own = [&](uint64_t k) { return own0 + k * sizeof(std::shared_ptr<const std::vector<char>>); };
  EXPECT_EQ(own0, sizeof(Versioned) + 100 + 8);
  EXPECT_EQ(VimraCache::measure(*versioned({x, y, x})), own(3) + bytes(x) + bytes(y));

  VimraCache cache = VimraCache::with_capacity(uint64_t{1} << 30);
  cache.insert("v1", versioned({x, y}));
  cache.insert("v2", versioned({y}));
  EXPECT_EQ(cache.size_bytes(), own(2) + bytes(x) + bytes(y) + own(1) + bytes(y));
  cache.insert("v1", versioned({}));
  EXPECT_EQ(cache.size_bytes(), own0 + own(1) + bytes(y));

  // A budget for two entries holding the block keeps two, not more.
  VimraCache bounded = VimraCache::with_capacity(2 * (own(1) + bytes(x)) + 100);
  for (int i = 0; i < 10; ++i) {
    bounded.insert("v" + std::to_string(i), versioned({x}));
    EXPECT_LE(bounded.size_bytes(), bounded.capacity());
  }
  EXPECT_EQ(bounded.item_count(), 2u);
  EXPECT_NE(bounded.get<Versioned>("v9"), nullptr);
}

// Shards are made on first use: threads that first touch a fresh store at once all keep
// their entries, and a value too heavy to keep still replaces an older one.
TEST(VimraCache, AFreshStoreFilledFromManyThreadsKeepsEveryEntry) {
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  constexpr int kThreads = 8, kKeys = 64;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        if (i % 2 == 0) {
          cache.insert(key, std::make_shared<A>(A{t * kKeys + i}));
        } else {
          (void)cache.get_or_insert<A>(key, [&](std::string) -> Result<A> { return A{t * kKeys + i}; });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.item_count(), uint64_t{kThreads * kKeys});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      auto got = cache.get<A>(std::to_string(t) + "/" + std::to_string(i));
      ASSERT_NE(got, nullptr) << t << "/" << i;
      EXPECT_EQ(got->v, t * kKeys + i);
    }
  }

  VimraCache small = VimraCache::with_capacity(1000);
  small.insert("k", std::make_shared<Sized>(Sized{10}));
  ASSERT_NE(small.get<Sized>("k"), nullptr);
  small.insert("k", std::make_shared<Sized>(Sized{2000}));
  EXPECT_EQ(small.get<Sized>("k"), nullptr);
  EXPECT_EQ(small.item_count(), 0u);
}

TEST(VimraCache, DebugText) {
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  cache.with_key_prefix("ds").insert("deletion/3", std::make_shared<A>(A{1}));
  std::string text = cache.debug_string();
  for (const char* part : {"VimraCache", "cache", "ds//deletion/3", "SizedRecord", "record", "Any { .. }"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

// A family's keys are the key texts lead + rest: both ways of asking find one entry of one
// weight, through prefixed handles, handles without a hold, type and lead mismatches, and
// leads of every length around the hash's 8-byte blocks.
TEST(VimraCache, KeyFamiliesAreTheirKeyTexts) {
  VimraCache root = VimraCache::with_capacity(1 << 20);
  for (VimraCache cache : {root, root.with_key_prefix("uuid-0123456789abcdef"), root.with_key_prefix("a").without_hold()}) {
    for (std::string lead : {"", "i", "ivf-", "seven77", "eight888", "a-lead-of-seventeen"}) {
      SCOPED_TRACE(cache.prefix() + "|" + lead);
      CacheKeyFamily<B> family = cache.key_family<B>(lead);
      for (std::string rest : {"", "0", "12", "4095", "a-rest-of-seventeen"}) {
        family.insert(rest, std::make_shared<B>(B{"f" + rest}));
        ASSERT_NE(cache.get<B>(lead + rest), nullptr) << rest;
        EXPECT_EQ(cache.get<B>(lead + rest)->s, "f" + rest);
        cache.insert(lead + rest, std::make_shared<B>(B{"t" + rest}));
        ASSERT_NE(family.get(rest), nullptr) << rest;
        EXPECT_EQ(family.get(rest)->s, "t" + rest);
      }
      EXPECT_EQ(family.get("missing"), nullptr);
      // get_held finds the same entries; it counts a hit when it finds one, nothing otherwise.
      {
        const uint64_t hits = cache.hits(), misses = cache.misses();
        ASSERT_NE(family.get_held("12"), nullptr);
        EXPECT_EQ(family.get_held("12")->s, "t12");
        EXPECT_EQ(family.get_held("missing"), nullptr);
        EXPECT_EQ(cache.key_family<A>(lead).get_held("0"), nullptr);
        EXPECT_EQ(cache.hits() - hits, 2u);
        EXPECT_EQ(cache.misses() - misses, 0u);
      }
      EXPECT_EQ(cache.key_family<A>(lead).get("0"), nullptr);  // another value type
      EXPECT_EQ(cache.key_family<B>(lead + "x").get("0"), nullptr);
      // Only the whole text counts, however it is split between lead and rest.
      EXPECT_EQ(cache.key_family<B>(lead.substr(0, lead.size() / 2)).get(lead.substr(lead.size() / 2) + "0"),
                family.get("0"));
    }
  }
  // Inserted either way, a value weighs the same.
  VimraCache a = VimraCache::with_capacity(1 << 20), b = VimraCache::with_capacity(1 << 20);
  a.insert("ivf-7", std::make_shared<B>(B{std::string(100, 'x')}));
  b.key_family<B>("ivf-").insert("7", std::make_shared<B>(B{std::string(100, 'x')}));
  EXPECT_EQ(a.size_bytes(), b.size_bytes());
  EXPECT_EQ(a.debug_string(), b.debug_string());

  // A family of a handle whose store is gone finds and keeps nothing.
  CacheKeyFamily<B> orphan = [] {
    VimraCache gone = VimraCache::with_capacity(1 << 20);
    VimraCache unheld = gone.without_hold();
    unheld.insert("p1", std::make_shared<B>(B{"x"}));
    return unheld.key_family<B>("p");
  }();
  EXPECT_EQ(orphan.get("1"), nullptr);
  orphan.insert("1", std::make_shared<B>(B{"y"}));
  EXPECT_EQ(orphan.get("1"), nullptr);
}

struct PathKey {
  using ValueType = B;
  std::string path;
  std::string key() const { return path; }
};

TEST(VimraCacheGetOrInsert, LoadsOnceAndNeverCachesErrors) {
  VimraCache root = VimraCache::with_capacity(1 << 20);
  VimraCache cache = root.with_key_prefix("ds");
  int calls = 0;
  auto ok = [&](std::string key) -> Result<B> {
    ++calls;
    return B{"loaded " + key};
  };
  auto r = cache.get_or_insert<B>("f", ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->s, "loaded f");  // the loader sees the key without the prefix
  EXPECT_EQ(root.get<B>("ds//f"), *r);
  EXPECT_EQ(*cache.get_or_insert<B>("f", ok), *r);  // present: no second load
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*cache.get_or_insert_by_key(PathKey{"f"}, ok), *r);
  EXPECT_EQ(cache.get_by_key(PathKey{"f"}), *r);

  auto failing = [&](std::string) -> Result<B> { return std::unexpected(VimraError::index("no such page")); };
  auto err = cache.get_or_insert<B>("g", failing);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), VimraError::Kind::Index);  // unchanged, no context added
  EXPECT_EQ(err.error().message(), "no such page");
  EXPECT_EQ(cache.get<B>("g"), nullptr);
  EXPECT_TRUE(cache.get_or_insert<B>("g", ok).has_value());
  EXPECT_EQ(calls, 2);

  // A loader may load something else through the same cache.
  auto nested = cache.get_or_insert<A>("f", [&](std::string key) -> Result<A> {
    auto inner = VIMRA_TRY(cache.get_or_insert<B>(key + "/stats", ok));
    return A{static_cast<int>(inner->s.size())};
  });
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ((*nested)->v, static_cast<int>(std::string("loaded f/stats").size()));
}

// The first call's loader holds until the second call is waiting on it.
TEST(VimraCacheGetOrInsert, OverlappingCallsShareOneLoad) {
  for (VimraCache cache : {VimraCache::with_capacity(1 << 20), VimraCache::no_cache()}) {
    std::atomic<int> loads{0};
    std::atomic<bool> registered{false};
    std::shared_ptr<const A> first;
    std::thread t([&] {
      first = *cache.get_or_insert<A>("k", [&](std::string) -> Result<A> {
        registered = true;
        wait_for_waiters(cache, 1);
        ++loads;
        return A{7};
      });
    });
    while (!registered) std::this_thread::yield();
    auto second = cache.get_or_insert<A>("k", [&](std::string) -> Result<A> {
      ++loads;
      return A{8};
    });
    t.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, first);
    EXPECT_EQ(loads.load(), 1);
  }
}

TEST(VimraCacheGetOrInsert, WaiterOfAFailedLoadGetsInternal) {
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  Result<std::shared_ptr<const A>> first = std::unexpected(VimraError::stop());
  std::atomic<bool> registered{false};
  std::thread t([&] {
    first = cache.get_or_insert<A>("k", [&](std::string) -> Result<A> {
      registered = true;
      wait_for_waiters(cache, 1);
      return std::unexpected(VimraError::io_from_message("disk gone"));
    });
  });
  while (!registered) std::this_thread::yield();
  auto second = cache.get_or_insert<A>("k", [](std::string) -> Result<A> { return A{1}; });
  t.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), VimraError::Kind::IO);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), VimraError::Kind::Internal);
  EXPECT_EQ(second.error().message(), "Failed to retrieve error from cache loader");
  EXPECT_EQ(cache.get<A>("k"), nullptr);
  EXPECT_EQ((*cache.get_or_insert<A>("k", [](std::string) -> Result<A> { return A{3}; }))->v, 3);
}

// A load that unwinds (a panic, or the asking task giving it up) hands the
// load to a waiter, which runs its own loader.
TEST(VimraCacheGetOrInsert, UnwoundLoadPassesToAWaiter) {
  for (bool abandon : {false, true}) {
    VimraCache cache = VimraCache::with_capacity(1 << 20);
    std::atomic<bool> registered{false};
    bool first_threw = false;
    std::thread t([&] {
      try {
        (void)cache.get_or_insert<A>("k", [&](std::string) -> Result<A> {
          registered = true;
          wait_for_waiters(cache, 1);
          if (abandon) throw LoadAbandoned();
          throw std::runtime_error("loader bug");
        });
      } catch (const LoadAbandoned&) {
        first_threw = abandon;
      } catch (const std::runtime_error&) {
        first_threw = !abandon;
      }
    });
    while (!registered) std::this_thread::yield();
    auto second = cache.get_or_insert<A>("k", [](std::string) -> Result<A> { return A{9}; });
    t.join();
    EXPECT_TRUE(first_threw);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->v, 9);
    EXPECT_EQ(cache.get<A>("k"), *second);
  }
}

// 200 loads in a row unwind while one call waits: it stops with the retry
// limit and never runs its own loader.
TEST(VimraCacheGetOrInsert, RetryLimit) {
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  std::latch release(1);
  std::atomic<bool> registered{false};
  std::atomic<int> unwound{0};
  std::vector<std::thread> threads;
  auto panicking = [&](bool hold) {
    return [&, hold] {
      try {
        (void)cache.get_or_insert<A>("k", [&, hold](std::string) -> Result<A> {
          registered = true;
          if (hold) release.wait();
          throw std::runtime_error("boom");
        });
      } catch (const std::runtime_error&) {
        ++unwound;
      }
    };
  };
  threads.emplace_back(panicking(true));
  while (!registered) std::this_thread::yield();
  for (size_t i = 1; i < 200; ++i) {
    threads.emplace_back(panicking(false));
    wait_for_waiters(cache, i);
  }
  bool own_loader_ran = false;
  Result<std::shared_ptr<const A>> last = std::unexpected(VimraError::stop());
  threads.emplace_back([&] {
    last = cache.get_or_insert<A>("k", [&](std::string) -> Result<A> {
      own_loader_ran = true;
      return A{1};
    });
  });
  wait_for_waiters(cache, 200);
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(unwound.load(), 200);
  EXPECT_FALSE(own_loader_ran);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind(), VimraError::Kind::Internal);
  EXPECT_EQ(last.error().message(),
            "Too many retries. Tried to read the return value from the `init` future but failed 200 times. "
            "Maybe the `init` kept panicking?");
}

// Loads of one key text with two value types do not wait for each other.
TEST(VimraCacheGetOrInsert, TypesUnderOneKeyLoadIndependently) {
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  std::latch b_loading(1);
  std::thread t([&] {
    (void)cache.get_or_insert<A>("path", [&](std::string) -> Result<A> {
      b_loading.wait();  // would never return if B's load waited for this one
      return A{1};
    });
  });
  auto b = cache.get_or_insert<B>("path", [&](std::string) -> Result<B> {
    b_loading.count_down();
    return B{"b"};
  });
  t.join();
  EXPECT_EQ((*b)->s, "b");
  EXPECT_EQ(cache.get<A>("path")->v, 1);
  EXPECT_EQ(cache.item_count(), 2u);
}

}  // namespace
}  // namespace vimra
