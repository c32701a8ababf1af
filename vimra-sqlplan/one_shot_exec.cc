/*
 * Serves as a plan leaf that gives away the stream it was built with. The constructor keeps the
 * schema and properties apart from the stream, so planning and display still work after execute
 * has taken it. Both execute and exhausted read the stream pointer under the mutex, and a null
 * pointer is what marks the node as used.
 */
#include "vimra-sqlplan/one_shot_exec.h"

#include <utility>

#include "vimra-core/debug_format.h"

namespace vimra::sqlplan {

namespace {

sql::PlanProperties one_shot_properties(const arrow::SchemaRef& schema) {
  return sql::PlanProperties(sql::EquivalenceProperties(schema), sql::Partitioning::round_robin(1),
                             sql::EmissionType::Incremental, sql::Boundedness::Bounded());
}

}  // namespace

// The stream must not be null, as its schema is read here; it is read through the member because
// the parameter has already been moved from.
OneShotExec::OneShotExec(sql::SendableRecordBatchStream stream)
    : stream_(std::move(stream)), schema_(stream_->schema()), properties_(one_shot_properties(schema_)) {}

bool OneShotExec::exhausted() const {
  std::lock_guard lock(mu_);
  return stream_ == nullptr;
}

// The same node comes back, so plans rebuilt around it share one stream, and executing any of them
// uses it up for all.
sql::Result<sql::ExecutionPlanRef> OneShotExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("OneShotExec does not support children"));
  return shared_from_this();
}

sql::Result<sql::SendableRecordBatchStream> OneShotExec::execute(size_t, const sql::TaskContextRef&) const {
  sql::SendableRecordBatchStream taken;
  {
    // Taking and clearing happen under one lock, so of two concurrent callers one gets the stream
    // and the other sees null.
    std::lock_guard lock(mu_);
    taken = std::move(stream_);
    stream_ = nullptr;
  }
  if (taken == nullptr) return std::unexpected(sql::SqlError::execution("OneShotExec has already been executed"));
  return taken;
}

std::string OneShotExec::display(sql::DisplayFormatType t) const {
  std::string columns;
  for (const auto& f : schema_->fields()) {
    if (!columns.empty()) columns += ",";
    columns += f->name();
  }
  std::string marker = exhausted() ? "EXHAUSTED" : "";
  if (t == sql::DisplayFormatType::TreeRender) {
    return "OneShotStream\nexhausted=" + marker + "\ncolumns=[" + columns + "]";
  }
  return "OneShotStream: " + marker + "columns=[" + columns + "]";
}

std::string OneShotExec::debug_string() const {
  return debug::Struct("OneShotExec")
      .field_text("exhausted", exhausted() ? "true" : "false")
      .field_text("schema", schema_->debug_string())
      .finish();
}

}  // namespace vimra::sqlplan
