// Merge-insert's choice of join, and the join of the source with a scan of the whole target.
#include "vimra/merge_insert/join.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_projection.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra/merge_insert/indexed_join.h"
#include "vimra/scan/scanner.h"

namespace vimra {

Result<sql::SendableRecordBatchStream> MergeInsertJob::build_plan(sql::SendableRecordBatchStream source,
                                                                  bool full_schema) const {
  // Deleting the target rows the source lacks needs every target row: no index helps.
  if (params_.delete_not_matched_by_source.kind == SourceMissingAction::Kind::Keep) {
    VIMRA_ASSIGN_OR_RETURN(auto index, find_key_index(*this));
    if (index) return indexed_join(std::move(source), *index);
  }
  return join_with_target(std::move(source), full_schema);
}

Result<bool> source_schema_is_subset(const Dataset& dataset, const arrow::Schema& source) {
  VIMRA_ASSIGN_OR_RETURN(Schema converted, Schema::try_from_arrow(source));
  SchemaMatchOptions options;
  options.check_dictionary = dataset.is_legacy_storage();
  Status compatible = converted.check_compatible(dataset.manifest->schema, options);
  if (compatible) return false;
  arrow::SchemaRef target = dataset.manifest->schema.to_arrow();
  // A field of the source that the dataset lacks, or holds otherwise, makes the mismatch an error.
  for (const auto& f : source.fields()) {
    auto found = target->field_with_name(f->name());
    if (found == nullptr || !found->equals(*f)) VIMRA_TRY(std::move(compatible));
  }
  return true;
}

Result<sql::ExecutionPlanRef> prefix_target_columns(const sql::ExecutionPlanRef& plan) {
  std::vector<sql::ProjectionExpr> prefixed;
  const arrow::Schema& schema = *plan->schema();
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name();
    VIMRA_ASSIGN_OR_RETURN(auto c, sql::physical_col(name, schema));
    prefixed.push_back({c, std::string(kTargetPrefix) + name});
  }
  VIMRA_ASSIGN_OR_RETURN(auto projected, sql::ProjectionExec::try_new(std::move(prefixed), plan));
  return projected;
}

Result<sql::SendableRecordBatchStream> MergeInsertJob::join_with_target(sql::SendableRecordBatchStream source,
                                                                        bool full_schema) const {
  arrow::SchemaRef source_schema = source->schema();
  for (const auto& key : params_.on) {
    if (source_schema->field_with_name(key) == nullptr) {
      return std::unexpected(VimraError::schema(fmt::format("Key column {} is not in the source", key)));
    }
  }
  Scanner scanner(dataset_);
  scanner.with_row_id();
  std::vector<std::string> columns;
  if (full_schema) {
    for (const auto& f : dataset_->manifest->schema.fields) columns.push_back(f.name);
  } else {
    // The same check as the indexed join's: a source outside the table is refused alike
    // whether or not its key has an index.
    VIMRA_TRY(source_schema_is_subset(*dataset_, *source_schema));
    for (const auto& f : source_schema->fields()) columns.push_back(f->name());
    scanner.with_row_address();
  }
  // Classification looks at the target's keys only; its other values matter only to a
  // condition. Without one they are not read: the joined batches carry nulls in their place.
  const bool conditions = params_.when_matched.kind == MatchedRowAction::Kind::UpdateIf ||
                          params_.delete_not_matched_by_source.kind == SourceMissingAction::Kind::DeleteIf;
  std::vector<std::string> read_columns;
  for (const auto& c : columns)
    if (conditions || std::find(params_.on.begin(), params_.on.end(), c) != params_.on.end()) read_columns.push_back(c);
  VIMRA_TRY(scanner.project(read_columns));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef target, scanner.build_plan());

  // Target columns by exact name, prefixed; the row columns last.
  std::vector<std::string> target_names = read_columns;
  target_names.push_back(std::string(kRowIdColumn));
  if (!full_schema) target_names.push_back(std::string(kRowAddrColumn));
  std::vector<sql::ProjectionExpr> prefixed;
  for (const auto& name : target_names) {
    VIMRA_ASSIGN_OR_RETURN(auto c, sql::physical_col(name, *target->schema()));
    prefixed.push_back({c, std::string(kTargetPrefix) + name});
  }
  VIMRA_ASSIGN_OR_RETURN(auto prefixed_target, sql::ProjectionExec::try_new(std::move(prefixed), target));

  // The source is the hash side: the target may hold millions of rows.
  sql::ExecutionPlanRef left = sqlplan::OneShotExec::make(std::move(source));
  sql::JoinOn on;
  for (const auto& key : params_.on) {
    VIMRA_ASSIGN_OR_RETURN(auto l, sql::physical_col(key, *left->schema()));
    VIMRA_ASSIGN_OR_RETURN(auto r, sql::physical_col(std::string(kTargetPrefix) + key, *prefixed_target->schema()));
    on.emplace_back(l, r);
  }
  // Target rows no source row matches matter only when they may be deleted; otherwise the
  // join leaves them out instead of carrying each with a null source half (a full outer join
  // whose unmatched target rows are then dropped: the same rows). merge_insert_bench's merge
  // of 10,000 rows into 1,000,000 takes 69 ms this way, beside 53 ms to scan the key column
  // and append the rows.
  const bool target_only_rows = params_.delete_not_matched_by_source.kind != SourceMissingAction::Kind::Keep;
  sql::JoinType kind = target_only_rows             ? sql::JoinType::Full
                       : params_.insert_not_matched ? sql::JoinType::Left
                                                    : sql::JoinType::Inner;
  VIMRA_ASSIGN_OR_RETURN(auto join, sql::HashJoinExec::try_new(left, prefixed_target, std::move(on), kind));
  sqlplan::PlanRunOptions options;
  options.spill_enabled = true;
  VIMRA_ASSIGN_OR_RETURN(auto joined, sqlplan::execute_plan(join, std::move(options)));
  if (read_columns.size() == columns.size()) return joined;

  // The full layout: every target column, the unread ones as nulls of their type.
  const size_t k = source_schema->num_fields();
  arrow::SchemaRef dataset_arrow = dataset_->manifest->schema.to_arrow();
  const auto& joined_schema = joined->schema();
  arrow::Fields fields(joined_schema->fields().begin(), joined_schema->fields().begin() + static_cast<std::ptrdiff_t>(k));
  std::vector<std::optional<size_t>> from;  // per output column after the source: joined position, or none
  size_t next_read = k;
  for (const auto& c : columns) {
    auto f = dataset_arrow->field_with_name(c);
    VIMRA_CHECK(f != nullptr, "target columns are dataset columns");
    fields.push_back(arrow::field(std::string(kTargetPrefix) + c, f->data_type(), true));
    const bool read = std::find(read_columns.begin(), read_columns.end(), c) != read_columns.end();
    from.push_back(read ? std::optional<size_t>(next_read++) : std::nullopt);
  }
  for (size_t i = next_read; i < joined_schema->num_fields(); ++i) {
    fields.push_back(joined_schema->field(i));
    from.push_back(i);
  }
  auto full = std::make_shared<arrow::Schema>(fields);
  return sql::stream_from_fn(full, [joined = std::shared_ptr<sql::RecordBatchStream>(std::move(joined)), full, from,
                                    k]() -> sql::BatchResult {
    auto item = joined->next();
    if (!item || !item->has_value()) return item;
    const arrow::RecordBatch& b = **item;
    std::vector<arrow::ArrayRef> cols(b.columns().begin(), b.columns().begin() + static_cast<std::ptrdiff_t>(k));
    for (size_t i = 0; i < from.size(); ++i) {
      cols.push_back(from[i] ? b.column(*from[i])
                             : arrow::new_null_array(full->field(k + i)->data_type(), b.num_rows()));
    }
    auto out = VIMRA_TRY(arrow::RecordBatch::try_new(full, std::move(cols)));
    return std::optional<arrow::RecordBatch>(std::move(out));
  });
}

}  // namespace vimra
