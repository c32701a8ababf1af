/*
 * Wraps a plan node so that both starting a partition and each later pull of its batches run
 * inside one span. execute enters the span, starts the input and hands the resulting stream to a
 * wrapper that enters the span again per pull.
 */
#include "vimra-sqlplan/traced_exec.h"

#include <utility>

namespace vimra::sqlplan {

namespace {

class TracedStream final : public sql::RecordBatchStream {
 public:
  TracedStream(sql::SendableRecordBatchStream input, Span span)
      : span_(std::move(span)), schema_(input->schema()), input_(std::move(input)) {}

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    auto entered = span_.enter();
    return input_->next();
  }

  // Declared first so it goes last: the input stream is dropped before the span reference.
  Span span_;
  // Must stay above input_: members initialize in declaration order, and the constructor reads the
  // schema from the stream before moving it.
  arrow::SchemaRef schema_;
  sql::SendableRecordBatchStream input_;
};

}  // namespace

// The properties come from the member input_, since the parameter is already moved from by then.
TracedExec::TracedExec(sql::ExecutionPlanRef input, Span span)
    : input_(std::move(input)), properties_(input_->properties()), span_(std::move(span)) {}

TracedExec::TracedExec(sql::ExecutionPlanRef input, sql::PlanProperties properties, Span span)
    : input_(std::move(input)), properties_(std::move(properties)), span_(std::move(span)) {}

sql::Result<sql::ExecutionPlanRef> TracedExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.empty()) return std::unexpected(sql::SqlError::internal("TracedExec requires one child"));
  // Plain new, because make_shared cannot reach the private constructor. properties_ is carried
  // over, not read from the new child; children after the first are ignored.
  return std::shared_ptr<const TracedExec>(new TracedExec(std::move(children[0]), properties_, span_));
}

sql::Result<sql::SendableRecordBatchStream> TracedExec::execute(size_t partition,
                                                                 const sql::TaskContextRef& ctx) const {
  auto entered = span_.enter();
  auto input = VIMRA_TRY(input_->execute(partition, ctx));
  return std::make_unique<TracedStream>(std::move(input), span_);
}

std::string TracedExec::display(sql::DisplayFormatType) const { return "TracedExec"; }

}  // namespace vimra::sqlplan
