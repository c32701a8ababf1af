/*
 * Passes its child's rows through in the same order and number and changes only where the batches
 * are cut. Properties, schema and statistics are answered by the child, while execute runs the
 * child's same partition and wraps that stream with strict_batch_size_stream. A node is not
 * altered after it is built: make hands out a pointer to const, and with_new_children builds a new
 * node.
 */
#pragma once
// The plan node that re-chunks its input so every batch but the last has batch_size rows.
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
  // Points at the member itself, so the pointer is good only while this node lives.
  const sql::ExecutionPlanRef* single_child() const override { return &input_; }
  // Takes children[0] and keeps the batch size; an empty vector gives an internal error.
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  // Holds because the stream joins input batches as they arrive and slices from the front.
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  sql::CardinalityEffect cardinality_effect() const override { return sql::CardinalityEffect::Equal; }
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  sql::ExecutionPlanRef input_;
  // At least 1, since the constructor raises 0 to 1.
  size_t batch_size_;
};

// The stream of one partition of a StrictBatchSizeExec.
sql::SendableRecordBatchStream strict_batch_size_stream(sql::SendableRecordBatchStream input, size_t batch_size);

}  // namespace vimra::sqlplan
