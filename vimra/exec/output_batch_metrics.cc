#include "vimra/exec/output_batch_metrics.h"

#include <chrono>

namespace vimra {

namespace {

// Passes every item on as it comes; whether an error ends it is the inner stream's matter.
class MeteredStream final : public sql::RecordBatchStream {
 public:
  MeteredStream(arrow::SchemaRef schema, sql::SendableRecordBatchStream inner, size_t partition,
                sql::ExecutionPlanMetricsSet& metrics)
      : schema_(std::move(schema)),
        inner_(std::move(inner)),
        output_batches_(sql::MetricBuilder(metrics, partition).counter("output_batches")),
        baseline_(metrics, partition) {}
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  bool ends_at_error() const override { return false; }

 private:
  sql::BatchResult pull() override {
    const auto start = std::chrono::steady_clock::now();
    sql::BatchResult item = inner_->next();
    baseline_.elapsed_compute()->add_elapsed(start);
    if (!item || !item->has_value()) {
      baseline_.done();
      return item;
    }
    output_batches_->add(1);
    baseline_.record_output(static_cast<size_t>((*item)->num_rows()));
    return item;
  }
  void on_end() override { inner_.reset(); }

  arrow::SchemaRef schema_;
  sql::SendableRecordBatchStream inner_;
  std::shared_ptr<sql::Count> output_batches_;
  sql::BaselineMetrics baseline_;
};

}  // namespace

sql::SendableRecordBatchStream output_batch_metrics(arrow::SchemaRef schema, sql::SendableRecordBatchStream inner,
                                                    size_t partition, sql::ExecutionPlanMetricsSet& metrics) {
  return std::make_unique<MeteredStream>(std::move(schema), std::move(inner), partition, metrics);
}

}  // namespace vimra
