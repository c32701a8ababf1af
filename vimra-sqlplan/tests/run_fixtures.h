/*
 * A test fills in a SourceSpec, SourceExec turns it into a plan node, and each execute call hands
 * a copy of one partition's items to a new ItemStream. The spec stays unchanged, so one node can
 * be executed repeatedly and starts from the first item each time. Counters on the node let a test
 * check afterwards whether it was started and with what batch size.
 */
#pragma once
// Small plans and streams for the execution-helper tests: a source node whose partitions
// hand out fixed items (batches or errors) and that shows fixed named counts, and an
// int32 batch maker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/primitive_array.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-sqlplan/plan_metrics.h"

namespace vimra::sqlplan::testing {

using Item = sql::Result<arrow::RecordBatch>;

inline arrow::SchemaRef int_schema(const std::string& name = "v") {
  return arrow::schema({arrow::field(name, arrow::int32())});
}

// One int32 column "v" holding `values`.
inline arrow::RecordBatch int_batch(std::vector<int32_t> values, const arrow::SchemaRef& schema = int_schema()) {
  // The result is dereferenced unchecked, so a schema passed in must have exactly one int32
  // column.
  return *arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(std::move(values))});
}

// Rows first, first+1, ... first+n-1.
inline arrow::RecordBatch range_batch(int32_t first, int32_t n) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(first + i);
  return int_batch(std::move(v));
}

// Nulls are not told apart here: the slot of a null row is read like any other.
inline std::vector<int32_t> values_of(const arrow::RecordBatch& b, size_t column = 0) {
  const auto& a = arrow::as<arrow::Int32Array>(*b.column(column));
  std::vector<int32_t> out;
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.value(i));
  return out;
}

class ItemStream final : public sql::RecordBatchStream {
 public:
  ItemStream(arrow::SchemaRef schema, std::vector<Item> items, rt::AfterError after = rt::AfterError::End)
      : schema_(std::move(schema)), items_(std::move(items)) {
    set_after_error(after);
  }
  arrow::SchemaRef schema() const override { return schema_; }
  sql::BatchResult pull() override {
    if (i_ == items_.size()) return std::nullopt;
    // The index moves on before an error is returned, so an error item is consumed too. For {A,
    // error, B}, successive pulls give A, the error, B, then the end; stopping after the error is
    // left to the base class, through set_after_error.
    return VIMRA_TRY(items_[i_++]);
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<Item> items_;
  size_t i_ = 0;
};

// The items in order; with GoOn, the items after an error follow it.
inline sql::SendableRecordBatchStream item_stream(arrow::SchemaRef schema, std::vector<Item> items,
                                                  rt::AfterError after = rt::AfterError::End) {
  return std::make_unique<ItemStream>(std::move(schema), std::move(items), after);
}

struct SourceSpec {
  arrow::SchemaRef schema = int_schema();
  // The default is one partition without items, not zero partitions, so execute_plan accepts a
  // default spec.
  std::vector<std::vector<Item>> partitions{{}};
  std::vector<std::pair<std::string, uint64_t>> counts;  // named counts shown as metrics
  // Reported to code that walks the plan, but never executed by this node; their metrics still
  // count, as with iops 3 here and 4 in a child giving 7.
  std::vector<sql::ExecutionPlanRef> children;
  // Makes execute itself fail, before a stream exists; an error among the items appears only while
  // reading.
  std::optional<sql::SqlError> execute_error;
  rt::AfterError after = rt::AfterError::End;  // with GoOn, the items after an error follow it
};

class SourceExec final : public sql::ExecutionPlan {
 public:
  explicit SourceExec(SourceSpec spec)
      : spec_(std::move(spec)),
        properties_(sql::EquivalenceProperties(spec_.schema), sql::Partitioning::unknown(spec_.partitions.size()),
                    sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {
    // Added once at construction, so the counts are there before execution and do not grow with
    // repeated runs.
    for (const auto& [name, v] : spec_.counts) register_count_metric(metrics_, name, 0)->add(v);
  }
  static std::shared_ptr<SourceExec> make(SourceSpec spec) { return std::make_shared<SourceExec>(std::move(spec)); }

  std::string name() const override { return "SourceExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return spec_.children; }
  // The new children are ignored and the node returns itself, which requires ownership by a
  // shared_ptr, as make gives.
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override {
    // Counted before the error check, so a failed start counts too and 0 means execute was never
    // called.
    executions.fetch_add(1);
    if (ctx != nullptr) last_batch_size = ctx->batch_size();
    if (spec_.execute_error.has_value()) return std::unexpected(*spec_.execute_error);
    return item_stream(spec_.schema, spec_.partitions.at(partition), spec_.after);
  }
  std::optional<sql::MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  std::string display(sql::DisplayFormatType) const override { return "SourceExec"; }

  sql::ExecutionPlanMetricsSet& metric_set() { return metrics_; }

  mutable std::atomic<int> executions{0};
  mutable std::atomic<size_t> last_batch_size{0};

 private:
  // Must stay declared before properties_, whose initializer reads the schema and partition count
  // from it.
  SourceSpec spec_;
  sql::PlanProperties properties_;
  sql::ExecutionPlanMetricsSet metrics_;
};

}  // namespace vimra::sqlplan::testing
