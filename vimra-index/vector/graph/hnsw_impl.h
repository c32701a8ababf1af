// Templates of hnsw.h: searches and construction over any storage and calculator.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>
#include <span>
#include <unordered_set>

#include "vimra-core/arrow_error.h"
#include "vimra-index/scalar/index_fields.h"

namespace vimra::index {

namespace hnsw_detail {
struct Nearer {  // min-heap on distance
  bool operator()(const OrderedNode& a, const OrderedNode& b) const { return b < a; }
};
struct Farther {  // max-heap on distance
  bool operator()(const OrderedNode& a, const OrderedNode& b) const { return a < b; }
};
// Touches the vector of the neighbour `distance` places ahead of position k, so its cache
// lines are on the way while k is scored; calculators without a prefetch skip it (it never
// changes a result).
template <DistCalculator C>
void prefetch_ahead(const C& calc, std::span<const uint32_t> ids, size_t k, std::optional<uint64_t> distance) {
  if constexpr (requires { calc.prefetch(uint32_t{0}); }) {
    if (distance && *distance < ids.size() - k) calc.prefetch(ids[k + *distance]);
  }
}
}  // namespace hnsw_detail

template <typename View, DistCalculator C, typename Allowed>
std::vector<OrderedNode> beam_search(const View& view, OrderedNode entry, size_t ef, std::optional<float> lower_bound,
                                     std::optional<float> upper_bound, const C& calc,
                                     std::type_identity_t<const Allowed*> prefilter, Visited& visited,
                                     std::optional<uint64_t> prefetch_distance, SearchScratch* scratch) {
  const float lower = lower_bound.value_or(std::numeric_limits<float>::lowest());
  const float upper = upper_bound.value_or(std::numeric_limits<float>::max());
  auto admissible = [&](const OrderedNode& n) {
    if (prefilter != nullptr && !allows(*prefilter, n.id)) return false;
    return !total_less(n.distance, lower) && total_less(n.distance, upper);
  };
  // The two heaps are plain vectors under the standard heap steps (what a priority queue
  // does), so that a scratch's room is reused from search to search.
  std::vector<OrderedNode> own_candidates, own_results;
  std::vector<uint32_t> own_fresh;
  std::vector<float> own_distances;
  std::vector<OrderedNode>& candidates = scratch ? scratch->candidates : own_candidates;
  std::vector<OrderedNode>& results = scratch ? scratch->results : own_results;
  std::vector<uint32_t>& fresh = scratch ? scratch->fresh : own_fresh;
  std::vector<float>& fresh_distances = scratch ? scratch->fresh_distances : own_distances;
  // A calculator that measures many nodes in one call gets each node's new neighbours at
  // once; the order they are then taken in, and so the result, is the same.
  constexpr bool kBulk = requires(const uint32_t* ids, float* out) { calc.distances(ids, size_t{0}, out); };
  candidates.clear();
  results.clear();
  if (scratch == nullptr) {
    const size_t room = std::min(ef, visited.capacity());
    candidates.reserve(room);
    results.reserve(room);
  }
  // Inside the heaps a node's distance field holds the bits of its order key, so that each
  // comparison is one of integers; the comparisons, and so the heaps' steps, are those of
  // the distances in the total order. The keys are turned back into distances at the end.
  auto key_of = [](const OrderedNode& n) { return std::bit_cast<int32_t>(n.distance); };
  auto keyed = [](uint32_t id, float d) { return OrderedNode{id, std::bit_cast<float>(total_order_key(d))}; };
  const auto nearer = [&](const OrderedNode& a, const OrderedNode& b) { return key_of(b) < key_of(a); };
  const auto farther = [&](const OrderedNode& a, const OrderedNode& b) { return key_of(a) < key_of(b); };
  auto push_result = [&](const OrderedNode& n) {
    results.push_back(n);
    std::push_heap(results.begin(), results.end(), farther);
  };
  // The unvisited neighbours of the node being expanded are fresh[0, fresh_count).
  size_t fresh_count = 0;
  visited.insert(entry.id);
  candidates.push_back(keyed(entry.id, entry.distance));
  if (admissible(entry)) push_result(candidates.back());
  const int32_t no_bound = total_order_key(std::numeric_limits<float>::infinity());
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), nearer);
    const OrderedNode c = candidates.back();
    candidates.pop_back();
    const int32_t f = results.empty() ? no_bound : key_of(results.front());
    if (f < key_of(c) && results.size() >= ef) break;
    // The next candidate's list is on its way while this one's neighbours are scored.
    if constexpr (requires { view.prefetch(uint32_t{0}); }) {
      if (!candidates.empty()) view.prefetch(candidates.front().id);
    }
    auto held = view.neighbors(c.id);
    {
      // Each id is written and kept only when unvisited: no branch on the visited bit,
      // which a search cannot predict. The room only grows, so no list's worth of zeros is
      // written before the ids overwrite it.
      const std::span<const uint32_t> ids = hnsw_detail::id_span(held);
      if (fresh.size() < ids.size()) fresh.resize(ids.size());
      size_t kept = 0;
      for (uint32_t j : ids) {
        fresh[kept] = j;
        kept += !visited.contains(j);
      }
      fresh_count = kept;
    }
    if constexpr (kBulk) {
      // The whole vectors of the first new neighbours are asked for before the lot is
      // measured; the kernel's interleaved loads bring the rest.
      if constexpr (requires { calc.prefetch(uint32_t{0}); }) {
        if (prefetch_distance) {
          const size_t ahead = std::min<size_t>(*prefetch_distance, fresh_count);
          for (size_t k = 0; k < ahead; ++k) calc.prefetch(fresh[k]);
        }
      }
      if (fresh_distances.size() < fresh_count) fresh_distances.resize(fresh_count);
      calc.distances(fresh.data(), fresh_count, fresh_distances.data());
      // The node expanded next is the nearest of the waiting candidates and these new
      // neighbours: its unvisited neighbours' vectors are asked for now, so that they come
      // in while this lot goes through the heaps. A guess that misses only costs the asks.
      if constexpr (requires { calc.prefetch(uint32_t{0}); view.prefetch(uint32_t{0}); }) {
        if (prefetch_distance) {
          size_t best = 0;
          for (size_t k = 1; k < fresh_count; ++k) {
            if (total_order_key(fresh_distances[k]) < total_order_key(fresh_distances[best])) best = k;
          }
          // The nearest new neighbour waits only when the results do not drop it.
          const int32_t best_key = fresh_count > 0 ? total_order_key(fresh_distances[best]) : no_bound;
          const bool best_waits = fresh_count > 0 && !(f < best_key && results.size() >= ef);
          std::optional<uint32_t> next;
          if (best_waits) next = fresh[best];
          if (!candidates.empty() && (!best_waits || key_of(candidates.front()) <= best_key)) {
            next = candidates.front().id;
          }
          if (next) {
            // The list is held while it is read: a view may hand out a shared snapshot.
            // Each unvisited neighbour's list is asked for beside its vector: when one of
            // them is the best of the next lot, the look-ahead then finds its list in cache,
            // where it stalled on it (asking for the vectors alone: ann_search_bench
            // IVF_HNSW_SQ nprobe 2 refine 2, 182 us a query beside 174).
            auto held_next = view.neighbors(*next);
            for (uint32_t j : hnsw_detail::id_span(held_next)) {
              if (!visited.contains(j)) {
                calc.prefetch(j);
                view.prefetch(j);
              }
            }
          }
        }
      }
    } else if constexpr (requires { calc.prefetch(uint32_t{0}); }) {
      // The whole vectors of the first new neighbours are asked for at once, and each later
      // one `prefetch_distance` places ahead while the earlier ones are scored.
      if (prefetch_distance) {
        const size_t ahead = std::min<size_t>(*prefetch_distance, fresh_count);
        for (size_t k = 0; k < ahead; ++k) calc.prefetch(fresh[k]);
      }
    }
    for (size_t k = 0; k < fresh_count; ++k) {
      const uint32_t j = fresh[k];
      visited.insert(j);
      float d;
      if constexpr (kBulk) {
        d = fresh_distances[k];
      } else {
        hnsw_detail::prefetch_ahead(calc, std::span<const uint32_t>(fresh.data(), fresh_count), k, prefetch_distance);
        d = calc.distance(j);
      }
      const OrderedNode n = keyed(j, d);
      if (f < key_of(n) && results.size() >= ef) continue;
      if (admissible(OrderedNode{j, d})) {
        if (results.size() < ef) {
          push_result(n);
        } else if (key_of(n) < key_of(results.front())) {
          std::pop_heap(results.begin(), results.end(), farther);
          results.back() = n;
          std::push_heap(results.begin(), results.end(), farther);
        }
      }
      candidates.push_back(n);
      std::push_heap(candidates.begin(), candidates.end(), nearer);
      // A nearer neighbour is most often the next node expanded: its list is asked for now,
      // while the rest of this list is scored.
      if constexpr (requires { view.prefetch(uint32_t{0}); }) {
        if (candidates.front().id == j) view.prefetch(j);
      }
    }
  }
  // Repeated heap pops, nearest last: the same order a queue drained and reversed gives.
  std::sort_heap(results.begin(), results.end(), farther);
  // The order key is its own inverse: applied to a key's bits it gives the distance's.
  std::vector<OrderedNode> out(results.begin(), results.end());
  for (OrderedNode& n : out) n.distance = std::bit_cast<float>(total_order_key(n.distance));
  return out;
}

template <typename View, DistCalculator C>
OrderedNode greedy_search(const View& view, OrderedNode entry, const C& calc,
                          std::optional<uint64_t> prefetch_distance) {
  OrderedNode current = entry;
  for (;;) {
    auto held = view.neighbors(current.id);
    const std::span<const uint32_t> ids = hnsw_detail::id_span(held);
    OrderedNode best = current;
    if constexpr (requires(const uint32_t* p, float* out) { calc.distances(p, size_t{0}, out); }) {
      // The list measured in runs of up to 64 by one call each, taken in the same order.
      float d[64];
      // Every vector of the list is asked for before the list is measured: a step of the
      // descent waits on one list's memory at a time, which the kernel's four interleaved
      // rows alone brought a few vectors at a time (ann_search_bench IVF_HNSW_FLAT nprobe 2,
      // one thread: 117.3 us CPU a query beside 127.7, medians of six alternated runs).
      if constexpr (requires { calc.prefetch(uint32_t{0}); }) {
        if (prefetch_distance) {
          for (uint32_t j : ids) calc.prefetch(j);
        }
      }
      for (size_t at = 0; at < ids.size(); at += 64) {
        const size_t m = std::min<size_t>(64, ids.size() - at);
        calc.distances(ids.data() + at, m, d);
        for (size_t k = 0; k < m; ++k) {
          if (d[k] < best.distance) best = {ids[at + k], d[k]};
        }
      }
    } else {
      for (size_t k = 0; k < ids.size(); ++k) {
        const uint32_t j = ids[k];
        hnsw_detail::prefetch_ahead(calc, ids, k, prefetch_distance);
        float d = calc.distance(j);
        if (d < best.distance) best = {j, d};
      }
    }
    if (best.id == current.id) return current;
    current = best;
  }
}

template <DistCalculator C>
std::vector<OrderedNode> HNSW::search(const C& calc, size_t k, size_t ef) const {
  if (len() == 0) return {};
  HnswGraph& g = *g_;
  OrderedNode entry{g.entry_point, calc.distance(g.entry_point)};
  for (int l = static_cast<int>(g.params.max_level) - 1; l >= 1; --l) {
    entry = greedy_search(FrozenLevelView{&g, static_cast<uint16_t>(l)}, entry, calc, g.params.prefetch_distance);
  }
  ScratchLease scratch;
  PooledGenerator gen(g.pool, len());
  std::vector<OrderedNode> out;
  {
    // The set hands its list back to the generator as it ends: before the generator goes back.
    Visited visited = gen->generate(len());
    out = beam_search(FrozenLevelView{&g, 0, true}, entry, std::max(ef, k), std::nullopt, std::nullopt, calc, nullptr,
                      visited, g.params.prefetch_distance, &*scratch);
    visited.reset();
  }
  if (out.size() > k) out.resize(k);
  return out;
}

namespace hnsw_detail {

// The storage's row ids as one contiguous run (the SQ storage gathers its chunks).
template <typename S>
auto row_id_run(const S& storage) {
  if constexpr (requires { { storage.row_ids() } -> std::convertible_to<std::span<const uint64_t>>; }) {
    return storage.row_ids();
  } else {
    return std::vector<uint64_t>(storage.row_ids());
  }
}

// `_distance` and `_rowid` of the nodes in order, each row id kept the first time only.
template <typename S>
Result<arrow::RecordBatch> result_batch(const std::vector<OrderedNode>& nodes, const S& storage, bool dedup) {
  std::vector<float> distances;
  std::vector<uint64_t> ids;
  distances.reserve(nodes.size());
  ids.reserve(nodes.size());
  // A few rows are checked against those kept before them; a hash set only for many.
  const bool small = nodes.size() <= 64;
  std::unordered_set<uint64_t> seen;
  for (const OrderedNode& n : nodes) {
    const uint64_t id = storage.row_id(n.id);
    if (dedup) {
      if (small ? std::find(ids.begin(), ids.end(), id) != ids.end() : !seen.insert(id).second) continue;
    }
    distances.push_back(n.distance);
    ids.push_back(id);
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(
      distance_result_schema(), {arrow::Float32Array::from_vector(std::move(distances)), arrow::UInt64Array::from_vector(std::move(ids))}));
}

// The room of a flat search's result of at most N rows: one allocation for both columns'
// values, each column's block recorded apart at the length and capacity a vector of its rows
// would have, so each array reports the bytes it did when each column was a vector of its
// own. (A batch of two vectors, their holders, arrays and lists of buffers took ten
// allocations of every probed partition; operator new and the counts of the shared pointers
// took ~8% of a one-thread IVF_PQ query, ann_search_bench nprobe 32 refine 4.)
template <size_t N>
struct ResultRoom {
  explicit ResultRoom(size_t n)
      : distances_block(reinterpret_cast<const uint8_t*>(distances), static_cast<int64_t>(n * sizeof(float))),
        ids_block(reinterpret_cast<const uint8_t*>(ids), static_cast<int64_t>(n * sizeof(uint64_t))) {}
  arrow::Allocation distances_block, ids_block;
  alignas(64) float distances[N];
  alignas(64) uint64_t ids[N];
};
// The two arrays of a result under one count.
struct ResultArrays {
  ResultArrays(arrow::ArrayData d, arrow::ArrayData i) : distances(std::move(d)), ids(std::move(i)) {}
  arrow::Float32Array distances;
  arrow::UInt64Array ids;
};

template <size_t N, typename S>
Result<arrow::RecordBatch> small_nearest_batch(std::span<const uint64_t> sorted, const S& storage) {
  const size_t n = sorted.size();
  auto room = std::make_shared<ResultRoom<N>>(n);
  for (size_t i = 0; i < n; ++i) {
    const OrderedNode node = candidate_node(sorted[i]);
    room->distances[i] = node.distance;
    room->ids[i] = storage.row_id(node.id);
  }
  auto column = [&](const arrow::Allocation& block, const arrow::DataTypeRef& type) {
    arrow::ArrayData d;
    d.type = type;
    d.length = static_cast<int64_t>(n);
    d.buffers.push_back(arrow::Buffer::from_allocation(std::shared_ptr<const arrow::Allocation>(room, &block),
                                                       block.data(), block.capacity()));
    return d;
  };
  auto arrays = std::make_shared<const ResultArrays>(column(room->distances_block, arrow::Float32Type::type()),
                                                     column(room->ids_block, arrow::UInt64Type::type()));
  return VIMRA_TRY(arrow::RecordBatch::try_new(
      nullable_distance_result_schema(), {arrow::ArrayRef(arrays, &arrays->distances), arrow::ArrayRef(arrays, &arrays->ids)}));
}

// `_distance` and `_rowid` of a flat search's candidates, in their order.
template <typename S>
Result<arrow::RecordBatch> nearest_batch(std::span<const uint64_t> sorted, const S& storage) {
  const size_t n = sorted.size();
  if (n != 0 && n <= 16) return small_nearest_batch<16>(sorted, storage);
  if (n != 0 && n <= 64) return small_nearest_batch<64>(sorted, storage);
  std::vector<float> distances(n);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) {
    const OrderedNode node = candidate_node(sorted[i]);
    distances[i] = node.distance;
    ids[i] = storage.row_id(node.id);
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(
      nullable_distance_result_schema(), {arrow::Float32Array::from_vector(std::move(distances)), arrow::UInt64Array::from_vector(std::move(ids))}));
}

// Keeps at most the level's limit: the nearest first, then each candidate no nearer to any
// neighbour kept before it than to the node. A tie keeps the candidate: were a kept exact
// copy of the node enough to drop it, every candidate would tie with that copy, the node's
// list would shrink to its copies, and whole groups of copies would fall out of reach.
template <VectorStore S>
void prune_neighbors(uint64_t m, const S& storage, GraphBuilderNode& node, uint16_t level) {
  auto& list = node.levels[level].ranked_neighbors;
  const size_t limit = level == 0 ? 2 * m : m;
  if (list.size() > limit) {
    std::vector<OrderedNode> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    std::vector<OrderedNode> kept;
    kept.reserve(limit);
    for (const OrderedNode& c : sorted) {
      if (kept.size() >= limit) break;
      bool keep = true;
      for (const OrderedNode& k : kept) {
        if (total_less(storage.distance_between(c.id, k.id), c.distance)) {
          keep = false;
          break;
        }
      }
      if (keep) kept.push_back(c);
    }
    list = std::move(kept);
  }
  node.update_from_ranked_neighbors(level);
}

}  // namespace hnsw_detail

// How many neighbours ahead a partition search's beam asks for the vectors it will score.
inline constexpr uint64_t kPartitionPrefetchDistance = 2;

// The most candidates (and distances) a thread keeps room for between flat partition
// searches; a larger partition's room is handed back after its search.
inline constexpr size_t kKeptSearchRoom = size_t{1} << 16;

template <typename S>
std::shared_ptr<const NodeBlocks> NodeBlocks::pack(const HnswGraph& g, const S& storage) {
  const size_t n = g.nodes.size();
  if (n == 0 || n != storage.len()) return nullptr;
  if constexpr (std::is_same_v<S, FlatFloatStorage>) {
    const size_t dim = storage.dim();
    if (dim == 0 || (!storage.rows_placed() && storage.values().size() < dim * n)) return nullptr;
    const size_t room = list_room(g, dim * sizeof(float));
    if (room == kNoRoom) return nullptr;
    auto blocks = std::make_shared<NodeBlocks>(n, room, dim * sizeof(float));
    if (!blocks->place(g)) return nullptr;
    blocks->fill_lists(g);
    for (uint32_t p = 0; p < n; ++p) {
      std::memcpy(blocks->block(p) + blocks->payload_offset_, storage.vector(blocks->node_of_[p]).data(),
                  dim * sizeof(float));
    }
    return blocks;
  } else if constexpr (requires { storage.chunk_for(uint32_t{0}); storage.chunks(); }) {
    // Codes of one length only: the calculator measures every row by its chunk's length.
    size_t dim = 0;
    for (const auto& chunk : storage.chunks()) {
      if (chunk.dim == 0) continue;
      if (dim != 0 && chunk.dim != dim) return nullptr;
      dim = chunk.dim;
    }
    if (dim == 0) return nullptr;
    const size_t room = list_room(g, dim);
    if (room == kNoRoom) return nullptr;
    auto blocks = std::make_shared<NodeBlocks>(n, room, dim);
    if (!blocks->place(g)) return nullptr;
    blocks->fill_lists(g);
    for (uint32_t p = 0; p < n; ++p) {
      const uint32_t i = blocks->node_of_[p];
      if (!storage.rows_placed()) {
        auto [start, chunk] = storage.chunk_for(i);
        if (chunk == nullptr || chunk->sq_codes.size() < (i - start + 1) * dim) return nullptr;
      }
      std::memcpy(blocks->block(p) + blocks->payload_offset_, storage.row_codes(i).data(), dim);
    }
    return blocks;
  } else {
    return nullptr;
  }
}

template <typename S>
Result<arrow::RecordBatch> HNSW::search(const arrow::Array& query, size_t k, const HnswSearchParams& params,
                                        const S& storage, const PreFilter* prefilter,
                                        const NodeBlocks* blocks) const {
  if (params.ef < k) return std::unexpected(VimraError::index("ef must be greater than or equal to k"));
  const size_t n = len();
  if (k == 0 || n == 0) return arrow::RecordBatch::new_empty(distance_result_schema());
  const size_t rows = storage.len();
  HnswGraph& g = *g_;
  auto calc = VIMRA_TRY(storage.dist_calculator(query));
  const float lower = params.lower_bound.value_or(std::numeric_limits<float>::lowest());
  const float upper = params.upper_bound.value_or(std::numeric_limits<float>::max());
  auto in_range = [&](float d) { return !total_less(d, lower) && total_less(d, upper); };

  // The node blocks, where they stand for this graph over this storage: the search then
  // runs over their positions (the allowed set and the entry in positions too) and maps the
  // nodes it finds back to their ids.
  using Calc = std::decay_t<decltype(calc)>;
  const NodeBlocks* packed = nullptr;
  if constexpr (PackedCalculator<Calc>::kUsable) {
    if (blocks != nullptr && blocks->len() == n && n == rows) packed = blocks;
  }
  auto position = [&](uint32_t node) { return packed ? packed->position_of(node) : node; };

  ScratchLease scratch;
  std::vector<OrderedNode> out;
  {
    // The allowed set's generator, borrowed for the whole search (the set ends before it
    // goes back), and in the walk the visited set's, given back before this one.
    PooledGenerator allowed_gen(g.pool, rows);
    std::optional<Visited> allowed;
    size_t remaining = rows;
    if (prefilter != nullptr && !prefilter->is_empty()) {
      const auto ids = hnsw_detail::row_id_run(storage);
      const std::vector<uint64_t> positions =
          prefilter->selected_positions(std::span<const uint64_t>(ids.data(), ids.size()));
      allowed.emplace(allowed_gen->generate(rows));
      for (uint64_t p : positions) {
        if (p < rows) allowed->insert(position(static_cast<uint32_t>(p)));
      }
      remaining = allowed->count();
    }
    if (remaining < n / 10) {
      // Few rows allowed: every one of them is measured.
      std::vector<uint32_t> ids;
      ids.reserve(remaining);
      for (uint32_t p = 0; p < rows; ++p) {
        if (!allowed || allowed->contains(position(p))) ids.push_back(p);
      }
      std::priority_queue<OrderedNode, std::vector<OrderedNode>, hnsw_detail::Farther> heap;
      for (size_t i = 0; i < ids.size(); ++i) {
        hnsw_detail::prefetch_ahead(calc, ids, i, g.params.prefetch_distance);
        const OrderedNode node{ids[i], calc.distance(ids[i])};
        if (!in_range(node.distance)) continue;
        if (heap.size() < k) {
          heap.push(node);
        } else if (node < heap.top()) {
          heap.pop();
          heap.push(node);
        }
      }
      out.reserve(heap.size());
      while (!heap.empty()) {
        out.push_back(heap.top());
        heap.pop();
      }
      std::reverse(out.begin(), out.end());
    } else {
      // The greedy descent over the upper levels' lists (`upper(l)`), then level 0 (greedy
      // step and beam) over `bottom`, every distance from `dist`, all from `entry_id`.
      auto walk = [&](uint32_t entry_id, const auto& upper, const auto& bottom, const auto& dist) {
        PooledGenerator visited_gen(g.pool, rows);
        OrderedNode entry{entry_id, dist.distance(entry_id)};
        for (int l = static_cast<int>(g.params.max_level) - 1; l >= 1; --l) {
          entry = greedy_search(upper(static_cast<uint16_t>(l)), entry, dist, g.params.prefetch_distance);
        }
        if (g.params.max_level >= 1) entry = greedy_search(bottom, entry, dist, g.params.prefetch_distance);
        {
          Visited visited = visited_gen->generate(rows);
          out = beam_search<std::decay_t<decltype(bottom)>, std::decay_t<decltype(dist)>, Visited>(
              bottom, entry, params.ef, params.lower_bound, params.upper_bound, dist, allowed ? &*allowed : nullptr,
              visited, kPartitionPrefetchDistance, &*scratch);
          if (out.size() > k) out.resize(k);
          visited.reset();
        }
      };
      bool walked = false;
      if constexpr (PackedCalculator<Calc>::kUsable) {
        // The node blocks: every list and vector read from them, by position.
        if (packed != nullptr) {
          walk(
              packed->position_of(0), [&](uint16_t l) { return PackedUpperView{packed, l}; }, PackedLevelView{packed},
              PackedCalculator<Calc>{&calc, packed});
          for (OrderedNode& node : out) node.id = packed->node_of(node.id);
          walked = true;
        }
      }
      // Level 0's lists from the frozen slots, the vectors from the storage.
      if (!walked) {
        if (g.nodes.size() != n) {
          return std::unexpected(VimraError::internal("HNSW: the graph's lists are held by node blocks not given"));
        }
        walk(
            0, [&](uint16_t l) { return FrozenLevelView{&g, l}; }, FrozenLevelView{&g, 0, true}, calc);
      }
    }
    if (allowed) allowed->reset();
    allowed.reset();
  }
  return hnsw_detail::result_batch(out, storage, true);
}

template <typename S, typename Key>
Result<arrow::RecordBatch> FlatIndex::search(const Key& query, size_t k, std::optional<float> lower_bound,
                                             std::optional<float> upper_bound, const S& storage,
                                             const PreFilter* prefilter, SearchWorkCounters& counters) {
  // The storage outlives this search: a storage that can lend a calculator not holding its
  // codes lends one.
  auto calc = VIMRA_TRY(([&] {
    if constexpr (requires { storage.borrowed_dist_calculator(query); }) {
      return storage.borrowed_dist_calculator(query);
    } else {
      return storage.dist_calculator(query);
    }
  }()));
  const size_t n = storage.len();
  const bool bounded = lower_bound || upper_bound;
  const float lower = lower_bound.value_or(std::numeric_limits<float>::lowest());
  const float upper = upper_bound.value_or(std::numeric_limits<float>::max());
  // NaN never passes: not the bounds (ordered comparisons) and not without them either; kept,
  // a NaN with its sign bit set (the cosine to a zero vector) would sort before every distance.
  auto keep = [&](float d) { return bounded ? (lower <= d && d < upper) : !std::isnan(d); };
  // The candidates' room and the sort's are this thread's, kept from one partition to the
  // next: a probe of many partitions allocates them once. Nothing below calls back into a
  // search.
  thread_local std::vector<uint64_t> room_of_thread, spare_of_thread;
  std::vector<uint64_t> found = std::move(room_of_thread), spare = std::move(spare_of_thread);
  found.clear();
  struct GiveBack {
    std::vector<uint64_t>& found;
    std::vector<uint64_t>& spare;
    ~GiveBack() {
      if (found.capacity() <= kKeptSearchRoom) room_of_thread = std::move(found);
      if (spare.capacity() <= kKeptSearchRoom) spare_of_thread = std::move(spare);
    }
  } give_back{found, spare};
  // The first k candidates, nearest first and equal distances by row.
  std::span<const uint64_t> sorted;
  if (prefilter == nullptr || prefilter->is_empty()) {
    std::vector<float> all_of_calc;
    std::span<const float> all;
    if constexpr (requires(std::vector<float>& out) { calc.distance_all_into(k, out); }) {
      thread_local std::vector<float> distances_of_thread;
      if (distances_of_thread.capacity() > kKeptSearchRoom) std::vector<float>().swap(distances_of_thread);
      calc.distance_all_into(k, distances_of_thread);
      all = distances_of_thread;
    } else {
      all_of_calc = calc.distance_all(k);
      all = all_of_calc;
    }
    sorted = hnsw_detail::nearest_candidates(all.first(std::min(all.size(), n)), k, bounded, lower, upper, found, spare);
  } else {
    const auto mask = prefilter->mask();
    for (size_t i = 0; i < n; ++i) {
      if (mask != nullptr && !mask->selected(storage.row_id(static_cast<uint32_t>(i)))) continue;
      const float d = calc.distance(static_cast<uint32_t>(i));
      if (keep(d)) found.push_back(hnsw_detail::candidate_key(static_cast<uint32_t>(i), d));
    }
    sorted = hnsw_detail::first_candidates(found, k, spare);
  }
  counters.comparisons += n;
  return hnsw_detail::nearest_batch(sorted, storage);
}

template <VectorStore S>
Result<HNSW> HNSW::index_vectors(const S& storage, const HnswBuildParams& params, size_t pool_capacity) {
  const size_t n = storage.len();
  if (n == 0) return std::unexpected(VimraError::invalid_input("HNSW: the storage holds no vectors"));
  if (params.max_level == 0) return std::unexpected(VimraError::invalid_input("HNSW: max_level must be at least 1"));
  // The level draw divides by ln(m): no neighbours per node is no graph.
  if (params.m == 0) return std::unexpected(VimraError::invalid_input("HNSW: m must be at least 1"));
  if (n > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::invalid_input("HNSW: more than 2^32 - 1 vectors"));
  }
  HNSW hnsw;
  HnswGraph& g = *hnsw.g_;
  g.params = params;
  g.level_count = params.max_level;
  g.level_counts = std::make_unique<std::atomic<uint64_t>[]>(params.max_level);
  for (size_t l = 0; l < params.max_level; ++l) g.level_counts[l] = 0;
  g.pool.set_capacity(std::max<size_t>(pool_capacity, 1));
  for (size_t i = 0; i < std::max<size_t>(pool_capacity, 1); ++i) g.pool.try_push(std::make_unique<VisitedGenerator>(0));
  g.nodes.reserve(n);
  g.nodes.push_back(std::make_unique<GraphBuilderNode>(params.max_level));
  std::mt19937 rng = level_generator();
  for (size_t i = 1; i < n; ++i) {
    g.nodes.push_back(std::make_unique<GraphBuilderNode>(random_level(params.m, params.max_level, rng) + 1));
  }
  g.entry_point = 0;
  for (size_t l = 0; l < params.max_level; ++l) g.level_counts[l].fetch_add(1);
  const size_t ef = static_cast<size_t>(params.ef_construction);

  auto insert = [&](uint32_t i, VisitedGenerator& gen) {
    GraphBuilderNode& node = *g.nodes[i];
    node.lock.lock_shared();
    const size_t levels = node.levels.size();
    node.lock.unlock_shared();
    auto calc = storage.dist_calculator_from_id(i);
    OrderedNode entry{g.entry_point, calc.distance(g.entry_point)};
    for (size_t l = params.max_level; l-- > levels;) {
      entry = greedy_search(LevelView{&hnsw, static_cast<uint16_t>(l)}, entry, calc, params.prefetch_distance);
    }
    std::vector<std::vector<OrderedNode>> results(levels);
    node.lock.lock();
    for (size_t l = levels; l-- > 0;) {
      g.level_counts[l].fetch_add(1);
      Visited visited = gen.generate(n);
      auto found = beam_search(LevelView{&hnsw, static_cast<uint16_t>(l)}, entry, ef, std::nullopt, std::nullopt, calc,
                               nullptr, visited, params.prefetch_distance);
      visited.reset();
      auto& ranked = node.levels[l].ranked_neighbors;
      ranked.insert(ranked.end(), found.begin(), found.end());
      hnsw_detail::prune_neighbors(params.m, storage, node, static_cast<uint16_t>(l));
      results[l] = ranked;
      // Without a result the node stays unlinked here and the next level starts from the
      // same entry.
      if (!found.empty()) entry = found.front();
    }
    node.lock.unlock();
    for (size_t l = 0; l < levels; ++l) {
      const size_t limit = l == 0 ? 2 * params.m : params.m;
      for (const OrderedNode& r : results[l]) {
        GraphBuilderNode& other = *g.nodes[r.id];
        other.lock.lock_shared();
        const auto& list = other.levels[l].ranked_neighbors;
        const float w = list.size() >= limit ? list.back().distance : std::numeric_limits<float>::infinity();
        other.lock.unlock_shared();
        if (total_less(r.distance, w)) {
          std::lock_guard guard(other.lock);
          other.levels[l].ranked_neighbors.push_back({i, r.distance});
          hnsw_detail::prune_neighbors(params.m, storage, other, static_cast<uint16_t>(l));
        }
      }
    }
  };
  parallel_for(n - 1, [&](size_t begin, size_t end) {
    VisitedGenerator gen(n);
    for (size_t k = begin; k < end; ++k) insert(static_cast<uint32_t>(k + 1), gen);
  });
  VIMRA_CHECK(g.level_counts[0].load() == n, "every node is on level 0");
  freeze_bottom(g);
  return hnsw;
}

}  // namespace vimra::index
