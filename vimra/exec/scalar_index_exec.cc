#include "vimra/exec/scalar_index_exec.h"

#include <fmt/format.h>

#include <chrono>

#include "vimra-core/sql_error.h"
#include "vimra-index/common/index_expr_result.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra/exec/output_batch_metrics.h"
#include "vimra/index_access/index_search.h"

namespace vimra {

ScalarIndexExec::ScalarIndexExec(std::shared_ptr<const Dataset> dataset, ScalarIndexExpr expr,
                                 std::shared_ptr<const index::ScalarIndexLoader> loader)
    : dataset_(std::move(dataset)),
      loader_(loader ? std::move(loader) : std::shared_ptr<const index::ScalarIndexLoader>(dataset_)),
      expr_(std::move(expr)),
      properties_(sql::EquivalenceProperties(index::index_result_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {}

sql::Result<sql::ExecutionPlanRef> ScalarIndexExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("ScalarIndexExec does not have children"));
  return shared_from_this();
}

namespace {

// The one result batch: the answer, then the fragments the indices cover, serialized.
Result<arrow::RecordBatch> search_batch(const ScalarIndexExpr& expr, const Dataset& dataset,
                                        const index::ScalarIndexLoader& loader, sql::ExecutionPlanMetricsSet& metrics) {
  IndexSearchMetrics search_metrics(metrics, 0);
  auto search_time = sqlplan::register_time_metric(metrics, "search_time", 0);
  const auto searched = std::chrono::steady_clock::now();
  Result<index::IndexExprResult> answer = expr.evaluate(loader, search_metrics);
  search_time->add_elapsed(searched);
  auto found = VIMRA_TRY(std::move(answer));
  VIMRA_ASSIGN_OR_RETURN(RoaringBitmap covered, index_fragments_covered(expr, dataset));
  auto ser_time = sqlplan::register_time_metric(metrics, "ser_time", 0);
  const auto serialized = std::chrono::steady_clock::now();
  auto batch = found.to_record_batch(covered);
  ser_time->add_elapsed(serialized);
  return batch;
}

}  // namespace

sql::Result<sql::SendableRecordBatchStream> ScalarIndexExec::execute(size_t partition, const sql::TaskContextRef&) const {
  struct State {
    ScalarIndexExpr expr;
    std::shared_ptr<const Dataset> dataset;
    std::shared_ptr<const index::ScalarIndexLoader> loader;
    std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics;
    bool done = false;
  };
  auto state = std::make_shared<State>(State{expr_, dataset_, loader_, metrics_});
  auto once = sql::stream_from_fn(index::index_result_schema(), [state]() -> sql::BatchResult {
    if (state->done) return std::optional<arrow::RecordBatch>();
    state->done = true;
    auto batch = VIMRA_TRY(search_batch(state->expr, *state->dataset, *state->loader, *state->metrics));
    return std::optional<arrow::RecordBatch>(std::move(batch));
  });
  return output_batch_metrics(index::index_result_schema(), std::move(once), partition, *metrics_);
}

sql::Result<sql::Statistics> ScalarIndexExec::statistics() const {
  sql::Statistics stats = sql::Statistics::new_unknown(*index::index_result_schema());
  stats.num_rows = sql::Precision<size_t>::exact(2);
  return stats;
}

std::string ScalarIndexExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return "ScalarIndexQuery\nquery=" + expr_.to_string();
  return "ScalarIndexQuery: query=" + expr_.to_string();
}

std::string ScalarIndexExec::debug_string() const {
  return fmt::format("ScalarIndexExec {{ dataset: {}, expr: {}, properties: {}, metrics: .. }}", dataset_->uri,
                     expr_.to_string(), properties_.partitioning.to_string());
}

}  // namespace vimra
