// Loading partitions into the index cache and the frame of the search within one partition:
// reads, locks, cache keys, metrics, the prefilter and the query's k, refine factor and ef.

#include <gtest/gtest.h>

#include <barrier>
#include <latch>
#include <numeric>
#include <thread>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/vector/ivf/partition_reclaim.h"
#include "vimra-table/tests/counting_store.h"

namespace vimra::index {
namespace {

using namespace testing;

constexpr size_t kDim = 8;

// An index of three partitions (empty, 30 rows, 50 rows) of a pair over a counting store.
template <typename S, typename Q>
struct Built {
  std::shared_ptr<table_format::testing::CountingStore> client = std::make_shared<table_format::testing::CountingStore>();
  io::ObjectStoreRef store;
  objstore::Path indices = objstore::Path::from("indices");
  std::string uuid = "00000000-0000-4000-8000-000000000001";
  std::vector<float> rows = clustered(300, kDim, 3, 21);

  // `odd_graph`: partition 1 stores no rows beside a graph over others (a graph pair only).
  explicit Built(DistanceType dt = DistanceType::L2, VimraCache cache = VimraCache::with_capacity(64 << 20),
                 bool odd_graph = false) {
    auto s = std::make_shared<io::ObjectStore>();
    s->inner = client;
    s->scheme = "memory";
    // A block below the files' sizes, so that every partition read reaches the store: an
    // object of one block or less is loaded whole at its first read.
    s->block_size = 1024;
    s->max_iop_size = 16 << 20;
    store = s;
    Q q = QuantKit<Q>::train(rows, kDim, dt);
    if constexpr (std::is_same_v<Q, FlatQuantizer>) q.distance_type = dt;
    std::vector<PartitionBuildResult<S, Q>> items{std::nullopt};
    for (auto [first, n] : {std::pair<size_t, size_t>{0, 30}, {30, 50}}) {
      std::vector<uint64_t> ids;
      for (size_t i = first; i < first + n; ++i) ids.push_back(1000 + i);
      std::vector<float> v(rows.begin() + first * kDim, rows.begin() + (first + n) * kDim);
      auto storage = [&] {
        if constexpr (std::is_same_v<Q, ScalarQuantizer>) return QuantKit<Q>::store(q, ids, v, dt);
        else return QuantKit<Q>::store(q, ids, v);
      }();
      if (odd_graph && first == 0) {
        items.push_back(BuiltPartition<S, Q>{QuantKit<Q>::store(q, {}, {}), SubKit<S>::build(storage), 0.0});
      } else {
        items.push_back(BuiltPartition<S, Q>{storage, SubKit<S>::build(storage), 0.0});
      }
    }
    std::vector<float> cents(3 * kDim, 0.0f);
    EXPECT_TRUE((merge_partitions<S, Q>(*store, indices.child(uuid), IvfModel::create(fsl<Float32Type>(cents, kDim), 1.0),
                                        q, dt, nullptr, stream_of(std::move(items)))));
    index = IVFIndex<S, Q>::try_new(store, indices, uuid, nullptr, VimraCache::no_cache(), std::move(cache)).value();
  }
  int reads() const { return client->gets.load(); }
  VectorQuery query(uint64_t k) const {
    VectorQuery q;
    q.key = QuantKit<Q>::query({rows.begin() + 40 * kDim, rows.begin() + 41 * kDim});
    q.k = k;
    return q;
  }
  std::shared_ptr<IVFIndex<S, Q>> index;
};

TEST(IvfPartitionCache, ConcurrentMissesReadOnceAndUncachedLoadsReadAgain) {
  Built<FlatIndex, FlatQuantizer> b;
  CountingMetrics metrics;
  int before = b.reads();
  ASSERT_TRUE(b.index->load_partition(2, false, metrics));
  const int one_load = b.reads() - before;
  EXPECT_GT(one_load, 0);
  before = b.reads();
  ASSERT_TRUE(b.index->load_partition(2, false, metrics));
  EXPECT_EQ(b.reads() - before, one_load) << "write_cache false caches nothing";
  EXPECT_EQ(b.index->index_cache().item_count(), 0u);

  before = b.reads();
  metrics.parts = 0;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const PartitionCacheEntry>> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = b.index->load_partition(2, true, metrics).value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(b.reads() - before, one_load) << "eight concurrent misses read the partition once";
  for (const auto& e : got) EXPECT_EQ(e.get(), got[0].get());
  EXPECT_GE(metrics.parts.load(), 1u);
  EXPECT_LE(metrics.parts.load(), 8u);
  // A hit: no read, no part load.
  metrics.parts = 0;
  before = b.reads();
  ASSERT_TRUE(b.index->load_partition(2, false, metrics));
  EXPECT_EQ(b.reads(), before);
  EXPECT_EQ(metrics.parts.load(), 0u);
  // The entry is weighed by its memory: the batch of 50 rows of 8 floats at least.
  auto entry = std::dynamic_pointer_cast<const PartitionEntry<FlatIndex, FlatQuantizer>>(got[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_GE(b.index->index_cache().size_bytes(), 50 * kDim * 4 + 50 * 8);
  EXPECT_EQ(entry->debug_string(), "PartitionEntry { index: FlatIndex, storage: " + entry->storage.debug_string() + " }");
  EXPECT_TRUE(entry->storage.debug_string().starts_with("FlatFloatStorage { metadata: FlatMetadata { dim: 8 }"));
  // Nested records under their own names: the texts themselves, one free lock per partition,
  // the quantizer's record by its own printer.
  const std::string text = b.index->debug_string();
  for (const std::string part :
       {"sub_index_metadata: [\"\", \"\", \"\"]",
        "partition_locks: PartitionLoadLock { partition_locks: [Mutex { data: () }, Mutex { data: () }, Mutex { data: () }] }",
        "distance_type: l2, metadata: FlatMetadata { dim: 8 }, ivf: IvfModel",
        "_marker: (vimra::index::FlatIndex, vimra::index::FlatQuantizer) }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  Built<HNSW, ScalarQuantizer> graph;
  const std::string sq = graph.index->debug_string();
  const ScalarQuantizationMetadata& md = graph.index->storage().metadata();
  EXPECT_NE(sq.find("metadata: " + md.debug_string() + ", ivf:"), std::string::npos) << sq;
  EXPECT_TRUE(md.debug_string().starts_with("ScalarQuantizationMetadata { dim: 8, num_bits: 8, bounds: ")) << md.debug_string();
  const std::vector<std::string>& texts = graph.index->sub_index_metadata();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(sq.find("sub_index_metadata: " + debug::list(texts) + ", storage:"), std::string::npos) << sq;
  EXPECT_FALSE(texts[1].empty());

  // Out of range: an error after counting a part load, nothing locked.
  metrics.parts = 0;
  auto out = b.index->load_partition(3, true, metrics);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "partition id 3 is out of range of 3 partitions");
  EXPECT_EQ(metrics.parts.load(), 1u);
}

// Every load counts the cache lookups that asking the index cache on every load counts, the
// loads served from the index's slots too: a miss looks up twice (before the partition's
// lock and under it), a hit once, and a search loads once; the same through a handle without
// a hold on the store, as an opened index has.
TEST(IvfPartitionCache, EveryLoadCountsItsCacheLookup) {
  VimraCache root = VimraCache::with_capacity(64 << 20);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "without hold");
    VimraCache handle = root.with_key_prefix(held ? "held" : "unheld");
    Built<FlatIndex, FlatQuantizer> b(DistanceType::L2, held ? handle : handle.without_hold());
    const uint64_t hits = root.hits(), misses = root.misses();
    CountingMetrics metrics;
    ASSERT_TRUE(b.index->load_partition(2, true, metrics));
    EXPECT_EQ(root.misses() - misses, 2u);
    EXPECT_EQ(root.hits() - hits, 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.index->load_partition(2, i == 0, metrics));
    EXPECT_EQ(root.hits() - hits, 3u);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.index->search_in_partition(2, b.query(5), nullptr, metrics));
    EXPECT_EQ(root.hits() - hits, 5u);
    EXPECT_EQ(root.misses() - misses, 2u);
    EXPECT_EQ(metrics.parts.load(), 1u);
    EXPECT_TRUE(b.index->partition_in_memory(2));
    EXPECT_FALSE(b.index->partition_in_memory(1));
    EXPECT_EQ(root.hits() - hits, 6u);
    EXPECT_EQ(root.misses() - misses, 3u);
  }
}

// The weight of partition 2 alone and a quarter more: a cache of this room holds one
// partition but not partitions 1 and 2 together.
template <typename S = FlatIndex, typename Q = FlatQuantizer>
uint64_t room_for_one_partition() {
  Built<S, Q> probe;
  CountingMetrics none;
  EXPECT_TRUE(probe.index->load_partition(2, true, none));
  const uint64_t weight = probe.index->index_cache().size_bytes();
  return weight + weight / 4;
}

TEST(IvfPartitionCache, AnEvictedPartitionIsFreedAndReadAgain) {
  Built<FlatIndex, FlatQuantizer> b(DistanceType::L2, VimraCache::with_capacity(room_for_one_partition()));
  CountingMetrics metrics;
  std::weak_ptr<const PartitionCacheEntry> first = b.index->load_partition(2, true, metrics).value();
  EXPECT_EQ(metrics.parts.load(), 1u);
  // Found in memory twice: the second time from the index's own slot, still no read.
  for (int round = 0; round < 2; ++round) {
    const int before = b.reads();
    EXPECT_TRUE(b.index->partition_in_memory(2));
    auto again = b.index->load_partition(2, true, metrics).value();
    EXPECT_EQ(again.get(), first.lock().get());
    EXPECT_EQ(b.reads(), before);
  }
  EXPECT_EQ(metrics.parts.load(), 1u);
  // Partition 1 pushes partition 2 out: no longer in memory for the index even while a
  // search still holds the entry, and its memory goes with the last holder.
  std::shared_ptr<const PartitionCacheEntry> searching = first.lock();
  ASSERT_TRUE(b.index->load_partition(1, true, metrics));
  EXPECT_FALSE(b.index->partition_in_memory(2));
  searching.reset();
  EXPECT_TRUE(first.expired());
  const int before = b.reads();
  ASSERT_TRUE(b.index->load_partition(2, true, metrics));
  EXPECT_GT(b.reads(), before);
  EXPECT_EQ(metrics.parts.load(), 3u);
}

// Threads probe through the partition's one slot: a partition the cache pushes out is gone
// for every thread that found it there, and the entry read again is what all find.
TEST(IvfPartitionCache, AnEvictionReachesTheSlotsOfEveryThread) {
  Built<FlatIndex, FlatQuantizer> b(DistanceType::L2, VimraCache::with_capacity(room_for_one_partition()));
  CountingMetrics metrics;
  ASSERT_TRUE(b.index->load_partition(2, true, metrics));
  constexpr int kThreads = 12;
  std::barrier sync(kThreads + 1);
  std::shared_ptr<const PartitionCacheEntry> reread;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (!b.index->partition_in_memory(2)) ++wrong;  // fills the slot
      sync.arrive_and_wait();                               // the main thread evicts 2
      sync.arrive_and_wait();
      if (b.index->partition_in_memory(2)) ++wrong;
      sync.arrive_and_wait();                               // the main thread reads 2 again
      sync.arrive_and_wait();
      CountingMetrics own;
      auto again = b.index->load_partition(2, false, own);
      if (!again || *again != reread || own.parts.load() != 0) ++wrong;
    });
  }
  sync.arrive_and_wait();
  ASSERT_TRUE(b.index->load_partition(1, true, metrics));
  sync.arrive_and_wait();
  sync.arrive_and_wait();
  reread = b.index->load_partition(2, true, metrics).value();
  sync.arrive_and_wait();
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(metrics.parts.load(), 3u);
}

// Threads probing the partitions while a cache of room for one keeps evicting them: every
// probe gets its own partition's entry (never another's, never a freed one) or finds it gone,
// through the slots and the cache alike.
TEST(IvfPartitionCache, ProbesFromManyThreadsWhileTheCacheEvictsGetTheirOwnPartition) {
  Built<FlatIndex, FlatQuantizer> b(DistanceType::L2, VimraCache::with_capacity(room_for_one_partition()));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CountingMetrics metrics;
      for (int i = 0; i < 400; ++i) {
        const uint64_t p = 1 + static_cast<uint64_t>((i * 7 + t) % 2);
        const size_t rows = p == 1 ? 30 : 50;
        auto rows_of = [](const std::shared_ptr<const PartitionCacheEntry>& e) {
          auto entry = std::dynamic_pointer_cast<const PartitionEntry<FlatIndex, FlatQuantizer>>(e);
          return entry == nullptr ? size_t{0} : entry->storage.len();
        };
        auto loaded = b.index->load_partition(p, true, metrics);
        if (!loaded || rows_of(*loaded) != rows) ++wrong;
        if (b.index->partition_in_memory(p)) {
          auto again = b.index->load_partition(p, false, metrics);
          if (!again || rows_of(*again) != rows) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Searches from many threads while a cache of room for one partition keeps evicting: each
// search reads its own partition's rows from memory the eviction leaves alone until the
// search is over (the sanitizer build sees any read of a freed entry).
template <typename S, typename Q>
void search_while_evicting() {
  Built<S, Q> b(DistanceType::L2, VimraCache::with_capacity(room_for_one_partition<S, Q>()));
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> loads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CountingMetrics metrics;
      for (int i = 0; i < 300; ++i) {
        const uint64_t p = 1 + static_cast<uint64_t>((i * 5 + t) % 2);
        const uint64_t first = p == 1 ? 1000 : 1030;
        const uint64_t end = p == 1 ? 1030 : 1080;
        auto found = b.index->search_in_partition(p, b.query(10), nullptr, metrics);
        if (!found || found->num_rows() != 10) {
          ++wrong;
          continue;
        }
        const auto& ids = arrow::as<arrow::UInt64Array>(*found->column(1));
        for (int64_t r = 0; r < ids.length(); ++r) {
          if (ids.value(r) < first || ids.value(r) >= end) ++wrong;
        }
      }
      loads += metrics.parts.load();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(loads.load(), 2u) << "the partitions were evicted and read again";
}

TEST(IvfPartitionCache, SearchesWhileTheCacheEvictsReadTheirOwnPartition) {
  {
    SCOPED_TRACE("flat");
    search_while_evicting<FlatIndex, FlatQuantizer>();
  }
  {
    SCOPED_TRACE("hnsw");
    search_while_evicting<HNSW, FlatQuantizer>();
  }
}

// An entry the cache evicts while a search still reads it through its slot is freed once
// that search leaves, and not before.
TEST(IvfPartitionCache, AnEvictedEntryIsFreedWhenTheLastPinnedSearchLeaves) {
  Built<FlatIndex, FlatQuantizer> b(DistanceType::L2, VimraCache::with_capacity(room_for_one_partition()));
  CountingMetrics metrics;
  std::weak_ptr<const PartitionCacheEntry> two = b.index->load_partition(2, true, metrics).value();
  ASSERT_TRUE(b.index->partition_in_memory(2));
  const size_t pending = retired_partitions_pending();
  {
    std::latch pinned(1);
    std::atomic<bool> leave{false};
    std::thread search([&] {
      ReadPin pin;  // what a search of partition 2 holds while it reads the slot's entry
      pinned.count_down();
      leave.wait(false);
    });
    pinned.wait();
    ASSERT_TRUE(b.index->load_partition(1, true, metrics));  // pushes partition 2 out
    EXPECT_TRUE(two.expired()) << "the cache held the last count";
    EXPECT_FALSE(b.index->partition_in_memory(2));
    EXPECT_EQ(retired_partitions_pending(), pending + 1) << "not freed under the search's pin";
    leave = true;
    leave.notify_all();
    search.join();
  }
  EXPECT_EQ(retired_partitions_pending(), pending);
}

// Two openings of one index over one cache (openers that raced): each searches the partitions
// the other loaded from memory, and an eviction reaches both.
TEST(IvfPartitionCache, TwoOpeningsShareLoadedPartitionsThroughEvictions) {
  Built<FlatIndex, FlatQuantizer> b(DistanceType::L2, VimraCache::with_capacity(room_for_one_partition()));
  auto second = IVFIndex<FlatIndex, FlatQuantizer>::try_new(b.store, b.indices, b.uuid, nullptr, VimraCache::no_cache(),
                                                            b.index->index_cache())
                    .value();
  CountingMetrics metrics;
  for (int round = 0; round < 3; ++round) {
    for (uint64_t p : {uint64_t{2}, uint64_t{1}}) {
      const std::shared_ptr<IVFIndex<FlatIndex, FlatQuantizer>>& loader = round % 2 == 0 ? b.index : second;
      const std::shared_ptr<IVFIndex<FlatIndex, FlatQuantizer>>& other = round % 2 == 0 ? second : b.index;
      ASSERT_TRUE(loader->search_in_partition(p, b.query(5), nullptr, metrics));
      const uint64_t loads = metrics.parts.load();
      auto found = other->search_in_partition(p, b.query(5), nullptr, metrics);
      ASSERT_TRUE(found);
      EXPECT_EQ(metrics.parts.load(), loads) << "found in memory, round " << round << " partition " << p;
      const auto& ids = arrow::as<arrow::UInt64Array>(*found->column(1));
      for (int64_t r = 0; r < ids.length(); ++r) EXPECT_EQ(ids.value(r) >= 1030, p == 2);
      EXPECT_TRUE(other->partition_in_memory(p));
      EXPECT_FALSE(other->partition_in_memory(p == 2 ? 1 : 2)) << "the other partition was pushed out";
    }
  }
}

// A graph pair's partition is loaded with its node blocks (each bottom list beside its
// vector or codes), which the cache weighs with the rest of the entry; other pairs have none.
// The storage serves its rows from the blocks and keeps only its row ids, and the graph
// drops its bottom slots: the entry weighs its record, the graph, the row ids and the
// blocks, each once. Read in row order its rows are the stored ones.
template <typename Q>
void expect_blocks_weighed() {
  Built<HNSW, Q> b;
  CountingMetrics metrics;
  auto loaded = b.index->load_partition(2, true, metrics).value();
  auto entry = std::dynamic_pointer_cast<const PartitionEntry<HNSW, Q>>(loaded);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->blocks, nullptr);
  EXPECT_EQ(entry->blocks->len(), 50u);
  const size_t payload = std::is_same_v<Q, FlatQuantizer> ? kDim * 4 : kDim;
  EXPECT_EQ(entry->blocks->payload_bytes(), payload);
  EXPECT_TRUE(entry->storage.rows_placed());
  EXPECT_TRUE(entry->index->graph().bottom_slots.empty());
  // The blocks hold every list a search reads: the graph keeps its count and record only,
  // and refuses to be written out from lists it no longer has.
  EXPECT_TRUE(entry->index->lists_released());
  EXPECT_TRUE(entry->index->graph().nodes.empty());
  EXPECT_EQ(entry->index->len(), 50u);
  auto written = entry->index->to_batch();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), VimraError::Kind::Internal) << written.error();
  size_t held = 0;
  for (const auto& batch : entry->storage.held_batches()) held += batch_memory(batch);
  DeepSizeContext ctx;
  ctx.first_visit(entry.get());
  const size_t graph = SubIndexTraits<HNSW>::deep_size(entry->index, ctx);
  const HnswGraph& g = entry->index->graph();
  EXPECT_EQ(graph, sizeof(HnswGraph) + g.level_count * sizeof(uint64_t));
  EXPECT_EQ(entry->deep_size_of(), sizeof(*entry) + graph + held + sizeof(NodeBlocks) + entry->blocks->bytes());
  EXPECT_EQ(b.index->index_cache().size_bytes(), entry->deep_size_of() + 8);

  // The stored partition, read afresh: the same batch, row for row, from the entry's storage
  // and from the partition reader.
  auto stored = b.index->storage().load_partition(2).value();
  EXPECT_FALSE(stored.rows_placed());
  const auto want = stored.to_batches();
  ASSERT_EQ(want.size(), 1u);
  const auto got = entry->storage.to_batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].equals(want[0])) << got[0].debug_string() << "\n" << want[0].debug_string();
  ASSERT_EQ(entry->storage.held_batches().size(), 1u);
  EXPECT_EQ(entry->storage.held_batches()[0].num_columns(), 1);
  EXPECT_LE(held + 50 * payload, batch_memory(want[0])) << "the storage holds no vectors of its own";
  auto read = b.index->partition_reader(2, true, metrics);
  ASSERT_TRUE(read);
  auto batches = sql::collect(**read);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_TRUE((*batches)[0].equals(want[0]));
  EXPECT_EQ(entry->storage.debug_string(), stored.debug_string());
  // Rows of another partition are not these: refused, nothing changed.
  auto other = b.index->storage().load_partition(1).value();
  EXPECT_FALSE(other.place_rows(NodeBlocks::placed_rows(entry->blocks)));
  EXPECT_FALSE(other.rows_placed());
}

TEST(IvfPartitionCache, GraphPartitionsCarryNodeBlocksInTheirWeight) {
  {
    SCOPED_TRACE("flat");
    expect_blocks_weighed<FlatQuantizer>();
  }
  {
    SCOPED_TRACE("sq");
    expect_blocks_weighed<ScalarQuantizer>();
  }
  Built<FlatIndex, FlatQuantizer> flat;
  CountingMetrics metrics;
  auto entry = std::dynamic_pointer_cast<const PartitionEntry<FlatIndex, FlatQuantizer>>(
      flat.index->load_partition(2, true, metrics).value());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->blocks, nullptr);
  // A product partition weighs its record, its stored columns and the codebook array; the
  // codebook's turned copy that the search keeps beside it is not counted.
  Built<FlatIndex, ProductQuantizer> pq;
  auto coded = std::dynamic_pointer_cast<const PartitionEntry<FlatIndex, ProductQuantizer>>(
      pq.index->load_partition(2, true, metrics).value());
  ASSERT_NE(coded, nullptr);
  const auto& md = coded->storage.metadata();
  ASSERT_NE(md.codebook, nullptr);
  ASSERT_NE(md.codebook_by_dimension, nullptr);
  size_t stored = 0;
  for (const auto& batch : coded->storage.to_batches()) stored += batch_memory(batch);
  EXPECT_EQ(coded->deep_size_of(), sizeof(*coded) + stored + sizeof(arrow::FixedSizeListArray) +
                                       static_cast<size_t>(md.codebook->memory_size()));
}

TEST(IvfPartitionCache, FailedLoadsCacheNothingAndPairsKeepApart) {
  // A graph over rows the storage does not hold fails its load: nothing cached, and the
  // lock is free again for the next try.
  Built<HNSW, FlatQuantizer> odd(DistanceType::L2, VimraCache::with_capacity(64 << 20), true);
  CountingMetrics metrics;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = odd.index->load_partition(1, true, metrics);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("has a graph of 30 nodes over 0 rows"), std::string::npos) << r.error();
  }
  EXPECT_EQ(odd.index->index_cache().item_count(), 0u);
  EXPECT_EQ(metrics.parts.load(), 2u);
  ASSERT_TRUE(odd.index->load_partition(2, true, metrics));

  // Two pairs, one cache handle: the same key text, separate entries.
  VimraCache shared = VimraCache::with_capacity(64 << 20);
  Built<FlatIndex, FlatQuantizer> flat(DistanceType::L2, shared);
  Built<FlatIndex, ScalarQuantizer> sq(DistanceType::L2, shared);
  ASSERT_TRUE(flat.index->load_partition(1, true, metrics));
  ASSERT_TRUE(sq.index->load_partition(1, true, metrics));
  EXPECT_EQ(shared.item_count(), 2u);
  auto a = flat.index->load_partition(1, true, metrics).value();
  auto s = sq.index->load_partition(1, true, metrics).value();
  using FlatEntry = PartitionEntry<FlatIndex, FlatQuantizer>;
  using SqEntry = PartitionEntry<FlatIndex, ScalarQuantizer>;
  EXPECT_NE(std::dynamic_pointer_cast<const FlatEntry>(a), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<const FlatEntry>(s), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const SqEntry>(s), nullptr);
}

TEST(IvfPartitionSearch, MetricsPrefilterRefineAndEf) {
  Built<FlatIndex, ScalarQuantizer> flat;
  Built<HNSW, ScalarQuantizer> hnsw;
  CountingMetrics m;
  // The flat search counts the partition's rows, with or without a prefilter; the graph
  // search counts nothing.
  ASSERT_TRUE(flat.index->search_in_partition(2, flat.query(5), nullptr, m));
  EXPECT_EQ(m.parts.load(), 1u);
  EXPECT_EQ(m.comparisons.load(), 50u);
  auto filter = std::make_shared<RowSetPrefilter>(std::set<uint64_t>{1040, 1041});
  auto filtered = flat.index->search_in_partition(2, flat.query(5), filter, m);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filter->waited.load());
  EXPECT_EQ(filtered->num_rows(), 2);
  EXPECT_EQ(m.comparisons.load(), 100u);
  EXPECT_EQ(m.parts.load(), 1u) << "the second search found the partition cached";
  CountingMetrics hm;
  ASSERT_TRUE(hnsw.index->search_in_partition(2, hnsw.query(5), nullptr, hm));
  EXPECT_EQ(hm.comparisons.load(), 0u);

  // A failing prefilter ends the search with its error; the partition was loaded first.
  CountingMetrics fm;
  auto failing = std::make_shared<RowSetPrefilter>(std::set<uint64_t>{}, true);
  auto failed = flat.index->search_in_partition(1, flat.query(5), failing, fm);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VimraError::Kind::PrerequisiteFailed);
  EXPECT_EQ(fm.parts.load(), 1u);
  EXPECT_EQ(fm.comparisons.load(), 0u);

  // k x refine factor rows come back; ef below that is refused by the graph search only.
  VectorQuery refined = flat.query(10);
  refined.refine_factor = 3;
  EXPECT_EQ(flat.index->search_in_partition(2, refined, nullptr, m)->num_rows(), 30);
  EXPECT_EQ(hnsw.index->search_in_partition(2, refined, nullptr, m)->num_rows(), 30);
  refined.ef = 5;
  auto small_ef = hnsw.index->search_in_partition(2, refined, nullptr, m);
  ASSERT_FALSE(small_ef);
  EXPECT_EQ(small_ef.error().message(), "ef must be greater than or equal to k");
  EXPECT_TRUE(flat.index->search_in_partition(2, refined, nullptr, m));
  // A k whose product with the refine factor wraps to 4, and an ef no heap could reserve:
  // all the rows the search reaches, no abort.
  VectorQuery huge = hnsw.query((uint64_t{1} << 62) + 1);
  huge.refine_factor = 4;
  EXPECT_EQ(flat.index->search_in_partition(2, huge, nullptr, m)->num_rows(), 50);
  EXPECT_GT(hnsw.index->search_in_partition(2, huge, nullptr, m)->num_rows(), 40);
  VectorQuery wide_ef = hnsw.query(3);
  wide_ef.ef = UINT64_MAX;
  EXPECT_EQ(hnsw.index->search_in_partition(2, wide_ef, nullptr, m)->num_rows(), 3);

  // The reader leaves the cache as it found it.
  Built<FlatIndex, FlatQuantizer> fresh;
  ASSERT_TRUE(fresh.index->partition_reader(2, true, m));
  EXPECT_EQ(fresh.index->index_cache().item_count(), 0u);
  auto empty = fresh.index->partition_reader(0, false, m);
  ASSERT_TRUE(empty);
  auto batches = sql::collect(**empty).value();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].num_rows(), 0);
}

// Every row, and the thread the sub-index search asked for the rows on.
class ThreadNotingPrefilter final : public PreFilter {
 public:
  Status wait_for_ready() const override { return {}; }
  bool is_empty() const override { return false; }
  std::shared_ptr<const RowIdMask> mask() const override {
    asked_on = std::this_thread::get_id();
    return nullptr;
  }
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> values) const override {
    asked_on = std::this_thread::get_id();
    std::vector<uint64_t> all(values.size());
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  mutable std::thread::id asked_on;
};

TEST(IvfPartitionSearch, OnlySmallPartitionsAreSearchedOnTheCallingThread) {
  // A flat sub-index keeps no rows in index.idx: the size of its partition is the storage's.
  // 50 rows of 8 values stay on the caller; 140,000 rows (past 2^20 values) go to the CPU pool.
  IndexDir dir;
  std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> items;
  for (size_t n : {size_t{50}, size_t{140000}}) {
    std::vector<uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    std::vector<float> v(n * kDim);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97);
    items.push_back(BuiltPartition<FlatIndex, FlatQuantizer>{
        QuantKit<FlatQuantizer>::store(FlatQuantizer{kDim, DistanceType::L2}, ids, v), FlatIndex{}, 0.0});
  }
  ASSERT_TRUE((merge_partitions<FlatIndex, FlatQuantizer>(
      *dir.store, dir.dir(), IvfModel::create(fsl<Float32Type>(std::vector<float>(2 * kDim, 0.0f), kDim), 0.0),
      FlatQuantizer{kDim, DistanceType::L2}, DistanceType::L2, nullptr, stream_of(std::move(items)))));
  auto index = dir.open<FlatIndex, FlatQuantizer>();
  ASSERT_TRUE(index) << index.error();
  NoOpMetricsCollector none;
  VectorQuery q;
  q.key = arrow::Float32Array::from_vector(std::vector<float>(kDim, 1.0f));
  q.k = 3;
  for (auto [partition, here] : {std::pair{size_t{0}, true}, std::pair{size_t{1}, false}}) {
    auto noting = std::make_shared<ThreadNotingPrefilter>();
    auto found = (*index)->search_in_partition(partition, q, noting, none);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->num_rows(), 3);
    EXPECT_EQ(noting->asked_on == std::this_thread::get_id(), here) << "partition " << partition;
  }
}

TEST(IvfPartitionSearch, ProductKeysAndDistances) {
  // L2 (and Cosine) product indices search the residual from the partition's centroid, whose
  // storage records L2; Dot searches the key itself.
  Built<FlatIndex, ProductQuantizer> cosine(DistanceType::Cosine);
  EXPECT_EQ(cosine.index->storage().distance_type(), DistanceType::Cosine);
  auto pq = std::get<ProductQuantizer>(cosine.index->quantizer().value());
  EXPECT_EQ(pq.distance_type, DistanceType::L2);
  NoOpMetricsCollector none;
  auto entry = std::dynamic_pointer_cast<const PartitionEntry<FlatIndex, ProductQuantizer>>(
      cosine.index->load_partition(2, true, none).value());
  EXPECT_EQ(entry->storage.distance_type(), DistanceType::L2);
  Built<FlatIndex, ProductQuantizer> dot(DistanceType::Dot);
  auto found = dot.index->search_in_partition(2, dot.query(3), nullptr, none);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->num_rows(), 3);
  // The search distance is the code sum of the query (centroids are the origin here).
  // The entry held while its calculator is: the calculator borrows the entry's codes.
  auto held = std::dynamic_pointer_cast<const PartitionEntry<FlatIndex, ProductQuantizer>>(
      dot.index->load_partition(2, true, none).value());
  ASSERT_NE(held, nullptr);
  auto calc = held->storage.dist_calculator(*dot.query(3).key).value();
  auto all = calc.distance_all(3);
  EXPECT_FLOAT_EQ(distances_of(*found)[0], *std::min_element(all.begin(), all.end()));
  // A key of another type than the centroids: the subtraction's Arrow error.
  VectorQuery wrong = cosine.query(3);
  wrong.key = arrow::Float64Array::from_vector(std::vector<double>(kDim, 0.0));
  auto refused = cosine.index->search_in_partition(2, wrong, nullptr, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Arrow);
}

}  // namespace
}  // namespace vimra::index
