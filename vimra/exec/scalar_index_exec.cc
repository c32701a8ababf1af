/*
 * Evaluates a scalar index expression and delivers the answer in one of two ways: as a serialized
 * batch from a lazy stream, or directly as a value. Both go through `search`, which evaluates the
 * expression first and then finds the fragments covered. The direct way records by hand what the
 * stream's wrapper would have recorded, so a change to the metrics of one way has to be matched in
 * the other.
 */
#include "vimra/exec/scalar_index_exec.h"

#include <fmt/format.h>

#include <chrono>

#include "vimra-core/sql_error.h"
#include "vimra-index/common/index_expr_result.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra/exec/output_batch_metrics.h"
#include "vimra/index_access/index_search.h"

namespace vimra {

// The fallback loader is built from the member `dataset_`, since the parameter has been moved from
// by then. This depends on `dataset_` being declared before `loader_`, as members are initialized
// in order of declaration.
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

// The answer, then the fragments the indices cover.
Result<SharedIndexAnswer> search(const ScalarIndexExpr& expr, const Dataset& dataset,
                                 const index::ScalarIndexLoader& loader, sql::ExecutionPlanMetricsSet& metrics) {
  // The search metrics are registered under partition 0, whichever partition the caller asked for.
  IndexSearchMetrics search_metrics(metrics, 0);
  auto search_time = sqlplan::register_time_metric(metrics, "search_time", 0);
  const auto searched = std::chrono::steady_clock::now();
  Result<index::IndexExprResult> answer = expr.evaluate(loader, search_metrics);
  // The time is added before the answer is checked, so a failed search is timed as well. The
  // lookup of covered fragments comes afterwards and is not part of `search_time`.
  search_time->add_elapsed(searched);
  auto found = VIMRA_TRY(std::move(answer));
  VIMRA_ASSIGN_OR_RETURN(auto covered, shared_index_fragments_covered(expr, dataset));
  return SharedIndexAnswer{std::move(found), std::move(covered)};
}

// The one result batch: the answer, then the fragments the indices cover, serialized.
Result<arrow::RecordBatch> search_batch(const ScalarIndexExpr& expr, const Dataset& dataset,
                                        const index::ScalarIndexLoader& loader, sql::ExecutionPlanMetricsSet& metrics) {
  auto found = VIMRA_TRY(search(expr, dataset, loader, metrics));
  auto ser_time = sqlplan::register_time_metric(metrics, "ser_time", 0);
  const auto serialized = std::chrono::steady_clock::now();
  auto batch = found.result.to_record_batch(*found.fragments_covered);
  // As with the search, the time counts even when building the batch failed.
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
  // The stream holds its own copy of the expression and shares the dataset, loader and metrics, so
  // it can outlive this node.
  auto state = std::make_shared<State>(State{expr_, dataset_, loader_, metrics_});
  auto once = sql::stream_from_fn(index::index_result_schema(), [state]() -> sql::BatchResult {
    if (state->done) return std::optional<arrow::RecordBatch>();
    // Set before the search runs, so a search that fails is not repeated by another pull.
    state->done = true;
    auto batch = VIMRA_TRY(search_batch(state->expr, *state->dataset, *state->loader, *state->metrics));
    return std::optional<arrow::RecordBatch>(std::move(batch));
  });
  return output_batch_metrics(index::index_result_schema(), std::move(once), partition, *metrics_);
}

sql::Result<index::DecodedIndexResult> ScalarIndexExec::answer(size_t partition) const {
  auto found = VIMRA_TRY(shared_answer(partition));
  // The covered fragments are copied here, because `DecodedIndexResult` holds them by value;
  // `shared_answer` avoids that copy.
  return index::DecodedIndexResult{std::move(found.result), *found.fragments_covered};
}

sql::Result<SharedIndexAnswer> ScalarIndexExec::shared_answer(size_t partition) const {
  // The metrics `execute` and its batch's stream record, without the batch: the answer and
  // its fragments are handed over as they are. The batch form cost a point lookup ~60
  // allocations and 7% of its time in serializing the answer and decoding it again.
  auto output_batches = sql::MetricBuilder(*metrics_, partition).counter("output_batches");
  sql::BaselineMetrics baseline(*metrics_, partition);
  const auto start = std::chrono::steady_clock::now();
  // Wrapped in a lambda so that an early return on error still reaches the timing below.
  auto found = [&]() -> sql::Result<SharedIndexAnswer> {
    auto found = VIMRA_TRY(search(expr_, *dataset_, *loader_, *metrics_));
    // Nothing is serialized; the metric stays, as the plan's readers know it.
    (void)sqlplan::register_time_metric(*metrics_, "ser_time", 0);
    return found;
  }();
  baseline.elapsed_compute()->add_elapsed(start);
  if (!found) {
    baseline.done();
    return found;
  }
  // Counted as the batch form would be: one batch of two rows, and only when the search succeeded.
  output_batches->add(1);
  baseline.record_output(2);
  return found;
}

sql::Result<sql::Statistics> ScalarIndexExec::statistics() const {
  sql::Statistics stats = sql::Statistics::new_unknown(*index::index_result_schema());
  // The count is exact whatever the search finds, since the batch has one row for the answer's
  // shape and not one per matching table row.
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
