#pragma once
// The HNSW graph: beam search and visited sets, construction over any vector storage, the
// centroid graph of nearest-centroid search, and the stored batch form.

#include <atomic>
#include <bit>
#include <limits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/json/value.h"
#include "vimra-core/error.h"
#include "vimra-index/common/compute_arena.h"
#include "vimra-index/common/prefilter.h"
#include "vimra-index/vector/vector_query.h"
#include "vimra-index/common/index_settings.h"
#include "vimra-index/vector/storage/flat_storage.h"
#include "vimra-index/vector/storage/storage.h"

namespace vimra::index {

// ---- ordered nodes and visited sets ----

inline int32_t total_order_key(float f) {
  int32_t b = std::bit_cast<int32_t>(f);
  return b ^ ((b >> 31) & 0x7FFFFFFF);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Ordered by distance alone, in the total order of floats.
struct OrderedNode {
  uint32_t id = 0;
  float distance = 0;
  friend bool operator<(const OrderedNode& a, const OrderedNode& b) { return total_less(a.distance, b.distance); }
};

namespace hnsw_detail {
// A candidate of a flat search as one number ordered as its distance in the total order of
// floats, then as its row: the distance's order key, made unsigned, above the row.
inline uint64_t candidate_key(uint32_t row, float distance) {
  return (uint64_t{static_cast<uint32_t>(total_order_key(distance)) ^ 0x80000000u} << 32) | row;
}
inline OrderedNode candidate_node(uint64_t key) {
  // The order key is its own inverse: applied to a key it gives the distance's bits.
  const auto order = static_cast<int32_t>(static_cast<uint32_t>(key >> 32) ^ 0x80000000u);
  return {static_cast<uint32_t>(key), std::bit_cast<float>(order ^ ((order >> 31) & 0x7FFFFFFF))};
}
// Sorts every candidate ascending (nearest first, equal distances by row) and returns the
// sorted run: in `keys` itself or in `spare`, the sort's second room.
std::span<const uint64_t> sort_candidates(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare);
// The first `k` of the candidates in `keys` (in row order, each row once) as sorting them all
// gives them: the k smallest found by a selection, then sorted. `keys` is reordered and may
// be cut to k; the run returned lies in `keys` or in `spare`.
std::span<const uint64_t> first_candidates(std::vector<uint64_t>& keys, size_t k, std::vector<uint64_t>& spare);
// The first `k` candidates of `all` (entry i is row i's distance) that pass the distance
// test (lower <= d < upper when `bounded`, else any d but NaN), as sorting every passing one
// by distance in the total order of floats, then by row, and taking the head gives them.
// `keys` and `spare` are the rooms it works in; the run returned lies in one of them.
std::span<const uint64_t> nearest_candidates(std::span<const float> all, size_t k, bool bounded, float lower,
                                             float upper, std::vector<uint64_t>& keys, std::vector<uint64_t>& spare);
// Set, this thread's selections keep to the plain processor's road where a wider one would
// run (for tests of both roads on one machine).
bool& plain_selection_only();
}  // namespace hnsw_detail

class VisitedGenerator;

// A visited set lent for one search; reset clears only the positions this search set. The
// list of those positions is the generator's, lent with the set and handed back when the
// set ends, so that a search of a reused generator allocates nothing.
class Visited {
 public:
  explicit Visited(VisitedGenerator& g);
  Visited(Visited&& o) noexcept : g_(o.g_), record_(std::move(o.record_)) { o.g_ = nullptr; }
  Visited& operator=(Visited&&) = delete;
  Visited(const Visited&) = delete;
  ~Visited();
  // Inline: a search asks both for every neighbour it meets (insert is forced inline: the
  // beam's body is so large that the compiler would otherwise call it for each one).
  inline bool contains(uint32_t id) const;
  [[gnu::always_inline]] inline void insert(uint32_t id);
  void reset();
  // The ids set through this set (each once).
  size_t count() const { return record_.size(); }
  // The ids the generator's bits cover.
  size_t capacity() const;

 private:
  VisitedGenerator* g_;
  std::vector<uint32_t> record_;
};

class VisitedGenerator {
 public:
  explicit VisitedGenerator(size_t capacity) : bits_((capacity + 63) / 64, 0), capacity_(capacity) {}
  // Grows to the next power of two not below n when n exceeds the capacity.
  Visited generate(size_t n);
  size_t capacity() const { return capacity_; }
  bool all_clear() const;

 private:
  friend class Visited;
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> spare_record_;
  size_t capacity_;
};

inline Visited::Visited(VisitedGenerator& g) : g_(&g), record_(std::move(g.spare_record_)) { record_.clear(); }

// Unchecked, in the walk's inner loop: ids are nodes of a built or load-checked graph, or
// prefilter positions already bounded by the storage's rows.
bool Visited::contains(uint32_t id) const { return (g_->bits_[id / 64] >> (id % 64)) & 1u; }

void Visited::insert(uint32_t id) {
  uint64_t& word = g_->bits_[id / 64];
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (word & bit) return;
  word |= bit;
  record_.push_back(id);
}

// A graph's bounded pool of generators, shared by all its searches without a lock: a place
// per generator it can hold, each an atomic pointer. A thread looks for a generator (or a
// free place) from a starting place of its own, so that a thread searching a graph again
// mostly takes back the generators it gave, whose bits are still in its cache, and threads
// seldom meet on one place.
class VisitedPool {
 public:
  VisitedPool() = default;
  ~VisitedPool();
  VisitedPool(const VisitedPool&) = delete;
  VisitedPool& operator=(const VisitedPool&) = delete;
  // The number of places; set once, before any search.
  void set_capacity(size_t n);
  size_t capacity() const { return size_; }
  // A generator, or null when the pool holds none.
  std::unique_ptr<VisitedGenerator> try_pop();
  // Keeps the generator when a place is free, else drops it (false).
  bool try_push(std::unique_ptr<VisitedGenerator> gen);

 private:
  size_t start() const;
  std::unique_ptr<std::atomic<VisitedGenerator*>[]> places_;
  size_t size_ = 0;
};

// A generator borrowed from a graph's pool for one search, or a new one of `n` positions
// when the pool has none; given back when the loan ends (dropped when the pool is full).
// Every set lent from it must end before the loan does.
class PooledGenerator {
 public:
  PooledGenerator(VisitedPool& pool, size_t n) : pool_(pool), gen_(pool.try_pop()) {
    if (gen_ == nullptr) gen_ = std::make_unique<VisitedGenerator>(n);
  }
  ~PooledGenerator() { pool_.try_push(std::move(gen_)); }
  PooledGenerator(const PooledGenerator&) = delete;
  PooledGenerator& operator=(const PooledGenerator&) = delete;
  VisitedGenerator& operator*() const { return *gen_; }
  VisitedGenerator* operator->() const { return gen_.get(); }

 private:
  VisitedPool& pool_;
  std::unique_ptr<VisitedGenerator> gen_;
};

// What a search reuses from the last one on its thread: the room of the heaps and of the
// neighbour lists it measures, so that a warm search allocates nearly nothing. Visited and
// allowed sets come from the graph's pool.
struct SearchScratch {
  std::vector<OrderedNode> candidates;
  std::vector<OrderedNode> results;
  std::vector<uint32_t> fresh;
  std::vector<float> fresh_distances;
};

// Lends the thread's scratch for one search; a search that starts while another one on the
// thread holds it gets a fresh scratch.
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SearchScratch& operator*() const { return *s_; }
  SearchScratch* operator->() const { return s_.get(); }

 private:
  std::unique_ptr<SearchScratch> s_;
};

// ---- graph ----

struct HnswSearchParams {
  size_t ef = 0;
  std::optional<float> lower_bound;
  std::optional<float> upper_bound;
};

struct HnswBuildParams {
  uint16_t max_level = 7;
  uint64_t m = 20;
  uint64_t ef_construction = 150;
  std::optional<uint64_t> prefetch_distance = 2;
  bool operator==(const HnswBuildParams&) const = default;
};

// A small reader/writer lock: one word per node.
class NodeLock {
 public:
  void lock_shared() {
    for (;;) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    for (;;) {
      uint32_t s = 0;
      if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  std::atomic<uint32_t> state_{0};
};

using NeighborIds = std::shared_ptr<const std::vector<uint32_t>>;

struct NodeLevel {
  std::vector<OrderedNode> ranked_neighbors;
  NeighborIds neighbor_ids = std::make_shared<const std::vector<uint32_t>>();
};

struct GraphBuilderNode {
  explicit GraphBuilderNode(size_t level_count) : levels(level_count) {
    bottom_neighbor_ids = levels.empty() ? std::make_shared<const std::vector<uint32_t>>() : levels[0].neighbor_ids;
  }
  std::vector<NodeLevel> levels;
  NeighborIds bottom_neighbor_ids;
  mutable NodeLock lock;

  // A fresh shared id list from the ranked neighbours of level l (level 0 also the bottom).
  void update_from_ranked_neighbors(uint16_t level);
};

struct HnswMetadata {
  uint32_t entry_point = 0;
  HnswBuildParams params;
  std::vector<uint64_t> level_offsets;

  std::string to_json() const;
  // The version-1 writer's form, keys in ascending order at every level.
  std::string to_json_sorted() const;
  static json::Result<HnswMetadata> from_json(std::string_view text);
  // One record of an already parsed document (an element of a list of them).
  static json::Result<HnswMetadata> from_value(const json::Value& value);
};

// The graph record; an HNSW is a shared handle on one.
struct HnswGraph {
  HnswBuildParams params;
  std::unique_ptr<std::atomic<uint64_t>[]> level_counts;
  size_t level_count = 0;
  std::vector<std::unique_ptr<GraphBuilderNode>> nodes;
  VisitedPool pool;
  uint32_t entry_point = 0;
  // The finished graph's bottom level in slots of `bottom_stride` ids, node i's slot at
  // i * bottom_stride holding its neighbour count and then the neighbours: a search finds a
  // list with one load (and one prefetch), where the nodes' own lists cost a chain of
  // pointers each. Empty until the graph is frozen, or when the lists' lengths vary so
  // much that equal slots would waste most of their room.
  std::vector<uint32_t> bottom_slots;
  size_t bottom_stride = 0;
  // The node count of a loaded graph whose lists were let go once its node blocks held
  // them (`nodes` is then empty); 0 otherwise.
  size_t released_nodes = 0;
};

// Fills the graph's bottom slots from its nodes; called once the graph is finished (built
// or loaded), before it is searched.
void freeze_bottom(HnswGraph& g);

// Lets go of a loaded graph's nodes and lists once node blocks packed from it hold every
// list a search reads: the graph then keeps its parameters, entry, level counts and node
// count, is searched only over those blocks, and cannot be written out again.
void release_lists(HnswGraph& g);

// A finished graph laid out for search: the nodes are placed in graph order (a breadth-first
// walk over level 0 from node 0, then any node it does not reach, in id order), so that the
// nodes one search visits lie near each other in memory, and each node is known there by its
// position. Position p's block holds its bottom neighbour list (positions, then kNoNeighbor
// up to the longest list's room) and right after it the stored vector (or codes) of the node
// placed there, each part starting on a cache line; the upper levels' lists are kept in
// positions as well, one run per level. A visit then touches one run of memory where the
// graph's slots and the storage's vectors are two runs far apart. Made once from a frozen
// graph and the storage it was built over, when a partition is loaded; a search over
// positions that maps them back to node ids at the end returns what a search over node ids
// returns (the lists keep their order). Large runs are asked to live on huge pages (fewer
// page-table walks). A loaded partition's storage then serves its rows from the blocks'
// copies (placed_rows) and drops its own, so the vectors are held once; searching the
// graph's slots and the storage instead gives the same rows, but with the blocks
// vector_index_bench's HNSW partition answers 11,284 queries/s beside hnswlib's 7,496, and
// legacy_vector_index_bench's 37,054 beside 27,879.
class NodeBlocks {
 public:
  static constexpr uint32_t kNoNeighbor = UINT32_MAX;

  // The blocks of a frozen graph over its storage: 32-bit float vectors (FlatFloatStorage)
  // or scalar-quantized codes of one length; nothing for other storage, when the node count
  // is not the storage's, or when one list is so much longer than the rest that the room
  // every block keeps for it would outweigh the lists and vectors themselves.
  template <typename S>
  static std::shared_ptr<const NodeBlocks> pack(const HnswGraph& g, const S& storage);
  // The copies of the rows the blocks hold, for the storage they were packed from to serve
  // its rows from (node i is row i), the blocks kept alive by it.
  static PlacedRows placed_rows(const std::shared_ptr<const NodeBlocks>& blocks) {
    return PlacedRows{blocks, static_cast<const char*>(blocks->payload_base()), blocks->block_,
                      blocks->position_of_.data(), blocks->node_of_.data(), blocks->n_};
  }

  size_t len() const { return n_; }
  // The memory the blocks hold (their allocation and the lists and maps beside it).
  size_t bytes() const {
    size_t upper = 0;
    for (const UpperLevel& l : upper_) upper += (l.starts.size() + l.ids.size()) * sizeof(uint32_t);
    return mapped_ + (node_of_.size() + position_of_.size()) * sizeof(uint32_t) + upper;
  }
  size_t block_bytes() const { return block_; }
  size_t payload_bytes() const { return payload_bytes_; }

  // The node placed at a position, and the position of a node (each below len()).
  uint32_t node_of(uint32_t position) const { return node_of_[position]; }
  uint32_t position_of(uint32_t node) const { return position_of_[node]; }

  // The bottom neighbour list of the node at a position, as positions.
  std::span<const uint32_t> neighbors(uint32_t position) const {
    const uint32_t* list = reinterpret_cast<const uint32_t*>(block(position));
    // The ids come first and the room after them holds only kNoNeighbor: counting the ids
    // over the whole room takes no branch per id, four words to a compare.
    using Words = int32_t __attribute__((vector_size(16)));
    const Words none = Words{} - 1;  // kNoNeighbor in every lane
    Words counts = {};
    const size_t whole = list_room_ / 4 * 4;
    for (size_t k = 0; k < whole; k += 4) {
      Words w;
      std::memcpy(&w, list + k, sizeof w);
      counts -= w != none;
    }
    size_t n = static_cast<size_t>(counts[0]) + static_cast<size_t>(counts[1]) + static_cast<size_t>(counts[2]) +
               static_cast<size_t>(counts[3]);
    for (size_t k = whole; k < list_room_; ++k) n += list[k] != kNoNeighbor;
    return {list, n};
  }
  // The neighbour list on an upper level (1 and above) of the node at a position, as
  // positions; empty where the node has none.
  std::span<const uint32_t> upper_neighbors(uint32_t position, uint16_t level) const {
    if (level == 0 || level > upper_.size()) return {};
    const UpperLevel& l = upper_[level - 1];
    if (l.starts.empty()) return {};
    return {l.ids.data() + l.starts[position], l.starts[position + 1] - l.starts[position]};
  }
  template <typename T>
  const T* payload(uint32_t position) const {
    return reinterpret_cast<const T*>(block(position) + payload_offset_);
  }
  // Position 0's payload; position p's is block_bytes() * p further on.
  const void* payload_base() const { return data_.get() + payload_offset_; }
  void prefetch_list(uint32_t position) const { prefetch_lines(block(position), payload_offset_); }
  void prefetch_payload(uint32_t position) const { prefetch_lines(block(position) + payload_offset_, payload_bytes_); }

  NodeBlocks(size_t n, size_t list_room, size_t payload_bytes);
  NodeBlocks(const NodeBlocks&) = delete;
  NodeBlocks& operator=(const NodeBlocks&) = delete;

 private:
  struct Free {
    Free() noexcept : mapped(0) {}
    explicit Free(size_t m) noexcept : mapped(m) {}
    size_t mapped;  // the length of a mapping, 0 for a heap allocation
    void operator()(char* p) const;
  };
  const char* block(uint32_t id) const { return data_.get() + static_cast<size_t>(id) * block_; }
  char* block(uint32_t id) { return data_.get() + static_cast<size_t>(id) * block_; }
  static constexpr size_t kNoRoom = SIZE_MAX;
  // The ids room of each block: the longest bottom list, or kNoRoom (see pack).
  static size_t list_room(const HnswGraph& g, size_t payload_bytes);
  // Places the nodes in graph order; false when a list names a node the graph lacks.
  bool place(const HnswGraph& g);
  void fill_lists(const HnswGraph& g);

  // One upper level's lists in positions: position p's list is ids[starts[p], starts[p + 1]).
  struct UpperLevel {
    std::vector<uint32_t> starts;
    std::vector<uint32_t> ids;
  };

  std::unique_ptr<char[], Free> data_;
  size_t n_ = 0;
  size_t list_room_ = 0;
  size_t payload_offset_ = 0;
  size_t payload_bytes_ = 0;
  size_t block_ = 0;
  size_t mapped_ = 0;
  std::vector<uint32_t> node_of_;
  std::vector<uint32_t> position_of_;
  std::vector<UpperLevel> upper_;
};

class HNSW {
 public:
  HNSW() : g_(std::make_shared<HnswGraph>()) {}

  const HnswBuildParams& params() const { return g_->params; }
  uint32_t entry_point() const { return g_->entry_point; }
  size_t len() const { return g_->released_nodes != 0 ? g_->released_nodes : g_->nodes.size(); }
  // Whether the lists went into node blocks (release_lists): searches need those blocks.
  bool lists_released() const { return g_->released_nodes != 0; }
  // Unchecked: ids come from a built graph or one checked when it was loaded.
  const GraphBuilderNode& node(uint32_t id) const { return *g_->nodes[id]; }
  std::vector<uint64_t> level_node_counts() const;
  VisitedPool& visited_pool() const { return g_->pool; }

  // The neighbour ids of a node on a level (a snapshot taken under the node's read lock).
  NeighborIds neighbors(uint32_t id, uint16_t level) const;
  NeighborIds bottom_neighbors(uint32_t id) const;

  // Builds the graph over every vector of the storage. Empty storage, max_level 0 or m 0:
  // InvalidInput.
  template <VectorStore S>
  static Result<HNSW> index_vectors(const S& storage, const HnswBuildParams& params, size_t pool_capacity);

  // The k nearest nodes (ascending distance) for a query bound to the graph's storage; the
  // greedy descent stops at level 1 (the centroid graph's search).
  template <DistCalculator C>
  std::vector<OrderedNode> search(const C& calc, size_t k, size_t ef) const;

  // The partition search: the k nearest rows of `storage` (the graph's rows) within the
  // bounds (lower <= d < upper, the finite float extremes when unset) as a batch of
  // `_distance` and `_rowid`, nearest first, each row id once. Below a tenth of the nodes
  // allowed by the prefilter the allowed rows are scanned instead of the graph. Index error
  // "ef must be greater than or equal to k" first of all.
  // With `blocks` (NodeBlocks::pack of this graph over `storage`) the bottom level is read
  // from them; the result is the same.
  template <typename S>
  Result<arrow::RecordBatch> search(const arrow::Array& query, size_t k, const HnswSearchParams& params,
                                    const S& storage, const PreFilter* prefilter,
                                    const NodeBlocks* blocks = nullptr) const;

  static arrow::SchemaRef schema();
  Result<arrow::RecordBatch> to_batch() const;
  // Checks every count and id of the batch: a damaged batch is an Index error, not a write
  // outside the nodes.
  static Result<HNSW> load(const arrow::RecordBatch& batch);

  std::string debug_string() const;

  HnswGraph& graph() const { return *g_; }

 private:
  std::shared_ptr<HnswGraph> g_;
};

// A level-l view (or the bottom view) of a graph: neighbour snapshots of nodes.
struct LevelView {
  const HNSW* graph;
  uint16_t level;
  bool bottom = false;
  NeighborIds neighbors(uint32_t id) const {
    return bottom ? graph->bottom_neighbors(id) : graph->neighbors(id, level);
  }
};

// The same over a finished graph, which nothing changes any more: the lists are read in
// place, without locks or reference counts.
struct FrozenLevelView {
  const HnswGraph* graph;
  uint16_t level;
  bool bottom = false;
  // Unchecked, in the walk's inner loop: ids and levels come from a built graph or one
  // checked when it was loaded.
  std::span<const uint32_t> neighbors(uint32_t id) const {
    if (bottom && graph->bottom_stride != 0) {
      const uint32_t* slot = graph->bottom_slots.data() + static_cast<size_t>(id) * graph->bottom_stride;
      return {slot + 1, slot[0]};
    }
    const GraphBuilderNode& n = *graph->nodes[id];
    if (bottom) return *n.bottom_neighbor_ids;
    if (level < n.levels.size()) return *n.levels[level].neighbor_ids;
    return {};
  }
  // Asks for the start of id's bottom list, so that it is on the way while other work runs.
  void prefetch(uint32_t id) const {
    if (bottom && graph->bottom_stride != 0) {
      __builtin_prefetch(graph->bottom_slots.data() + static_cast<size_t>(id) * graph->bottom_stride);
    }
  }
};

// The bottom level of a graph read from its node blocks, in positions (the walk over node
// ids through the graph's slots finds the same lists; NodeBlocks gives the figures).
struct PackedLevelView {
  const NodeBlocks* blocks;
  std::span<const uint32_t> neighbors(uint32_t position) const { return blocks->neighbors(position); }
  void prefetch(uint32_t position) const { blocks->prefetch_list(position); }
};

// An upper level of a graph read from its node blocks, in positions.
struct PackedUpperView {
  const NodeBlocks* blocks;
  uint16_t level;
  std::span<const uint32_t> neighbors(uint32_t position) const { return blocks->upper_neighbors(position, level); }
};

// A query's calculator measuring the copies of the vectors (or codes) in node blocks, by
// position: the same kernel over the same values, so the same bits as the calculator over
// the storage for the node placed there.
template <typename C>
struct PackedCalculator {
  static constexpr bool kVectors = requires(const C& c) { c.distance_of_vector(static_cast<const float*>(nullptr)); };
  static constexpr bool kCodes =
      requires(const C& c) { c.distance_of_code(static_cast<const uint8_t*>(nullptr), size_t{0}); };
  // Whether blocks can stand for the storage of this calculator (NodeBlocks::pack makes
  // them for these two kinds only).
  static constexpr bool kUsable = kVectors || kCodes;

  const C* calc;
  const NodeBlocks* blocks;
  float distance(uint32_t id) const
    requires kUsable
  {
    if constexpr (kVectors) {
      return calc->distance_of_vector(blocks->payload<float>(id));
    } else {
      return calc->distance_of_code(blocks->payload<uint8_t>(id), blocks->payload_bytes());
    }
  }
  // The distances of several nodes at once, where the calculator measures copies in bulk.
  void distances(const uint32_t* ids, size_t n, float* out) const
    requires kUsable
  {
    if constexpr (kVectors) {
      calc->distances_of_vectors(blocks->payload_base(), blocks->block_bytes(), ids, n, out);
    } else {
      calc->distances_of_codes(blocks->payload_base(), blocks->block_bytes(), blocks->payload_bytes(), ids, n, out);
    }
  }
  // Every position's distance, in position order.
  std::vector<float> distance_all(size_t k_hint) const {
    const std::vector<float> by_node = calc->distance_all(k_hint);
    std::vector<float> out(std::min(by_node.size(), blocks->len()));
    for (uint32_t p = 0; p < out.size(); ++p) {
      const uint32_t node = blocks->node_of(p);
      out[p] = node < by_node.size() ? by_node[node] : std::numeric_limits<float>::quiet_NaN();
    }
    return out;
  }
  void prefetch(uint32_t id) const { blocks->prefetch_payload(id); }
};

namespace hnsw_detail {
// A neighbour list as a view, whichever form a level view hands out.
inline std::span<const uint32_t> id_span(std::span<const uint32_t> ids) { return ids; }
inline std::span<const uint32_t> id_span(const NeighborIds& ids) { return *ids; }
}  // namespace hnsw_detail

// Whether an allowed set admits a node: a flag per node, or the set bits of a Visited.
inline bool allows(const std::vector<bool>& allowed, uint32_t id) { return id < allowed.size() && allowed[id]; }
inline bool allows(const Visited& allowed, uint32_t id) { return allowed.contains(id); }

// The nearest admissible nodes from the entry, at most ef, ascending. The heaps reserve no
// more than the visited set covers, so a huge ef costs nothing up front.
template <typename View, DistCalculator C, typename Allowed = std::vector<bool>>
std::vector<OrderedNode> beam_search(const View& view, OrderedNode entry, size_t ef, std::optional<float> lower_bound,
                                     std::optional<float> upper_bound, const C& calc,
                                     std::type_identity_t<const Allowed*> prefilter, Visited& visited,
                                     std::optional<uint64_t> prefetch_distance = std::nullopt,
                                     SearchScratch* scratch = nullptr);

// From the entry, moves to a strictly nearer neighbour while there is one.
template <typename View, DistCalculator C>
OrderedNode greedy_search(const View& view, OrderedNode entry, const C& calc,
                          std::optional<uint64_t> prefetch_distance = std::nullopt);

// Node levels: about m^-l of the nodes reach level l; m 1 gives the top level always.
uint16_t random_level(uint64_t m, uint16_t max_level, std::mt19937& rng);
// The generator of a build's node levels, seeded from the system random source: two builds
// of one input draw different levels.
std::mt19937 level_generator();

// ---- the centroid graph ----

struct CentroidGraph {
  std::shared_ptr<const FlatFloatStorage> storage;
  std::shared_ptr<const HNSW> graph;
};

// A graph over the centroids when the setting admits one (Automatic: at least 1,000,000
// values) and the values are 32-bit floats; otherwise nothing.
Result<std::optional<CentroidGraph>> build_centroid_graph(const arrow::ArrayRef& values, uint32_t dim,
                                                          linalg::DistanceType distance_type, SpeedupSetting setting);
// The nearest centroid found; nothing when no distance is usable (a query holding NaN).
std::optional<std::pair<uint32_t, float>> search_nearest_centroid(const CentroidGraph& graph,
                                                                  std::span<const float> query);

// ---- the flat sub-index ----

// The work of one partition search, counted where it runs and handed to the caller's
// metrics afterwards. One search on one thread owns it: plain counts, no locked adds.
struct SearchWorkCounters {
  uint64_t parts_loaded = 0;
  uint64_t indices_loaded = 0;
  uint64_t comparisons = 0;
};

// The sub-index that keeps nothing: a partition is searched by scanning its storage.
struct FlatIndex {
  static arrow::SchemaRef schema();
  static Result<arrow::RecordBatch> to_batch();
  std::string debug_string() const { return "FlatIndex"; }

  // The k nearest rows of `storage` (every row counts as a comparison) as a batch of
  // `_distance` and `_rowid`, nearest first in the total order of floats. Without a
  // prefilter all distances come from one pass; with one, only the rows its mask selects
  // are measured. The bounds (lower <= d < upper) apply when one is set; a NaN distance is
  // never returned. The query is an array, or for a storage that takes one, the values of a
  // 32-bit float query.
  template <typename S, typename Key>
  static Result<arrow::RecordBatch> search(const Key& query, size_t k, std::optional<float> lower_bound,
                                           std::optional<float> upper_bound, const S& storage,
                                           const PreFilter* prefilter, SearchWorkCounters& counters);
};

}  // namespace vimra::index

#include "vimra-index/vector/graph/hnsw_impl.h"
