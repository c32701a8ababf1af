/*
 * Reads the values of rows an index search returned and drops the rows that do not pass. For a
 * filter, checked builds a small plan of take, filter and projection over the rows, and both forms
 * of check_index_answer run it: one streams the result, the other collects it into a single batch.
 * check_index_terms uses the same take but tests the text itself, with the index's tokenizer,
 * since the terms are not a filter expression. All of them give back the columns the search had,
 * without those the take added.
 */
#include "vimra/exec/index_answer_check.h"

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/filter.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/projection.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/exec/take.h"

namespace vimra {

namespace {

// `source` through a take of the filter's columns, the filter, and back to its own columns.
sql::Result<sql::ExecutionPlanRef> checked(std::shared_ptr<const Dataset> dataset, const sql::ExprRef& filter,
                                           sql::ExecutionPlanRef source) {
  // Saved before source is moved away; the projection at the end is built from it.
  const arrow::SchemaRef schema = source->schema();
  sql::ExecutionPlanRef plan = std::move(source);
  VIMRA_ASSIGN_OR_RETURN(Projection needed,
                         empty_projection(dataset).union_columns(sqlplan::FilterPlanner::column_names_in_expr(*filter),
                                                                 MissingMode::Skip));
  // The plan is passed as a copy because the take may come back empty; the filter then runs
  // straight on the source.
  auto take = VIMRA_TRY(TakeExec::try_new(dataset, plan, std::move(needed)));
  if (take) plan = std::move(*take);
  VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(filter, std::move(plan)));
  // Back to the search's own columns, in its order.
  std::vector<sql::ProjectionExpr> outputs;
  // Columns are found by name, so it does not matter where the take put its own. A source of
  // _rowid and _distance with a filter on price has price added for the filter, and only _rowid
  // and _distance come out.
  for (const auto& f : schema->fields()) {
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::physical_col(f->name(), *plan->schema()));
    outputs.push_back({std::move(expr), f->name()});
  }
  VIMRA_ASSIGN_OR_RETURN(auto projected, sql::ProjectionExec::try_new(std::move(outputs), std::move(plan)));
  return sql::ExecutionPlanRef(std::move(projected));
}

}  // namespace

sql::Result<sql::SendableRecordBatchStream> check_index_answer(std::shared_ptr<const Dataset> dataset,
                                                               const sql::ExprRef& filter,
                                                               sql::SendableRecordBatchStream input,
                                                               const sql::TaskContextRef& ctx) {
  // The input stream can be read only once, which is enough here: the plan is executed a single
  // time, just below.
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan,
                         checked(std::move(dataset), filter, sqlplan::OneShotExec::make(std::move(input))));
  return plan->execute(0, ctx);
}

sql::Result<arrow::RecordBatch> check_index_answer(std::shared_ptr<const Dataset> dataset, const sql::ExprRef& filter,
                                                   arrow::RecordBatch batch, const sql::TaskContextRef& ctx) {
  if (batch.num_rows() == 0) return batch;
  const arrow::SchemaRef schema = batch.schema();
  // One partition holding one batch, so executing partition 0 covers all the rows.
  VIMRA_ASSIGN_OR_RETURN(auto source, sql::MemoryExec::try_new(schema, {{std::move(batch)}}));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, checked(std::move(dataset), filter, std::move(source)));
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, plan->execute(0, ctx));
  VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> kept, sql::collect(*stream));
  // The filter may leave no batches at all; the caller still gets a batch, without rows but with
  // the search's schema.
  if (kept.empty()) return arrow::RecordBatch::new_empty(schema);
  if (kept.size() == 1) return std::move(kept.front());
  return VIMRA_TRY(arrow::compute::concat_batches(schema, kept));
}

sql::Result<arrow::RecordBatch> check_index_terms(std::shared_ptr<const Dataset> dataset, const std::string& column,
                                                  const index::InvertedIndex& index, const index::HeldTerms& terms,
                                                  arrow::RecordBatch batch, const sql::TaskContextRef& ctx) {
  // A column that fails this test is the same kind that search_terms_check turns down, so neither
  // path checks text under a dotted name.
  if (batch.num_rows() == 0 || dataset->manifest->schema.field(column) == nullptr || column.find('.') != std::string::npos) {
    return batch;
  }
  const arrow::SchemaRef schema = batch.schema();
  sql::ExecutionPlanRef plan = VIMRA_TRY(sql::MemoryExec::try_new(schema, {{std::move(batch)}}));
  VIMRA_ASSIGN_OR_RETURN(Projection needed, empty_projection(dataset).union_columns({column}, MissingMode::Skip));
  // As in checked, no take means the plan stays the batch alone, which then has to carry the
  // column already.
  auto take = VIMRA_TRY(TakeExec::try_new(dataset, plan, std::move(needed)));
  if (take) plan = std::move(*take);
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, plan->execute(0, ctx));
  VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> parts, sql::collect(*stream));
  std::vector<arrow::RecordBatch> kept;
  for (const arrow::RecordBatch& part : parts) {
    std::vector<bool> holds;
    // The mask is made on the part as taken, while it still has the text column, and has one entry
    // for each row.
    VIMRA_TRY(index.with_tokenizer([&](index::TextTokenizer& tokenizer) -> Status {
      VIMRA_ASSIGN_OR_RETURN(holds, index::rows_holding_terms(part, column, terms, tokenizer));
      return {};
    }));
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch held,
                           arrow::compute::filter_record_batch(part, *arrow::BooleanArray::from_vector(holds)));
    // Back to the search's own columns, in its order.
    std::vector<arrow::ArrayRef> columns;
    // Picking by name drops the text column again if only the take brought it. A missing column is
    // reported here, so no null array reaches the new batch.
    for (const auto& f : schema->fields()) {
      auto c = held.column_by_name(f->name());
      if (c == nullptr) return std::unexpected(sql::SqlError::internal("a checked answer lost its column " + f->name()));
      columns.push_back(std::move(c));
    }
    kept.push_back(VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns))));
  }
  // Each part adds an entry to kept even when none of its rows hold the terms, so kept is empty
  // only if the plan gave no parts. Two parts keeping 3 and 0 rows are joined into one batch of 3.
  if (kept.empty()) return arrow::RecordBatch::new_empty(schema);
  if (kept.size() == 1) return std::move(kept.front());
  return VIMRA_TRY(arrow::compute::concat_batches(schema, kept));
}

}  // namespace vimra
