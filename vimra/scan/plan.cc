// The plan driver: the source a request calls for, then the rest of its filter, its
// ordering, its limit, the columns still missing and the final projection.

#include <fmt/format.h>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/ops_sort.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"
#include "vimra-core/projection.h"
#include "vimra-core/recent_values.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/quote_field_path.h"
#include "vimra-sqlplan/strict_batch_size_exec.h"
#include "vimra/dataset/kept_version.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/fts_terms_check.h"
#include "vimra/exec/take.h"
#include "vimra/scan/limit_plan.h"
#include "vimra/scan/optimizer_rules.h"
#include "vimra/scan/scanner.h"

namespace vimra {

Result<sql::ExecutionPlanRef> Scanner::build_plan() const {
  // The nodes planned here read the processor count once between them.
  const CpuCountScope cpus;
  VIMRA_TRY(check_options());
  VIMRA_ASSIGN_OR_RETURN(FilterPlan filter_plan, plan_scan_filter());
  VIMRA_ASSIGN_OR_RETURN(uint64_t batch_rows, effective_batch_size());

  sql::ExecutionPlanRef plan;
  bool range_pushed = false;
  // What the source leaves of the filter: a search without a prefilter applies none of it.
  sql::ExprRef refine;
  if (nearest_ && full_text_) {
    return std::unexpected(VimraError::invalid_input("Cannot have both nearest and full text search"));
  }
  if (full_text_) {
    VIMRA_ASSIGN_OR_RETURN(plan, build_fts_source(prefilter_ ? filter_plan : FilterPlan{}));
    // Without a prefilter the search saw no filter: it runs on the rows the search found.
    if (filter_plan.full_expr && !prefilter_) refine = filter_plan.full_expr;
  } else if (nearest_) {
    VIMRA_ASSIGN_OR_RETURN(plan, build_vector_search_plan(prefilter_ ? filter_plan : FilterPlan{}));
    if (filter_plan.full_expr && !prefilter_) refine = filter_plan.full_expr;
  } else {
    VIMRA_ASSIGN_OR_RETURN(ScanSourcePlan source, build_read_source(filter_plan));
    plan = std::move(source.plan);
    range_pushed = source.range_applied;
    if (!source.filter_applied) refine = filter_plan.full_expr;
  }

  // The columns the rest of the filter and the ordering need, for the rows that got here.
  Projection needed = Projection::empty_of(projection_plan_.base);
  if (refine) {
    VIMRA_ASSIGN_OR_RETURN(needed, std::move(needed).union_columns(
                                       sqlplan::FilterPlanner::column_names_in_expr(*refine), MissingMode::Skip));
  }
  if (ordering_) {
    std::vector<std::string> names;
    for (const auto& key : *ordering_) names.push_back(key.column);
    VIMRA_ASSIGN_OR_RETURN(needed, std::move(needed).union_columns(names, MissingMode::Fail));
  }
  // A search's rows are checked on the text this plan reads for them, where it reads the
  // indexed column: past the last take when nothing between drops or cuts rows (the limit
  // keeps every row the search gives), else past the first take, which reads the column
  // then, so that the filter, the ordering and the limit see only rows holding the terms.
  // A plan that does not read the column leaves the search to read it itself.
  std::optional<SearchTermsCheck> check;
  bool check_at_end = false;
  if (full_text_) check = search_terms_check(dataset_, plan);
  if (check) {
    const int32_t id = dataset_->manifest->schema.field(check->column)->id;
    const bool read_early = needed.field_ids.contains(id);
    const bool read_late = projection_plan_.physical_projection.field_ids.contains(id);
    if (!read_early && !read_late) {
      check.reset();
    } else {
      plan = check->unchecked;
      const bool limit_keeps_all =
          offset_.value_or(0) == 0 && (!limit_ || (check->limit && *check->limit <= static_cast<uint64_t>(*limit_)));
      check_at_end = !read_early && !refine && !ordering_ && limit_keeps_all;
      if (!check_at_end) {
        VIMRA_ASSIGN_OR_RETURN(needed, std::move(needed).union_columns({check->column}, MissingMode::Fail));
      }
    }
  }
  VIMRA_ASSIGN_OR_RETURN(plan, take_remaining_columns(std::move(plan), needed));
  if (check && !check_at_end) plan = std::make_shared<TermsCheckExec>(dataset_, std::move(plan), check->column, check->terms);
  if (refine) {
    VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(refine, std::move(plan)));
  }

  if (ordering_) {
    VIMRA_ASSIGN_OR_RETURN(sql::LexOrdering keys, ordering_sort_keys(*plan->schema()));
    VIMRA_ASSIGN_OR_RETURN(plan, sql::SortExec::try_new(std::move(keys), plan));
  }
  if (wants_limit_node(range_pushed)) plan = limit_node(plan);
  // Only the rows that passed the filter and the limit read the rest of their columns.
  VIMRA_ASSIGN_OR_RETURN(plan, take_remaining_columns(std::move(plan), projection_plan_.physical_projection));
  if (check && check_at_end) plan = std::make_shared<TermsCheckExec>(dataset_, std::move(plan), check->column, check->terms);

  VIMRA_ASSIGN_OR_RETURN(plan, final_projection(std::move(plan)));

  if (strict_batch_size_) plan = sqlplan::StrictBatchSizeExec::make(plan, batch_rows);
  const sql::SessionConfig config;
  for (const auto& rule : scanner_optimizer_rules()) {
    plan = VIMRA_TRY(rule->optimize(std::move(plan), config));
  }
  return plan;
}

Result<sql::ExecutionPlanRef> Scanner::take_remaining_columns(sql::ExecutionPlanRef input,
                                                              const Projection& projection) const {
  // A projection of no column has nothing to take (a take never adds only row columns).
  if (projection.field_ids.empty()) return input;
  VIMRA_ASSIGN_OR_RETURN(uint64_t rows, effective_batch_size());
  // Takes read one request per run of rows: small batches from a selective filter are
  // gathered first.
  auto coalesced = std::make_shared<sql::CoalesceBatchesExec>(input, static_cast<size_t>(rows));
  auto take = VIMRA_TRY(TakeExec::try_new(dataset_, std::move(coalesced), projection));
  if (!take) return input;
  return sql::ExecutionPlanRef(std::move(*take));
}

Result<sql::SendableRecordBatchStream> Scanner::into_stream() const {
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, build_plan());
  sqlplan::PlanRunOptions options;
  if (batch_size_) options.batch_rows = *batch_size_;
  options.summary_listener = stats_callback_;
  return sqlplan::execute_plan(std::move(plan), std::move(options));
}

namespace {

// The final projection's columns and output schema: a pure function of the version's schema,
// the read's projection, the asked outputs, the searches and row columns asked for, and the
// schema of the plan below, when every output is a plain column (an expression may fold the
// query's start time). Kept per thread for the last few, so that a repeated query does not
// make them again, in place of making them for each query: in peer_queries_bench's point
// lookups that took 456 allocations a lookup to 441, and the every-column lookup's processor
// time back to back from 0.0233 to 0.0220 ms.
struct KeptFinalProjection {
  KeptVersion version;
  FieldIdSet field_ids;
  bool read_row_id = false;
  bool read_row_addr = false;
  BlobProjectionMode blob_handling;
  // Held, so that no other expression can take their addresses, which are compared.
  std::optional<std::vector<sqlplan::RequestedOutput>> requested;
  bool nearest = false;
  bool full_text = false;
  bool with_row_id = false;
  bool with_row_address = false;
  arrow::SchemaRef input;  // compared by value
  std::shared_ptr<const std::vector<sql::ProjectionExpr>> columns;
  arrow::SchemaRef output;
};

bool same_requested(const std::optional<std::vector<sqlplan::RequestedOutput>>& a,
                    const std::optional<std::vector<sqlplan::RequestedOutput>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i].expr != (*b)[i].expr || (*a)[i].name != (*b)[i].name) return false;
  }
  return true;
}

RecentValues<KeptFinalProjection, 8>& kept_final_projections() {
  thread_local RecentValues<KeptFinalProjection, 8> kept;
  return kept;
}

}  // namespace

Result<sql::ExecutionPlanRef> Scanner::final_projection(sql::ExecutionPlanRef input) const {
  const Projection& read = projection_plan_.physical_projection;
  const arrow::SchemaRef input_schema = input->schema();
  const bool keeps = dataset_->manifest != nullptr;
  if (keeps) {
    const KeptFinalProjection* found = kept_final_projections().find([&](const KeptFinalProjection& k) {
      return k.nearest == nearest_.has_value() && k.full_text == full_text_.has_value() &&
             k.with_row_id == with_row_id_ && k.with_row_address == with_row_address_ &&
             k.read_row_id == read.with_row_id && k.read_row_addr == read.with_row_addr &&
             k.field_ids == read.field_ids && k.blob_handling == read.blob_handling &&
             same_requested(k.requested, projection_plan_.requested_outputs) && k.input->equals(*input_schema) &&
             k.version.is(*dataset_);
    });
    if (found != nullptr) return sql::ExecutionPlanRef(sql::ProjectionExec::with_schema(found->columns, found->output, std::move(input)));
  }
  VIMRA_ASSIGN_OR_RETURN(auto outputs, output_expressions(*input_schema));
  std::vector<sql::ProjectionExpr> columns;
  columns.reserve(outputs.size());
  bool plain = true;
  for (auto& o : outputs) {
    plain = plain && dynamic_cast<const sql::PhysicalColumn*>(o.expr.get()) != nullptr;
    columns.push_back({std::move(o.expr), std::move(o.name)});
  }
  VIMRA_ASSIGN_OR_RETURN(auto node, sql::ProjectionExec::try_new(std::move(columns), std::move(input)));
  if (keeps && plain) {
    kept_final_projections().put(KeptFinalProjection{
        KeptVersion::of(*dataset_), read.field_ids, read.with_row_id, read.with_row_addr, read.blob_handling,
        projection_plan_.requested_outputs, nearest_.has_value(), full_text_.has_value(), with_row_id_,
        with_row_address_, input_schema, node->shared_expr(), node->schema()});
  }
  return sql::ExecutionPlanRef(std::move(node));
}

Result<std::vector<sqlplan::OutputExpr>> Scanner::output_expressions(const arrow::Schema& input) const {
  VIMRA_ASSIGN_OR_RETURN(auto outputs, projection_plan_.output_expressions(input));
  auto append = [&](const std::string& name) -> Status {
    for (const auto& o : outputs) {
      if (o.name == name) return {};
    }
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::physical_col(name, input));
    outputs.push_back({std::move(expr), name});
    return {};
  };
  if (nearest_) VIMRA_TRY(append("_distance"));
  if (full_text_) VIMRA_TRY(append("_score"));
  if (with_row_id_) VIMRA_TRY(append(std::string(kRowIdColumn)));
  if (with_row_address_) VIMRA_TRY(append(std::string(kRowAddrColumn)));
  return outputs;
}

Result<sql::LexOrdering> Scanner::ordering_sort_keys(const arrow::Schema& input) const {
  sql::LexOrdering keys;
  if (!ordering_) return keys;
  for (const auto& key : *ordering_) {
    sql::PhysicalExprRef expr;
    if (input.field_with_name(key.column) || key.column.find('.') == std::string::npos) {
      VIMRA_ASSIGN_OR_RETURN(expr, sql::physical_col(key.column, input));
    } else {
      // A dotted path (the setter accepts them) names a field inside a struct column.
      auto planner = sqlplan::FilterPlanner::make(std::make_shared<const arrow::Schema>(input));
      VIMRA_ASSIGN_OR_RETURN(sql::ExprRef nested, planner->parse_expr(sqlplan::quote_field_path(key.column)));
      VIMRA_ASSIGN_OR_RETURN(expr, planner->create_physical_expr(*nested));
    }
    keys.push_back({std::move(expr), sql::SortOptions{!key.ascending, key.nulls_first}});
  }
  return keys;
}

}  // namespace vimra
