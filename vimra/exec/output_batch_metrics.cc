/*
 * Each pull goes through one shared state that holds the inner stream, its batch counter and its
 * baseline metrics. The closure owns that state, so it lives as long as the returned stream, and
 * the schema is passed on as given.
 */
#include "vimra/exec/output_batch_metrics.h"

#include <chrono>

namespace vimra {

sql::SendableRecordBatchStream output_batch_metrics(arrow::SchemaRef schema, sql::SendableRecordBatchStream inner,
                                                    size_t partition, sql::ExecutionPlanMetricsSet& metrics) {
  struct State {
    sql::SendableRecordBatchStream inner;
    std::shared_ptr<sql::Count> output_batches;
    sql::BaselineMetrics baseline;
    State(sql::SendableRecordBatchStream s, sql::ExecutionPlanMetricsSet& m, size_t p)
        : inner(std::move(s)), output_batches(sql::MetricBuilder(m, p).counter("output_batches")), baseline(m, p) {}
  };
  // Asked before `inner` is moved into the state, which leaves the pointer empty.
  const rt::AfterError after = inner->after_error();
  auto state = std::make_shared<State>(std::move(inner), metrics, partition);
  return sql::stream_from_fn(
      std::move(schema),
      [state, after]() -> sql::BatchResult {
    const auto start = std::chrono::steady_clock::now();
    sql::BatchResult item = state->inner->next();
    state->baseline.elapsed_compute()->add_elapsed(start);
    if (!item) {
      // When the inner stream goes on after errors, the end time waits for the item without a
      // batch.
      if (after == rt::AfterError::End) state->baseline.done();
      return item;
    }
    if (!item->has_value()) {
      state->baseline.done();
      return item;
    }
    state->output_batches->add(1);
    state->baseline.record_output(static_cast<size_t>((*item)->num_rows()));
    return item;
      },
      after);
}

}  // namespace vimra
