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
    return IoMetrics{sqlplan::register_count_metric(set, "iops", partition),
                     sqlplan::register_count_metric(set, "requests", partition),
                     sqlplan::register_count_metric(set, "bytes_read", partition)};
  }

  void add(const io::IoStats& stats) const {
    iops->add(stats.iops);
    requests->add(stats.requests);
    bytes_read->add(stats.bytes_read);
  }
};

}  // namespace vimra
