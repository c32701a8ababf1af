#pragma once
// Plan metrics: shared atomic counters, gauges and timers that plan nodes register per
// output partition and update while they run; the plan's metric set shows the same objects.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sql {

class Count {
 public:
  void add(uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void add(uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(uint64_t n) { v_.fetch_sub(n, std::memory_order_relaxed); }
  void set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }
  // Keeps the larger of the current value and n.
  void set_max(uint64_t n);
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Total elapsed nanoseconds.
class Time {
 public:
  void add_duration(std::chrono::nanoseconds d) { ns_.fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_relaxed); }
  void add_elapsed(std::chrono::steady_clock::time_point start) { add_duration(std::chrono::steady_clock::now() - start); }
  uint64_t value() const { return ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> ns_{0};
};

// Adds the time from construction to destruction, or to stop(), to a timer however the scope
// is left: at least one nanosecond, so a metric shows that the work ran. A null timer counts
// nothing.
class ScopedTimer {
 public:
  explicit ScopedTimer(std::shared_ptr<Time> t) : t_(std::move(t)), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { stop(); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

  // Adds the time so far; later stops and the destructor add nothing.
  void stop() {
    if (!t_) return;
    t_->add_duration(std::max(std::chrono::nanoseconds(1), std::chrono::steady_clock::now() - start_));
    t_.reset();
  }

 private:
  std::shared_ptr<Time> t_;
  std::chrono::steady_clock::time_point start_;
};

// A wall-clock instant, set once (nanoseconds since the Unix epoch; 0 = unset).
class Timestamp {
 public:
  void record();
  void set(int64_t ns) { ns_.store(ns, std::memory_order_relaxed); }
  int64_t value() const { return ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> ns_{0};
};

enum class MetricKind : uint8_t {
  OutputRows,
  ElapsedCompute,
  SpillCount,
  SpilledBytes,
  SpilledRows,
  CurrentMemoryUsage,
  Count,  // a named count
  Gauge,  // a named gauge
  Time,   // a named time
  StartTimestamp,
  EndTimestamp,
};

struct Label {
  std::string name;
  std::string value;
};

// One metric: its kind, name (fixed for the predefined kinds: "output_rows",
// "elapsed_compute", "spill_count", "spilled_bytes", "spilled_rows", "mem_used",
// "start_timestamp", "end_timestamp"), the shared value, labels and partition.
struct Metric {
  MetricKind kind;
  std::string name;
  std::shared_ptr<sql::Count> count;  // OutputRows, SpillCount, SpilledBytes, SpilledRows, Count
  std::shared_ptr<sql::Gauge> gauge;  // CurrentMemoryUsage, Gauge
  std::shared_ptr<sql::Time> time;    // ElapsedCompute, Time
  std::shared_ptr<sql::Timestamp> timestamp;  // StartTimestamp, EndTimestamp
  std::vector<Label> labels;
  std::optional<size_t> partition;

  // The value as a number (nanoseconds for times and timestamps).
  uint64_t value() const;
  // "output_rows=10", "elapsed_compute=1.2ms"
  std::string to_string() const;
};
using MetricRef = std::shared_ptr<const Metric>;

namespace detail {

// The memory of one metric set's metrics: blocks are cut from chunks in turn and live until
// the arena goes, which every handle to a block keeps alive (a handle shares the arena's
// ownership); the arena then ends the blocks and frees its chunks. A node's metrics live as
// long as before (the set holds them all until the node goes) and come out of one allocation.
// Used only under its set's lock.
class MetricArena {
 public:
  // Provided, not defaulted: a made arena is then not zeroed first (its chunk is raw memory).
  MetricArena() {}  // NOLINT(modernize-use-equals-default)
  MetricArena(const MetricArena&) = delete;
  MetricArena& operator=(const MetricArena&) = delete;
  ~MetricArena();

  // A value-initialised T in the arena, ended with it.
  template <typename T>
  T* make() {
    static_assert(alignof(T) <= kBlockAlign && alignof(Made) <= kBlockAlign);
    // Each block starts a cache line of its own: the values of one partition's block are
    // added to by its thread for every batch, and a line shared with another partition's
    // block made a parallel scan's counting contend (a no-index scan's processor time 4%).
    constexpr size_t kHeader = (sizeof(Made) + alignof(T) - 1) / alignof(T) * alignof(T);
    std::byte* at = static_cast<std::byte*>(carve(kHeader + sizeof(T), kBlockAlign));
    T* object = ::new (at + kHeader) T();
    ::new (at) Made{last_, object, [](void* p) { static_cast<T*>(p)->~T(); }};
    last_ = reinterpret_cast<Made*>(at);
    return object;
  }

 private:
  struct Made {
    Made* previous;
    void* object;
    void (*end)(void*);
  };
  void* carve(size_t bytes, size_t align);

  static constexpr size_t kBlockAlign = 64;
  // Room for what a node registers for one or two partitions (a filtered read: ~1.8 KiB).
  static constexpr size_t kFirstChunk = 2048;
  static constexpr size_t kLaterChunk = 4096;
  alignas(kBlockAlign) std::byte first_[kFirstChunk];
  std::byte* chunk_ = first_;
  size_t chunk_size_ = kFirstChunk;
  size_t used_ = 0;
  Made* last_ = nullptr;
  std::vector<std::unique_ptr<std::byte[]>> later_;
};

}  // namespace detail

class ExecutionPlanMetricsSet;

// A new metric of `kind` (a count, gauge, time or timestamp kind as V is) with a fresh value,
// metric and value in one block: a plan registers dozens of metrics for each query. Given the
// set it goes to, the block is cut from the set's arena (no allocation of its own once the
// set made its arena). The value handed back keeps the metric's block alive; the metric's own
// pointer to its value shares that block without owning it (owning it would keep the block
// alive forever), so a copy of the metric's value pointer is valid while the metric is.
template <typename V>
std::pair<std::shared_ptr<Metric>, std::shared_ptr<V>> new_metric(MetricKind kind, std::string name,
                                                                  std::optional<size_t> partition);
template <typename V>
std::pair<std::shared_ptr<Metric>, std::shared_ptr<V>> new_metric(ExecutionPlanMetricsSet& set, MetricKind kind,
                                                                  std::string name, std::optional<size_t> partition);

namespace detail {
template <typename V>
struct MetricBlock {
  Metric metric;
  V value;
};

template <typename V>
std::pair<std::shared_ptr<Metric>, std::shared_ptr<V>> fill_metric(std::shared_ptr<MetricBlock<V>> block,
                                                                   MetricKind kind, std::string name,
                                                                   std::optional<size_t> partition) {
  std::shared_ptr<V> value(block, &block->value);
  std::shared_ptr<V> in_block(std::shared_ptr<void>(), &block->value);
  Metric& m = block->metric;
  m.kind = kind;
  m.name = std::move(name);
  if constexpr (std::is_same_v<V, sql::Count>) m.count = std::move(in_block);
  if constexpr (std::is_same_v<V, sql::Gauge>) m.gauge = std::move(in_block);
  if constexpr (std::is_same_v<V, sql::Time>) m.time = std::move(in_block);
  if constexpr (std::is_same_v<V, sql::Timestamp>) m.timestamp = std::move(in_block);
  m.partition = partition;
  return {std::shared_ptr<Metric>(block, &block->metric), std::move(value)};
}
}  // namespace detail

template <typename V>
std::pair<std::shared_ptr<Metric>, std::shared_ptr<V>> new_metric(MetricKind kind, std::string name,
                                                                  std::optional<size_t> partition) {
  return detail::fill_metric<V>(std::make_shared<detail::MetricBlock<V>>(), kind, std::move(name), partition);
}

// A snapshot list of metrics.
class MetricsSet {
 public:
  // A node registers a handful of metrics: room for them at the first, not a growth each.
  // Sixteen, not eight: a scalar index query registers 10 and a filtered read 12, whose
  // growth past eight was 2 of a point lookup's allocations.
  void push(MetricRef m) {
    if (metrics_.capacity() == 0) metrics_.reserve(16);
    metrics_.push_back(std::move(m));
  }
  const std::vector<MetricRef>& metrics() const { return metrics_; }
  // Sum over every metric of this kind (and name, for the named kinds).
  std::optional<uint64_t> sum(MetricKind kind, const std::string& name = "") const;
  std::optional<uint64_t> output_rows() const { return sum(MetricKind::OutputRows); }
  std::optional<uint64_t> elapsed_compute() const { return sum(MetricKind::ElapsedCompute); }
  // One metric per (kind, name), summed over partitions and labels.
  MetricsSet aggregate_by_name() const;
  // "output_rows=10, elapsed_compute=1.2ms" (sorted by name after aggregation).
  std::string to_string() const;

 private:
  std::vector<MetricRef> metrics_;
};

// The growing, thread-safe metric set a plan node owns. The first metrics are held in the
// set itself and their blocks come from one arena the set makes at its first metric, in place
// of a list grown on the heap and an allocation per registration: peer_queries_bench's point
// lookups (five such nodes, a dozen registrations) went from 434 allocations a lookup to
// 421, their processor time unchanged (0.0218 and 0.0216 ms, every column, back to back). A
// block with its own control block and a shared allocator instead cost 5% more time.
class ExecutionPlanMetricsSet {
 public:
  void register_metric(MetricRef m);
  MetricsSet clone_inner() const;
  // A value-initialised block for metrics registered here, from the set's arena; the
  // handle keeps the arena, and so the block, alive.
  template <typename T>
  std::shared_ptr<T> make_block() {
    std::lock_guard lock(mu_);
    if (!arena_) arena_ = std::make_shared<detail::MetricArena>();
    T* block = arena_->make<T>();
    return std::shared_ptr<T>(arena_, block);
  }

 private:

  static constexpr size_t kHeld = 16;
  mutable std::mutex mu_;
  std::array<MetricRef, kHeld> held_;
  size_t count_ = 0;
  std::vector<MetricRef> more_;  // past the first kHeld
  std::shared_ptr<detail::MetricArena> arena_;
};

template <typename V>
std::pair<std::shared_ptr<Metric>, std::shared_ptr<V>> new_metric(ExecutionPlanMetricsSet& set, MetricKind kind,
                                                                  std::string name, std::optional<size_t> partition) {
  return detail::fill_metric<V>(set.make_block<detail::MetricBlock<V>>(), kind, std::move(name), partition);
}

// Registers metrics for one partition of a node.
class MetricBuilder {
 public:
  MetricBuilder(ExecutionPlanMetricsSet& set, size_t partition) : set_(set), partition_(partition) {}
  MetricBuilder& with_label(Label l);
  std::shared_ptr<sql::Count> output_rows();
  std::shared_ptr<sql::Time> elapsed_compute();
  std::shared_ptr<sql::Count> spill_count();
  std::shared_ptr<sql::Count> spilled_bytes();
  std::shared_ptr<sql::Count> spilled_rows();
  std::shared_ptr<sql::Gauge> mem_used();
  std::shared_ptr<sql::Count> counter(const std::string& name);
  std::shared_ptr<sql::Count> global_counter(const std::string& name);  // no partition
  std::shared_ptr<sql::Gauge> gauge(const std::string& name);
  std::shared_ptr<sql::Time> subset_time(const std::string& name);
  std::shared_ptr<sql::Timestamp> start_timestamp();
  std::shared_ptr<sql::Timestamp> end_timestamp();

 private:
  ExecutionPlanMetricsSet& set_;
  std::optional<size_t> partition_;
  std::vector<Label> labels_;
};

// The metrics nearly every operator keeps per partition: output rows, compute time, end time.
class BaselineMetrics {
 public:
  BaselineMetrics(ExecutionPlanMetricsSet& set, size_t partition);
  const std::shared_ptr<sql::Count>& output_rows() const { return output_rows_; }
  const std::shared_ptr<sql::Time>& elapsed_compute() const { return elapsed_compute_; }
  void record_output(size_t rows) { output_rows_->add(rows); }
  // Marks the end time (once).
  void done();

 private:
  std::shared_ptr<sql::Count> output_rows_;
  std::shared_ptr<sql::Time> elapsed_compute_;
  std::shared_ptr<sql::Timestamp> end_time_;
};

}  // namespace sql
