#pragma once
// Per-partition metrics that plan nodes register and add to.
#include <cstddef>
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

}  // namespace vimra::sqlplan
