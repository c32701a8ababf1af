#include "vimra/index_access/index_search.h"

#include "vimra-sqlplan/plan_metrics.h"

namespace vimra {

IndexSearchMetrics::IndexSearchMetrics(sql::ExecutionPlanMetricsSet& metrics, size_t partition)
    : indices_loaded_(sqlplan::register_count_metric(metrics, "indices_loaded", partition)),
      parts_loaded_(sqlplan::register_count_metric(metrics, "parts_loaded", partition)),
      index_comparisons_(sqlplan::register_count_metric(metrics, "index_comparisons", partition)) {}

}  // namespace vimra
