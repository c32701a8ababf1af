#include "vimra/index_access/index_search.h"

#include "vimra-sqlplan/plan_metrics.h"

namespace vimra {

IndexSearchMetrics::IndexSearchMetrics(sql::ExecutionPlanMetricsSet& metrics, size_t partition)
    : IndexSearchMetrics(sqlplan::register_count_metrics<3>(
          metrics, {"indices_loaded", "parts_loaded", "index_comparisons"}, partition)) {}

// The three in one block (an allocation each were 2 more of a point lookup's).
IndexSearchMetrics::IndexSearchMetrics(const std::array<std::shared_ptr<sql::Count>, 3>& counts)
    : indices_loaded_(counts[0]), parts_loaded_(counts[1]), index_comparisons_(counts[2]) {}

}  // namespace vimra
