// The read source of datasets of the legacy storage version, whose version-1 fragments the
// filtered read does not serve: the statistics pushdown scan for filtered scans, else a
// plain scan of whole fragments with the filter over it where a search's prefilter needs it.

#include <fmt/format.h>

#include "vimra-core/sql_error.h"
#include "vimra-file/file_version.h"
#include "vimra-sqlplan/filter_planner.h"
#include "platform/sql/exec/basic_ops.h"
#include "vimra-sqlplan/project_columns.h"
#include "vimra/exec/add_row_addr.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/materialize_index_exec.h"
#include "vimra/exec/pushdown_scan.h"
#include "vimra/exec/scan.h"
#include "vimra/fragment/fragment.h"
#include "vimra/scan/limit_plan.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

// One match is enough: a filter such as "x = 1 AND _rowoffset < 5" counts as naming a row column,
// so the whole filter leaves the pushdown, not only the part that does.
bool names_row_columns(const sql::Expr& expr) {
  for (const auto& c : sqlplan::FilterPlanner::column_names_in_expr(expr)) {
    if (c == kRowIdColumn || c == kRowAddrColumn || c == "_rowoffset") return true;
  }
  return false;
}

}  // namespace

// Decided once for the whole dataset from the manifest's storage version, not per fragment. A
// version string that doesn't parse comes back as an error, never as false.
Result<bool> Scanner::uses_legacy_family() const {
  VIMRA_ASSIGN_OR_RETURN(auto version, datafile::parse_file_version(dataset_->manifest->data_storage_format.version));
  return version == encoding::VimraFileVersion::Legacy;
}

// A null filter passes. One use of _rowoffset anywhere in the expression rejects the filter, while
// the row id and row address columns are let through.
Status Scanner::check_filter_columns(const sql::ExprRef& filter) const {
  if (!filter) return {};
  for (const auto& c : sqlplan::FilterPlanner::column_names_in_expr(*filter)) {
    if (c == "_rowoffset") return std::unexpected(VimraError::not_supported("filters on _rowoffset are not supported yet"));
  }
  return {};
}

// No limit and no offset gives no range, which also spares the row count of each fragment. The
// total covers just the fragments passed in, so with two of 100 and 50 rows the range is worked
// out against 150, whatever else the dataset holds.
Result<std::optional<RowRange>> Scanner::limit_range(const table_format::FragmentSeq& fragments) const {
  if (!limit_ && !offset_) return std::nullopt;
  uint64_t rows = 0;
  for (const auto& f : fragments) {
    VIMRA_ASSIGN_OR_RETURN(uint64_t n, FileFragment(dataset_, f).count_rows());
    rows += n;
  }
  return scan_row_range(rows, limit_, offset_);
}

// A list set on the scanner wins even when it is empty; the manifest's fragments stand in only
// when none was set.
table_format::FragmentList Scanner::scanned_fragments() const {
  return fragments_ ? fragments_ : dataset_->manifest->fragments;
}

// Tries three routes in turn: an index query, the statistics pushdown, then a plain scan. The
// first two return with the whole filter applied and the range not applied. In the plain scan a
// refine filter that is not a prefilter is not evaluated, so the plan still yields rows that fail
// it.
Result<ScanSourcePlan> Scanner::build_legacy_scan_source(const FilterPlan& filter_plan, Projection projection,
                                                       bool make_deletions_null,
                                                       table_format::FragmentList fragments,
                                                       std::optional<RowRange> range, bool is_prefilter) const {
  if (filter_plan.index_query) return build_legacy_indexed_scan(filter_plan, projection, *fragments);
  const sql::ExprRef& refine = filter_plan.refine_expr;
  // The pushdown reads the filter's columns by name from the data files: a filter on the
  // row columns is evaluated over a plain scan instead.
  if (!filter_plan.index_query && !is_prefilter && refine && !batch_size_ && use_stats_ && !names_row_columns(*refine)) {
    VIMRA_ASSIGN_OR_RETURN(auto plan, build_pushdown_scan(filter_plan));
    return ScanSourcePlan{std::move(plan), false, true};
  }
  // File order is worth keeping only when no later sort or nearest search rearranges the rows.
  const bool ordered = ordered_ && !ordering_ && !nearest_;
  if (refine && is_prefilter) {
    // The filter runs directly over this scan, so its columns must be read even if the projection
    // lacks them.
    VIMRA_ASSIGN_OR_RETURN(projection, std::move(projection).union_columns(
                                           sqlplan::FilterPlanner::column_names_in_expr(*refine), MissingMode::Fail));
  }
  // The range counts rows before filtering. With a limit of 10, cutting the scan to 10 rows of
  // which 3 match would return 3 even if more matches follow.
  if (refine) range.reset();
  // Kept deleted rows are told apart by their null row id.
  if (make_deletions_null) projection.with_row_id = true;
  VIMRA_ASSIGN_OR_RETURN(auto scan, build_scan_exec(projection.with_row_id, projection.with_row_addr, make_deletions_null,
                                                    std::make_shared<const Schema>(projection.to_schema()),
                                                    std::move(fragments), range, ordered));
  sql::ExecutionPlanRef plan = scan;
  if (refine && is_prefilter) {
    VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(refine, std::move(plan)));
  }
  // The scan node cuts version-1 fragments to the range too, so a range given here is applied.
  return ScanSourcePlan{std::move(plan), range.has_value(), false};
}

// Fragments the index covers are answered from it, and their remaining columns are then taken; the
// others are scanned and filtered, and the two results are joined. The caller must have checked
// that index_query is set, since it is dereferenced unchecked.
Result<ScanSourcePlan> Scanner::build_legacy_indexed_scan(const FilterPlan& filter_plan, const Projection& projection,
                                                        const table_format::FragmentSeq& fragments) const {
  if (include_deleted_rows_) {
    return std::unexpected(VimraError::invalid_input("Cannot include deleted rows in a scalar indexed scan"));
  }
  const ScalarIndexExpr& query = *filter_plan.index_query;
  const sql::ExprRef& full = filter_plan.full_expr;
  if (!full) return std::unexpected(VimraError::internal("a filter plan with an index query has no whole filter"));
  VIMRA_ASSIGN_OR_RETURN(auto split, split_fragments_by_index_coverage(query, fragments));

  // The whole filter is checked on every row an index selects: a damaged index file can name rows outside it.
  Projection read = projection;
  read.with_row_id = false;
  read.with_row_addr = false;
  // Both row flags are cleared again after this union, so a filter that names a row column cannot
  // leave them set. The read then holds plain columns, and each side adds its row columns by its
  // own means.
  VIMRA_ASSIGN_OR_RETURN(read, std::move(read).union_columns(sqlplan::FilterPlanner::column_names_in_expr(*full),
                                                             MissingMode::Fail));
  read.with_row_id = false;
  read.with_row_addr = false;
  const bool with_row_addr = projection_plan_.physical_projection.with_row_addr;

  auto covered = std::make_shared<const std::vector<table_format::Fragment>>(std::move(split.first));
  sql::ExecutionPlanRef plan = std::make_shared<const MaterializeIndexExec>(dataset_, query, std::move(covered));
  VIMRA_ASSIGN_OR_RETURN(plan, take_remaining_columns(std::move(plan), read));
  VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(full, std::move(plan)));
  // Added after the filter, so addresses are worked out only for rows that passed, and before the
  // other side is shaped to this plan's schema.
  if (with_row_addr) {
    VIMRA_ASSIGN_OR_RETURN(auto addressed, AddRowAddrExec::try_new(std::move(plan), dataset_, 0));
    plan = std::move(addressed);
  }

  // The index knows nothing of these fragments, so their matching rows would be lost without a
  // scan.
  if (!split.second.empty()) {
    auto missing = std::make_shared<const std::vector<table_format::Fragment>>(std::move(split.second));
    VIMRA_ASSIGN_OR_RETURN(auto scan, build_scan_exec(true, with_row_addr, false,
                                                      std::make_shared<const Schema>(read.to_schema()),
                                                      std::move(missing), std::nullopt, false));
    VIMRA_ASSIGN_OR_RETURN(auto filtered, VimraFilterExec::try_new(full, std::move(scan)));
    // Both inputs of the union need the same columns in the same order. The schema is read here,
    // before the plan is moved into the union.
    VIMRA_ASSIGN_OR_RETURN(auto projected, sqlplan::project_plan_columns(std::move(filtered), *plan->schema()));
    VIMRA_ASSIGN_OR_RETURN(auto both, sql::UnionExec::try_new({std::move(plan), std::move(projected)}));
    // A union keeps the partitions of both inputs, so one on each side makes two; this brings them
    // back to one. No row order is promised between the sides.
    VIMRA_ASSIGN_OR_RETURN(plan, sql::RepartitionExec::try_new(std::move(both), sql::Partitioning::round_robin(1)));
  }
  // Both sides applied the whole filter.
  return ScanSourcePlan{std::move(plan), false, true};
}

// Works from the scanner's own projection and fragments and takes only refine_expr from the filter
// plan, which the caller has checked is set.
Result<sql::ExecutionPlanRef> Scanner::build_pushdown_scan(const FilterPlan& filter_plan) const {
  const Projection& physical = projection_plan_.physical_projection;
  ScanConfig config;
  config.batch_readahead = static_cast<size_t>(batch_readahead_);
  config.fragment_readahead = static_cast<size_t>(fragment_readahead_.value_or(4));
  config.with_row_id = physical.with_row_id;
  config.with_row_address = physical.with_row_addr;
  config.make_deletions_null = false;
  config.ordered_output = ordered_;
  // Options set on the scanner replace the dataset's as a whole; the two are not merged.
  config.file_reader_options = file_reader_options_ ? file_reader_options_ : dataset_->file_reader_options;
  // The ordering's columns come with the rows, for the sort that follows.
  Projection read = physical;
  // Selecting a and ordering by b reads both, so b is still in this node's output.
  if (ordering_) {
    std::vector<std::string> names;
    for (const auto& key : *ordering_) names.push_back(key.column);
    VIMRA_ASSIGN_OR_RETURN(read, std::move(read).union_columns(names, MissingMode::Fail));
  }
  auto node = VIMRA_TRY(VimraPushdownScanExec::try_new(dataset_, scanned_fragments(), std::make_shared<const Schema>(read.to_schema()),
                                             filter_plan.refine_expr, std::move(config)));
  return sql::ExecutionPlanRef(std::move(node));
}

}  // namespace vimra
