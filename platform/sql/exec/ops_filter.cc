/*
 * Selects rows batch by batch, with one output partition for each input partition. try_new checks
 * the predicate's type at planning time; execute then returns a lazy stream that pulls a batch,
 * checks its layout and hands it to filter_batch, which does the row selection and can also be
 * called by itself. Between pulls a stream keeps just its input stream and its metrics, so nothing
 * carries over from one batch to the next.
 */
#include "platform/sql/exec/ops_filter.h"

#include <fmt/format.h>

#include "platform/arrow/compute/filter.h"
#include "platform/sql/exec/ops_common.h"

namespace sql {

namespace {

// Dropping rows does not reorder the rest, so the input's ordering still holds; of the input's
// equivalence properties, the ordering alone is carried over.
PlanProperties filter_properties(const ExecutionPlan& input) {
  const PlanProperties& in = input.properties();
  EquivalenceProperties eq(in.schema());
  eq.output_ordering = in.output_ordering();
  return PlanProperties(std::move(eq), in.partitioning, in.emission_type, in.boundedness);
}

}  // namespace

// The parameter `input` has been moved from by the time the properties are computed, so they are
// read through input_, which must stay declared before props_.
FilterExec::FilterExec(PhysicalExprRef predicate, ExecutionPlanRef input)
    : predicate_(std::move(predicate)), input_(std::move(input)), props_(filter_properties(*input_)) {}

Result<std::shared_ptr<const FilterExec>> FilterExec::try_new(PhysicalExprRef predicate, ExecutionPlanRef input) {
  if (!predicate || !input) return std::unexpected(SqlError::internal("FilterExec needs a predicate and an input"));
  VIMRA_ASSIGN_OR_RETURN(auto type, predicate->data_type(*input->schema()));
  if (type->id() != arrow::TypeId::Boolean) {
    return std::unexpected(
        SqlError::plan(fmt::format("Filter predicate must return BOOLEAN values, got {}", type->to_string())));
  }
  return std::make_shared<const FilterExec>(std::move(predicate), std::move(input));
}

Result<ExecutionPlanRef> FilterExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(SqlError::internal("FilterExec wants exactly one child"));
  // Going through try_new checks the predicate's type again, this time against the new child's
  // schema.
  VIMRA_ASSIGN_OR_RETURN(auto node, try_new(predicate_, std::move(children[0])));
  return ExecutionPlanRef(std::move(node));
}

Result<arrow::RecordBatch> filter_batch(const PhysicalExpr& predicate, const arrow::RecordBatch& batch) {
  VIMRA_ASSIGN_OR_RETURN(ColumnarValue v, predicate.evaluate(batch));
  if (v.is_scalar()) {
    const auto& s = std::get<ScalarValue>(v.value);
    // A null scalar of any type passes this test and drops the whole batch below; a value that is
    // not null has to be boolean.
    if (s.data_type()->id() != arrow::TypeId::Boolean && !s.is_null()) {
      return std::unexpected(SqlError::internal("Filter predicate gave a non-boolean value"));
    }
    bool keep = !s.is_null() && arrow::as<arrow::BooleanArray>(*s.array()).value(0);
    return keep ? batch : batch.slice(0, 0);
  }
  const auto& arr = std::get<arrow::ArrayRef>(v.value);
  const auto* mask = dynamic_cast<const arrow::BooleanArray*>(arr.get());
  if (mask == nullptr) {
    return std::unexpected(SqlError::internal("Cannot create filter_array from non-boolean predicates"));
  }
  if (mask->length() != batch.num_rows()) {
    return std::unexpected(SqlError::internal("Filter predicate gave an array of another length than its batch"));
  }
  // Three trues for three rows return the batch itself, with no copying. Nulls are ruled out as
  // well, since a null must drop its row.
  if (mask->null_count() == 0 && mask->true_count() == mask->length()) return batch;
  return VIMRA_TRY(arrow::compute::filter_record_batch(batch, *mask));
}

Result<SendableRecordBatchStream> FilterExec::execute(size_t partition, const TaskContextRef& ctx) const {
  VIMRA_ASSIGN_OR_RETURN(auto in, input_->execute(partition, ctx));
  auto baseline = std::make_shared<BaselineMetrics>(metrics_, partition);
  auto input = std::shared_ptr<RecordBatchStream>(std::move(in));
  // The lambda copies the predicate and the input's schema rather than capturing `this`, so
  // neither depends on the node outliving the stream.
  return stream_from_fn(schema(), [input, baseline, pred = predicate_, in_schema = input_->schema()]() -> BatchResult {
    for (;;) {
      auto item = VIMRA_TRY(input->next());
      if (!item.has_value()) {
        baseline->done();
        return std::optional<arrow::RecordBatch>();
      }
      // Started after next(), so the time the input spends producing the batch is not counted as
      // this operator's.
      ScopedTimer timer(baseline->elapsed_compute());
      VIMRA_TRY(ops::check_input_batch(*in_schema, *item, "FilterExec"));
      auto kept = VIMRA_TRY(filter_batch(*pred, *item));
      // Empty results are not passed on: consumers would only skip them.
      if (kept.num_rows() == 0) continue;
      baseline->record_output(static_cast<size_t>(kept.num_rows()));
      return std::optional<arrow::RecordBatch>(std::move(kept));
    }
  });
}

// An exact input count of 100 rows comes out as an inexact 100.
Result<Statistics> FilterExec::partition_statistics(std::optional<size_t> partition) const {
  VIMRA_ASSIGN_OR_RETURN(Statistics s, input_->partition_statistics(partition));
  // Without selectivity estimates the input's figures become upper bounds.
  s.num_rows = s.num_rows.to_inexact();
  s.total_byte_size = s.total_byte_size.to_inexact();
  for (auto& c : s.column_statistics) {
    c.null_count = c.null_count.to_inexact();
    c.max_value = c.max_value.to_inexact();
    c.min_value = c.min_value.to_inexact();
    c.sum_value = c.sum_value.to_inexact();
    c.distinct_count = c.distinct_count.to_inexact();
  }
  return s;
}

std::string FilterExec::display(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "FilterExec\npredicate=" + predicate_->to_string();
  return "FilterExec: " + predicate_->to_string();
}

std::string FilterExec::debug_string() const {
  return fmt::format("FilterExec {{ predicate: {}, input: {} }}", predicate_->to_string(), input_->debug_string());
}

}  // namespace sql
