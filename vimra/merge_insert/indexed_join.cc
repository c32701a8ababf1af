#include "vimra/merge_insert/indexed_join.h"

#include <fmt/format.h>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/project_columns.h"
#include "vimra/commit/commit.h"
#include "vimra/exec/add_row_addr.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/exec/map_index.h"
#include "vimra/exec/replay.h"
#include "vimra/exec/take.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/merge_insert/join.h"
#include "vimra/index_access/filter_plan.h"
#include "vimra/scan/scanner.h"

namespace vimra {

Result<std::optional<table_format::IndexMetadata>> find_key_index(const MergeInsertJob& job) {
  const auto& on = job.params().on;
  if (on.size() != 1) return std::optional<table_format::IndexMetadata>();
  // Keys are matched by equality: an n-gram or full-text index on the key column answers no
  // key lookup.
  IndexCriteria criteria;
  criteria.column = on.front();
  criteria.equality_only = true;
  VIMRA_ASSIGN_OR_RETURN(auto found, find_index(*job.dataset(), criteria));
  // An index of a kind this build cannot open answers no lookup: the whole table is joined.
  if (found && !VIMRA_TRY(can_open_scalar_index(*job.dataset(), *found, on.front()))) {
    return std::optional<table_format::IndexMetadata>();
  }
  return found;
}

Result<sql::ExecutionPlanRef> take_source_columns(std::shared_ptr<const Dataset> dataset, sql::ExecutionPlanRef rows,
                                                  const arrow::Schema& source) {
  Projection projection = empty_projection(dataset);
  arrow::Fields data_fields;
  for (const auto& f : source.fields()) {
    if (f->name() == kRowIdColumn) {
      projection.with_row_id = true;
    } else if (f->name() == kRowAddrColumn) {
      projection.with_row_addr = true;
    } else {
      data_fields.push_back(f);
    }
  }
  VIMRA_ASSIGN_OR_RETURN(projection, std::move(projection).union_arrow_fields(arrow::Schema(data_fields)));
  VIMRA_ASSIGN_OR_RETURN(auto take, TakeExec::try_new(dataset, rows, std::move(projection)));
  // The row plan carries row columns only: a take adding nothing means the source named no
  // data column, and a join on the row plan alone would pair nothing with the source.
  if (!take) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Merge insert through an index needs a source column to read from the target rows; the source has only {}",
        source.debug_string())));
  }
  return sql::ExecutionPlanRef(*take);
}

Result<sql::SendableRecordBatchStream> MergeInsertJob::indexed_join(sql::SendableRecordBatchStream source,
                                                                    const table_format::IndexMetadata& index) const {
  VIMRA_ASSIGN_OR_RETURN(auto join, indexed_join_plan(*this, std::move(source), index));
  sqlplan::PlanRunOptions options;
  options.spill_enabled = true;
  return sqlplan::execute_plan(join, std::move(options));
}

Result<sql::ExecutionPlanRef> indexed_join_plan(const MergeInsertJob& job, sql::SendableRecordBatchStream source,
                                                const table_format::IndexMetadata& index) {
  const std::shared_ptr<const Dataset>& dataset = job.dataset();
  const MergeInsertParams& params = job.params();
  const arrow::SchemaRef source_schema = source->schema();
  VIMRA_ASSIGN_OR_RETURN(const bool partial, source_schema_is_subset(*dataset, *source_schema));
  VIMRA_CHECK(params.on.size() == 1, "an index serves a single key column");
  const std::string& key = params.on.front();

  // The source is read twice: once for its keys, once as the hashed side of the join.
  auto replayed = ReplayExec::make(SharedStreamCapacity::unbounded(), sqlplan::OneShotExec::make(std::move(source)));
  auto key_index = VIMRA_TRY(source_schema->try_index_of(key));
  const arrow::Schema key_only(arrow::Fields{source_schema->field(key_index)});
  VIMRA_ASSIGN_OR_RETURN(auto keys, sqlplan::project_plan_columns(replayed, key_only));

  sql::ExecutionPlanRef rows = std::make_shared<const MapIndexExec>(dataset, key, index.name, keys);
  if (partial) {
    VIMRA_ASSIGN_OR_RETURN(auto with_addresses, AddRowAddrExec::try_new(rows, dataset, 1));
    rows = with_addresses;
  }
  VIMRA_ASSIGN_OR_RETURN(auto taken, take_source_columns(dataset, rows, *source_schema));

  // The target columns in source order, then the row columns: the layout the batch
  // classifier reads by position. In the take's dataset order a source whose columns stand in
  // another order would have its keys compared with other target columns.
  arrow::Fields target_fields;
  std::vector<std::string> target_names;
  for (const auto& f : source_schema->fields()) {
    if (f->name() == kRowIdColumn || f->name() == kRowAddrColumn) continue;
    auto taken_field = taken->schema()->field_with_name(f->name());
    VIMRA_CHECK(taken_field != nullptr, "the take yields every source column");
    target_fields.push_back(taken_field);
    target_names.push_back(f->name());
  }
  target_fields.push_back(taken->schema()->field_with_name(kRowIdColumn));
  if (partial) target_fields.push_back(taken->schema()->field_with_name(kRowAddrColumn));
  const arrow::Schema target_schema(target_fields);
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef target, sqlplan::project_plan_columns(taken, target_schema));

  VIMRA_ASSIGN_OR_RETURN(auto unindexed, unindexed_fragments(*dataset, index.name));
  if (!unindexed.empty()) {
    Scanner scanner(dataset);
    scanner.with_row_id();
    if (partial) scanner.with_row_address();
    scanner.with_fragments(std::move(unindexed));
    VIMRA_TRY(scanner.project(target_names));
    VIMRA_ASSIGN_OR_RETURN(auto scan, scanner.build_plan());
    VIMRA_ASSIGN_OR_RETURN(auto scanned, sqlplan::project_plan_columns(scan, target_schema));
    VIMRA_ASSIGN_OR_RETURN(auto both, sql::UnionExec::try_new({target, scanned}));
    VIMRA_ASSIGN_OR_RETURN(target, sql::RepartitionExec::try_new(both, sql::Partitioning::round_robin(1)));
  }
  VIMRA_ASSIGN_OR_RETURN(auto prefixed, prefix_target_columns(target));

  sql::JoinOn on;
  VIMRA_ASSIGN_OR_RETURN(auto l, sql::physical_col(key, *replayed->schema()));
  VIMRA_ASSIGN_OR_RETURN(auto r, sql::physical_col(std::string(kTargetPrefix) + key, *prefixed->schema()));
  on.emplace_back(l, r);
  // As in the full-table join, the source is the hashed side and target rows no source row
  // matches are left out: this join is only taken when such rows are kept.
  const sql::JoinType kind = params.insert_not_matched ? sql::JoinType::Left : sql::JoinType::Inner;
  VIMRA_ASSIGN_OR_RETURN(auto join, sql::HashJoinExec::try_new(replayed, prefixed, std::move(on), kind,
                                                               sql::PartitionMode::CollectLeft, true));
  return sql::ExecutionPlanRef(join);
}

}  // namespace vimra
