#pragma once
// A read node's I/O counters, "iops", "requests" and "bytes_read": the totals of the
// scheduler it reads through, added once when its read ends.

#include <cstddef>
#include <memory>

#include "platform/sql/exec/metrics.h"
#include "vimra-io/scheduler.h"
#include "vimra-sqlplan/plan_metrics.h"

namespace vimra {

struct IoMetrics {
  std::shared_ptr<sql::Count> iops, requests, bytes_read;

  static IoMetrics registered(sql::ExecutionPlanMetricsSet& set, size_t partition) {
    return from(sqlplan::register_count_metrics<3>(set, {"iops", "requests", "bytes_read"}, partition));
  }
  // The three from the last three of a node's counts registered together (see
  // register_count_metrics), so that they share the node's block.
  template <size_t N>
  static IoMetrics from(const std::array<std::shared_ptr<sql::Count>, N>& counts) {
    static_assert(N >= 3);
    return IoMetrics{counts[N - 3], counts[N - 2], counts[N - 1]};
  }

  void add(const io::IoStats& stats) const {
    iops->add(stats.iops);
    requests->add(stats.requests);
    bytes_read->add(stats.bytes_read);
  }
};

}  // namespace vimra
