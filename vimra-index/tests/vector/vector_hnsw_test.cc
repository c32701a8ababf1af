#include "vimra-index/vector/graph/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <queue>
#include <random>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include <oneapi/tbb/task_arena.h>

#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/kmeans.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/quantizer/sq.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/storage/pq_storage.h"

namespace vimra::index {
namespace {

using namespace testing;
using arrow::Float32Type;

TEST(Visited, GrowsToPowersOfTwoAndResetsWhatItSet) {
  VisitedGenerator g(0);
  {
    Visited v = g.generate(5);
    EXPECT_EQ(g.capacity(), 8u);
    v.insert(3);
    v.insert(3);
    EXPECT_TRUE(v.contains(3));
    EXPECT_FALSE(v.contains(4));
    v.reset();
  }
  EXPECT_TRUE(g.all_clear());
  g.generate(8);
  EXPECT_EQ(g.capacity(), 8u);
  EXPECT_FALSE(g.generate(8).contains(3));
}

// A pool keeps at most its capacity, hands each generator out once, and drops what it has
// no room for; a loan of an empty pool makes a generator of the asked size and gives it back.
TEST(VisitedPool, BoundedAndEachGeneratorLentOnce) {
  VisitedPool pool;
  pool.set_capacity(2);
  EXPECT_EQ(pool.try_pop(), nullptr);
  {
    PooledGenerator made(pool, 100);
    EXPECT_EQ(made->capacity(), 100u);
  }
  EXPECT_TRUE(pool.try_push(std::make_unique<VisitedGenerator>(8)));
  EXPECT_FALSE(pool.try_push(std::make_unique<VisitedGenerator>(16))) << "full: dropped";
  std::set<size_t> held;
  for (auto g = pool.try_pop(); g != nullptr; g = pool.try_pop()) held.insert(g->capacity());
  EXPECT_EQ(held, (std::set<size_t>{8, 100}));
  // Many threads borrowing at once never share one generator.
  pool.set_capacity(4);
  for (int i = 0; i < 4; ++i) pool.try_push(std::make_unique<VisitedGenerator>(64));
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        PooledGenerator a(pool, 64), b(pool, 64);
        Visited v = a->generate(64);
        const auto id = static_cast<uint32_t>((t * 7 + i) % 64);
        v.insert(id);
        if (v.count() != 1 || !b->all_clear()) ++shared;
        v.reset();
        if (!a->all_clear()) ++shared;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  size_t left = 0;
  for (auto g = pool.try_pop(); g != nullptr; g = pool.try_pop()) ++left;
  EXPECT_LE(left, 4u);
}

// A hand-made level and a table of distances.
struct TableView {
  std::map<uint32_t, std::vector<uint32_t>> edges;
  NeighborIds neighbors(uint32_t id) const {
    auto it = edges.find(id);
    return std::make_shared<const std::vector<uint32_t>>(it == edges.end() ? std::vector<uint32_t>{} : it->second);
  }
};
struct TableCalc {
  std::vector<float> d;
  mutable int evaluations = 0;
  float distance(uint32_t id) const {
    ++evaluations;
    return d[id];
  }
  std::vector<float> distance_all(size_t) const { return d; }
};

// The same table measured many nodes a call, with the asks for lists and vectors a search
// makes ahead of time counted: an ask never changes a result, and names only nodes there are.
struct PrefetchingTableView : TableView {
  mutable std::vector<uint32_t> asked;
  void prefetch(uint32_t id) const { asked.push_back(id); }
};
struct BulkTableCalc : TableCalc {
  mutable std::vector<uint32_t> asked;
  void distances(const uint32_t* ids, size_t n, float* out) const {
    for (size_t i = 0; i < n; ++i) out[i] = distance(ids[i]);
  }
  void prefetch(uint32_t id) const { asked.push_back(id); }
};

std::vector<uint32_t> ids_of(const std::vector<OrderedNode>& v) {
  std::vector<uint32_t> out;
  for (auto& n : v) out.push_back(n.id);
  return out;
}

TEST(BeamSearch, BoundsPrefilterInfinityAndEf) {
  // 0 -> 1, 2; 1 -> 3; 2 -> 3 (node 3 reached twice).
  TableView view{{{0, {1, 2}}, {1, {3}}, {2, {3}}}};
  TableCalc calc{{INFINITY, 1.0f, 2.0f, 0.5f}};
  VisitedGenerator g(4);
  auto run = [&](size_t ef, std::optional<float> lo, std::optional<float> hi, const std::vector<bool>* pre) {
    Visited v = g.generate(4);
    auto r = beam_search(view, OrderedNode{0, calc.distance(0)}, ef, lo, hi, calc, pre, v);
    v.reset();
    return r;
  };
  calc.evaluations = 0;
  auto all = run(10, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(ids_of(all), (std::vector<uint32_t>{3, 1, 2}));  // the infinite entry is expanded, never returned
  EXPECT_EQ(calc.evaluations, 1 + 3);                         // node 3 evaluated once
  EXPECT_EQ(ids_of(run(1, std::nullopt, std::nullopt, nullptr)), (std::vector<uint32_t>{3}));
  EXPECT_EQ(ids_of(run(10, 1.0f, 2.0f, nullptr)), (std::vector<uint32_t>{1}));
  std::vector<bool> only2{false, false, true, false};
  EXPECT_EQ(ids_of(run(10, std::nullopt, std::nullopt, &only2)), (std::vector<uint32_t>{2}));
  TableView lone;
  TableCalc one{{0.25f}};
  Visited v = g.generate(1);
  EXPECT_EQ(ids_of(beam_search(lone, OrderedNode{0, 0.25f}, 5, std::nullopt, std::nullopt, one, nullptr, v)),
            (std::vector<uint32_t>{0}));
  v.reset();
  EXPECT_TRUE(g.all_clear());
}

// The beam in its plain form: priority queues of nodes ordered by distance in the total
// order of floats, one neighbour at a time.
std::vector<OrderedNode> plain_beam(const TableView& view, const TableCalc& calc, uint32_t entry, size_t ef,
                                    std::optional<float> lo, std::optional<float> hi, size_t n) {
  const float lower = lo.value_or(std::numeric_limits<float>::lowest());
  const float upper = hi.value_or(std::numeric_limits<float>::max());
  auto admissible = [&](const OrderedNode& x) { return !total_less(x.distance, lower) && total_less(x.distance, upper); };
  struct Nearer {
    bool operator()(const OrderedNode& a, const OrderedNode& b) const { return b < a; }
  };
  std::priority_queue<OrderedNode, std::vector<OrderedNode>, Nearer> candidates;
  std::priority_queue<OrderedNode> results;
  std::vector<bool> seen(n);
  const OrderedNode e{entry, calc.d[entry]};
  seen[entry] = true;
  candidates.push(e);
  if (admissible(e)) results.push(e);
  while (!candidates.empty()) {
    const OrderedNode c = candidates.top();
    candidates.pop();
    const float f = results.empty() ? INFINITY : results.top().distance;
    if (total_less(f, c.distance) && results.size() >= ef) break;
    // A list's unvisited ids are those before the list is taken: one named twice in a
    // list is met twice.
    std::vector<uint32_t> fresh;
    const NeighborIds list = view.neighbors(c.id);
    for (uint32_t j : *list) {
      if (!seen[j]) fresh.push_back(j);
    }
    for (uint32_t j : fresh) {
      seen[j] = true;
      const OrderedNode x{j, calc.d[j]};
      if (total_less(f, x.distance) && results.size() >= ef) continue;
      if (admissible(x)) {
        if (results.size() < ef) {
          results.push(x);
        } else if (x < results.top()) {
          results.pop();
          results.push(x);
        }
      }
      candidates.push(x);
    }
  }
  std::vector<OrderedNode> out;
  for (; !results.empty(); results.pop()) out.push_back(results.top());
  std::reverse(out.begin(), out.end());
  return out;
}

// The beam's heaps compare order keys in place of distances: on graphs whose distances tie
// all over and take every awkward value (both zeros, both infinities, NaNs of either sign,
// the float extremes), each ef and bound gives the plain beam's nodes, order and distance bits,
// one node a call or many, with or without the asks ahead.
TEST(BeamSearch, KeyedHeapsGiveThePlainBeamsNodesOrderAndBits) {
  const float pool[] = {0.0f, -0.0f, 1.0f, 1.0f, 2.5f, -3.0f, INFINITY, -INFINITY, NAN, -NAN, FLT_MAX, -FLT_MAX, 2.5f};
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t n = 20 + static_cast<uint32_t>(rng() % 60);
    TableView view;
    TableCalc calc;
    for (uint32_t i = 0; i < n; ++i) {
      calc.d.push_back(trial % 2 == 0 ? pool[rng() % std::size(pool)] : static_cast<float>(rng() % 4));
      for (uint32_t k = 0, deg = 1 + rng() % 6; k < deg; ++k) view.edges[i].push_back(static_cast<uint32_t>(rng() % n));
    }
    const std::pair<std::optional<float>, std::optional<float>> bounds[] = {
        {std::nullopt, std::nullopt}, {0.0f, 2.5f}, {-INFINITY, std::nullopt}, {std::nullopt, 1.0f}};
    for (size_t ef : {1u, 3u, 10u, 100u}) {
      for (const auto& [lo, hi] : bounds) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " ef " << ef);
        VisitedGenerator g(n);
        Visited v = g.generate(n);
        const auto got = beam_search(view, OrderedNode{0, calc.d[0]}, ef, lo, hi, calc, nullptr, v);
        v.reset();
        const auto want = plain_beam(view, calc, 0, ef, lo, hi, n);
        ASSERT_EQ(ids_of(got), ids_of(want));
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(want[i].distance));
        }
        // Measured in bulk, with the next node's vectors asked for while a lot is ranked.
        PrefetchingTableView asking_view;
        asking_view.edges = view.edges;
        BulkTableCalc bulk;
        bulk.d = calc.d;
        Visited w = g.generate(n);
        const auto ahead = beam_search(asking_view, OrderedNode{0, calc.d[0]}, ef, lo, hi, bulk, nullptr, w, 2);
        w.reset();
        ASSERT_EQ(ids_of(ahead), ids_of(want));
        for (size_t i = 0; i < ahead.size(); ++i) {
          EXPECT_EQ(std::bit_cast<uint32_t>(ahead[i].distance), std::bit_cast<uint32_t>(want[i].distance));
        }
        for (uint32_t id : bulk.asked) ASSERT_LT(id, n);
        for (uint32_t id : asking_view.asked) ASSERT_LT(id, n);
      }
    }
  }
}

// The greedy step asks for every vector of a list before measuring the list in bulk: over
// graphs with ties, loops and lists longer than one call's run, it stops on the node the
// one-at-a-time descent stops on, asks only for nodes of the lists it measures, and asks
// nothing without a prefetch distance.
TEST(GreedySearch, AsksAheadAndStopsWhereTheOneAtATimeDescentStops) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    const uint32_t n = 10 + static_cast<uint32_t>(rng() % 150);
    TableView view;
    TableCalc calc;
    for (uint32_t i = 0; i < n; ++i) {
      calc.d.push_back(static_cast<float>(rng() % (trial % 2 == 0 ? 5 : 1000)));
      for (uint32_t k = 0, deg = 1 + rng() % 90; k < deg; ++k) view.edges[i].push_back(static_cast<uint32_t>(rng() % n));
    }
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    const uint32_t start = static_cast<uint32_t>(rng() % n);
    const OrderedNode want = greedy_search(view, OrderedNode{start, calc.d[start]}, calc);
    BulkTableCalc bulk;
    bulk.d = calc.d;
    const OrderedNode got = greedy_search(view, OrderedNode{start, calc.d[start]}, bulk, uint64_t{2});
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(std::bit_cast<uint32_t>(got.distance), std::bit_cast<uint32_t>(want.distance));
    EXPECT_FALSE(bulk.asked.empty());
    for (uint32_t id : bulk.asked) ASSERT_LT(id, n);
    BulkTableCalc silent;
    silent.d = calc.d;
    EXPECT_EQ(greedy_search(view, OrderedNode{start, calc.d[start]}, silent).id, want.id);
    EXPECT_TRUE(silent.asked.empty());
  }
}

std::shared_ptr<const FlatFloatStorage> storage_of(std::vector<float> values, int32_t dim,
                                                   DistanceType dt = DistanceType::L2) {
  return std::make_shared<const FlatFloatStorage>(*FlatFloatStorage::create(fsl<Float32Type>(values, dim), dt));
}

TEST(HnswBuild, SmallGraphsDegreesAndLevels) {
  HnswBuildParams p;
  p.m = 4;
  p.ef_construction = 20;
  auto one = HNSW::index_vectors(*storage_of({1, 2}, 2), p, 2);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->level_node_counts(), std::vector<uint64_t>(7, 1));
  EXPECT_EQ(one->entry_point(), 0u);
  EXPECT_TRUE(one->neighbors(0, 0)->empty());

  auto two = HNSW::index_vectors(*storage_of({0, 0, 1, 1}, 2), p, 2);
  EXPECT_EQ(*two->neighbors(1, 0), std::vector<uint32_t>{0});
  EXPECT_EQ(*two->neighbors(0, 0), std::vector<uint32_t>{1});

  EXPECT_EQ(HNSW::index_vectors(*storage_of({}, 2), p, 2).error().kind(), VimraError::Kind::InvalidInput);
  HnswBuildParams none = p;
  none.max_level = 0;
  EXPECT_EQ(HNSW::index_vectors(*storage_of({1, 2}, 2), none, 2).error().kind(), VimraError::Kind::InvalidInput);
  std::mt19937 rng = level_generator();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(random_level(1, 7, rng), 6);

  auto values = clustered(2000, 8, 20, 3);
  auto s = storage_of(values, 8);
  auto g = HNSW::index_vectors(*s, p, 4);
  ASSERT_TRUE(g);
  uint64_t pairs = 0;
  for (uint32_t i = 0; i < g->len(); ++i) {
    const auto& node = g->node(i);
    pairs += node.levels.size();
    for (size_t l = 0; l < node.levels.size(); ++l) {
      EXPECT_LE(node.levels[l].ranked_neighbors.size(), l == 0 ? 8u : 4u);
    }
  }
  auto counts = g->level_node_counts();
  EXPECT_EQ(counts[0], 2000u);
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), uint64_t{0}), pairs);
}

// Rows that hold the same vector (copies of one document, say) tie on every distance: a
// candidate as near to a kept copy as to the node is still a neighbour of its own, or a
// node's list shrinks to its copies and whole groups fall out of reach of every search (at
// m 4 this graph then reached 842 of its 900 nodes, and one built on four threads once 15).
// Keeping ties, it reaches 894, as a graph over as many distinct vectors does (885-897).
TEST(HnswBuild, CopiesOfOneVectorLeaveTheirNodesReachable) {
  const size_t distinct = 300, copies = 3;
  const auto base = clustered(distinct, 8, 10, 11);
  std::vector<float> values;
  for (size_t c = 0; c < copies; ++c) values.insert(values.end(), base.begin(), base.end());
  auto s = storage_of(values, 8);
  for (uint32_t m : {4u, 12u}) {
    HnswBuildParams p;
    p.m = m;
    p.ef_construction = 40;
    // One thread inserts in id order: the same graph every run.
    tbb::task_arena one_thread(1);
    Result<HNSW> g = std::unexpected(VimraError::internal("not built"));
    one_thread.execute([&] { g = HNSW::index_vectors(*s, p, 1); });
    ASSERT_TRUE(g);
    std::vector<bool> seen(g->len(), false);
    std::vector<uint32_t> todo{g->entry_point()};
    seen[g->entry_point()] = true;
    size_t reached = 1;
    while (!todo.empty()) {
      const uint32_t at = todo.back();
      todo.pop_back();
      for (uint32_t next : *g->neighbors(at, 0)) {
        if (!seen[next]) {
          seen[next] = true;
          ++reached;
          todo.push_back(next);
        }
      }
    }
    EXPECT_GE(reached, distinct * copies * 97 / 100) << "m " << m;
  }
}

std::vector<size_t> node_levels(const HNSW& g) {
  std::vector<size_t> out;
  for (uint32_t i = 0; i < g.len(); ++i) out.push_back(g.node(i).levels.size());
  return out;
}

TEST(HnswBuild, EachBuildDrawsItsOwnLevels) {
  auto s = storage_of(clustered(600, 8, 12, 5), 8);
  HnswBuildParams p;
  p.m = 6;
  p.ef_construction = 30;
  // The levels come from the system random source, so two builds of one input differ
  // (599 drawn levels alike by chance is out of reach); node 0 holds every level in each.
  auto first = HNSW::index_vectors(*s, p, 1);
  auto second = HNSW::index_vectors(*s, p, 4);
  ASSERT_TRUE(first && second);
  EXPECT_NE(node_levels(*first), node_levels(*second));
  EXPECT_EQ(first->node(0).levels.size(), p.max_level);
  EXPECT_EQ(second->node(0).levels.size(), p.max_level);
}

double recall_at_10(const HNSW& g, const FlatFloatStorage& s, const std::vector<float>& queries, size_t dim,
                    size_t ef) {
  size_t hits = 0, total = 0;
  for (size_t q = 0; q < queries.size() / dim; ++q) {
    std::span<const float> query(queries.data() + q * dim, dim);
    FlatDistCalculator calc(s.values(), dim, query, s.distance_type());
    auto all = calc.distance_all(0);
    std::vector<uint32_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                      [&](uint32_t a, uint32_t b) { return all[a] < all[b]; });
    std::set<uint32_t> truth(order.begin(), order.begin() + 10);
    for (const auto& n : g.search(calc, 10, ef)) hits += truth.count(n.id);
    total += 10;
  }
  return static_cast<double>(hits) / static_cast<double>(total);
}

TEST(HnswBuild, RecallAtTenOnClusteredVectors) {
  const size_t dim = 32;
  auto values = clustered(10000, dim, 100, 7, 0.1f);
  auto queries = clustered(200, dim, 100, 7, 0.1f);
  auto s = storage_of(values, static_cast<int32_t>(dim));
  HnswBuildParams p;
  p.m = 16;
  p.ef_construction = 100;
  auto g = HNSW::index_vectors(*s, p, 4);
  ASSERT_TRUE(g);
  EXPECT_GE(recall_at_10(*g, *s, queries, dim, 64), 0.95);
}

TEST(HnswBuild, OverScalarQuantizedStorage) {
  // The same construction over another storage: a graph over SQ codes finds a stored vector.
  std::vector<uint8_t> codes;
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 300; ++i) {
    ids.push_back(i);
    for (int j = 0; j < 4; ++j) codes.push_back(static_cast<uint8_t>((i * 7 + j * 31) % 256));
  }
  auto batch = *arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true),
                                                          ScalarQuantizer::field(4)}),
      {arrow::UInt64Array::from_vector(ids), fsl<arrow::UInt8Type>(codes, 4)});
  auto sq = ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 255}, {batch});
  ASSERT_TRUE(sq);
  HnswBuildParams p;
  p.m = 8;
  p.ef_construction = 40;
  // Built on one thread, so the seeded graph is the same every run: parallel insertion may
  // link it otherwise, and a search of ef 32 is not bound to reach every node of any graph.
  Result<HNSW> g = std::unexpected(VimraError::internal("not built"));
  tbb::task_arena one_thread(1);
  one_thread.execute([&] { g = HNSW::index_vectors(*sq, p, 1); });
  ASSERT_TRUE(g);
  auto hit = g->search(sq->dist_calculator_from_id(123), 1, 32);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].distance, 0.0f);
}

// Degrees within m (2m on level 0), level counts that add up, and recall against the exact
// neighbours by the storage's distance, for a graph built over a quantized storage.
template <typename Storage>
void check_graph_over(const Storage& storage, const std::vector<float>& values, size_t dim, double min_recall) {
  HnswBuildParams p;
  p.m = 12;
  p.ef_construction = 80;
  auto g = HNSW::index_vectors(storage, p, 4);
  ASSERT_TRUE(g) << g.error().to_string();
  const size_t n = values.size() / dim;
  ASSERT_EQ(g->len(), n);
  std::vector<uint64_t> per_level(p.max_level, 0);
  for (uint32_t i = 0; i < g->len(); ++i) {
    const auto& node = g->node(i);
    ASSERT_GE(node.levels.size(), 1u);
    for (size_t l = 0; l < node.levels.size(); ++l) {
      ++per_level[l];
      EXPECT_LE(node.levels[l].ranked_neighbors.size(), l == 0 ? 2 * p.m : p.m);
    }
  }
  EXPECT_EQ(g->level_node_counts(), per_level);
  EXPECT_EQ(per_level[0], n);
  // Node 0 is on every level; the levels thin out.
  EXPECT_EQ(g->node(0).levels.size(), p.max_level);
  EXPECT_LT(per_level[1], n / 4);

  size_t hits = 0, total = 0;
  for (size_t q = 0; q < 50; ++q) {
    const size_t row = q * 37 % n;
    std::vector<float> query(values.begin() + row * dim, values.begin() + (row + 1) * dim);
    for (float& v : query) v += 0.01f;
    auto calc = storage.dist_calculator(*arrow::Float32Array::from_vector(query));
    ASSERT_TRUE(calc) << calc.error().to_string();
    // The exact ten nearest by the storage's own distance: what the graph can reach.
    std::vector<std::pair<float, uint32_t>> exact;
    for (uint32_t r = 0; r < n; ++r) exact.emplace_back(calc->distance(r), r);
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<uint32_t> truth;
    for (size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
    for (const auto& hit : g->search(*calc, 10, 100)) hits += truth.count(hit.id);
    total += 10;
  }
  EXPECT_GE(static_cast<double>(hits) / static_cast<double>(total), min_recall);
}

TEST(HnswBuild, OverQuantizedStoragesDegreesLevelsAndRecall) {
  const size_t dim = 16;
  auto values = clustered(3000, dim, 30, 13, 0.1f);
  auto vectors = fsl<Float32Type>(values, static_cast<int32_t>(dim));
  std::vector<uint64_t> ids(3000);
  std::iota(ids.begin(), ids.end(), 0);
  auto batch_of = [&](std::string_view column, arrow::ArrayRef codes) {
    return arrow::RecordBatch::try_new(
        std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true),
                                                            arrow::field(std::string(column), codes->data_type(), true)}),
        {arrow::UInt64Array::from_vector(ids), codes})
        .value();
  };
  {
    SCOPED_TRACE("SQ");
    auto q = ScalarQuantizer::build(*vectors, 8);
    ASSERT_TRUE(q);
    auto sq = ScalarQuantizationStorage::try_new(8, DistanceType::L2, q->bounds(),
                                                 {batch_of(kSqCodeColumn, q->transform(*vectors).value())});
    ASSERT_TRUE(sq) << sq.error().to_string();
    check_graph_over(*sq, values, dim, 0.9);
  }
  {
    SCOPED_TRACE("PQ");
    PQBuildParams pp;
    pp.num_sub_vectors = 8;
    pp.num_bits = 8;
    pp.max_iters = 10;
    pp.generators = seeded(3);
    auto q = ProductQuantizer::build(pp, vectors, DistanceType::L2);
    ASSERT_TRUE(q) << q.error().to_string();
    auto pq = ProductQuantizationStorage::create(q->codebook, batch_of(kPqCodeColumn, q->transform(*vectors).value()),
                                                 q->num_bits, q->num_sub_vectors, q->dimension, DistanceType::L2, false);
    ASSERT_TRUE(pq) << pq.error().to_string();
    check_graph_over(*pq, values, dim, 0.9);
  }
  // No links per node is no graph.
  HnswBuildParams none;
  none.m = 0;
  auto refused = HNSW::index_vectors(*storage_of(values, static_cast<int32_t>(dim)), none, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(HnswPersistence, GoldenMetadataAndRoundTrip) {
  HnswMetadata md{0, HnswBuildParams{}, {0, 5, 6, 6, 6, 6, 6, 6}};
  EXPECT_EQ(md.to_json(),
            R"({"entry_point":0,"params":{"max_level":7,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,5,6,6,6,6,6,6]})");
  HnswMetadata absent = md;
  absent.params.prefetch_distance.reset();
  EXPECT_NE(absent.to_json().find(R"("prefetch_distance":null)"), std::string::npos);
  auto back = HnswMetadata::from_json(
      R"( { "level_offsets":[0,1], "extra":{"x":1}, "params":{"m":3,"ef_construction":4,"max_level":1}, "entry_point":0 } )");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->params, (HnswBuildParams{1, 3, 4, std::nullopt}));
  EXPECT_TRUE(HnswMetadata::from_json(R"([0,[1,3,4,null],[0,1]])"));
  EXPECT_EQ(HnswMetadata::from_json(R"([0,[1,3,4],[0,1]])").error().message(),
            "invalid length 3, expected struct HnswBuildParams with 4 elements");

  HnswBuildParams p;
  p.m = 3;
  p.ef_construction = 10;
  auto g = HNSW::index_vectors(*storage_of(clustered(60, 4, 3, 1), 4), p, 2);
  auto batch = g->to_batch();
  ASSERT_TRUE(batch) << batch.error();
  auto loaded = HNSW::load(*batch);
  ASSERT_TRUE(loaded) << loaded.error();
  auto again = loaded->to_batch();
  ASSERT_TRUE(again);
  // A loaded node holds every level, so levels above its own are written as empty lists.
  EXPECT_EQ(loaded->level_node_counts(), g->level_node_counts());
  for (uint32_t i = 0; i < g->len(); ++i) EXPECT_EQ(*loaded->neighbors(i, 0), *g->neighbors(i, 0));

  auto empty = HNSW::load(arrow::RecordBatch::new_empty(HNSW::schema()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->params(), HnswBuildParams{});
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_TRUE(FlatIndex::schema()->field(0)->name() == "__flat_marker");
  EXPECT_EQ(FlatIndex::to_batch()->num_columns(), 0u);
}

arrow::RecordBatch graph_batch(std::vector<uint32_t> ids, std::vector<std::vector<uint32_t>> nbs, std::string meta,
                               bool null_id = false) {
  std::vector<int32_t> off{0}, doff{0};
  std::vector<uint32_t> flat;
  std::vector<float> dist;
  for (auto& l : nbs) {
    flat.insert(flat.end(), l.begin(), l.end());
    for (size_t i = 0; i < l.size(); ++i) dist.push_back(1.0f);
    off.push_back(static_cast<int32_t>(flat.size()));
    doff.push_back(static_cast<int32_t>(dist.size()));
  }
  auto s = HNSW::schema();
  arrow::ArrayRef id_col = arrow::UInt32Array::from_vector(ids);
  if (null_id) {
    std::vector<std::optional<uint32_t>> o(ids.begin(), ids.end());
    o[0].reset();
    id_col = arrow::UInt32Array::from_optional(o);
  }
  return *arrow::RecordBatch::try_new(
      s->with_metadata({{"vimra:hnsw", meta}}),
      {id_col,
       *arrow::ListArray::try_new(s->field(1)->data_type()->field(), arrow::Buffer::from_vector(std::move(off)),
                                  arrow::UInt32Array::from_vector(flat), std::nullopt),
       *arrow::ListArray::try_new(s->field(2)->data_type()->field(), arrow::Buffer::from_vector(std::move(doff)),
                                  arrow::Float32Array::from_vector(dist), std::nullopt)});
}

std::string meta(uint32_t entry, std::string offsets, int levels = 1) {
  return R"({"entry_point":)" + std::to_string(entry) + R"(,"params":{"max_level":)" + std::to_string(levels) +
         R"(,"m":2,"ef_construction":4,"prefetch_distance":null},"level_offsets":)" + offsets + "}";
}

// Level offsets for `rows` rows on level 0 and `levels` - 1 empty levels above it.
std::string many_empty_levels(int rows, int levels) {
  std::string offsets = "[0";
  for (int l = 0; l < levels; ++l) offsets += "," + std::to_string(rows);
  return offsets + "]";
}

std::vector<uint32_t> ids_to(uint32_t n) {
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

// Damaged batches are refused; none writes outside the nodes.
TEST(HnswPersistence, DamagedBatchesAreErrors) {
  EXPECT_TRUE(HNSW::load(graph_batch({0, 1}, {{1}, {0}}, meta(0, "[0,2]"))));
  // Many levels over few rows stay loadable while their entries are few.
  EXPECT_TRUE(HNSW::load(graph_batch({0, 1}, {{1}, {0}}, meta(0, many_empty_levels(2, 65535), 65535))));
  struct Case {
    arrow::RecordBatch batch;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {graph_batch({0, 1}, {{1}, {0}}, meta(0, "[0,1]")), "Damaged HNSW batch: level offsets"},
      {graph_batch({0, 1}, {{1}, {0}}, meta(0, "[1,2]")), "Damaged HNSW batch: level offsets"},
      {graph_batch({0, 1}, {{1}, {0}}, meta(0, "[0,2,1,2]", 3)), "Damaged HNSW batch: level offsets decrease"},
      {graph_batch({0, 1}, {{1}, {0}}, meta(0, "[0,2,2]", 1)), "Damaged HNSW batch: 2 stored levels"},
      {graph_batch({0, 1}, {{1}, {0}}, meta(2, "[0,2]")), "Damaged HNSW batch: entry point 2"},
      // 300 rows claiming the most levels the parameters can name: each node would get 65,535
      // entries, about 2 GB in all.
      {graph_batch(ids_to(300), std::vector<std::vector<uint32_t>>(300), meta(0, many_empty_levels(300, 65535), 65535)),
       "Damaged HNSW batch: 65535 levels of 300 nodes each"},
      {graph_batch({0, 7}, {{1}, {0}}, meta(0, "[0,2]")), "Damaged HNSW batch: node id 7"},
      {graph_batch({0, 1}, {{1}, {9}}, meta(0, "[0,2]")), "Damaged HNSW batch: neighbour id 9"},
      {graph_batch({0, 1}, {{1}, {0}}, meta(0, "[0,2]"), true), "Damaged HNSW batch: columns"},
      {graph_batch({0, 1}, {{1}, {0}}, R"({"entry_point":0,"params":{"max_level":1,"m":2,"m":3,"ef_construction":4},"level_offsets":[0,2]})"),
       "Failed to decode HNSW metadata: duplicate field `m`"},
  };
  for (auto& c : cases) {
    auto r = HNSW::load(c.batch);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  auto no_key = graph_batch({0}, {{}}, "x").with_schema_metadata({});
  EXPECT_EQ(HNSW::load(no_key).error().message(), "vimra:hnsw not found");
}

TEST(CentroidGraph, GateSearchAndAgreementWithBruteForce) {
  EXPECT_EQ(IndexSettings{}.hnsw_speedup(), SpeedupSetting::Automatic);
  EXPECT_EQ(IndexSettings{"ENABLED"}.hnsw_speedup(), SpeedupSetting::Automatic);
  EXPECT_EQ(IndexSettings{"yes"}.hnsw_speedup(), SpeedupSetting::Automatic);
  EXPECT_EQ(IndexSettings{"enabled"}.hnsw_speedup(), SpeedupSetting::Enabled);
  EXPECT_EQ(IndexSettings{"disabled"}.hnsw_speedup(), SpeedupSetting::Disabled);

  auto values = [](size_t n) { return arrow::Float32Array::from_vector(std::vector<float>(n, 1.0f)); };
  EXPECT_FALSE(*build_centroid_graph(values(999'999), 999'999, DistanceType::L2, SpeedupSetting::Automatic));
  EXPECT_FALSE(*build_centroid_graph(arrow::Float64Array::from_vector({1, 2}), 1, DistanceType::L2,
                                     SpeedupSetting::Enabled));
  EXPECT_FALSE(*build_centroid_graph(values(4), 2, DistanceType::L2, SpeedupSetting::Disabled));

  auto two = *build_centroid_graph(arrow::Float32Array::from_vector({0, 0, 10, 10}), 2, DistanceType::L2,
                                   SpeedupSetting::Enabled);
  ASSERT_TRUE(two);
  auto hit = search_nearest_centroid(*two, std::vector<float>{9, 9});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, 1u);
  EXPECT_EQ(hit->second, 2.0f);
  EXPECT_FALSE(search_nearest_centroid(*two, std::vector<float>{NAN, 0}));

  const size_t dim = 16, k = 1500;
  auto cents = clustered(k, dim, 150, 9, 0.2f);
  auto rows = clustered(3000, dim, 150, 9, 0.2f);
  auto cg = *build_centroid_graph(arrow::Float32Array::from_vector(cents), dim, DistanceType::L2,
                                  SpeedupSetting::Enabled);
  ASSERT_TRUE(cg);
  auto by_graph = KMeans::find_partitions<float>(cents, rows, dim, DistanceType::L2, &*cg);
  auto brute = KMeans::find_partitions<float>(cents, rows, dim, DistanceType::L2);
  size_t agree = 0;
  for (size_t i = 0; i < 3000; ++i) agree += by_graph->membership[i] == brute->membership[i];
  EXPECT_GE(static_cast<double>(agree) / 3000, 0.97);
}

// One graph searched from many threads at once: every search borrows a visited set from
// the graph's pool and must be done with it before another thread can take it. More
// threads than the pool holds keep it near empty, so a set handed back is taken at once.
TEST(CentroidGraph, SearchesFromManyThreadsAtOnceShareItsPoolSafely) {
  const size_t dim = 8, k = 1200;
  auto cents = clustered(k, dim, 120, 5, 0.2f);
  auto queries = clustered(400, dim, 120, 6, 0.2f);
  auto cg = *build_centroid_graph(arrow::Float32Array::from_vector(cents), dim, DistanceType::L2,
                                  SpeedupSetting::Enabled);
  ASSERT_TRUE(cg);
  std::vector<std::optional<std::pair<uint32_t, float>>> alone(400);
  for (size_t q = 0; q < 400; ++q) alone[q] = search_nearest_centroid(*cg, std::span(queries).subspan(q * dim, dim));
  std::atomic<size_t> differing{0};
  std::vector<std::thread> threads;
  const int thread_count = static_cast<int>(3 * std::max(4u, std::thread::hardware_concurrency()));
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 20; ++round) {
        for (size_t i = 0; i < 400; ++i) {
          const size_t q = (i * 7 + static_cast<size_t>(t) * 31 + round) % 400;
          if (search_nearest_centroid(*cg, std::span(queries).subspan(q * dim, dim)) != alone[q]) ++differing;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(differing.load(), 0u);
}

}  // namespace
}  // namespace vimra::index
