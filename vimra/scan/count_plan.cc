// Counting the rows a read returns, over the read's own plan.

#include <fmt/format.h>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/ops_aggregate.h"
#include "vimra-core/projection.h"
#include "vimra-core/sql_error.h"
#include "vimra/fragment/fragment.h"
#include "vimra/scan/scanner.h"

namespace vimra {

// Counts rows by running the scan's own read plan under a count aggregate, so a filter takes
// effect as it does in a read. The fragment and dataset overloads set up a scanner that selects no
// data columns, only row ids or addresses, and hand over to Scanner::count_rows. That wraps the
// plan, runs it and takes the number from the first batch. The scanner must be set up that way
// beforehand, since a projection with data columns, or with nothing at all to read, is refused.
Result<sql::ExecutionPlanRef> Scanner::build_count_plan() const {
  const Projection& physical = projection_plan_.physical_projection;
  if (physical.field_ids.empty() && !physical.with_row_id && !physical.with_row_addr) {
    return std::unexpected(VimraError::invalid_input("count_rows called but with_row_id is false"));
  }
  if (!physical.field_ids.empty()) {
    std::string names;
    const arrow::SchemaRef selected = VIMRA_TRY(physical.to_arrow_schema());
    for (const auto& f : selected->fields()) names += (names.empty() ? "" : ", ") + f->name();
    return std::unexpected(VimraError::invalid_input(
        fmt::format("count_rows should not be called on a plan selecting columns. selected columns: [{}]", names)));
  }
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, build_plan());
  // count(1): every row counts, whatever nulls the data holds.
  VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef one, sql::create_physical_expr(*sql::lit(sql::ScalarValue::uint8(1)),
                                                                             *plan->schema(), sql::ExecutionProps{}));
  // Built while plan is still held, because its schema is read here and the next step moves the
  // plan away.
  VIMRA_ASSIGN_OR_RETURN(auto count, sql::AggregateFunctionExpr::try_new(sql::AggregateKind::Count, {one}, false,
                                                                         "count_rows", *plan->schema()));
  // No group keys, so all rows fall into one group and a single row comes out.
  VIMRA_ASSIGN_OR_RETURN(auto aggregate,
                         sql::AggregateExec::try_new(sql::AggregateMode::Single, {}, {count}, std::move(plan)));
  return sql::ExecutionPlanRef(std::move(aggregate));
}

Result<uint64_t> Scanner::count_rows() const {
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, build_count_plan());
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, sqlplan::execute_plan(std::move(plan), {}));
  VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> first, stream->next());
  if (!first) return 0;
  // The downcast below is unchecked, so shape and type are settled here first.
  if (first->num_columns() == 0 || first->num_rows() == 0 ||
      first->column(0)->data_type()->id() != arrow::TypeId::Int64) {
    return std::unexpected(VimraError::io_from_message("count_rows: the count is not one Int64 value"));
  }
  return static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(*first->column(0)).value(0));
}

Result<uint64_t> FileFragment::count_rows(const std::optional<std::string>& filter) const {
  if (!filter) return count_rows();
  Scanner scanner = Scanner::from_fragment(dataset_, metadata());
  // An empty column list on a fresh scanner cannot fail.
  VIMRA_TRY(scanner.project({}));
  scanner.with_row_id().with_row_address();
  scanner.filter(*filter);
  return scanner.count_rows();
}

Result<uint64_t> Dataset::count_rows(std::optional<std::string_view> filter) const {
  if (!filter) return count_rows();
  // The scanner takes a shared pointer to its dataset, so it gets one to a copy of this object.
  Scanner scanner(std::make_shared<const Dataset>(*this));
  scanner.filter(std::string(*filter));
  VIMRA_TRY(scanner.project({}));
  // With no columns selected, the row id is what keeps build_count_plan from refusing the
  // projection.
  scanner.with_row_id();
  return scanner.count_rows();
}

}  // namespace vimra
