#pragma once
// Per-partition metrics that plan nodes register and add to.
#include <cstddef>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"

namespace vimra::sqlplan {

// Register a named count (or time, in nanoseconds) for `partition` in `metrics` and return
// the shared value: what the caller adds shows in the plan's metrics. Registering one name
// twice makes two metrics.
std::shared_ptr<sql::Count> register_count_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                  size_t partition);
std::shared_ptr<sql::Time> register_time_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                size_t partition);

// The named counts of `partition`, registered in `metrics` in the order given, as
// register_count_metric registers each, but all of them and their values in one block: a
// node registers its counts for every query, one allocation each were ~10 of a point
// lookup's. Each value handed back keeps the block alive; the metrics' own pointers to their
// values share it without owning it, as new_metric's do.
template <size_t N>
std::array<std::shared_ptr<sql::Count>, N> register_count_metrics(sql::ExecutionPlanMetricsSet& metrics,
                                                                  const std::array<std::string_view, N>& names,
                                                                  size_t partition) {
  struct Block {
    std::array<sql::Metric, N> metric;
    std::array<sql::Count, N> value;
  };
  auto block = metrics.make_block<Block>();
  std::array<std::shared_ptr<sql::Count>, N> out;
  for (size_t i = 0; i < N; ++i) {
    sql::Metric& m = block->metric[i];
    m.kind = sql::MetricKind::Count;
    m.name = std::string(names[i]);
    m.count = std::shared_ptr<sql::Count>(std::shared_ptr<void>(), &block->value[i]);
    m.partition = partition;
    out[i] = std::shared_ptr<sql::Count>(block, &block->value[i]);
  }
  for (size_t i = 0; i < N; ++i) metrics.register_metric(std::shared_ptr<sql::Metric>(block, &block->metric[i]));
  return out;
}

}  // namespace vimra::sqlplan
