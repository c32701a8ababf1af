/*
 * Computes a list of named expressions over the batches of an input plan, leaving row count, row
 * order and partitioning as they were. At planning time projection_schema types the list against
 * the input's schema, and the constructor works out how much of the input's ordering still holds.
 * At run time execute wraps the input's stream of the same partition; a batch pulled from it is
 * checked against the input's schema and then goes through project_batch. Bare column references
 * are handled apart, since their metadata, ordering, statistics and arrays can be passed on as
 * they are.
 */
#include "platform/sql/exec/ops_projection.h"

#include <fmt/format.h>

#include "platform/sql/exec/ops_common.h"

namespace sql {

namespace {

const PhysicalColumn* as_column(const PhysicalExprRef& e) { return dynamic_cast<const PhysicalColumn*>(e.get()); }

// The input ordering, as far as it is made of columns that the projection passes on
// unchanged, rewritten to the output positions.
std::optional<LexOrdering> project_ordering(const std::optional<LexOrdering>& in, const std::vector<ProjectionExpr>& exprs) {
  if (!in) return std::nullopt;
  LexOrdering out;
  for (const auto& s : *in) {
    const PhysicalColumn* c = as_column(s.expr);
    // A sort key that is itself computed ends the ordering even if the projection lists the same
    // expression, because keys are matched by column index alone.
    if (c == nullptr) break;
    std::optional<size_t> pos;
    for (size_t i = 0; i < exprs.size() && !pos; ++i) {
      const PhysicalColumn* e = as_column(exprs[i].expr);
      // Compared by index, not by name, since an alias may rename the column. If the column is
      // projected twice, the first output position wins.
      if (e != nullptr && e->index() == c->index()) pos = i;
    }
    // Sort keys are worth something only as a prefix, so the first lost one ends the list. For an
    // input sorted by a@0, b@1, c@2 and the projection [c@2 as c, a@0 as x], a becomes x@1, b is
    // missing, and c is dropped although it is projected: it was sorted only among rows with equal
    // a and b.
    if (!pos) break;
    out.push_back(PhysicalSortExpr{std::make_shared<const PhysicalColumn>(exprs[*pos].alias, *pos), s.options});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Result<arrow::SchemaRef> projection_schema(const std::vector<ProjectionExpr>& exprs, const arrow::Schema& input) {
  arrow::Fields fields;
  fields.reserve(exprs.size());
  for (const auto& e : exprs) {
    if (!e.expr) return std::unexpected(SqlError::internal("ProjectionExec: a null expression"));
    VIMRA_ASSIGN_OR_RETURN(auto type, e.expr->data_type(input));
    VIMRA_ASSIGN_OR_RETURN(bool nullable, e.expr->nullable(input));
    // Stays empty for a computed expression: a@0 + 1 as a gets none of the metadata of a, in spite
    // of the name.
    arrow::Metadata md;
    if (const PhysicalColumn* c = as_column(e.expr)) {
      if (c->index() >= input.num_fields()) {
        return std::unexpected(SqlError::schema(
            fmt::format("column {} at index {} is out of the input's {} fields", c->name(), c->index(), input.num_fields())));
      }
      md = input.field(c->index())->metadata();
    }
    fields.push_back(arrow::field(e.alias, std::move(type), nullable, std::move(md)));
  }
  // The schema's own metadata passes on whatever the expressions are.
  return arrow::schema(std::move(fields), input.metadata());
}

// The input must not be null, as its properties are read here. The class declares input_ before
// props_, so input_ is already set when props_ reads it; the parameter has been moved from by
// then.
ProjectionExec::ProjectionExec(std::shared_ptr<const std::vector<ProjectionExpr>> exprs, ExecutionPlanRef input,
                               arrow::SchemaRef out)
    : exprs_(std::move(exprs)),
      input_(std::move(input)),
      props_(EquivalenceProperties(std::move(out)), input_->properties().partitioning,
             input_->properties().emission_type, input_->properties().boundedness) {
  props_.eq_properties.output_ordering = project_ordering(input_->properties().output_ordering(), *exprs_);
}

Result<std::shared_ptr<const ProjectionExec>> ProjectionExec::try_new(std::vector<ProjectionExpr> exprs,
                                                                      ExecutionPlanRef input) {
  if (!input) return std::unexpected(SqlError::internal("ProjectionExec needs an input"));
  // Must come before exprs is moved into the shared list below.
  VIMRA_ASSIGN_OR_RETURN(auto out, projection_schema(exprs, *input->schema()));
  return std::make_shared<const ProjectionExec>(std::make_shared<const std::vector<ProjectionExpr>>(std::move(exprs)),
                                                std::move(input), std::move(out));
}

// Skips the typing of the expressions, so it cannot return an error. The constructor still derives
// the ordering from the given input, which therefore must not be null.
std::shared_ptr<const ProjectionExec> ProjectionExec::with_schema(std::shared_ptr<const std::vector<ProjectionExpr>> exprs,
                                                                  arrow::SchemaRef out, ExecutionPlanRef input) {
  return std::make_shared<const ProjectionExec>(std::move(exprs), std::move(input), std::move(out));
}

Result<ExecutionPlanRef> ProjectionExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(SqlError::internal("ProjectionExec wants exactly one child"));
  if (!children[0]) return std::unexpected(SqlError::internal("ProjectionExec needs an input"));
  // The types, nullability and metadata may differ under the new child, so the schema is worked
  // out again instead of reusing this node's. The new node starts with a metrics set of its own.
  VIMRA_ASSIGN_OR_RETURN(auto out, projection_schema(*exprs_, *children[0]->schema()));
  return ExecutionPlanRef(std::make_shared<const ProjectionExec>(exprs_, std::move(children[0]), std::move(out)));
}

Result<arrow::RecordBatch> project_batch(const std::vector<ProjectionExpr>& exprs, const arrow::SchemaRef& schema,
                                         const arrow::RecordBatch& batch) {
  std::vector<arrow::ArrayRef> cols;
  cols.reserve(exprs.size());
  for (const auto& e : exprs) {
    // A plain column needs no evaluation at all.
    if (const PhysicalColumn* c = as_column(e.expr); c != nullptr && c->index() < batch.num_columns()) {
      // Pushes the input's array itself, so the output batch shares it. An index beyond the
      // batch's columns does not get here but goes on to evaluate.
      cols.push_back(batch.column(c->index()));
      continue;
    }
    VIMRA_ASSIGN_OR_RETURN(ColumnarValue v, e.expr->evaluate(batch));
    VIMRA_ASSIGN_OR_RETURN(auto arr, v.to_array(batch.num_rows()));
    cols.push_back(std::move(arr));
  }
  // The row count is given explicitly because an empty expression list leaves no column to take it
  // from: 5 input rows then give a batch of 5 rows and no columns.
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema, std::move(cols),
                                                            arrow::RecordBatchOptions{true, batch.num_rows()}));
}

namespace {

// The stream of one partition: the input's batches with the expressions evaluated. A class
// of its own in place of a function stream, which cost a shared handle for the input, a copy
// of the expression list, a heap block for the function's captures and one for the
// metrics' handle: peer_queries_bench's point lookup went from 459 allocations to 456.
class ProjectionStream final : public RecordBatchStream {
 public:
  ProjectionStream(SendableRecordBatchStream input, std::shared_ptr<const std::vector<ProjectionExpr>> exprs,
                   arrow::SchemaRef out, arrow::SchemaRef in_schema, ExecutionPlanMetricsSet& metrics, size_t partition)
      : input_(std::move(input)),
        exprs_(std::move(exprs)),
        out_(std::move(out)),
        in_schema_(std::move(in_schema)),
        baseline_(metrics, partition) {
    // Goes on after an error as its input does: ending here would drop the batches an input
    // that reads on past a failed fragment still has to give.
    set_after_error(input_->after_error());
  }
  arrow::SchemaRef schema() const override { return out_; }

 private:
  // Gives one output batch for each input batch, empty ones included. Must not run after on_end,
  // which leaves input_ null.
  BatchResult pull() override {
    auto item = VIMRA_TRY(input_->next());
    if (!item.has_value()) {
      baseline_.done();
      return std::optional<arrow::RecordBatch>();
    }
    // Started after the input's next() has returned, so the time spent in the input is not counted
    // as this node's compute time.
    ScopedTimer timer(baseline_.elapsed_compute());
    VIMRA_TRY(ops::check_input_batch(*in_schema_, *item, "ProjectionExec"));
    auto b = VIMRA_TRY(project_batch(*exprs_, out_, *item));
    baseline_.record_output(static_cast<size_t>(b.num_rows()));
    return std::optional<arrow::RecordBatch>(std::move(b));
  }
  // Lets go of the input stream at the end of this one instead of holding it until the stream
  // object is destroyed.
  void on_end() override { input_.reset(); }

  SendableRecordBatchStream input_;
  std::shared_ptr<const std::vector<ProjectionExpr>> exprs_;
  arrow::SchemaRef out_;
  arrow::SchemaRef in_schema_;
  BaselineMetrics baseline_;
};

}  // namespace

// Output partition p reads input partition p. The stream keeps its own handles on the expression
// list and on both schemas.
Result<SendableRecordBatchStream> ProjectionExec::execute(size_t partition, const TaskContextRef& ctx) const {
  VIMRA_ASSIGN_OR_RETURN(auto in, input_->execute(partition, ctx));
  return std::make_unique<ProjectionStream>(std::move(in), exprs_, schema(), input_->schema(), metrics_, partition);
}

// The row count carries over because a projection neither adds nor drops rows. What is not copied
// here stays as new_unknown set it.
Result<Statistics> ProjectionExec::partition_statistics(std::optional<size_t> partition) const {
  VIMRA_ASSIGN_OR_RETURN(Statistics in, input_->partition_statistics(partition));
  Statistics s = Statistics::new_unknown(*schema());
  s.num_rows = in.num_rows;
  for (size_t i = 0; i < exprs_->size(); ++i) {
    const PhysicalColumn* c = as_column((*exprs_)[i].expr);
    // For [b@1 as x, a@0 + 1 as y], x takes the input's statistics at position 1 and y stays
    // unknown. The bound check covers an input that reports fewer column statistics than it has
    // columns.
    if (c != nullptr && c->index() < in.column_statistics.size()) s.column_statistics[i] = in.column_statistics[c->index()];
  }
  return s;
}

std::string ProjectionExec::display(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) {
    // One line per output column: its name, then what makes it.
    std::string out = "ProjectionExec";
    for (const auto& e : *exprs_) out += "\n" + e.alias + "=" + e.expr->to_string();
    return out;
  }
  std::string list;
  for (size_t i = 0; i < exprs_->size(); ++i) {
    if (i) list += ", ";
    list += (*exprs_)[i].expr->to_string() + " as " + (*exprs_)[i].alias;
  }
  return "ProjectionExec: expr=[" + list + "]";
}

// Recurses through the input, so the text nests the whole plan below this node.
std::string ProjectionExec::debug_string() const {
  return fmt::format("ProjectionExec {{ {}, input: {} }}", display(DisplayFormatType::Default), input_->debug_string());
}

}  // namespace sql
