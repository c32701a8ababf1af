/*
 * Builds int64 batches, wraps them in source plans, and flattens a plan's output into plain
 * vectors that a test can compare. The batch builders default to one schema, a single column "v",
 * and number their values consecutively, so lost, repeated or reordered rows show up in the
 * flattened values. There are two kinds of source: an in-memory plan over given partitions, and a
 * plan whose streams add each pull to a shared counter and can fail at a chosen point.
 */
#pragma once
// Small fixtures for the plan tests: int64 batches with known values, a source plan over
// them, and the values a plan's output holds.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/sql/exec/basic_ops.h"

namespace sql::exec_testing {

inline arrow::SchemaRef int_schema(bool nullable = false) { return arrow::schema({arrow::field("v", arrow::int64(), nullable)}); }

// One batch holding first, first+1, ..., first+n-1.
inline arrow::RecordBatch int_batch(int64_t first, int64_t n, const arrow::SchemaRef& schema = int_schema()) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), first);
  return *arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(std::move(v))});
}

// Batches of the given sizes holding the consecutive values from `first` on.
inline std::vector<arrow::RecordBatch> int_batches(const std::vector<int64_t>& sizes, int64_t first = 0,
                                                   const arrow::SchemaRef& schema = int_schema()) {
  std::vector<arrow::RecordBatch> out;
  for (int64_t n : sizes) {
    out.push_back(int_batch(first, n, schema));
    // Sizes {2, 0, 3} from 0 give {0, 1}, {} and {2, 3, 4}: an empty batch uses up no value.
    first += n;
  }
  return out;
}

inline std::vector<int64_t> values_of(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    // Reads column 0 as Int64 without looking at validity, so a null row would come out as the
    // value stored beneath it.
    const auto& a = arrow::as<arrow::Int64Array>(*b.column(0));
    for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.value(i));
  }
  return out;
}

inline std::vector<int64_t> sizes_of(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) out.push_back(b.num_rows());
  return out;
}

// The end is exclusive: range(2, 5) gives 2, 3, 4, and end <= first gives an empty vector.
inline std::vector<int64_t> range(int64_t first, int64_t end) {
  std::vector<int64_t> out;
  for (int64_t i = first; i < end; ++i) out.push_back(i);
  return out;
}

inline TaskContextRef task_ctx() {
  return std::make_shared<TaskContext>("test", SessionConfig::default_config(), *RuntimeEnvBuilder().build(),
                                       FunctionRegistry{});
}

inline ExecutionPlanRef memory_plan(std::vector<std::vector<arrow::RecordBatch>> partitions,
                                    const arrow::SchemaRef& schema = int_schema()) {
  return *MemoryExec::try_new(schema, std::move(partitions));
}

// A source whose partition streams count how often they were pulled and can fail (or,
// with `throws`, die) after a number of batches; with `after` GoOn the batches after the
// failure follow it.
class CountingExec final : public ExecutionPlan {
 public:
  CountingExec(std::vector<arrow::RecordBatch> batches, std::optional<size_t> fail_after = std::nullopt,
               bool throws = false, rt::AfterError after = rt::AfterError::End)
      : batches_(std::move(batches)), fail_after_(fail_after), throws_(throws), after_(after),
        props_(EquivalenceProperties(int_schema()), Partitioning::unknown(1), EmissionType::Incremental,
               Boundedness::Bounded()) {}
  // Stream closures copy this pointer, not the number, so the pulls of all streams of one plan
  // land in the same counter.
  std::shared_ptr<std::atomic<size_t>> pulls = std::make_shared<std::atomic<size_t>>(0);

  std::string name() const override { return "CountingExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef>) const override { return shared_from_this(); }
  Result<SendableRecordBatchStream> execute(size_t, const TaskContextRef&) const override {
    return stream_from_fn(int_schema(), [batches = batches_, fail = fail_after_, throws = throws_, pulls = pulls,
                                         i = size_t{0}]() mutable -> BatchResult {
      pulls->fetch_add(1);
      if (fail && i == *fail) {
        // Steps past the failure before reporting it, so a stream that goes on meets it once and
        // not at each later pull.
        ++i;
        if (throws) throw std::runtime_error("source died");
        return std::unexpected(SqlError::execution("source failed"));
      }
      // The failure used up one index, so later batches sit one lower. With 3 batches and fail =
      // 1, i = 0 gives batch 0, i = 1 fails, and i = 2 and 3 give batches 1 and 2.
      size_t k = fail && i > *fail ? i - 1 : i;
      // i stays put at the end, so further pulls report the end again, and a fail_after above the
      // batch count is never reached.
      if (k >= batches.size()) return std::optional<arrow::RecordBatch>();
      ++i;
      return std::optional<arrow::RecordBatch>(batches[k]);
    }, after_);
  }
  std::string display(DisplayFormatType) const override { return "CountingExec"; }

 private:
  std::vector<arrow::RecordBatch> batches_;
  std::optional<size_t> fail_after_;
  bool throws_;
  rt::AfterError after_;
  PlanProperties props_;
};

}  // namespace sql::exec_testing
