#include "vimra-sqlplan/analyze.h"

#include <fmt/format.h>

#include <memory>

#include "platform/sql/exec/basic_ops.h"
#include "vimra-sqlplan/traced_exec.h"
#include "vimra-sqlplan/execute.h"

namespace vimra::sqlplan {

Result<std::string> run_analyze(const sql::ExecutionPlanRef& plan) {
  // Nothing in the process records spans, and analysis runs under none of its own.
  auto traced = TracedExec::make(plan, Span::none());
  auto analyze = std::make_shared<const sql::AnalyzeExec>(true, true, traced, traced->schema());

  PlanRunOptions options;
  auto context = sql_context_for(options);
  auto stream = analyze->execute(0, task_context_for(context, options));
  if (!stream.has_value()) {
    return std::unexpected(
        VimraError::io(box_error(std::move(stream).error())).with_context("Failed to execute analyze plan"));
  }
  // The items themselves are of no interest, an error included: the metrics are. The stream
  // is read to its end, past its errors.
  for (;;) {
    auto item = (*stream)->next();
    if (item.has_value() && !item->has_value()) break;
  }
  return sql::displayable(*analyze, sql::DisplayFormatType::Verbose, true);
}

}  // namespace vimra::sqlplan
