/*
 * Implements the shared metric values, their text form, and the sets that plan nodes register them
 * in. MetricBuilder and BaselineMetrics create a metric together with its value, put the metric
 * into an ExecutionPlanMetricsSet and hand the caller a pointer to the value, which is then
 * updated through relaxed atomics without the set's lock. Readers take a MetricsSet snapshot with
 * clone_inner(), which copies pointers, so the numbers seen there go on changing while the plan
 * runs. Summing and printing work on such a snapshot: metrics of equal kind and name are merged
 * over partitions, ordered and formatted.
 */
#include "platform/sql/exec/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <tuple>

namespace sql {

// A failed exchange reloads cur with the value now stored, so the loop tests again against fresh
// data and ends without writing once another thread has stored n or more. With 5 stored and n = 8,
// a rival store of 10 makes the exchange fail, cur becomes 10 and 10 stays.
void Gauge::set_max(uint64_t n) {
  uint64_t cur = v_.load(std::memory_order_relaxed);
  while (cur < n && !v_.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

// Overwrites whatever is stored; a caller that wants the first instant kept has to test for 0
// beforehand, as BaselineMetrics::done() does.
void Timestamp::record() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  set(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

namespace {

// Kinds whose name is chosen by the caller, so that kind alone does not identify the metric.
bool is_named_kind(MetricKind k) { return k == MetricKind::Count || k == MetricKind::Gauge || k == MetricKind::Time; }

// Where a metric sits in a display: the common ones first, named ones by name, times of day last.
int display_rank(MetricKind k) {
  switch (k) {
    case MetricKind::OutputRows: return 0;
    case MetricKind::ElapsedCompute: return 1;
    case MetricKind::SpillCount: return 2;
    case MetricKind::SpilledBytes: return 3;
    case MetricKind::SpilledRows: return 4;
    case MetricKind::CurrentMemoryUsage: return 5;
    case MetricKind::Count:
    case MetricKind::Gauge:
    case MetricKind::Time: return 6;
    case MetricKind::StartTimestamp: return 7;
    case MetricKind::EndTimestamp: return 8;
  }
  // Reached only by a value outside the enumerators, which then sorts among the named metrics.
  return 6;
}

// Picks the largest unit that gives at least 1, with three decimals above nanoseconds: 999 gives
// "999ns", 1500 gives "1.500µs" and 90 seconds gives "90.000s", as there is no unit above seconds.
std::string format_duration(uint64_t ns) {
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

// Splits the instant into whole seconds for the calendar and a nine-digit fraction: 1500000000
// gives "1970-01-01 00:00:01.500000000 UTC". Zero means unset and prints as NONE, not as the
// epoch.
std::string format_timestamp(int64_t ns) {
  if (ns == 0) return "NONE";
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so concurrent displays do not share a static buffer.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

// The kind decides which of the four pointers is read, so it must agree with the pointer that was
// filled; a null one reads as 0. Timestamps pass through uint64_t, and aggregate_by_name() casts
// them back to the same signed value.
uint64_t Metric::value() const {
  switch (kind) {
    case MetricKind::OutputRows:
    case MetricKind::SpillCount:
    case MetricKind::SpilledBytes:
    case MetricKind::SpilledRows:
    case MetricKind::Count: return count ? count->value() : 0;
    case MetricKind::CurrentMemoryUsage:
    case MetricKind::Gauge: return gauge ? gauge->value() : 0;
    case MetricKind::ElapsedCompute:
    case MetricKind::Time: return time ? time->value() : 0;
    case MetricKind::StartTimestamp:
    case MetricKind::EndTimestamp: return timestamp ? static_cast<uint64_t>(timestamp->value()) : 0;
  }
  return 0;
}

// Labels stand in braces between name and value, as in "rows_read{file=a, part=b}=10"; without
// labels the braces are left out. The partition is not printed.
std::string Metric::to_string() const {
  std::string out = name;
  if (!labels.empty()) {
    out += "{";
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ", ";
      out += labels[i].name + "=" + labels[i].value;
    }
    out += "}";
  }
  out += "=";
  switch (kind) {
    case MetricKind::ElapsedCompute:
    case MetricKind::Time: out += format_duration(value()); break;
    case MetricKind::StartTimestamp:
    case MetricKind::EndTimestamp: out += format_timestamp(timestamp ? timestamp->value() : 0); break;
    default: out += std::to_string(value()); break;
  }
  return out;
}

// An empty result means that no metric matched, which differs from a total of 0. The name narrows
// the search for the caller-named kinds alone and is ignored for the predefined ones; an empty
// name takes in every metric of the kind.
std::optional<uint64_t> MetricsSet::sum(MetricKind kind, const std::string& name) const {
  std::optional<uint64_t> total;
  for (const auto& m : metrics_) {
    if (m->kind != kind) continue;
    if (is_named_kind(kind) && !name.empty() && m->name != name) continue;
    total = total.value_or(0) + m->value();
  }
  return total;
}

// Builds new metrics with values of their own, so the running ones are not altered and the result
// no longer changes with them. Labels and partition are not carried over, since one result may
// stand for several of each.
MetricsSet MetricsSet::aggregate_by_name() const {
  // Keeps first-seen order so that the display order among equals is stable.
  std::vector<std::pair<MetricKind, std::string>> order;
  std::map<std::pair<MetricKind, std::string>, std::shared_ptr<Metric>> merged;
  for (const auto& m : metrics_) {
    auto key = std::make_pair(m->kind, m->name);
    auto it = merged.find(key);
    if (it == merged.end()) {
      auto fresh = std::make_shared<Metric>();
      fresh->kind = m->kind;
      fresh->name = m->name;
      // The accumulator needs the value object that its kind uses, because the second switch below
      // dereferences it without a test.
      switch (m->kind) {
        case MetricKind::OutputRows:
        case MetricKind::SpillCount:
        case MetricKind::SpilledBytes:
        case MetricKind::SpilledRows:
        case MetricKind::Count: fresh->count = std::make_shared<sql::Count>(); break;
        case MetricKind::CurrentMemoryUsage:
        case MetricKind::Gauge: fresh->gauge = std::make_shared<sql::Gauge>(); break;
        case MetricKind::ElapsedCompute:
        case MetricKind::Time: fresh->time = std::make_shared<sql::Time>(); break;
        case MetricKind::StartTimestamp:
        case MetricKind::EndTimestamp: fresh->timestamp = std::make_shared<sql::Timestamp>(); break;
      }
      it = merged.emplace(key, fresh).first;
      order.push_back(key);
    }
    Metric& acc = *it->second;
    // Read once, so that the tests and the store below work on one number even if the metric is
    // being updated meanwhile.
    uint64_t v = m->value();
    switch (m->kind) {
      case MetricKind::OutputRows:
      case MetricKind::SpillCount:
      case MetricKind::SpilledBytes:
      case MetricKind::SpilledRows:
      case MetricKind::Count: acc.count->add(v); break;
      case MetricKind::CurrentMemoryUsage:
      // Gauges add up as counts do: partitions at 100 and 50 bytes show 150.
      case MetricKind::Gauge: acc.gauge->add(v); break;
      case MetricKind::ElapsedCompute:
      case MetricKind::Time: acc.time->add_duration(std::chrono::nanoseconds(v)); break;
      case MetricKind::StartTimestamp: {
        // The earliest start over the partitions that have one.
        int64_t t = static_cast<int64_t>(v);
        // Zero stands for unset on both sides: an unset start is passed over, and an accumulator
        // still at 0 takes the first real start, which no "smaller than" test would let in.
        if (t != 0 && (acc.timestamp->value() == 0 || t < acc.timestamp->value())) acc.timestamp->set(t);
        break;
      }
      case MetricKind::EndTimestamp: {
        int64_t t = static_cast<int64_t>(v);
        // The latest end wins. The accumulator begins at 0, so an unset end changes nothing.
        if (t > acc.timestamp->value()) acc.timestamp->set(t);
        break;
      }
    }
  }
  MetricsSet out;
  for (const auto& key : order) out.push(merged.at(key));
  return out;
}

std::string MetricsSet::to_string() const {
  MetricsSet agg = aggregate_by_name();
  std::vector<MetricRef> ms = agg.metrics();
  // Sorts by rank and then by name. Ties remain when, say, a count and a gauge share a name; the
  // stable sort leaves those in first-seen order.
  std::stable_sort(ms.begin(), ms.end(), [](const MetricRef& a, const MetricRef& b) {
    return std::make_tuple(display_rank(a->kind), a->name) < std::make_tuple(display_rank(b->kind), b->name);
  });
  std::string out;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) out += ", ";
    out += ms[i]->to_string();
  }
  return out;
}

namespace detail {

MetricArena::~MetricArena() {
  // Ends the objects from the newest to the oldest. The list nodes lie in the chunks beside their
  // objects, so the walk has to finish before the members, and with them the chunks, are freed.
  for (Made* m = last_; m != nullptr; m = m->previous) m->end(m->object);
}

// Cuts the next block from the current chunk, or opens a new chunk and gives up the rest of the
// old one. Blocks handed out earlier stay where they are: when later_ grows it moves the owning
// pointers, not the chunks.
void* MetricArena::carve(size_t bytes, size_t align) {
  auto offset_in = [&](std::byte* chunk, size_t used) {
    const auto base = reinterpret_cast<uintptr_t>(chunk);
    // Rounds up the address rather than the offset, as a heap chunk need not start on a multiple
    // of align. With base 4112, nothing used and align 64, the address becomes 4160 and the offset
    // 48.
    return static_cast<size_t>((base + used + align - 1) / align * align - base);
  };
  size_t at = offset_in(chunk_, used_);
  if (at + bytes > chunk_size_) {
    // A block larger than a chunk gets a chunk of its own size.
    const size_t size = std::max(kLaterChunk, bytes + align);
    later_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    chunk_ = later_.back().get();
    chunk_size_ = size;
    at = offset_in(chunk_, 0);
  }
  used_ = at + bytes;
  return chunk_ + at;
}

}  // namespace detail

// The lock guards the list, not the values. The array fills before the overflow vector, and
// clone_inner() reads them in that order, so a snapshot keeps the order of registration.
void ExecutionPlanMetricsSet::register_metric(MetricRef m) {
  std::lock_guard lock(mu_);
  if (count_ < kHeld) {
    held_[count_++] = std::move(m);
  } else {
    more_.push_back(std::move(m));
  }
}

MetricsSet ExecutionPlanMetricsSet::clone_inner() const {
  std::lock_guard lock(mu_);
  MetricsSet out;
  for (size_t i = 0; i < count_; ++i) out.push(held_[i]);
  for (const auto& m : more_) out.push(m);
  return out;
}


// Applies to metrics made after this call; those already registered have their own copy of the
// labels.
MetricBuilder& MetricBuilder::with_label(Label l) {
  labels_.push_back(std::move(l));
  return *this;
}

namespace {

// V has to be the value type that Metric::value() reads for this kind, since new_metric fills the
// pointer chosen by V.
template <typename V>
std::shared_ptr<V> register_one(ExecutionPlanMetricsSet& set, MetricKind kind, std::string name,
                                std::optional<size_t> partition, const std::vector<Label>& labels) {
  auto [m, value] = new_metric<V>(set, kind, std::move(name), partition);
  // Labels are set before registration, because from then on another thread can reach the metric
  // through a snapshot.
  m->labels = labels;
  set.register_metric(std::move(m));
  return value;
}

}  // namespace

std::shared_ptr<sql::Count> MetricBuilder::output_rows() {
  return register_one<sql::Count>(set_, MetricKind::OutputRows, "output_rows", partition_, labels_);
}
std::shared_ptr<sql::Time> MetricBuilder::elapsed_compute() {
  return register_one<sql::Time>(set_, MetricKind::ElapsedCompute, "elapsed_compute", partition_, labels_);
}
std::shared_ptr<sql::Count> MetricBuilder::spill_count() {
  return register_one<sql::Count>(set_, MetricKind::SpillCount, "spill_count", partition_, labels_);
}
std::shared_ptr<sql::Count> MetricBuilder::spilled_bytes() {
  return register_one<sql::Count>(set_, MetricKind::SpilledBytes, "spilled_bytes", partition_, labels_);
}
std::shared_ptr<sql::Count> MetricBuilder::spilled_rows() {
  return register_one<sql::Count>(set_, MetricKind::SpilledRows, "spilled_rows", partition_, labels_);
}
std::shared_ptr<sql::Gauge> MetricBuilder::mem_used() {
  return register_one<sql::Gauge>(set_, MetricKind::CurrentMemoryUsage, "mem_used", partition_, labels_);
}
std::shared_ptr<sql::Count> MetricBuilder::counter(const std::string& name) {
  return register_one<sql::Count>(set_, MetricKind::Count, name, partition_, labels_);
}
// Passes no partition even though the builder has one; the labels still apply.
std::shared_ptr<sql::Count> MetricBuilder::global_counter(const std::string& name) {
  return register_one<sql::Count>(set_, MetricKind::Count, name, std::nullopt, labels_);
}
std::shared_ptr<sql::Gauge> MetricBuilder::gauge(const std::string& name) {
  return register_one<sql::Gauge>(set_, MetricKind::Gauge, name, partition_, labels_);
}
std::shared_ptr<sql::Time> MetricBuilder::subset_time(const std::string& name) {
  return register_one<sql::Time>(set_, MetricKind::Time, name, partition_, labels_);
}
std::shared_ptr<sql::Timestamp> MetricBuilder::start_timestamp() {
  return register_one<sql::Timestamp>(set_, MetricKind::StartTimestamp, "start_timestamp", partition_, labels_);
}
std::shared_ptr<sql::Timestamp> MetricBuilder::end_timestamp() {
  return register_one<sql::Timestamp>(set_, MetricKind::EndTimestamp, "end_timestamp", partition_, labels_);
}

BaselineMetrics::BaselineMetrics(ExecutionPlanMetricsSet& set, size_t partition) {
  // The four metrics, as MetricBuilder registers them in this order, share one block (as
  // new_metric's metric and value do): four blocks were 15 of a point lookup's ~600
  // allocations, made for every partition of every node.
  struct Block {
    Metric start, end, elapsed, rows;
    Timestamp start_value, end_value;
    Time elapsed_value;
    Count rows_value;
  };
  auto block = set.make_block<Block>();
  auto fill = [&](Metric& m, MetricKind kind, const char* name) {
    m.kind = kind;
    m.name = name;
    m.partition = partition;
  };
  fill(block->start, MetricKind::StartTimestamp, "start_timestamp");
  // An aliasing pointer without an owner: it points at the value but holds no reference. An owning
  // one would sit inside the block it keeps alive, and the arena would never be freed.
  block->start.timestamp = std::shared_ptr<Timestamp>(std::shared_ptr<void>(), &block->start_value);
  fill(block->end, MetricKind::EndTimestamp, "end_timestamp");
  block->end.timestamp = std::shared_ptr<Timestamp>(std::shared_ptr<void>(), &block->end_value);
  fill(block->elapsed, MetricKind::ElapsedCompute, "elapsed_compute");
  block->elapsed.time = std::shared_ptr<Time>(std::shared_ptr<void>(), &block->elapsed_value);
  fill(block->rows, MetricKind::OutputRows, "output_rows");
  block->rows.count = std::shared_ptr<Count>(std::shared_ptr<void>(), &block->rows_value);
  for (Metric* m : {&block->start, &block->end, &block->elapsed, &block->rows}) {
    // This handle does own: it shares the arena's ownership, so a snapshot can outlive the node.
    set.register_metric(std::shared_ptr<Metric>(block, m));
  }
  // The partition starts when its metrics are made.
  block->start_value.record();
  // The members own the block as well, so updates through them stay valid after the set is gone.
  // The start value needs no member because it is not written again.
  end_time_ = std::shared_ptr<Timestamp>(block, &block->end_value);
  elapsed_compute_ = std::shared_ptr<Time>(block, &block->elapsed_value);
  output_rows_ = std::shared_ptr<Count>(block, &block->rows_value);
}

// The test keeps the first end time when done() is called more than once.
void BaselineMetrics::done() {
  if (end_time_->value() == 0) end_time_->record();
}

}  // namespace sql
