/*
 * Adapts an open stream to the plan interface so that other plan nodes can be stacked on it. State
 * changes once, when execute moves the stream out; the schema and properties are fixed at
 * construction and are read without the lock.
 */
#pragma once
// A leaf plan node over a stream that is already open; it executes once.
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
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  mutable std::mutex mu_;
  // Mutable because execute is const yet has to give the stream away; guarded by mu_.
  mutable sql::SendableRecordBatchStream stream_;
  // Keep the order stream_, schema_, properties_: members are initialised as declared, and each of
  // these is built from the one before.
  arrow::SchemaRef schema_;
  sql::PlanProperties properties_;
};

}  // namespace vimra::sqlplan
