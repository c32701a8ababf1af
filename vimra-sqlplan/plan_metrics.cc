#include "vimra-sqlplan/plan_metrics.h"

#include <utility>

namespace vimra::sqlplan {

std::shared_ptr<sql::Count> register_count_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                  size_t partition) {
  auto count = std::make_shared<sql::Count>();
  auto m = std::make_shared<sql::Metric>();
  m->kind = sql::MetricKind::Count;
  m->name = std::string(name);
  m->count = count;
  m->partition = partition;
  metrics.register_metric(std::move(m));
  return count;
}

std::shared_ptr<sql::Time> register_time_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                size_t partition) {
  auto time = std::make_shared<sql::Time>();
  auto m = std::make_shared<sql::Metric>();
  m->kind = sql::MetricKind::Time;
  m->name = std::string(name);
  m->time = time;
  m->partition = partition;
  metrics.register_metric(std::move(m));
  return time;
}

}  // namespace vimra::sqlplan
