#pragma once
// Small plan nodes the engine puts into its plans, and helpers that register per-partition
// metrics for plan nodes.
//
//   StrictBatchSizeExec  re-chunks its input so every batch but the last has batch_size rows
//   TracedExec           runs its input, and every pull of the result, inside a tracing span
//   OneShotExec          a leaf over a stream that is already open; it executes once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"

namespace vimra::sqlplan {

// A tracing span. Entering it makes it the thread's current span until the guard goes.
// Nothing in the process consumes spans, so they record nothing; an empty span is not even
// entered. Copies are references to the same span.
class Span {
 public:
  static Span none() { return Span(); }
  explicit Span(std::string name);

  bool is_none() const { return data_ == nullptr; }
  const std::string& name() const;

  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class Span;
    explicit Entered(const void* span);
    const void* span_;
    const void* previous_;
  };
  Entered enter() const;

  // The span entered on this thread (an empty span when none is).
  static bool is_current(const Span& span);

 private:
  Span() = default;
  struct Data {
    std::string name;
  };
  std::shared_ptr<const Data> data_;
};

class StrictBatchSizeExec final : public sql::ExecutionPlan {
 public:
  // `batch_size` must be at least 1.
  StrictBatchSizeExec(sql::ExecutionPlanRef input, size_t batch_size);
  static std::shared_ptr<const StrictBatchSizeExec> make(sql::ExecutionPlanRef input, size_t batch_size) {
    return std::make_shared<const StrictBatchSizeExec>(std::move(input), batch_size);
  }

  size_t batch_size() const { return batch_size_; }
  const sql::ExecutionPlanRef& input() const { return input_; }

  std::string name() const override { return "StrictBatchSizeExec"; }
  const sql::PlanProperties& properties() const override { return input_->properties(); }
  arrow::SchemaRef schema() const override { return input_->schema(); }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override { return {sql::Distribution{}}; }
  std::vector<std::optional<sql::LexOrdering>> required_input_ordering() const override { return {std::nullopt}; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  sql::CardinalityEffect cardinality_effect() const override { return sql::CardinalityEffect::Equal; }
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  sql::ExecutionPlanRef input_;
  size_t batch_size_;
};

// The stream of one partition of a StrictBatchSizeExec.
sql::SendableRecordBatchStream strict_batch_size_stream(sql::SendableRecordBatchStream input, size_t batch_size);

class TracedExec final : public sql::ExecutionPlan {
 public:
  TracedExec(sql::ExecutionPlanRef input, Span span);
  static std::shared_ptr<const TracedExec> make(sql::ExecutionPlanRef input, Span span) {
    return std::make_shared<const TracedExec>(std::move(input), std::move(span));
  }

  const Span& span() const { return span_; }

  std::string name() const override { return "TracedExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override { return {sql::Distribution{}}; }
  std::vector<std::optional<sql::LexOrdering>> required_input_ordering() const override { return {std::nullopt}; }
  std::vector<bool> maintains_input_order() const override { return {false}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {true}; }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override { return "TracedExec"; }

 private:
  // Keeps the properties the input had when this node was made.
  TracedExec(sql::ExecutionPlanRef input, sql::PlanProperties properties, Span span);
  sql::ExecutionPlanRef input_;
  sql::PlanProperties properties_;
  Span span_;
};

class OneShotExec final : public sql::ExecutionPlan {
 public:
  explicit OneShotExec(sql::SendableRecordBatchStream stream);
  static std::shared_ptr<const OneShotExec> make(sql::SendableRecordBatchStream stream) {
    return std::make_shared<const OneShotExec>(std::move(stream));
  }

  // True once the stream was handed out.
  bool exhausted() const;

  std::string name() const override { return "OneShotExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  arrow::SchemaRef schema() const override { return schema_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override { return {}; }
  std::vector<std::optional<sql::LexOrdering>> required_input_ordering() const override { return {}; }
  std::vector<bool> maintains_input_order() const override { return {}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {}; }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  mutable std::mutex mu_;
  mutable sql::SendableRecordBatchStream stream_;
  arrow::SchemaRef schema_;
  sql::PlanProperties properties_;
};

// Register a named count (or time, in nanoseconds) for `partition` in `metrics` and return
// the shared value: what the caller adds shows in the plan's metrics. Registering one name
// twice makes two metrics.
std::shared_ptr<sql::Count> register_count_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                  size_t partition);
std::shared_ptr<sql::Time> register_time_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                size_t partition);

}  // namespace vimra::sqlplan
