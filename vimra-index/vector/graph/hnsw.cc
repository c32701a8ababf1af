#include "vimra-index/vector/graph/hnsw.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/rt/int_math.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-index/scalar/index_fields.h"

namespace vimra::index {

// ---- visited sets ----

size_t Visited::capacity() const { return g_->capacity(); }

void Visited::reset() {
  for (uint32_t id : record_) g_->bits_[id / 64] &= ~(uint64_t{1} << (id % 64));
  record_.clear();
}

Visited::~Visited() {
  if (g_ != nullptr && record_.capacity() > g_->spare_record_.capacity()) g_->spare_record_ = std::move(record_);
}

Visited VisitedGenerator::generate(size_t n) {
  if (n > capacity_) {
    capacity_ = std::bit_ceil(n);
    bits_.resize((capacity_ + 63) / 64, 0);
  }
  return Visited(*this);
}

bool VisitedGenerator::all_clear() const {
  for (uint64_t w : bits_) {
    if (w != 0) return false;
  }
  return true;
}

VisitedPool::~VisitedPool() {
  for (size_t i = 0; i < size_; ++i) delete places_[i].load(std::memory_order_relaxed);
}

void VisitedPool::set_capacity(size_t n) {
  for (size_t i = 0; i < size_; ++i) delete places_[i].exchange(nullptr, std::memory_order_relaxed);
  places_ = std::make_unique<std::atomic<VisitedGenerator*>[]>(n);
  for (size_t i = 0; i < n; ++i) places_[i].store(nullptr, std::memory_order_relaxed);
  size_ = n;
}

namespace {
// Each thread's first place: two apart, as a search holds up to two generators.
std::atomic<size_t> next_start{0};
thread_local const size_t thread_start = next_start.fetch_add(2, std::memory_order_relaxed);
}  // namespace

size_t VisitedPool::start() const { return thread_start % size_; }

std::unique_ptr<VisitedGenerator> VisitedPool::try_pop() {
  if (size_ == 0) return nullptr;
  const size_t first = start();
  for (size_t k = 0; k < size_; ++k) {
    std::atomic<VisitedGenerator*>& place = places_[(first + k) % size_];
    if (place.load(std::memory_order_relaxed) == nullptr) continue;
    if (VisitedGenerator* gen = place.exchange(nullptr, std::memory_order_acquire)) {
      return std::unique_ptr<VisitedGenerator>(gen);
    }
  }
  return nullptr;
}

bool VisitedPool::try_push(std::unique_ptr<VisitedGenerator> gen) {
  if (gen == nullptr || size_ == 0) return false;
  const size_t first = start();
  auto put = [&](size_t k) {
    std::atomic<VisitedGenerator*>& place = places_[(first + k) % size_];
    VisitedGenerator* none = nullptr;
    if (place.load(std::memory_order_relaxed) != nullptr ||
        !place.compare_exchange_strong(none, gen.get(), std::memory_order_release, std::memory_order_relaxed)) {
      return false;
    }
    (void)gen.release();
    return true;
  };
  // Into the last of the free places from the thread's first on: generators given back in
  // the reverse order of their taking are then taken again in that order, so each of a
  // search's sets keeps the generator it had last time.
  size_t free_run = 0;
  while (free_run < size_ && places_[(first + free_run) % size_].load(std::memory_order_relaxed) == nullptr) ++free_run;
  if (free_run > 0 && put(free_run == size_ ? 0 : free_run - 1)) return true;
  for (size_t k = 0; k < size_; ++k) {
    if (put(k)) return true;
  }
  return false;
}

namespace {
thread_local std::unique_ptr<SearchScratch> cached_scratch;
}  // namespace

ScratchLease::ScratchLease() : s_(std::move(cached_scratch)) {
  if (s_ == nullptr) s_ = std::make_unique<SearchScratch>();
}

ScratchLease::~ScratchLease() {
  if (cached_scratch == nullptr) cached_scratch = std::move(s_);
}

// ---- nodes and graph ----

void freeze_bottom(HnswGraph& g) {
  g.bottom_slots.clear();
  g.bottom_stride = 0;
  size_t longest = 0, total = 0;
  for (const auto& node : g.nodes) {
    longest = std::max(longest, node->bottom_neighbor_ids->size());
    total += node->bottom_neighbor_ids->size();
  }
  const size_t n = g.nodes.size();
  // A built graph's lists are nearly all full; a stored one could hold one list far longer
  // than the rest, and its slots would be mostly room: it keeps the nodes' lists.
  if (n == 0 || longest >= UINT32_MAX || (longest + 1) * n > 4 * (total + n)) return;
  g.bottom_stride = longest + 1;
  g.bottom_slots.assign(g.bottom_stride * n, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto& ids = *g.nodes[i]->bottom_neighbor_ids;
    uint32_t* slot = g.bottom_slots.data() + i * g.bottom_stride;
    slot[0] = static_cast<uint32_t>(ids.size());
    std::copy(ids.begin(), ids.end(), slot + 1);
  }
}

namespace {

constexpr size_t kLine = 64;
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void release_lists(HnswGraph& g) {
  if (g.nodes.empty()) return;
  g.released_nodes = g.nodes.size();
  std::vector<std::unique_ptr<GraphBuilderNode>>().swap(g.nodes);
  std::vector<uint32_t>().swap(g.bottom_slots);
  g.bottom_stride = 0;
}

void NodeBlocks::Free::operator()(char* p) const {
  if (p == nullptr) return;
  if (mapped != 0) {
    munmap(p, mapped);
  } else {
    std::free(p);
  }
}

NodeBlocks::NodeBlocks(size_t n, size_t list_room, size_t payload_bytes)
    : n_(n),
      list_room_(list_room),
      payload_offset_(rt::round_up(list_room * sizeof(uint32_t), kLine)),
      payload_bytes_(payload_bytes),
      block_(payload_offset_ + rt::round_up(payload_bytes, kLine)) {
  const size_t total = std::max<size_t>(block_ * n_, kLine);
  // A run of about a huge page or more is mapped on a huge-page boundary and asked to live
  // on huge pages: a search then walks one page table entry for the run, not one per few
  // nodes. Rounding up to the next huge page is taken only when it wastes little.
  const size_t huge = rt::round_up(total, kHugePage);
  const size_t mapped = huge - total <= huge / 8 ? huge : rt::round_up(total, 4096);
  if (mapped >= kHugePage) {
    void* raw = mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      const auto at = reinterpret_cast<uintptr_t>(raw);
      const uintptr_t start = rt::round_up(at, kHugePage);
      if (start > at) munmap(raw, start - at);
      const uintptr_t end = start + mapped, raw_end = at + mapped + kHugePage;
      if (raw_end > end) munmap(reinterpret_cast<void*>(end), raw_end - end);
      (void)madvise(reinterpret_cast<void*>(start), mapped, MADV_HUGEPAGE);
      data_ = std::unique_ptr<char[], Free>(reinterpret_cast<char*>(start), Free{mapped});
      mapped_ = mapped;
      return;
    }
  }
  void* p = nullptr;
  if (posix_memalign(&p, kLine, rt::round_up(total, kLine)) != 0) throw std::bad_alloc();
  data_ = std::unique_ptr<char[], Free>(static_cast<char*>(p), Free{0});
  mapped_ = rt::round_up(total, kLine);
}

size_t NodeBlocks::list_room(const HnswGraph& g, size_t payload_bytes) {
  size_t longest = 0, total = 0;
  for (const auto& node : g.nodes) {
    longest = std::max(longest, node->bottom_neighbor_ids->size());
    total += node->bottom_neighbor_ids->size();
  }
  const size_t n = g.nodes.size();
  if (n == 0 || longest >= UINT32_MAX) return kNoRoom;
  const size_t used = total * sizeof(uint32_t) + n * payload_bytes;
  if (longest * sizeof(uint32_t) * n > 4 * used) return kNoRoom;
  return longest;
}

bool NodeBlocks::place(const HnswGraph& g) {
  constexpr uint32_t kUnplaced = UINT32_MAX;
  node_of_.clear();
  node_of_.reserve(n_);
  position_of_.assign(n_, kUnplaced);
  // Breadth first from each unplaced node in id order, node 0 first: a node's neighbours
  // follow it in the order of its list, so a beam's next visits are mostly a few blocks on.
  for (uint32_t start = 0; start < n_; ++start) {
    if (position_of_[start] != kUnplaced) continue;
    position_of_[start] = static_cast<uint32_t>(node_of_.size());
    node_of_.push_back(start);
    for (size_t head = node_of_.size() - 1; head < node_of_.size(); ++head) {
      for (uint32_t j : *g.nodes[node_of_[head]]->bottom_neighbor_ids) {
        if (j >= n_) return false;
        if (position_of_[j] != kUnplaced) continue;
        position_of_[j] = static_cast<uint32_t>(node_of_.size());
        node_of_.push_back(j);
      }
    }
  }
  // The upper levels' lists, in positions.
  upper_.assign(g.level_count > 1 ? g.level_count - 1 : 0, UpperLevel{});
  for (size_t l = 1; l < g.level_count; ++l) {
    UpperLevel& level = upper_[l - 1];
    size_t total = 0;
    for (const auto& node : g.nodes) {
      if (l < node->levels.size()) total += node->levels[l].neighbor_ids->size();
    }
    if (total == 0) continue;
    if (total >= UINT32_MAX) return false;
    level.starts.reserve(n_ + 1);
    level.ids.reserve(total);
    level.starts.push_back(0);
    for (uint32_t p = 0; p < n_; ++p) {
      const GraphBuilderNode& node = *g.nodes[node_of_[p]];
      if (l < node.levels.size()) {
        for (uint32_t j : *node.levels[l].neighbor_ids) {
          if (j >= n_) return false;
          level.ids.push_back(position_of_[j]);
        }
      }
      level.starts.push_back(static_cast<uint32_t>(level.ids.size()));
    }
  }
  return true;
}

void NodeBlocks::fill_lists(const HnswGraph& g) {
  for (uint32_t p = 0; p < n_; ++p) {
    // The frozen graph's lists: nothing changes them any more.
    const std::vector<uint32_t>& ids = *g.nodes[node_of_[p]]->bottom_neighbor_ids;
    uint32_t* list = reinterpret_cast<uint32_t*>(block(p));
    const size_t count = std::min(ids.size(), list_room_);
    for (size_t k = 0; k < count; ++k) list[k] = position_of_[ids[k]];
    std::fill(list + count, list + payload_offset_ / sizeof(uint32_t), kNoNeighbor);
    // The room between the payload and the next block is zeroed: nothing reads it, but the
    // block holds no stale bytes.
    std::memset(block(p) + payload_offset_ + payload_bytes_, 0, block_ - payload_offset_ - payload_bytes_);
  }
}

void GraphBuilderNode::update_from_ranked_neighbors(uint16_t level) {
  auto ids = std::make_shared<std::vector<uint32_t>>();
  ids->reserve(levels[level].ranked_neighbors.size());
  for (const OrderedNode& n : levels[level].ranked_neighbors) ids->push_back(n.id);
  levels[level].neighbor_ids = ids;
  if (level == 0) bottom_neighbor_ids = levels[0].neighbor_ids;
}

NeighborIds HNSW::neighbors(uint32_t id, uint16_t level) const {
  // Unchecked: ids and levels come from a built graph or one checked when it was loaded.
  const GraphBuilderNode& n = *g_->nodes[id];
  std::shared_lock guard(n.lock);
  if (level >= n.levels.size()) return std::make_shared<const std::vector<uint32_t>>();
  return n.levels[level].neighbor_ids;
}

NeighborIds HNSW::bottom_neighbors(uint32_t id) const {
  // Unchecked: ids come from a built graph or one checked when it was loaded.
  const GraphBuilderNode& n = *g_->nodes[id];
  std::shared_lock guard(n.lock);
  return n.bottom_neighbor_ids;
}

std::vector<uint64_t> HNSW::level_node_counts() const {
  std::vector<uint64_t> out;
  for (size_t l = 0; l < g_->level_count; ++l) out.push_back(g_->level_counts[l].load());
  return out;
}

std::string HNSW::debug_string() const { return fmt::format("HNSW(max_layers: {})", g_->params.max_level); }

std::mt19937 level_generator() {
  std::random_device source;
  std::seed_seq words{source(), source(), source(), source()};
  return std::mt19937(words);
}

uint16_t random_level(uint64_t m, uint16_t max_level, std::mt19937& rng) {
  const uint32_t u = static_cast<uint32_t>(rng());
  const float unit = static_cast<float>(u >> 8) * 0x1p-24f;
  const float r = std::log(unit) * (-1.0f / std::log(static_cast<float>(m)));
  float clamped = std::isnan(r) ? 65535.0f : std::min(std::max(r, 0.0f), 65535.0f);
  const auto level = static_cast<uint32_t>(clamped);
  return static_cast<uint16_t>(std::min<uint32_t>(level, max_level - 1u));
}

// ---- the centroid graph ----

Result<std::optional<CentroidGraph>> build_centroid_graph(const arrow::ArrayRef& values, uint32_t dim,
                                                          linalg::DistanceType distance_type, SpeedupSetting setting) {
  using None = std::optional<CentroidGraph>;
  if (setting == SpeedupSetting::Disabled) return None();
  if (setting == SpeedupSetting::Automatic && values->length() < 1'000'000) return None();
  if (values->type_id() != arrow::TypeId::Float32) return None();
  auto list = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(values, static_cast<int32_t>(dim)));
  auto storage = VIMRA_TRY(FlatFloatStorage::create(list, distance_type));
  auto shared = std::make_shared<const FlatFloatStorage>(std::move(storage));
  HnswBuildParams params{7, 12, 15, 2};
  auto graph = VIMRA_TRY(HNSW::index_vectors(*shared, params, get_num_compute_intensive_cpus()));
  return None(CentroidGraph{shared, std::make_shared<const HNSW>(std::move(graph))});
}

std::optional<std::pair<uint32_t, float>> search_nearest_centroid(const CentroidGraph& cg,
                                                                  std::span<const float> query) {
  const HNSW& g = *cg.graph;
  const size_t n = g.len();
  if (n == 0) return std::nullopt;
  FlatDistCalculator calc(cg.storage->values(), cg.storage->dim(), query, cg.storage->distance_type());
  PooledGenerator gen(g.visited_pool(), n);
  OrderedNode entry{0, calc.distance(0)};
  for (int l = static_cast<int>(g.params().max_level) - 1; l >= 0; --l) {
    entry = greedy_search(FrozenLevelView{&g.graph(), static_cast<uint16_t>(l)}, entry, calc, g.params().prefetch_distance);
  }
  std::vector<OrderedNode> found;
  {
    // The set hands its list back to the generator as it ends, so it must end before the
    // generator goes back to the pool, where another thread may take it.
    Visited visited = gen->generate(n);
    found = beam_search(FrozenLevelView{&g.graph(), 0, true}, entry, 15, std::nullopt, std::nullopt, calc, nullptr, visited,
                        g.params().prefetch_distance);
    visited.reset();
  }
  if (found.empty()) return std::nullopt;
  return std::make_pair(found.front().id, found.front().distance);
}

// ---- metadata ----

std::string HnswMetadata::to_json() const {
  std::string offsets;
  for (size_t i = 0; i < level_offsets.size(); ++i) offsets += (i ? "," : "") + std::to_string(level_offsets[i]);
  return fmt::format(
      R"({{"entry_point":{},"params":{{"max_level":{},"m":{},"ef_construction":{},"prefetch_distance":{}}},"level_offsets":[{}]}})",
      entry_point, params.max_level, params.m, params.ef_construction,
      params.prefetch_distance ? std::to_string(*params.prefetch_distance) : std::string("null"), offsets);
}

std::string HnswMetadata::to_json_sorted() const {
  std::string offsets;
  for (size_t i = 0; i < level_offsets.size(); ++i) offsets += (i ? "," : "") + std::to_string(level_offsets[i]);
  return fmt::format(
      R"({{"entry_point":{},"level_offsets":[{}],"params":{{"ef_construction":{},"m":{},"max_level":{},"prefetch_distance":{}}}}})",
      entry_point, offsets, params.ef_construction, params.m, params.max_level,
      params.prefetch_distance ? std::to_string(*params.prefetch_distance) : std::string("null"));
}

namespace {

json::Result<HnswBuildParams> parse_params(const json::Value& v) {
  // The optional member: an array form needs all four values, an object form may omit it.
  std::vector<const json::Value*> fields;
  if (v.kind() == json::Kind::Object) {
    fields = VIMRA_TRY(json::to_record(v, "struct HnswBuildParams", {"max_level", "m", "ef_construction"}));
    const json::Value* pd = nullptr;
    for (const auto& mem : v.members()) {
      if (mem.name != "prefetch_distance") continue;
      if (pd != nullptr) {
        return std::unexpected(json::Error("duplicate field `prefetch_distance`", mem.name_end.line, mem.name_end.column));
      }
      pd = mem.value.get();
    }
    fields.push_back(pd);
  } else {
    fields = VIMRA_TRY(json::to_record(v, "struct HnswBuildParams", {"max_level", "m", "ef_construction", "prefetch_distance"}));
  }
  auto level = VIMRA_TRY(json::to_u64_at_most(*fields[0], 65535, "u16"));
  auto m = VIMRA_TRY(json::to_u64(*fields[1]));
  auto ef = VIMRA_TRY(json::to_u64(*fields[2]));
  HnswBuildParams p{static_cast<uint16_t>(level), m, ef, std::nullopt};
  if (fields[3] != nullptr && !fields[3]->is_null()) {
    p.prefetch_distance = VIMRA_TRY(json::to_u64(*fields[3]));
  }
  return p;
}

}  // namespace

json::Result<HnswMetadata> HnswMetadata::from_json(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto md = VIMRA_TRY(from_value(doc.root()));
  VIMRA_TRY(doc.finish());
  return md;
}

json::Result<HnswMetadata> HnswMetadata::from_value(const json::Value& value) {
  auto rec = VIMRA_TRY(json::to_record(value, "struct HnswMetadata", {"entry_point", "params", "level_offsets"}));
  auto entry = VIMRA_TRY(json::to_u64_at_most(*rec[0], UINT32_MAX, "u32"));
  auto params = VIMRA_TRY(parse_params(*rec[1]));
  auto offsets = VIMRA_TRY(json::to_array(*rec[2]));
  HnswMetadata md{static_cast<uint32_t>(entry), params, {}};
  for (const json::Value& o : *offsets) {
    auto v = VIMRA_TRY(json::to_u64(o));
    md.level_offsets.push_back(v);
  }
  return md;
}

// ---- stored form ----

arrow::SchemaRef HNSW::schema() {
  static const arrow::Fields fields = {vector_id_field(), neighbors_field(), distance_list_field()};
  return std::make_shared<const arrow::Schema>(fields);
}

Result<arrow::RecordBatch> HNSW::to_batch() const {
  if (lists_released()) {
    return std::unexpected(VimraError::internal("HNSW: the graph's lists are held by its node blocks only"));
  }
  std::vector<uint32_t> ids, neighbors;
  std::vector<float> distances;
  std::vector<int32_t> offsets{0}, dist_offsets{0};
  HnswMetadata md{g_->entry_point, g_->params, {0}};
  for (size_t l = 0; l < g_->params.max_level; ++l) {
    for (uint32_t id = 0; id < g_->nodes.size(); ++id) {
      const GraphBuilderNode& n = *g_->nodes[id];
      std::shared_lock guard(n.lock);
      if (n.levels.size() <= l) continue;
      ids.push_back(id);
      for (uint32_t j : *n.levels[l].neighbor_ids) neighbors.push_back(j);
      for (const OrderedNode& r : n.levels[l].ranked_neighbors) distances.push_back(r.distance);
      if (neighbors.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
          distances.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return std::unexpected(VimraError::index("HNSW: a level holds more than 2^31 - 1 neighbours"));
      }
      offsets.push_back(static_cast<int32_t>(neighbors.size()));
      dist_offsets.push_back(static_cast<int32_t>(distances.size()));
    }
    md.level_offsets.push_back(ids.size());
  }
  auto s = schema();
  auto nb = VIMRA_TRY(arrow::ListArray::try_new(s->field(1)->data_type()->field(), arrow::Buffer::from_vector(std::move(offsets)),
                                      arrow::UInt32Array::from_vector(std::move(neighbors)), std::nullopt));
  auto db = VIMRA_TRY(arrow::ListArray::try_new(s->field(2)->data_type()->field(),
                                      arrow::Buffer::from_vector(std::move(dist_offsets)),
                                      arrow::Float32Array::from_vector(std::move(distances)), std::nullopt));
  return VIMRA_TRY(arrow::RecordBatch::try_new(s->with_metadata({{"vimra:hnsw", md.to_json()}}),
                                           {arrow::UInt32Array::from_vector(std::move(ids)), nb, db}));
}

Result<HNSW> HNSW::load(const arrow::RecordBatch& batch) {
  HNSW hnsw;
  HnswGraph& g = *hnsw.g_;
  if (batch.num_rows() == 0) {
    g.params = HnswBuildParams{};
    g.pool.set_capacity(1);
    return hnsw;
  }
  const auto& meta = batch.schema()->metadata();
  auto it = meta.find("vimra:hnsw");
  if (it == meta.end()) return std::unexpected(VimraError::index("vimra:hnsw not found"));
  auto md = HnswMetadata::from_json(it->second);
  if (!md) {
    // error text kept as a display: metadata the JSON reader refuses is Index with the reader's text
    return std::unexpected(
        VimraError::index(fmt::format("Failed to decode HNSW metadata: {}, json: {}", md.error().to_string(), it->second)));
  }
  auto bad = [](std::string m) { return std::unexpected(VimraError::index("Damaged HNSW batch: " + std::move(m))); };
  const uint64_t rows = static_cast<uint64_t>(batch.num_rows());
  const auto& off = md->level_offsets;
  // Rows past the last level would be dropped without a word: a damaged batch.
  if (off.size() < 2 || off.front() != 0 || off.back() != rows) {
    return bad(fmt::format("level offsets must run from 0 to the {} rows", rows));
  }
  for (size_t i = 1; i < off.size(); ++i) {
    if (off[i] < off[i - 1]) return bad("level offsets decrease");
  }
  // The descent starts at level max_level - 1: fewer stored levels would read entries no
  // node holds.
  if (off.size() - 1 != md->params.max_level) {
    return bad(fmt::format("{} stored levels for max_level {}", off.size() - 1, md->params.max_level));
  }
  auto col = [&](const std::string& name, arrow::TypeId want, arrow::TypeId item) -> const arrow::Array* {
    auto a = batch.column_by_name(name);
    if (a == nullptr || a->type_id() != want || a->null_count() > 0) return nullptr;
    if (want == arrow::TypeId::List) {
      const auto& l = arrow::as<arrow::ListArray>(*a);
      if (l.values()->type_id() != item || l.values()->null_count() > 0) return nullptr;
    }
    return a.get();
  };
  const arrow::Array* ids = col(vector_id_field()->name(), arrow::TypeId::UInt32, arrow::TypeId::UInt32);
  const arrow::Array* nbs = col(neighbors_field()->name(), arrow::TypeId::List, arrow::TypeId::UInt32);
  const arrow::Array* dists = col(distance_list_field()->name(), arrow::TypeId::List, arrow::TypeId::Float32);
  if (ids == nullptr || nbs == nullptr || dists == nullptr) {
    return bad("columns __vector_id (UInt32), __neighbors (List<UInt32>) and _distance (List<Float32>) without nulls");
  }
  const auto& id_values = arrow::as<arrow::UInt32Array>(*ids);
  const auto& nb_list = arrow::as<arrow::ListArray>(*nbs);
  const auto& d_list = arrow::as<arrow::ListArray>(*dists);
  const auto& nb_values = arrow::as<arrow::UInt32Array>(*nb_list.values());
  const auto& d_values = arrow::as<arrow::Float32Array>(*d_list.values());
  const uint64_t n = off[1];
  if (md->entry_point >= n) return bad(fmt::format("entry point {} of {} nodes", md->entry_point, n));
  const size_t levels = off.size() - 1;
  // Every node gets an entry on every stored level, so a few hundred rows that claim
  // thousands of (empty) levels would ask for gigabytes. A written graph of up to 64 levels
  // never needs more entries than 64 per row (every node on every level at worst), and any
  // graph may have 2^24; what asks for more than both is refused.
  constexpr uint64_t kEntriesPerRow = 64, kAnyGraphEntries = uint64_t{1} << 24;
  if (n > std::max(kEntriesPerRow * rows, kAnyGraphEntries) / levels) {
    return bad(fmt::format("{} levels of {} nodes each: more level entries than {} rows can need", levels, n, rows));
  }
  g.nodes.reserve(n);
  for (uint64_t i = 0; i < n; ++i) g.nodes.push_back(std::make_unique<GraphBuilderNode>(levels));
  g.level_count = levels;
  g.level_counts = std::make_unique<std::atomic<uint64_t>[]>(levels);
  for (size_t l = 0; l < levels; ++l) {
    g.level_counts[l] = off[l + 1] - off[l];
    for (uint64_t r = off[l]; r < off[l + 1]; ++r) {
      const uint32_t id = id_values.value(static_cast<int64_t>(r));
      if (id >= n) return bad(fmt::format("node id {} of {} nodes", id, n));
      auto& ranked = g.nodes[id]->levels[l].ranked_neighbors;
      ranked.clear();
      const int64_t a = nb_list.value_offset(static_cast<int64_t>(r)), an = nb_list.value_length(static_cast<int64_t>(r));
      const int64_t b = d_list.value_offset(static_cast<int64_t>(r)), bn = d_list.value_length(static_cast<int64_t>(r));
      // A loaded list never grows: its room is its length, not what doubling left over.
      ranked.reserve(static_cast<size_t>(std::max<int64_t>(std::min(an, bn), 0)));
      for (int64_t k = 0; k < std::min(an, bn); ++k) {
        const uint32_t j = nb_values.value(a + k);
        if (j >= n) return bad(fmt::format("neighbour id {} of {} nodes", j, n));
        ranked.push_back({j, d_values.value(b + k)});
      }
      g.nodes[id]->update_from_ranked_neighbors(static_cast<uint16_t>(l));
    }
  }
  const size_t pool = 2 * get_num_compute_intensive_cpus();
  g.pool.set_capacity(pool);
  for (size_t i = 0; i < pool; ++i) g.pool.try_push(std::make_unique<VisitedGenerator>(0));
  g.params = md->params;
  g.entry_point = md->entry_point;
  freeze_bottom(g);
  return hnsw;
}

namespace hnsw_detail {

namespace {

// Up to this many candidates a comparison sort is the quicker; past it, a sort by digits.
constexpr size_t kSortedByComparison = 1024;
// The digits of a candidate's distance (its high half), least significant first.
constexpr int kDigitBits = 11;
constexpr size_t kDigits = size_t{1} << kDigitBits;
constexpr int kPasses = (32 + kDigitBits - 1) / kDigitBits;
size_t digit(uint64_t key, int pass) { return static_cast<size_t>((key >> (32 + pass * kDigitBits)) & (kDigits - 1)); }

}  // namespace

std::span<const uint64_t> sort_candidates(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare) {
  const size_t m = keys.size();
  if (m < 2) return keys;
  if (m <= kSortedByComparison) {
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Each pass a stable scatter by one digit of the distance; the rows, gathered in order,
  // stay in order among equal distances. A digit every candidate shares (the top ones, for
  // distances of one scale) needs no pass. The counts are this thread's, cleared per sort.
  thread_local std::array<uint32_t, kPasses * kDigits> counts;
  counts.fill(0);
  for (uint64_t key : keys) {
    for (int p = 0; p < kPasses; ++p) counts[p * kDigits + digit(key, p)] += 1;
  }
  if (spare.size() < m) spare.resize(m);
  uint64_t* from = keys.data();
  uint64_t* to = spare.data();
  for (int p = 0; p < kPasses; ++p) {
    uint32_t* at = counts.data() + p * kDigits;
    if (at[digit(from[0], p)] == m) continue;
    uint32_t before = 0;
    for (size_t d = 0; d < kDigits; ++d) {
      const uint32_t c = at[d];
      at[d] = before;
      before += c;
    }
    for (size_t i = 0; i < m; ++i) to[at[digit(from[i], p)]++] = from[i];
    std::swap(from, to);
  }
  return {from, m};
}

std::span<const uint64_t> first_candidates(std::vector<uint64_t>& keys, size_t k, std::vector<uint64_t>& spare) {
  // Every key is distinct (the row is part of it), so the k smallest are one set whichever
  // way they are found, and sorted they are the head of the whole sort. The selection leaves
  // them out of row order, which the sort by digits keeps among equal distances: they are
  // sorted by their whole keys.
  if (k < keys.size() / 2) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
    keys.resize(k);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  const std::span<const uint64_t> sorted = sort_candidates(keys, spare);
  return sorted.first(std::min(k, sorted.size()));
}

namespace {

// Four order keys side by side (one SSE register); a comparison gives -1 in every lane where
// it holds.
using KeyLanes = int32_t __attribute__((vector_size(16)));
constexpr size_t kKeyLanes = 4;
// Rows passed over at once when none of them is below the heap's top.
constexpr size_t kRowsAtOnce = 16;

KeyLanes order_keys_at(const float* p) {
  KeyLanes b;
  std::memcpy(&b, p, sizeof b);
  return b ^ ((b >> 31) & 0x7FFFFFFF);
}

// Whether any of the kRowsAtOnce rows from `p` has an order key below `bound`.
bool any_below(const float* p, int32_t bound) {
  const KeyLanes b = KeyLanes{} + bound;
  const KeyLanes below = (order_keys_at(p) < b) | (order_keys_at(p + kKeyLanes) < b) |
                         (order_keys_at(p + 2 * kKeyLanes) < b) | (order_keys_at(p + 3 * kKeyLanes) < b);
  uint64_t parts[2];
  std::memcpy(parts, &below, sizeof parts);
  return (parts[0] | parts[1]) != 0;
}

// The heap road is taken when fewer than one row in this many is wanted.
constexpr size_t kFewOfMany = 8;

// The counted road (below) is taken for at most this many wanted, of at most kCountedFew
// rows, or of at most kCountedMany when the heap road would not be taken.
constexpr size_t kCountedK = 64;
constexpr size_t kCountedFew = 512;
constexpr size_t kCountedMany = 2048;
// The counted road on sixteen lanes is taken for at most this many rows, whatever the share
// wanted: of 1,024 rows for 32 (the partitions a query of a 1,024-partition model probes)
// it took 0.69 us where the heap road took 1.46 us; of 4,096 for 10 it loses to the heap.
constexpr size_t kCountedWide = 2048;
// The counted road's narrowing stops once at most this many rows past k are left.
constexpr size_t kCountedSlack = 4;

// The kKeyLanes order keys of `keys` from `at`, as one lane group. The keys are this
// thread's own, made from distances (never bytes of a file); each loop that loads them
// checks once that its groups lie within them.
KeyLanes key_lanes_at(std::span<const int32_t> keys, size_t at) {
  KeyLanes x;
  std::memcpy(&x, keys.subspan(at, kKeyLanes).data(), sizeof x);
  return x;
}

// The rows of `ords` whose order key is at most t.
size_t count_at_most(std::span<const int32_t> ords, int32_t t) {
  const size_t n = ords.size();
  const KeyLanes bound = KeyLanes{} + t;
  KeyLanes a{}, b{};
  size_t i = 0;
  for (; i + 2 * kKeyLanes <= n; i += 2 * kKeyLanes) {
    const KeyLanes x = key_lanes_at(ords, i);
    const KeyLanes y = key_lanes_at(ords, i + kKeyLanes);
    // A comparison that holds is -1 in its lane.
    a -= (x <= bound);
    b -= (y <= bound);
  }
  a += b;
  size_t c = static_cast<size_t>(a[0]) + static_cast<size_t>(a[1]) + static_cast<size_t>(a[2]) + static_cast<size_t>(a[3]);
  for (; i < n; ++i) c += ords[i] <= t ? 1 : 0;
  return c;
}

// Settles `keys`, the order keys of the rows at or below the counted road's bound, where they
// need no ranking: fewer than k (every one, sorted) or many at one distance at the cut (the
// selection over them, then sorted). False, `keys` untouched, when the ranking places them.
bool settled_without_rank(std::vector<uint64_t>& keys, size_t k) {
  if (keys.size() < k) {
    std::sort(keys.begin(), keys.end());
    return true;
  }
  if (keys.size() > 4 * kCountedK) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
    keys.resize(k);
    std::sort(keys.begin(), keys.end());
    return true;
  }
  return false;
}

// The order keys of a counted selection, this thread's, kept from one partition to the next.
thread_local std::vector<int32_t> counted_ords;

// The counted road: the k nearest of every kept row by narrowing a bound on the order key
// (halving the range between the least kept key and a key at or past the k-th until at most
// k + kCountedSlack rows lie at or below it), then placing each of those few by its rank
// (the rows below it, and the rows before it at its own distance). The rows at or below the
// bound are the head of the sort of every kept row (every row nearer than one of them is one
// of them), and the rank orders them as the sort does: by distance in the total order of
// floats, then by row. The run returned lies in `keys` or `spare`.
std::span<const uint64_t> counted_candidates(std::span<const float> all, size_t k, bool bounded, float lower,
                                             float upper, std::vector<uint64_t>& keys, std::vector<uint64_t>& spare) {
  const size_t m = all.size();
  std::vector<int32_t>& ords = counted_ords;
  if (ords.size() < m + kKeyLanes) ords.resize(m + kKeyLanes);
  // A row that is not kept gets the greatest key, which no bound below reaches: every kept
  // key is below it (a kept distance is never NaN, and only a NaN has that key).
  size_t kept = 0;
  int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
  for (size_t i = 0; i < m; ++i) {
    const float d = all[i];
    const bool keep = bounded ? (lower <= d && d < upper) : !std::isnan(d);
    const int32_t o = keep ? total_order_key(d) : std::numeric_limits<int32_t>::max();
    ords[i] = o;
    lo = std::min(lo, o);
    hi = keep ? std::max(hi, o) : hi;
    kept += keep ? 1 : 0;
  }
  keys.clear();
  if (kept == 0) return keys;
  // At or below `hi` lie `at_hi` rows, at least k (or every kept one); below `lo` fewer than k.
  size_t at_hi = kept;
  while (lo < hi && at_hi > k + kCountedSlack) {
    const auto mid = static_cast<int32_t>(lo + ((static_cast<int64_t>(hi) - lo) >> 1));
    const size_t n = count_at_most(std::span<const int32_t>(ords.data(), m), mid);
    if (n >= k) {
      hi = mid;
      at_hi = n;
    } else {
      lo = mid + 1;
    }
  }
  // The rows at or below the bound, in row order, their keys moved to the front.
  keys.resize(at_hi);
  size_t w = 0;
  for (size_t i = 0; i < m && w < at_hi; ++i) {
    const int32_t o = ords[i];
    keys[w] = (uint64_t{static_cast<uint32_t>(o) ^ 0x80000000u} << 32) | static_cast<uint32_t>(i);
    ords[w] = o;
    w += o <= hi ? 1 : 0;
  }
  if (settled_without_rank(keys, k)) return keys;
  // Past the last row the greatest key, which counts neither as below a row nor at its
  // distance before it (the lane's position is past every row).
  const size_t padded = (w + kKeyLanes - 1) / kKeyLanes * kKeyLanes;
  for (size_t i = w; i < padded; ++i) ords[i] = std::numeric_limits<int32_t>::max();
  if (spare.size() < k) spare.resize(k);
  VIMRA_CHECK(padded <= ords.size());
  // A row's rank is the rows before it at or below its key and the rows after it below its
  // key: the groups wholly before its own are counted by one comparison, the groups wholly
  // after by the other, and only its own group by its lanes' positions. 40 of a partition
  // ranked so cost about a third of one comparison of key and position in every group.
  const KeyLanes lanes = {0, 1, 2, 3};
  for (size_t i = 0; i < w; ++i) {
    const KeyLanes own = KeyLanes{} + ords[i];
    const size_t group = i / kKeyLanes * kKeyLanes;
    KeyLanes before{}, after{};
    for (size_t j = 0; j < group; j += kKeyLanes) before -= key_lanes_at(ords, j) <= own;
    for (size_t j = group + kKeyLanes; j < padded; j += kKeyLanes) after -= key_lanes_at(ords, j) < own;
    const KeyLanes x = key_lanes_at(ords, group);
    const KeyLanes earlier = lanes < static_cast<int32_t>(i - group);
    before -= (x < own) | ((x == own) & earlier);
    before += after;
    const auto rank = static_cast<size_t>(before[0] + before[1] + before[2] + before[3]);
    if (rank < k) spare[rank] = keys[i];
  }
  return std::span<const uint64_t>(spare.data(), k);
}

#if defined(__x86_64__)
// GCC 12 reads the "undefined" register the sixteen-lane intrinsics start from as a value
// used before it is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The row numbers of the rows a wide counted selection keeps, this thread's.
thread_local std::vector<uint32_t> counted_rows;

// The keys of `ords` (`n` of them, whole blocks of sixteen) at most t.
__attribute__((target("avx512f,popcnt"))) size_t count_at_most_wide(const int32_t* ords, size_t n, int32_t t) {
  const __m512i bound = _mm512_set1_epi32(t);
  size_t c = 0;
  for (size_t at = 0; at < n; at += 16) {
    c += static_cast<size_t>(__builtin_popcount(_mm512_cmple_epi32_mask(_mm512_loadu_si512(ords + at), bound)));
  }
  return c;
}

// The counted road on sixteen lanes: the same bound narrowed the same way, the same rows
// kept and ranked, so the same run; the kept rows are gathered by a compress per sixteen
// and each rank is counted sixteen rows to a comparison. The plain road's four lanes and
// its row-by-row passes over the order keys took 18% of a one-thread IVF_PQ query
// (ann_search_bench nprobe 32 refine 4: about 1 us of each partition of ~200 rows).
__attribute__((target("avx512f,popcnt"))) std::span<const uint64_t> counted_candidates_wide(
    std::span<const float> all, size_t k, bool bounded, float lower, float upper, std::vector<uint64_t>& keys,
    std::vector<uint64_t>& spare) {
  constexpr size_t kLanes = 16;
  const size_t m = all.size();
  const size_t blocks = (m + kLanes - 1) / kLanes;
  // One block of room past the last: a compress writes a whole block at its place.
  const size_t room = (blocks + 1) * kLanes;
  std::vector<int32_t>& ords = counted_ords;
  std::vector<uint32_t>& rows = counted_rows;
  if (ords.size() < room) ords.resize(room);
  if (rows.size() < room) rows.resize(room);
  const __m512i none = _mm512_set1_epi32(std::numeric_limits<int32_t>::max());
  const __m512i sign_off = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512 lower_v = _mm512_set1_ps(lower), upper_v = _mm512_set1_ps(upper);
  __m512i lo_v = none, hi_v = _mm512_set1_epi32(std::numeric_limits<int32_t>::min());
  size_t kept = 0;
  // A row that is not kept, and a lane past the last row, gets the greatest key, which no
  // bound below reaches (only a NaN has that key, and a NaN is never kept).
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * kLanes;
    const __mmask16 live = m - at >= kLanes ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (m - at)) - 1);
    const __m512 d = _mm512_maskz_loadu_ps(live, all.data() + at);
    const __mmask16 keep =
        live & (bounded ? static_cast<__mmask16>(_mm512_cmp_ps_mask(lower_v, d, _CMP_LE_OQ) &
                                                 _mm512_cmp_ps_mask(d, upper_v, _CMP_LT_OQ))
                        : _mm512_cmp_ps_mask(d, d, _CMP_ORD_Q));
    const __m512i bits = _mm512_castps_si512(d);
    const __m512i o = _mm512_xor_si512(bits, _mm512_and_si512(_mm512_srai_epi32(bits, 31), sign_off));
    const __m512i stored = _mm512_mask_blend_epi32(keep, none, o);
    _mm512_storeu_si512(ords.data() + at, stored);
    lo_v = _mm512_min_epi32(lo_v, stored);
    hi_v = _mm512_mask_max_epi32(hi_v, keep, hi_v, o);
    kept += static_cast<size_t>(__builtin_popcount(keep));
  }
  keys.clear();
  if (kept == 0) return keys;
  int32_t lo = _mm512_reduce_min_epi32(lo_v), hi = _mm512_reduce_max_epi32(hi_v);
  size_t at_hi = kept;
  while (lo < hi && at_hi > k + kCountedSlack) {
    const auto mid = static_cast<int32_t>(lo + ((static_cast<int64_t>(hi) - lo) >> 1));
    const size_t n = count_at_most_wide(ords.data(), blocks * kLanes, mid);
    if (n >= k) {
      hi = mid;
      at_hi = n;
    } else {
      lo = mid + 1;
    }
  }
  // The rows at or below the bound, in row order, their keys and row numbers moved to the
  // front (a block's compress lands at or before the block: nothing unread is overwritten).
  const __m512i bound = _mm512_set1_epi32(hi);
  __m512i row = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(static_cast<int32_t>(kLanes));
  size_t w = 0;
  for (size_t at = 0; at < blocks * kLanes; at += kLanes) {
    const __m512i x = _mm512_loadu_si512(ords.data() + at);
    const __mmask16 below = _mm512_cmple_epi32_mask(x, bound);
    _mm512_storeu_si512(ords.data() + w, _mm512_maskz_compress_epi32(below, x));
    _mm512_storeu_si512(rows.data() + w, _mm512_maskz_compress_epi32(below, row));
    w += static_cast<size_t>(__builtin_popcount(below));
    row = _mm512_add_epi32(row, step);
  }
  keys.resize(w);
  for (size_t i = 0; i < w; ++i) {
    keys[i] = (uint64_t{static_cast<uint32_t>(ords[i]) ^ 0x80000000u} << 32) | rows[i];
  }
  if (settled_without_rank(keys, k)) return keys;
  // Past the last kept row the greatest key, which counts neither as below a row nor at its
  // distance before it.
  const size_t padded = (w + kLanes - 1) / kLanes * kLanes;
  for (size_t i = w; i < padded; ++i) ords[i] = std::numeric_limits<int32_t>::max();
  if (spare.size() < k) spare.resize(k);
  // A row's rank: the rows of the groups before its own at or below its key, those of the
  // groups after it below its key, and in its own group those below it or at its key
  // before it.
  for (size_t i = 0; i < w; ++i) {
    const __m512i own = _mm512_set1_epi32(ords[i]);
    const size_t group = i / kLanes * kLanes;
    size_t rank = 0;
    for (size_t j = 0; j < group; j += kLanes) {
      rank += static_cast<size_t>(__builtin_popcount(_mm512_cmple_epi32_mask(_mm512_loadu_si512(ords.data() + j), own)));
    }
    for (size_t j = group + kLanes; j < padded; j += kLanes) {
      rank += static_cast<size_t>(__builtin_popcount(_mm512_cmplt_epi32_mask(_mm512_loadu_si512(ords.data() + j), own)));
    }
    const __m512i x = _mm512_loadu_si512(ords.data() + group);
    const auto earlier = static_cast<__mmask16>((1u << (i - group)) - 1);
    const __mmask16 ahead = _mm512_cmplt_epi32_mask(x, own) | (_mm512_cmpeq_epi32_mask(x, own) & earlier);
    rank += static_cast<size_t>(__builtin_popcount(ahead));
    if (rank < k) spare[rank] = keys[i];
  }
  return std::span<const uint64_t>(spare.data(), k);
}

#pragma GCC diagnostic pop

bool wide_selection_runs() {
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
  return wide;
}
#else
bool wide_selection_runs() { return false; }
#endif

}  // namespace

bool& plain_selection_only() {
  thread_local bool plain = false;
  return plain;
}

std::span<const uint64_t> nearest_candidates(std::span<const float> all, size_t k, bool bounded, float lower,
                                             float upper, std::vector<uint64_t>& keys, std::vector<uint64_t>& spare) {
  const size_t m = all.size();
  auto keep = [&](float d) { return bounded ? (lower <= d && d < upper) : !std::isnan(d); };
  keys.clear();
  if (k == 0 || m == 0) return keys;
  // A partition of a few hundred rows (an IVF partition of 200,000 rows in 1,024) for 10 or
  // 40 (k 10, refine 4): the heap road and the selection over every kept row cost about 1.1
  // and 1.9 us of such a partition, the counted road 0.47 and 0.86 us; a probe of 32
  // partitions pays it 32 times (ann_search_bench IVF_PQ nprobe 32). Of thousands of rows
  // its counting passes cost more than the heap's road.
#if defined(__x86_64__)
  if (k <= kCountedK && m <= kCountedWide && wide_selection_runs() && !plain_selection_only()) {
    return counted_candidates_wide(all, k, bounded, lower, upper, keys, spare);
  }
#endif
  if (k <= kCountedK && (m <= kCountedFew || (m <= kCountedMany && k >= m / kFewOfMany))) {
    return counted_candidates(all, k, bounded, lower, upper, keys, spare);
  }
  // The plain form sorts every passing candidate and keeps the head; this one gives the same
  // rows in the same order. Few wanted of many: a heap of the k nearest so far (the largest
  // on top), rows read in order, so a row whose distance equals the top's comes after every
  // row in the heap and never enters it. Most rows are passed over sixteen at a time by one
  // comparison of their order keys with the top's. 100 one-thread searches of a partition of
  // 1M product codes for 10 took 0.68 s by sorting all candidates, 0.20-0.21 s by selection,
  // against FAISS's 0.39-0.41 s in the same runs (vector_index_bench ivf_pq8).
  if (k < m / kFewOfMany) {
    if (keys.capacity() < k) keys.reserve(k);
    size_t i = 0;
    for (; i < m && keys.size() < k; ++i) {
      const float d = all[i];
      if (!keep(d)) continue;
      keys.push_back(candidate_key(static_cast<uint32_t>(i), d));
      std::push_heap(keys.begin(), keys.end());
    }
    if (keys.size() == k) {
      // The top's distance as an order key (the key's high half, made signed again).
      auto top_of = [&] { return static_cast<int32_t>(static_cast<uint32_t>(keys.front() >> 32) ^ 0x80000000u); };
      int32_t top = top_of();
      auto offer = [&](size_t r) {
        const float d = all[r];
        if (total_order_key(d) >= top || !keep(d)) return;
        std::pop_heap(keys.begin(), keys.end());
        keys.back() = candidate_key(static_cast<uint32_t>(r), d);
        std::push_heap(keys.begin(), keys.end());
        top = top_of();
      };
      for (; i + kRowsAtOnce <= m; i += kRowsAtOnce) {
        if (!any_below(&all[i], top)) continue;
        for (size_t r = i; r < i + kRowsAtOnce; ++r) offer(r);
      }
      for (; i < m; ++i) offer(i);
    }
    // The heap is not in row order: sorted by whole keys.
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Every row is written at the next free place, which moves on only past a kept one: no
  // branch on the distances.
  keys.resize(m);
  size_t kept = 0;
  for (size_t i = 0; i < m; ++i) {
    const float d = all[i];
    keys[kept] = candidate_key(static_cast<uint32_t>(i), d);
    kept += keep(d) ? 1 : 0;
  }
  keys.resize(kept);
  return first_candidates(keys, k, spare);
}

}  // namespace hnsw_detail

arrow::SchemaRef FlatIndex::schema() {
  return std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("__flat_marker", arrow::uint64(), false)});
}

Result<arrow::RecordBatch> FlatIndex::to_batch() { return arrow::RecordBatch::new_empty(arrow::Schema::empty()); }

}  // namespace vimra::index
