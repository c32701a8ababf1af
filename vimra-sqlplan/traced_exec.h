#pragma once
// The plan node that runs its input, and every pull of the result, inside a tracing span.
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
#include "vimra-sqlplan/span.h"

namespace vimra::sqlplan {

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
  const sql::ExecutionPlanRef* single_child() const override { return &input_; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::string display(sql::DisplayFormatType t) const override;

 private:
  // Keeps the properties the input had when this node was made.
  TracedExec(sql::ExecutionPlanRef input, sql::PlanProperties properties, Span span);
  sql::ExecutionPlanRef input_;
  sql::PlanProperties properties_;
  Span span_;
};

}  // namespace vimra::sqlplan
