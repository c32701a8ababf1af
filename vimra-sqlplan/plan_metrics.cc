/*
 * Creates a metric together with its value, hands the metric to the set and returns the value, so
 * the caller updates a number the set can report without holding the metric itself.
 */
#include "vimra-sqlplan/plan_metrics.h"

#include <utility>

namespace vimra::sqlplan {

std::shared_ptr<sql::Count> register_count_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                  size_t partition) {
  auto [m, count] = sql::new_metric<sql::Count>(metrics, sql::MetricKind::Count, std::string(name), partition);
  // Only the metric is moved away; the value pointer stays valid for the return.
  metrics.register_metric(std::move(m));
  return count;
}

std::shared_ptr<sql::Time> register_time_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                size_t partition) {
  auto [m, time] = sql::new_metric<sql::Time>(metrics, sql::MetricKind::Time, std::string(name), partition);
  metrics.register_metric(std::move(m));
  return time;
}

}  // namespace vimra::sqlplan
