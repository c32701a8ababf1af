// Templates of hnsw.h: searches and construction over any storage and calculator.
#pragma once

#include <algorithm>
#include <limits>
#include <queue>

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
void prefetch_ahead(const C& calc, const std::vector<uint32_t>& ids, size_t k, std::optional<uint64_t> distance) {
  if constexpr (requires { calc.prefetch(uint32_t{0}); }) {
    if (distance && *distance < ids.size() - k) calc.prefetch(ids[k + *distance]);
  }
}
}  // namespace hnsw_detail

template <typename View, DistCalculator C>
std::vector<OrderedNode> beam_search(const View& view, OrderedNode entry, size_t ef, std::optional<float> lower_bound,
                                     std::optional<float> upper_bound, const C& calc,
                                     const std::vector<bool>* prefilter, Visited& visited,
                                     std::optional<uint64_t> prefetch_distance) {
  const float lower = lower_bound.value_or(std::numeric_limits<float>::lowest());
  const float upper = upper_bound.value_or(std::numeric_limits<float>::max());
  auto admissible = [&](const OrderedNode& n) {
    if (prefilter != nullptr && (n.id >= prefilter->size() || !(*prefilter)[n.id])) return false;
    return !total_less(n.distance, lower) && total_less(n.distance, upper);
  };
  std::vector<OrderedNode> cand_store, res_store;
  cand_store.reserve(ef);
  res_store.reserve(ef);
  std::priority_queue<OrderedNode, std::vector<OrderedNode>, hnsw_detail::Nearer> candidates(
      hnsw_detail::Nearer{}, std::move(cand_store));
  std::priority_queue<OrderedNode, std::vector<OrderedNode>, hnsw_detail::Farther> results(hnsw_detail::Farther{},
                                                                                           std::move(res_store));
  visited.insert(entry.id);
  candidates.push(entry);
  if (admissible(entry)) results.push(entry);
  std::vector<uint32_t> fresh;
  while (!candidates.empty()) {
    OrderedNode c = candidates.top();
    candidates.pop();
    const float f = results.empty() ? std::numeric_limits<float>::infinity() : results.top().distance;
    if (total_less(f, c.distance) && results.size() >= ef) break;
    auto ids = view.neighbors(c.id);
    fresh.clear();
    for (uint32_t j : *ids) {
      if (!visited.contains(j)) fresh.push_back(j);
    }
    for (size_t k = 0; k < fresh.size(); ++k) {
      const uint32_t j = fresh[k];
      hnsw_detail::prefetch_ahead(calc, fresh, k, prefetch_distance);
      visited.insert(j);
      const OrderedNode n{j, calc.distance(j)};
      if (total_less(f, n.distance) && results.size() >= ef) continue;
      if (admissible(n)) {
        if (results.size() < ef) {
          results.push(n);
        } else if (n < results.top()) {
          results.pop();
          results.push(n);
        }
      }
      candidates.push(n);
    }
  }
  std::vector<OrderedNode> out;
  out.reserve(results.size());
  while (!results.empty()) {
    out.push_back(results.top());
    results.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

template <typename View, DistCalculator C>
OrderedNode greedy_search(const View& view, OrderedNode entry, const C& calc,
                          std::optional<uint64_t> prefetch_distance) {
  OrderedNode current = entry;
  for (;;) {
    auto ids = view.neighbors(current.id);
    OrderedNode best = current;
    for (size_t k = 0; k < ids->size(); ++k) {
      const uint32_t j = (*ids)[k];
      hnsw_detail::prefetch_ahead(calc, *ids, k, prefetch_distance);
      float d = calc.distance(j);
      if (d < best.distance) best = {j, d};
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
  std::shared_ptr<VisitedGenerator> gen;
  if (!g.pool.try_pop(gen)) gen = std::make_shared<VisitedGenerator>(len());
  Visited visited = gen->generate(len());
  auto out = beam_search(FrozenLevelView{&g, 0, true}, entry, std::max(ef, k), std::nullopt, std::nullopt, calc, nullptr,
                         visited, g.params.prefetch_distance);
  visited.reset();
  g.pool.try_push(std::move(gen));
  if (out.size() > k) out.resize(k);
  return out;
}

namespace hnsw_detail {

// Keeps at most the level's limit: the nearest first, then each candidate nearer to the
// node than to every neighbour kept before it.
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
        if (!total_less(c.distance, storage.distance_between(c.id, k.id))) {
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

template <VectorStore S>
Result<HNSW> HNSW::index_vectors(const S& storage, const HnswBuildParams& params, size_t pool_capacity) {
  const size_t n = storage.len();
  if (n == 0) return std::unexpected(VimraError::invalid_input("HNSW: the storage holds no vectors"));
  if (params.max_level == 0) return std::unexpected(VimraError::invalid_input("HNSW: max_level must be at least 1"));
  if (n > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::invalid_input("HNSW: more than 2^32 - 1 vectors"));
  }
  HNSW hnsw;
  HnswGraph& g = *hnsw.g_;
  g.params = params;
  g.level_count = params.max_level;
  g.level_counts = std::make_unique<std::atomic<uint64_t>[]>(params.max_level);
  for (size_t l = 0; l < params.max_level; ++l) g.level_counts[l] = 0;
  g.pool.set_capacity(static_cast<std::ptrdiff_t>(std::max<size_t>(pool_capacity, 1)));
  for (size_t i = 0; i < std::max<size_t>(pool_capacity, 1); ++i) g.pool.try_push(std::make_shared<VisitedGenerator>(0));
  g.nodes.reserve(n);
  g.nodes.push_back(std::make_unique<GraphBuilderNode>(params.max_level));
  std::mt19937 rng = level_generator(params.seed);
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
  return hnsw;
}

}  // namespace vimra::index
