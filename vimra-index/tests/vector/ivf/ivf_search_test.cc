// The two sub-index searches over a partition's storage: the HNSW search (its exhaustive
// and graph strategies over hand-made graphs, bounds, ef, duplicates) and the flat search of
// every storage kind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;

// A one-level graph of n nodes whose neighbours `edges` gives.
HNSW graph(uint32_t n, const std::function<std::vector<uint32_t>(uint32_t)>& edges) {
  std::vector<uint32_t> ids, nbs;
  std::vector<float> ds;
  std::vector<int32_t> offs{0};
  for (uint32_t i = 0; i < n; ++i) {
    ids.push_back(i);
    for (uint32_t j : edges(i)) {
      nbs.push_back(j);
      ds.push_back(0.0f);
    }
    offs.push_back(static_cast<int32_t>(nbs.size()));
  }
  auto s = HNSW::schema();
  auto nb = arrow::ListArray::try_new(s->field(1)->data_type()->field(), arrow::Buffer::from_vector(std::vector<int32_t>(offs)),
                                      arrow::UInt32Array::from_vector(nbs), std::nullopt)
                .value();
  auto db = arrow::ListArray::try_new(s->field(2)->data_type()->field(), arrow::Buffer::from_vector(std::move(offs)),
                                      arrow::Float32Array::from_vector(ds), std::nullopt)
                .value();
  HnswMetadata md{0, HnswBuildParams{1, 4, 10, 2}, {0, n}};
  auto batch = arrow::RecordBatch::try_new(s->with_metadata({{"vimra:hnsw", md.to_json()}}),
                                           {arrow::UInt32Array::from_vector(std::move(ids)), nb, db})
                   .value();
  return HNSW::load(batch).value();
}

// Node i holds the 1-value vector i (its L2 distance to the query 0 is i squared) and the
// row id 500 + i.
FlatFloatStorage line(uint32_t n, std::vector<uint64_t> ids = {}) {
  std::vector<float> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(static_cast<float>(i));
  if (ids.empty()) {
    for (uint32_t i = 0; i < n; ++i) ids.push_back(500 + i);
  }
  return QuantKit<FlatQuantizer>::store(FlatQuantizer{1, DistanceType::L2}, std::move(ids), v);
}

std::set<uint64_t> ids_from(uint64_t first, uint64_t n) {
  std::set<uint64_t> out;
  for (uint64_t i = first; i < first + n; ++i) out.insert(i);
  return out;
}

TEST(HnswPartitionSearch, StrategiesBoundsEfAndDuplicates) {
  auto zero = arrow::Float32Array::from_vector({0.0f});
  // Node 0, the entry, reaches nothing: only the exhaustive scan can find other rows.
  HNSW isolated = graph(100, [](uint32_t i) { return i == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{0}; });
  auto storage = line(100);
  HnswSearchParams p{10, std::nullopt, std::nullopt};
  RowSetPrefilter nine(ids_from(510, 9)), ten(ids_from(510, 10));
  auto scanned = isolated.search(*zero, 3, p, storage, &nine);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(row_ids_of(*scanned), (std::vector<uint64_t>{510, 511, 512}));
  auto walked = isolated.search(*zero, 3, p, storage, &ten);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->num_rows(), 0) << "10 of 100 allowed: the graph is walked, and node 0 is not allowed";

  // Bounds: lower <= d < upper, on both strategies.
  HNSW chain = graph(100, [](uint32_t i) {
    std::vector<uint32_t> out;
    if (i > 0) out.push_back(i - 1);
    if (i < 99) out.push_back(i + 1);
    return out;
  });
  HnswSearchParams bounded{10, 4.0f, 9.0f};
  EXPECT_EQ(row_ids_of(*chain.search(*zero, 5, bounded, storage, nullptr)), (std::vector<uint64_t>{502}));
  HnswSearchParams scan_bounds{10, 121.0f, 144.0f};
  EXPECT_EQ(row_ids_of(*chain.search(*zero, 5, scan_bounds, storage, &nine)), (std::vector<uint64_t>{511}));

  // ef below k is refused first, even over no graph; k 0 and an empty graph give no rows.
  HNSW empty = HNSW::load(arrow::RecordBatch::new_empty(HNSW::schema())).value();
  for (const HNSW* g : {&chain, &empty}) {
    auto r = g->search(*zero, 5, HnswSearchParams{4, std::nullopt, std::nullopt}, storage, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ef must be greater than or equal to k");
  }
  EXPECT_EQ(chain.search(*zero, 0, p, storage, nullptr)->num_rows(), 0);
  auto none = empty.search(*zero, 3, p, storage, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_EQ(none->num_columns(), 2u);

  // Two nodes of one row id: the nearer is kept, and fewer than k rows come back.
  std::vector<uint64_t> dup_ids;
  for (uint64_t i = 0; i < 100; ++i) dup_ids.push_back(i == 1 ? 500 : 500 + i);
  auto dup = chain.search(*zero, 3, p, line(100, dup_ids), nullptr);
  ASSERT_TRUE(dup);
  EXPECT_EQ(row_ids_of(*dup), (std::vector<uint64_t>{500, 502}));

  // Infinite distances are outside the (finite) default bounds.
  auto inf = QuantKit<FlatQuantizer>::store(FlatQuantizer{1, DistanceType::L2}, {1, 2, 3}, {INFINITY, 1.0f, 2.0f});
  HNSW three = graph(3, [](uint32_t i) { return std::vector<uint32_t>{(i + 1) % 3, (i + 2) % 3}; });
  EXPECT_EQ(row_ids_of(*three.search(*zero, 3, p, inf, nullptr)), (std::vector<uint64_t>{2, 3}));
}

// A finished graph's bottom lists sit in equal slots; a stored graph with one list far
// longer than the rest keeps its nodes' lists instead. Either way the search walks the same
// graph.
TEST(HnswPartitionSearch, BottomSlotsAndNodeListsAgree) {
  auto storage = line(100);
  auto query = arrow::Float32Array::from_vector({50.4f});
  auto chain_edges = [](uint32_t i) {
    std::vector<uint32_t> out;
    if (i > 0) out.push_back(i - 1);
    if (i < 99) out.push_back(i + 1);
    return out;
  };
  HNSW chain = graph(100, chain_edges);
  HNSW hub = graph(100, [&](uint32_t i) {
    if (i != 99) return chain_edges(i);
    std::vector<uint32_t> all(99);
    std::iota(all.begin(), all.end(), 0u);
    return all;
  });
  EXPECT_EQ(chain.graph().bottom_stride, 3u);
  EXPECT_EQ(hub.graph().bottom_stride, 0u);
  const std::vector<uint64_t> want{550, 551, 549, 552, 548};
  HnswSearchParams p{10, std::nullopt, std::nullopt};
  EXPECT_EQ(row_ids_of(*chain.search(*query, 5, p, storage, nullptr)), want);
  EXPECT_EQ(row_ids_of(*hub.search(*query, 5, p, storage, nullptr)), want);
  chain.graph().bottom_stride = 0;  // the nodes' own lists
  EXPECT_EQ(row_ids_of(*chain.search(*query, 5, p, storage, nullptr)), want);
}

// A partition search over the node blocks (each bottom list beside its vector or codes)
// returns what the search over the graph's slots and the storage returns: the same rows in
// the same order with the same distance bits, with and without a prefilter or bounds, for
// float vectors under each distance and for scalar-quantized codes.
template <typename Storage>
void expect_blocks_agree(const Storage& storage, const std::vector<float>& queries, size_t dim) {
  auto g = SubKit<HNSW>::build(storage);
  auto blocks = NodeBlocks::pack(g->graph(), storage);
  ASSERT_NE(blocks, nullptr);
  ASSERT_EQ(blocks->len(), storage.len());
  EXPECT_EQ(blocks->block_bytes() % 64, 0u);
  EXPECT_GE(blocks->bytes(), blocks->block_bytes() * blocks->len());
  // The blocks place every node once, node 0 first, and hold each node's lists on every
  // level in their order, as positions.
  EXPECT_EQ(blocks->position_of(0), 0u);
  for (uint32_t p = 0; p < g->len(); ++p) {
    const uint32_t node = blocks->node_of(p);
    ASSERT_LT(node, g->len());
    ASSERT_EQ(blocks->position_of(node), p);
    for (uint16_t l = 0; l < g->params().max_level; ++l) {
      const auto want = FrozenLevelView{&g->graph(), l, l == 0}.neighbors(node);
      const auto got = l == 0 ? blocks->neighbors(p) : blocks->upper_neighbors(p, l);
      std::vector<uint32_t> mapped;
      for (uint32_t q : got) mapped.push_back(blocks->node_of(q));
      ASSERT_TRUE(std::equal(want.begin(), want.end(), mapped.begin(), mapped.end())) << "node " << node << " level " << l;
    }
  }
  const size_t n = storage.len();
  std::set<uint64_t> half, tenth;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 2 == 0) half.insert(1000 + i);
    if (i % 9 == 0) tenth.insert(1000 + i);
  }
  RowSetPrefilter every_other(half), few(tenth);
  struct Case {
    const char* what;
    const PreFilter* prefilter;
    HnswSearchParams params;
  };
  const Case cases[] = {
      {"plain", nullptr, {40, std::nullopt, std::nullopt}},
      {"every other row allowed", &every_other, {40, std::nullopt, std::nullopt}},
      {"a ninth allowed (scanned)", &few, {20, std::nullopt, std::nullopt}},
      {"bounds", nullptr, {30, 0.01f, 0.5f}},
  };
  // Bulk measures (a node's new neighbours in one call, over the storage and over the
  // blocks) give each node the bits of its single measure, and a beam over them walks as a
  // beam measuring one node at a time does.
  for (size_t q = 0; q < queries.size() / dim; ++q) {
    auto key = arrow::Float32Array::from_vector(
        std::vector<float>(queries.begin() + q * dim, queries.begin() + (q + 1) * dim));
    auto calc = storage.dist_calculator(*key);
    ASSERT_TRUE(calc);
    using Calc = std::decay_t<decltype(*calc)>;
    const PackedCalculator<Calc> packed{&*calc, blocks.get()};
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 37; ++i) ids.push_back(static_cast<uint32_t>((i * 97 + q * 31) % n));
    ids.push_back(ids[3]);
    std::vector<uint32_t> positions;
    for (uint32_t id : ids) positions.push_back(blocks->position_of(id));
    std::vector<float> bulk(ids.size()), from_blocks(ids.size());
    packed.distances(positions.data(), positions.size(), from_blocks.data());
    if constexpr (requires { calc->distances(ids.data(), ids.size(), bulk.data()); }) {
      calc->distances(ids.data(), ids.size(), bulk.data());
    } else {
      bulk = from_blocks;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint32_t want = std::bit_cast<uint32_t>(calc->distance(ids[i]));
      EXPECT_EQ(std::bit_cast<uint32_t>(bulk[i]), want) << "query " << q << " node " << ids[i];
      EXPECT_EQ(std::bit_cast<uint32_t>(from_blocks[i]), want) << "query " << q << " node " << ids[i];
    }
    struct OneAtATime {
      const Calc* c;
      float distance(uint32_t id) const { return c->distance(id); }
      std::vector<float> distance_all(size_t k) const { return c->distance_all(k); }
    };
    auto beam = [&](const auto& view, uint32_t entry, const auto& dist) {
      VisitedGenerator gen(n);
      Visited visited = gen.generate(n);
      auto out = beam_search<std::decay_t<decltype(view)>, std::decay_t<decltype(dist)>, Visited>(
          view, OrderedNode{entry, dist.distance(entry)}, 40, std::nullopt, std::nullopt, dist, nullptr, visited, 4);
      visited.reset();
      return out;
    };
    const FrozenLevelView slots{&g->graph(), 0, true};
    const auto one = beam(slots, 0, OneAtATime{&*calc}), over_storage = beam(slots, 0, *calc);
    auto over_blocks = beam(PackedLevelView{blocks.get()}, blocks->position_of(0), packed);
    for (OrderedNode& node : over_blocks) node.id = blocks->node_of(node.id);
    ASSERT_EQ(one.size(), over_storage.size());
    ASSERT_EQ(one.size(), over_blocks.size());
    for (size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(over_storage[i].id, one[i].id);
      EXPECT_EQ(over_blocks[i].id, one[i].id);
      EXPECT_EQ(std::bit_cast<uint32_t>(over_storage[i].distance), std::bit_cast<uint32_t>(one[i].distance));
      EXPECT_EQ(std::bit_cast<uint32_t>(over_blocks[i].distance), std::bit_cast<uint32_t>(one[i].distance));
    }
  }
  // The same storage serving its rows from the blocks' copies, as a loaded partition's does:
  // it holds no vectors of its own, reads back in row order as the stored batch, and every
  // measure and search over it gives the bits of the storage that holds them.
  Storage placed = storage;
  ASSERT_TRUE(placed.place_rows(NodeBlocks::placed_rows(blocks)));
  EXPECT_TRUE(placed.rows_placed());
  EXPECT_FALSE(placed.place_rows(NodeBlocks::placed_rows(blocks))) << "placed once";
  ASSERT_EQ(placed.len(), n);
  for (const auto& held : placed.held_batches()) EXPECT_EQ(held.num_columns(), 1) << "the row ids alone";
  const auto stored = storage.to_batches(), read_back = placed.to_batches();
  ASSERT_EQ(read_back.size(), 1u);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(read_back[0].equals(stored[0]));
  EXPECT_EQ(placed.debug_string(), storage.debug_string());
  // A remap rewrites the rows as the storage holding them does: one replaced, one dropped.
  const RowIdMap map{{1003, 7003}, {1004, std::nullopt}};
  auto remapped_placed = placed.remap(map), remapped = storage.remap(map);
  ASSERT_TRUE(remapped_placed && remapped);
  EXPECT_FALSE(remapped_placed->rows_placed());
  ASSERT_EQ(remapped_placed->len(), n - 1);
  EXPECT_TRUE(remapped_placed->to_batches()[0].equals(remapped->to_batches()[0]));
  for (uint32_t a = 0; a < n; a += 97) {
    for (uint32_t b2 = 0; b2 < n; b2 += 131) {
      EXPECT_EQ(std::bit_cast<uint32_t>(placed.distance_between(a, b2)),
                std::bit_cast<uint32_t>(storage.distance_between(a, b2)));
      EXPECT_EQ(std::bit_cast<uint32_t>(placed.dist_calculator_from_id(a).distance(b2)),
                std::bit_cast<uint32_t>(storage.dist_calculator_from_id(a).distance(b2)));
    }
  }
  for (size_t q = 0; q < queries.size() / dim; ++q) {
    auto key = arrow::Float32Array::from_vector(
        std::vector<float>(queries.begin() + q * dim, queries.begin() + (q + 1) * dim));
    auto want = storage.dist_calculator(*key), got = placed.dist_calculator(*key);
    ASSERT_TRUE(want && got);
    const std::vector<float> all_want = want->distance_all(10), all_got = got->distance_all(10);
    ASSERT_EQ(all_got.size(), all_want.size());
    std::vector<uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    std::reverse(ids.begin(), ids.end());
    std::vector<float> bulk_want(n), bulk_got(n);
    if constexpr (requires { got->distances(ids.data(), ids.size(), bulk_got.data()); }) {
      want->distances(ids.data(), ids.size(), bulk_want.data());
      got->distances(ids.data(), ids.size(), bulk_got.data());
    }
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(all_got[i]), std::bit_cast<uint32_t>(all_want[i])) << "query " << q << " row " << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(got->distance(i)), std::bit_cast<uint32_t>(want->distance(i)));
      ASSERT_EQ(std::bit_cast<uint32_t>(bulk_got[i]), std::bit_cast<uint32_t>(bulk_want[i]));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t q = 0; q < queries.size() / dim; ++q) {
      auto key = arrow::Float32Array::from_vector(
          std::vector<float>(queries.begin() + q * dim, queries.begin() + (q + 1) * dim));
      auto slots = g->search(*key, 10, c.params, storage, c.prefilter);
      auto packed = g->search(*key, 10, c.params, storage, c.prefilter, blocks.get());
      auto over_placed = g->search(*key, 10, c.params, placed, c.prefilter, blocks.get());
      auto placed_alone = g->search(*key, 10, c.params, placed, c.prefilter);
      ASSERT_TRUE(slots && packed && over_placed && placed_alone);
      for (const auto* other : {&*packed, &*over_placed, &*placed_alone}) {
        EXPECT_EQ(row_ids_of(*other), row_ids_of(*slots)) << "query " << q;
        const auto a = distances_of(*other), b = distances_of(*slots);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]));
      }
    }
  }
}

TEST(HnswPartitionSearch, NodeBlocksGiveTheSameRowsAndDistances) {
  const size_t dim = 24, n = 1500;
  const auto values = clustered(n, dim, 12, 29, 0.1f);
  // Stored rows moved a little: each query has near rows, and the bounds cut among them.
  std::vector<float> queries;
  for (size_t q = 0; q < 25; ++q) {
    for (size_t j = 0; j < dim; ++j) queries.push_back(values[(q * 53 % n) * dim + j] + 0.03f);
  }
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 1000);
  for (DistanceType dt : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot}) {
    SCOPED_TRACE("flat " + std::string(linalg::to_string(dt)));
    expect_blocks_agree(QuantKit<FlatQuantizer>::store(FlatQuantizer{dim, dt}, ids, values), queries, dim);
  }
  const ScalarQuantizer sq = QuantKit<ScalarQuantizer>::train(values, dim, DistanceType::L2);
  for (DistanceType dt : {DistanceType::L2, DistanceType::Dot}) {
    SCOPED_TRACE("sq " + std::string(linalg::to_string(dt)));
    expect_blocks_agree(QuantKit<ScalarQuantizer>::store(sq, ids, values, dt), queries, dim);
  }
  // No blocks for a graph that keeps its nodes' lists, or over storage of another length.
  auto storage = line(100);
  HNSW hub = graph(100, [](uint32_t i) {
    std::vector<uint32_t> all(i == 99 ? 99 : 1);
    std::iota(all.begin(), all.end(), i == 99 ? 0u : i + 1);
    return all;
  });
  EXPECT_EQ(NodeBlocks::pack(hub.graph(), storage), nullptr);
  HNSW chain = graph(50, [](uint32_t i) { return std::vector<uint32_t>{(i + 1) % 50}; });
  EXPECT_EQ(NodeBlocks::pack(chain.graph(), storage), nullptr);
  EXPECT_NE(NodeBlocks::pack(chain.graph(), line(50)), nullptr);
}

// A block's list is counted over its whole room, four words to a compare and then the rest:
// lists of every length up to rooms of one to nine ids (whole groups of four, a tail, both)
// must read back as each node's own list, mapped to positions and back.
TEST(HnswPartitionSearch, NodeBlockListsReadBackAtEveryLength) {
  const uint32_t n = 40;
  for (uint32_t room = 1; room <= 9; ++room) {
    SCOPED_TRACE(fmt::format("room {}", room));
    auto edges = [&](uint32_t i) {
      std::vector<uint32_t> list;
      for (uint32_t k = 1; k <= (i * 7 + 3) % (room + 1); ++k) list.push_back((i + k * 3) % n);
      return list;
    };
    HNSW g = graph(n, edges);
    auto blocks = NodeBlocks::pack(g.graph(), line(n));
    ASSERT_NE(blocks, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<uint32_t> back;
      for (uint32_t p : blocks->neighbors(blocks->position_of(i))) back.push_back(blocks->node_of(p));
      EXPECT_EQ(back, edges(i)) << "node " << i;
    }
  }
}

// The node blocks place the nodes in graph order, so the search runs over positions that
// are not the node ids: what it returns must not show it. Hand-made graphs where that order
// is far from the ids: ties among many equal vectors (their order is the beam's, never the
// ids'), rows the prefilter drops (deleted rows: walked and scanned), row ids held twice, a
// part of the graph node 0 does not reach, and a partition of one node.
TEST(HnswPartitionSearch, GraphOrderedBlocksAnswerAsTheNodeIds) {
  const uint32_t n = 240;
  // Vector i is the 1-value floor(i / 6): six nodes at each distance from any query.
  std::vector<float> values;
  for (uint32_t i = 0; i < n; ++i) values.push_back(static_cast<float>(i / 6));
  std::vector<uint64_t> ids(n), twice(n);
  std::iota(ids.begin(), ids.end(), 500);
  for (uint32_t i = 0; i < n; ++i) twice[i] = 500 + i / 2;
  const auto storage = QuantKit<FlatQuantizer>::store(FlatQuantizer{1, DistanceType::L2}, ids, values);
  const auto paired = QuantKit<FlatQuantizer>::store(FlatQuantizer{1, DistanceType::L2}, twice, values);
  // Lists that jump across the ids, so that the breadth-first order is no renumbering of
  // them; and a graph whose node 0 reaches only the nodes below 100.
  HNSW scattered = graph(n, [&](uint32_t i) {
    return std::vector<uint32_t>{(i * 7 + 3) % n, (i * 11 + 5) % n, (i + n - 1) % n, (i + 1) % n};
  });
  HNSW split = graph(n, [&](uint32_t i) {
    const uint32_t base = i < 100 ? 0 : 100, size = i < 100 ? 100 : n - 100;
    return std::vector<uint32_t>{base + (i - base) * 13 % size, base + (i - base + 1) % size};
  });
  std::set<uint64_t> kept, few;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 3 != 1) kept.insert(500 + i);
    if (i % 17 == 4) few.insert(500 + i);
  }
  RowSetPrefilter not_deleted(kept), scanned(few);
  struct Case {
    const char* what;
    const HNSW* graph;
    const FlatFloatStorage* storage;
    const PreFilter* prefilter;
    size_t k;
    HnswSearchParams params;
  };
  const Case cases[] = {
      {"ties", &scattered, &storage, nullptr, 20, {30, std::nullopt, std::nullopt}},
      {"ties under bounds", &scattered, &storage, nullptr, 20, {40, 4.0f, 49.0f}},
      {"deleted rows walked", &scattered, &storage, &not_deleted, 15, {25, std::nullopt, std::nullopt}},
      {"deleted rows scanned", &scattered, &storage, &scanned, 5, {10, std::nullopt, std::nullopt}},
      {"row ids held twice", &scattered, &paired, &not_deleted, 12, {24, std::nullopt, std::nullopt}},
      {"part of the graph unreached", &split, &storage, nullptr, 10, {20, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto blocks = NodeBlocks::pack(c.graph->graph(), *c.storage);
    ASSERT_NE(blocks, nullptr);
    std::vector<uint32_t> placed;
    size_t moved = 0;
    for (uint32_t p = 0; p < n; ++p) {
      placed.push_back(blocks->node_of(p));
      moved += blocks->node_of(p) != p;
    }
    std::sort(placed.begin(), placed.end());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(placed[i], i);
    EXPECT_GT(moved, n / 2) << "the order is not the ids'";
    for (float at : {0.0f, 7.0f, 19.5f, 33.0f}) {
      auto key = arrow::Float32Array::from_vector({at});
      auto by_id = c.graph->search(*key, c.k, c.params, *c.storage, c.prefilter);
      auto by_position = c.graph->search(*key, c.k, c.params, *c.storage, c.prefilter, blocks.get());
      ASSERT_TRUE(by_id && by_position);
      EXPECT_GT(by_id->num_rows(), 0) << "query " << at;
      EXPECT_EQ(row_ids_of(*by_position), row_ids_of(*by_id)) << "query " << at;
      const auto a = distances_of(*by_position), b = distances_of(*by_id);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]));
    }
    // The searches' sets came from the graph's pool (filled with empty generators at load)
    // and went back clean; a walk under a prefilter holds two at once.
    VisitedPool& pool = c.graph->visited_pool();
    std::vector<std::unique_ptr<VisitedGenerator>> held;
    for (auto g = pool.try_pop(); g != nullptr; g = pool.try_pop()) held.push_back(std::move(g));
    EXPECT_LE(held.size(), pool.capacity());
    size_t grown = 0;
    for (const auto& g : held) {
      EXPECT_TRUE(g->all_clear());
      grown += g->capacity() >= n ? 1 : 0;
    }
    EXPECT_GE(grown, c.prefilter == &not_deleted ? 2u : 1u) << "sets drawn from the graph's pool";
    for (auto& g : held) pool.try_push(std::move(g));
  }
  // One node: placed at position 0 with an empty list, and found.
  HNSW one = graph(1, [](uint32_t) { return std::vector<uint32_t>{}; });
  const auto single = line(1);
  auto blocks = NodeBlocks::pack(one.graph(), single);
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->node_of(0), 0u);
  EXPECT_TRUE(blocks->neighbors(0).empty());
  auto key = arrow::Float32Array::from_vector({3.0f});
  auto found = one.search(*key, 1, HnswSearchParams{1, std::nullopt, std::nullopt}, single, nullptr, blocks.get());
  ASSERT_TRUE(found);
  EXPECT_EQ(row_ids_of(*found), (std::vector<uint64_t>{500}));
  EXPECT_EQ(distances_of(*found), (std::vector<float>{9.0f}));
}

// The partition search's own part: the beam width it gives a graph when the query names
// none (k' + k'/2), and the partitions it ranks for a query.
TEST(HnswPartitionSearch, DefaultEfIsHalfAgainK) {
  // A chain 0 -> 1 -> 2 -> 3 at distances 1, 4, 6.25 and 0 from the query: a beam of two
  // stops at node 2, which is farther than both results; a beam of three goes on through
  // it to node 3, the nearest.
  IndexDir dir;
  auto storage = QuantKit<FlatQuantizer>::store(FlatQuantizer{1, DistanceType::L2}, {500, 501, 502, 503},
                                                {1.0f, 2.0f, 2.5f, 0.0f});
  auto chain = std::make_shared<const HNSW>(
      graph(4, [](uint32_t i) { return i < 3 ? std::vector<uint32_t>{i + 1} : std::vector<uint32_t>{}; }));
  std::vector<PartitionBuildResult<HNSW, FlatQuantizer>> items;
  items.push_back(BuiltPartition<HNSW, FlatQuantizer>{storage, chain, 0.0});
  ASSERT_TRUE((merge_partitions<HNSW, FlatQuantizer>(*dir.store, dir.dir(),
                                                     IvfModel::create(fsl<Float32Type>({0.0f}, 1), 0.0),
                                                     FlatQuantizer{1, DistanceType::L2}, DistanceType::L2, nullptr,
                                                     stream_of(std::move(items)))));
  auto index = dir.open<HNSW, FlatQuantizer>();
  ASSERT_TRUE(index) << index.error();
  NoOpMetricsCollector none;
  VectorQuery q;
  q.key = arrow::Float32Array::from_vector({0.0f});
  q.k = 2;
  auto found = (*index)->search_in_partition(0, q, nullptr, none);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(row_ids_of(*found), (std::vector<uint64_t>{503, 500}));
  q.ef = 2;
  EXPECT_EQ(row_ids_of(*(*index)->search_in_partition(0, q, nullptr, none)), (std::vector<uint64_t>{500, 501}));
  // k 1 with a refine factor of 2 is k' 2: the same beam of three.
  q.ef.reset();
  q.k = 1;
  q.refine_factor = 2;
  EXPECT_EQ(row_ids_of(*(*index)->search_in_partition(0, q, nullptr, none)), (std::vector<uint64_t>{503, 500}));
}

TEST(IvfPartitionProbe, CentroidsRankedByTheIndexDistanceCosineByL2) {
  // From the query (1, 0) the centroid (10, 0) is nearer by angle and by dot product, the
  // centroid (0.5, 0.5) by L2.
  struct Case {
    DistanceType dt;
    uint32_t nearest;
  };
  for (const Case& c : {Case{DistanceType::L2, 1}, Case{DistanceType::Cosine, 1}, Case{DistanceType::Dot, 0}}) {
    SCOPED_TRACE(linalg::to_string(c.dt));
    IndexDir dir;
    std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> items(2);
    ASSERT_TRUE((merge_partitions<FlatIndex, FlatQuantizer>(
        *dir.store, dir.dir(), IvfModel::create(fsl<Float32Type>({10.0f, 0.0f, 0.5f, 0.5f}, 2), 0.0),
        FlatQuantizer{2, c.dt}, c.dt, nullptr, stream_of(std::move(items)))));
    auto index = dir.open<FlatIndex, FlatQuantizer>();
    ASSERT_TRUE(index) << index.error();
    VectorQuery q;
    q.key = arrow::Float32Array::from_vector({1.0f, 0.0f});
    q.k = 1;
    // No probe limit: every partition, nearest first.
    auto all = (*index)->find_partitions(q);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->ids->length(), 2);
    EXPECT_EQ(all->ids->value(0), c.nearest);
    EXPECT_EQ(all->ids->value(1), 1 - c.nearest);
    q.maximum_nprobes = 1;
    EXPECT_EQ((*index)->find_partitions(q)->ids->length(), 1);
  }
}

// Few of many rows (the heap of the k nearest): the distances are the k smallest admitted
// ones in order, ties (distances repeat every 50 rows) and a NaN row included, each row
// once and with its own distance; no row wanted is an empty answer whatever the
// partition's size. Each column of the answer, of any length, reports the bytes of a
// buffer of its own rows (what a memory pool is charged for it).
TEST(FlatPartitionSearch, FewOfManyAreTheNearestAdmitted) {
  const size_t n = 301;
  std::vector<uint64_t> ids(n);
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 1000 + i, values[i] = static_cast<float>((i * 37) % 50) - 20.0f;
  values[17] = std::nanf("");
  auto storage = QuantKit<FlatQuantizer>::store(FlatQuantizer{1, DistanceType::L2}, ids, values);
  auto q = arrow::Float32Array::from_vector({0.5f});
  auto distance_of = [&](uint64_t id) {
    const float e = values[id - 1000] - 0.5f;
    return e * e;
  };
  struct Case {
    size_t k;
    std::optional<float> lower, upper;
  };
  for (const Case& c : {Case{0, {}, {}}, Case{1, {}, {}}, Case{10, {}, {}}, Case{30, {}, {}}, Case{10, 30.0f, 200.0f},
                        Case{16, {}, {}}, Case{17, {}, {}}, Case{64, {}, {}}, Case{65, {}, {}}, Case{200, {}, {}}}) {
    SCOPED_TRACE("k=" + std::to_string(c.k));
    SearchWorkCounters counters;
    auto got = FlatIndex::search(*q, c.k, c.lower, c.upper, storage, nullptr, counters);
    ASSERT_TRUE(got) << got.error();
    std::vector<float> admitted;
    for (uint64_t id : ids) {
      const float d = distance_of(id);
      const bool bounded = c.lower || c.upper;
      const bool in = bounded ? c.lower.value_or(-FLT_MAX) <= d && d < c.upper.value_or(FLT_MAX) : !std::isnan(d);
      if (in) admitted.push_back(d);
    }
    std::sort(admitted.begin(), admitted.end());
    admitted.resize(std::min(c.k, admitted.size()));
    const std::vector<uint64_t> got_ids = row_ids_of(*got);
    const std::vector<float> got_distances = distances_of(*got);
    EXPECT_EQ(got_distances, admitted);
    EXPECT_EQ(std::set<uint64_t>(got_ids.begin(), got_ids.end()).size(), got_ids.size());
    for (size_t i = 0; i < got_ids.size(); ++i) EXPECT_EQ(got_distances[i], distance_of(got_ids[i]));
    const auto rows = static_cast<int64_t>(got->num_rows());
    EXPECT_EQ(got->column(0)->memory_size(), rows * 4);
    EXPECT_EQ(got->column(1)->memory_size(), rows * 8);
    EXPECT_EQ(got->memory_size(), rows * 12);
    if (rows > 0) {
      EXPECT_NE(got->column(0)->data().buffers[0].allocation_ptr(), got->column(1)->data().buffers[0].allocation_ptr());
    }
  }
}

TEST(FlatPartitionSearch, FloatBinaryAndCounters) {
  SearchWorkCounters counters;
  // Cosine against a zero vector is NaN: never returned, bounds or not.
  auto cos = QuantKit<FlatQuantizer>::store(FlatQuantizer{2, DistanceType::Cosine}, {1, 2, 3}, {0, 0, 1, 0, 0, 1});
  auto q = arrow::Float32Array::from_vector({1.0f, 0.0f});
  auto r = FlatIndex::search(*q, 10, std::nullopt, std::nullopt, cos, nullptr, counters);
  ASSERT_TRUE(r);
  EXPECT_EQ(row_ids_of(*r), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(counters.comparisons, 3u);
  RowSetPrefilter all(ids_from(1, 3));
  EXPECT_EQ(row_ids_of(*FlatIndex::search(*q, 10, std::nullopt, std::nullopt, cos, &all, counters)),
            (std::vector<uint64_t>{2, 3}));
  // Dot below zero passes an upper bound alone; the largest dot product comes first.
  auto dot = QuantKit<FlatQuantizer>::store(FlatQuantizer{2, DistanceType::Dot}, {1, 2, 3}, {1, 0, 3, 0, 2, 0});
  auto d = FlatIndex::search(*q, 10, std::nullopt, 0.5f, dot, nullptr, counters);
  ASSERT_TRUE(d);
  EXPECT_EQ(row_ids_of(*d), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(distances_of(*d), (std::vector<float>{-2.0f, -1.0f, 0.0f}));
  // Equal bounds admit nothing; a distance equal to the lower bound is admitted.
  EXPECT_EQ(FlatIndex::search(*q, 10, -1.0f, -1.0f, dot, nullptr, counters)->num_rows(), 0);
  EXPECT_EQ(row_ids_of(*FlatIndex::search(*q, 10, -1.0f, 0.0f, dot, nullptr, counters)), (std::vector<uint64_t>{3}));
  // A prefilter: only the rows its mask selects are measured.
  RowSetPrefilter two({2});
  EXPECT_EQ(row_ids_of(*FlatIndex::search(*q, 10, std::nullopt, std::nullopt, dot, &two, counters)),
            (std::vector<uint64_t>{2}));

  // Hamming, whatever distance the binary storage records: 0x0F 0x00 against 0x00 0x01 is 5.
  auto bin = FlatBinStorage::try_from_batch(two_columns("flat", {7, 8}, fsl<arrow::UInt8Type>({0x00, 0x01, 0x0F, 0x00}, 2)),
                                            FlatMetadata{2}, DistanceType::L2)
                 .value();
  auto b = FlatIndex::search(*arrow::UInt8Array::from_vector({0x0F, 0x00}), 10, std::nullopt, std::nullopt, bin, nullptr,
                             counters);
  ASSERT_TRUE(b);
  EXPECT_EQ(row_ids_of(*b), (std::vector<uint64_t>{8, 7}));
  EXPECT_EQ(distances_of(*b), (std::vector<float>{0.0f, 5.0f}));
  EXPECT_EQ(FlatIndex::search(*q, 0, std::nullopt, std::nullopt, dot, nullptr, counters)->num_rows(), 0);
}

TEST(FlatPartitionSearch, ScalarWorkedExamples) {
  SearchWorkCounters c;
  ScalarQuantizer unit{{2, 8, {0.0, 1.0}}};
  // L2 over codes: q = (0, 255) against (255, 255) is 255^2 / 65025 = 1.
  auto l2 = QuantKit<ScalarQuantizer>::store(unit, {1, 2}, {1, 1, 0, 1});
  auto r = FlatIndex::search(*arrow::Float32Array::from_vector({0.0f, 1.0f}), 2, std::nullopt, std::nullopt, l2,
                             nullptr, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(row_ids_of(*r), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(distances_of(*r), (std::vector<float>{0.0f, 1.0f}));
  // Dot: one minus the dot product of the decoded vectors.
  auto dot = QuantKit<ScalarQuantizer>::store(unit, {1, 2}, {1, 1, 0, 1}, DistanceType::Dot);
  auto d = FlatIndex::search(*arrow::Float32Array::from_vector({1.0f, 1.0f}), 2, std::nullopt, std::nullopt, dot,
                             nullptr, c);
  ASSERT_TRUE(d);
  EXPECT_EQ(row_ids_of(*d), (std::vector<uint64_t>{1, 2}));
  EXPECT_FLOAT_EQ(distances_of(*d)[0], -1.0f);
  EXPECT_NEAR(distances_of(*d)[1], 0.0f, 1e-6);
  // Several chunks read as one run of rows, in chunk order.
  auto a = l2.to_batches()[0];
  auto chunked = ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0.0, 1.0}, {a, a.slice(0, 0), a}).value();
  auto all = FlatIndex::search(*arrow::Float32Array::from_vector({0.0f, 1.0f}), 10, std::nullopt, std::nullopt, chunked,
                               nullptr, c);
  EXPECT_EQ(row_ids_of(*all), (std::vector<uint64_t>{2, 2, 1, 1}));
  EXPECT_EQ(chunked.dist_calculator(*arrow::Float32Array::from_vector({0.0f, 1.0f}))->distance_all(0),
            (std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f}));
}

// 4-bit product codes: the first max(k, 200) rows and the last incomplete block are exact,
// the rest come from the byte table.
TEST(FlatPartitionSearch, ProductFourBitExactRows) {
  const size_t n = 1000, dim = 8;
  auto rows = clustered(n, dim, 5, 9, 0.3f);
  auto pq = QuantKit<ProductQuantizer>::train(rows, dim, DistanceType::L2);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  auto storage = QuantKit<ProductQuantizer>::store(pq, ids, rows);
  auto query = arrow::Float32Array::from_vector({rows.begin() + 3 * dim, rows.begin() + 4 * dim});
  auto calc = storage.dist_calculator(*query).value();
  SearchWorkCounters c;
  auto all = FlatIndex::search(*query, 1000, std::nullopt, std::nullopt, storage, nullptr, c).value();
  auto found = row_ids_of(all);
  auto dist = distances_of(all);
  std::vector<float> at(n);
  for (size_t i = 0; i < found.size(); ++i) at[found[i]] = dist[i];
  // k' = 10 keeps the first 200 exact; k' = 1000 made every row exact here, so ask again.
  auto ten = calc.distance_all(10);
  size_t approximate = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool exact = i < 200 || i >= 992;
    // Exact sums, up to the order of their additions.
    const float want = calc.distance(static_cast<uint32_t>(i));
    if (exact) {
      EXPECT_NEAR(ten[i], want, 1e-5f) << i;
    } else if (std::abs(ten[i] - want) > 1e-4f) {
      ++approximate;
    }
    EXPECT_NEAR(at[i], want, 1e-5f) << "k' 1000: every row exact";
  }
  EXPECT_GT(approximate, 0u);
  EXPECT_EQ(c.comparisons, n);
}

// Many rows of a few codes: most distances tie. Each partition's answer is the head of its
// sorted candidates: the k smallest distances in order, each row once with its own distance,
// through partitions of other sizes (either side of the comparison sort's limit) searched one
// after another on the same thread, whose kept rooms must not leak rows.
TEST(FlatPartitionSearch, ProductEightBitTiesAreTheSortedHeadAcrossPartitions) {
  const size_t dim = 4, m = 2;
  // Centroid j of every sub-vector is (j, j): code c of a sub-vector is c away per value.
  std::vector<float> book;
  for (size_t j = 0; j < 256; ++j) book.insert(book.end(), dim, static_cast<float>(j));
  auto codebook = fsl<Float32Type>(book, static_cast<int32_t>(dim));
  std::mt19937 rng(17);
  // Codes of 3 values tie nearly everywhere; of all 256, seldom.
  for (auto [dt, spread] : {std::pair{DistanceType::L2, 3u}, std::pair{DistanceType::Dot, 3u},
                            std::pair{DistanceType::L2, 256u}, std::pair{DistanceType::Dot, 256u}}) {
    for (size_t rows : {size_t{1000}, size_t{37}, size_t{400}, size_t{3}, size_t{2000}, size_t{195}}) {
      std::vector<uint8_t> codes(rows * m);
      for (auto& c : codes) c = static_cast<uint8_t>(rng() % spread);
      std::vector<uint64_t> ids(rows);
      for (size_t i = 0; i < rows; ++i) ids[i] = 5000 * rows + i;
      auto storage = ProductQuantizationStorage::create(
                         codebook, two_columns("__pq_code", ids, fsl<arrow::UInt8Type>(codes, static_cast<int32_t>(m))),
                         8, m, dim, dt, false)
                         .value();
      auto query = arrow::Float32Array::from_vector({0.5f, 0.5f, 1.0f, 1.0f});
      const std::vector<float> all = storage.dist_calculator(*query).value().distance_all(0);
      ASSERT_EQ(all.size(), rows);
      std::vector<int32_t> sorted_keys;
      for (float d : all) sorted_keys.push_back(total_order_key(d));
      std::sort(sorted_keys.begin(), sorted_keys.end());
      for (size_t k : {size_t{1}, size_t{4}, size_t{10}, size_t{40}, size_t{64}, size_t{200}, size_t{5000}}) {
        SCOPED_TRACE(fmt::format("{} rows {} k {} spread {}", rows, dt == DistanceType::Dot ? "dot" : "l2", k, spread));
        SearchWorkCounters counters;
        auto got = FlatIndex::search(*query, k, std::nullopt, std::nullopt, storage, nullptr, counters);
        ASSERT_TRUE(got) << got.error();
        const std::vector<uint64_t> got_ids = row_ids_of(*got);
        const std::vector<float> got_distances = distances_of(*got);
        std::vector<int32_t> got_keys;
        for (float d : got_distances) got_keys.push_back(total_order_key(d));
        EXPECT_EQ(got_keys, std::vector<int32_t>(sorted_keys.begin(), sorted_keys.begin() + std::min(k, rows)));
        EXPECT_EQ(std::set<uint64_t>(got_ids.begin(), got_ids.end()).size(), got_ids.size());
        for (size_t i = 0; i < got_ids.size(); ++i) {
          ASSERT_GE(got_ids[i], ids.front());
          ASSERT_LE(got_ids[i], ids.back());
          EXPECT_EQ(std::bit_cast<uint32_t>(got_distances[i]), std::bit_cast<uint32_t>(all[got_ids[i] - ids.front()]));
        }
        EXPECT_EQ(counters.comparisons, rows);
      }
    }
  }
}

// The candidates' sort, by comparison for a few and by digits for many: every candidate once
// with its own distance, ascending in the total order of floats (negative NaN first,
// positive NaN last, -0 before +0), equal distances by row, however many share a distance or
// a leading digit.
TEST(FlatPartitionSearch, CandidateSortIsTheTotalOrderThenTheRow) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {nan, -0.0f, 0.0f, inf, -inf, -nan, std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min()};
  std::mt19937 rng(5);
  std::vector<uint64_t> spare;
  for (size_t rows : {size_t{0}, size_t{1}, size_t{2}, size_t{1024}, size_t{1025}, size_t{5000}, size_t{70000}}) {
    // 0: a fresh value for every row; 1: all equal; 5: a few values; 1000: every scale.
    for (unsigned distinct : {0u, 1u, 5u, 1000u}) {
      SCOPED_TRACE(fmt::format("rows {} distinct {}", rows, distinct));
      std::vector<OrderedNode> nodes(rows);
      for (size_t i = 0; i < rows; ++i) {
        float d = distinct == 0 ? std::uniform_real_distribution<float>(10, 11)(rng) : static_cast<float>(rng() % distinct);
        if (distinct == 1000u) d = std::ldexp(d - 500.0f, static_cast<int>(rng() % 200) - 100);
        nodes[i] = {static_cast<uint32_t>(i), d};
      }
      if (distinct != 1) {
        for (size_t s = 0; s < std::size(specials) && 3 * s + 2 < rows; ++s) nodes[3 * s + 2].distance = specials[s];
      }
      std::vector<std::pair<int32_t, uint32_t>> want;
      std::vector<uint64_t> keys;
      for (const OrderedNode& n : nodes) {
        want.push_back({total_order_key(n.distance), n.id});
        keys.push_back(hnsw_detail::candidate_key(n.id, n.distance));
      }
      std::sort(want.begin(), want.end());
      const std::span<const uint64_t> sorted = hnsw_detail::sort_candidates(keys, spare);
      ASSERT_EQ(sorted.size(), rows);
      for (size_t i = 0; i < rows; ++i) {
        const OrderedNode got = hnsw_detail::candidate_node(sorted[i]);
        ASSERT_EQ(got.id, want[i].second) << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(got.distance), std::bit_cast<uint32_t>(nodes[got.id].distance)) << i;
      }
    }
  }
}

// The partitions a query probes are the head of the ranking of all of them by distance in
// the total order of floats, ties to the lower partition, whatever the count asked for (few
// of many, a small model, all): with runs of equal distances, and with a NaN distance of
// either sign, which ranks first or last as its order puts it.
TEST(IvfModelRanking, ProbedPartitionsAreTheHeadOfTheRanking) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(21);
  for (size_t n : {size_t{3}, size_t{40}, size_t{600}, size_t{1024}, size_t{3000}}) {
    // 0: no NaN; 1: a NaN; 2: a NaN with its sign set.
    for (int nans : {0, 1, 2}) {
      // One value per centroid, the query at 0: a centroid's distance is its value squared,
      // and values repeat (ties), with infinities among them.
      std::vector<float> values(n);
      for (float& v : values) v = static_cast<float>(rng() % 97) - 48.0f;
      values[n / 2] = inf;
      if (nans == 1) values[n / 3] = nan;
      if (nans == 2) values[n / 3] = -nan;
      const IvfModel model = IvfModel::create(fsl<Float32Type>(values, 1), std::nullopt);
      const auto query = arrow::Float32Array::from_vector({0.0f});
      auto all = model.find_partitions(*query, n, DistanceType::L2);
      ASSERT_TRUE(all) << all.error();
      ASSERT_EQ(all->ids->length(), static_cast<int64_t>(n));
      std::vector<uint64_t> want;
      for (int64_t i = 0; i < all->ids->length(); ++i) {
        want.push_back(hnsw_detail::candidate_key(all->ids->value(i), all->distances->value(i)));
      }
      ASSERT_TRUE(std::is_sorted(want.begin(), want.end()));
      if (nans != 0) {
        EXPECT_EQ(all->ids->value(nans == 1 ? static_cast<int64_t>(n) - 1 : 0), n / 3);
      }
      for (uint64_t nprobes : {uint64_t{1}, uint64_t{2}, uint64_t{8}, uint64_t{32}, uint64_t{n - 1}}) {
        SCOPED_TRACE(fmt::format("n {} nans {} nprobes {}", n, nans, nprobes));
        auto some = model.find_partitions(*query, nprobes, DistanceType::L2);
        ASSERT_TRUE(some) << some.error();
        ASSERT_EQ(some->ids->length(), static_cast<int64_t>(std::min<uint64_t>(nprobes, n)));
        for (int64_t i = 0; i < some->ids->length(); ++i) {
          ASSERT_EQ(some->ids->value(i), all->ids->value(i)) << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(some->distances->value(i)), std::bit_cast<uint32_t>(all->distances->value(i)));
        }
      }
    }
  }
}

// The selection of the first k is the head of the sort of every passing candidate: the same
// rows in the same order (distance in the total order of floats, then row), whether few of
// many are wanted (the heap) or many (the selection over every kept one), or of a partition
// of a few hundred rows (the counted road: its narrowed bound, its ranks, and its selection
// when many rows share the distance at the cut), with NaN of both
// signs, -0 and +0, infinities, ties at the k-th place and runs of equal distances, with and
// without bounds; zero, one or two candidates; the prefiltered road's selection as well; on
// the wide processor's road and on the plain one.
TEST(FlatPartitionSearch, SelectionIsTheHeadOfTheSort) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {-nan, nan, -0.0f, 0.0f, inf, -inf, std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min()};
  struct Bounds {
    bool bounded;
    float lower, upper;
  };
  std::mt19937 rng(11);
  std::vector<uint64_t> keys, spare, reference_spare;
  for (size_t rows : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{100}, size_t{195}, size_t{512},
                      size_t{1000}, size_t{5000}}) {
    // 0: a fresh value for every row; 1: all equal; 4: ties everywhere, also at the cut; 16:
    // runs of a few rows at one distance, within and across the counted road's lane groups.
    for (unsigned distinct : {0u, 1u, 4u, 16u}) {
      std::vector<float> all(rows);
      for (float& d : all) {
        d = distinct == 0 ? std::uniform_real_distribution<float>(-5, 5)(rng) : static_cast<float>(rng() % distinct);
      }
      // The specials spread over the partition and, for the heap, also late, after the
      // heap is full.
      if (distinct != 1) {
        for (size_t s = 0; s < std::size(specials) && s < rows; ++s) all[(s * 7919 + rows / 2) % rows] = specials[s];
      }
      for (Bounds b : {Bounds{false, 0, 0}, Bounds{true, -1.0f, 2.0f}, Bounds{true, -inf, inf}, Bounds{true, 0.0f, 0.0f},
                       Bounds{true, -0.0f, 1.0f}}) {
        std::vector<uint64_t> passing;
        for (size_t i = 0; i < rows; ++i) {
          const float d = all[i];
          if (b.bounded ? (b.lower <= d && d < b.upper) : !std::isnan(d)) {
            passing.push_back(hnsw_detail::candidate_key(static_cast<uint32_t>(i), d));
          }
        }
        std::vector<uint64_t> sorted_all = passing;
        const std::span<const uint64_t> whole = hnsw_detail::sort_candidates(sorted_all, reference_spare);
        for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{10}, size_t{40}, size_t{64}, size_t{124},
                         size_t{600}, size_t{6000}}) {
          SCOPED_TRACE(fmt::format("rows {} distinct {} bounded {} [{}, {}) k {}", rows, distinct, b.bounded, b.lower,
                                   b.upper, k));
          const std::vector<uint64_t> want(whole.begin(), whole.begin() + std::min(k, whole.size()));
          // The wide processor's road where this one has it, and the plain road.
          for (bool plain : {false, true}) {
            hnsw_detail::plain_selection_only() = plain;
            const std::span<const uint64_t> got =
                hnsw_detail::nearest_candidates(all, k, b.bounded, b.lower, b.upper, keys, spare);
            hnsw_detail::plain_selection_only() = false;
            ASSERT_EQ(std::vector<uint64_t>(got.begin(), got.end()), want) << "plain road only: " << plain;
          }
          std::vector<uint64_t> in_row_order = passing;
          const std::span<const uint64_t> first = hnsw_detail::first_candidates(in_row_order, k, spare);
          ASSERT_EQ(std::vector<uint64_t>(first.begin(), first.end()), want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vimra::index
