#include "vimra/merge_insert/merge_insert.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/boolean.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/evaluate.h"
#include "vimra-core/tasks.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/spill.h"
#include "vimra/commit/commit.h"
#include "vimra/write/delete.h"
#include "vimra/merge_insert/columns.h"
#include "vimra/merge_insert/write.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/write.h"

namespace vimra {

namespace {

constexpr std::string_view kTargetPrefix = "target_";

sql::SqlError sql_arrow_error(const arrow::Error& e) { return sql::SqlError::from_arrow(e); }

// Every comparison option off: names and types only.
bool source_has_full_schema(const Dataset& dataset, const Schema& source) {
  SchemaMatchOptions options;
  options.nullability = NullabilityRule::Ignore;
  return fields_match(source.fields, dataset.manifest->schema.fields, options);
}

// A source that is not the full schema must name only dataset columns, with their types.
Status check_partial_source(const Dataset& dataset, const arrow::Schema& source) {
  arrow::SchemaRef target = dataset.manifest->schema.to_arrow();
  for (const auto& f : source.fields()) {
    auto found = target->field_with_name(f->name());
    if (found == nullptr) return std::unexpected(VimraError::schema(fmt::format("Field {} not found", f->name())));
    if (!found->data_type()->equals(*f->data_type())) {
      return std::unexpected(VimraError::schema_mismatch(
          fmt::format("`{}` should have type {} but type was {}", f->name(), found->data_type()->to_string(),
                      f->data_type()->to_string())));
    }
  }
  return {};
}

// Rows of `data` whose listed columns are not all null.
sql::Result<std::shared_ptr<const arrow::BooleanArray>> any_not_null(const arrow::RecordBatch& batch,
                                                                     const std::vector<size_t>& columns) {
  std::shared_ptr<const arrow::BooleanArray> out = arrow::compute::is_not_null(*batch.column(columns.at(0)));
  for (size_t i = 1; i < columns.size(); ++i) {
    auto next = arrow::compute::is_not_null(*batch.column(columns[i]));
    auto joined = arrow::compute::or_(*out, *next);
    if (!joined) return std::unexpected(VimraError::from_arrow_error(joined.error()).into_sql_engine_error());
    out = *joined;
  }
  return out;
}

sql::Result<std::shared_ptr<const arrow::BooleanArray>> bool_kernel(
    arrow::Result<std::shared_ptr<const arrow::BooleanArray>> r) {
  if (!r) return std::unexpected(VimraError::from_arrow_error(r.error()).into_sql_engine_error());
  return *r;
}

// The condition's result as a row selection over `rows` rows: an array as it is; a scalar
// true every row, any other scalar none.
sql::Result<std::shared_ptr<const arrow::BooleanArray>> condition_mask(const sql::ColumnarValue& value,
                                                                       int64_t rows) {
  if (value.is_scalar()) {
    auto v = std::get<sql::ScalarValue>(value.value).as_bool();
    return arrow::BooleanArray::from_vector(std::vector<bool>(static_cast<size_t>(rows), v == true));
  }
  auto array = std::dynamic_pointer_cast<const arrow::BooleanArray>(std::get<arrow::ArrayRef>(value.value));
  VIMRA_CHECK(array != nullptr, "boolean array");
  return array;
}

sql::Result<arrow::RecordBatch> filter_batch(const arrow::RecordBatch& batch, const arrow::BooleanArray& mask) {
  auto r = arrow::compute::filter_record_batch(batch, mask);
  if (!r) return std::unexpected(sql_arrow_error(r.error()));
  return std::move(*r);
}

sql::Result<arrow::RecordBatch> project_under(const arrow::RecordBatch& batch, const std::vector<size_t>& columns,
                                              const arrow::SchemaRef& schema) {
  auto projected = batch.project(columns);
  if (!projected) return std::unexpected(sql_arrow_error(projected.error()));
  auto rebuilt = arrow::RecordBatch::try_new(schema, projected->columns());
  if (!rebuilt) return std::unexpected(sql_arrow_error(rebuilt.error()));
  return std::move(*rebuilt);
}

void add_row_ids(RoaringBitmap64& set, const arrow::Array& ids) {
  const auto* u64 = dynamic_cast<const arrow::UInt64Array*>(&ids);
  VIMRA_CHECK(u64 != nullptr, "primitive array");
  for (int64_t i = 0; i < u64->length(); ++i)
    if (u64->is_valid(i)) set.add(u64->value(i));
}

// A stream of `schema` over `inner`'s items, as the SQL engine's kind.
class ClassifiedStream final : public sql::RecordBatchStream {
 public:
  ClassifiedStream(sql::SendableRecordBatchStream input, MergeBatchProcessor processor)
      : input_(std::move(input)), processor_(std::move(processor)) {}
  arrow::SchemaRef schema() const override { return processor_.output_schema(); }

 protected:
  result_type pull() override {
    for (;;) {
      if (pos_ < pending_.size()) return std::optional<arrow::RecordBatch>(std::move(pending_[pos_++]));
      pending_.clear();
      pos_ = 0;
      auto item = input_->next();
      if (!item) return std::unexpected(std::move(item.error()));
      if (!item->has_value()) return std::optional<arrow::RecordBatch>();
      auto out = processor_.process_batch(**item);
      if (!out) return std::unexpected(std::move(out.error()));
      pending_ = std::move(*out);
    }
  }
  void on_end() override { input_.reset(); }

 private:
  sql::SendableRecordBatchStream input_;
  MergeBatchProcessor processor_;
  std::vector<arrow::RecordBatch> pending_;
  size_t pos_ = 0;
};

// A SQL-engine stream as an engine stream of batches.
BoxStream<arrow::RecordBatch> engine_stream(sql::SendableRecordBatchStream s) {
  return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [s = std::move(s)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        auto item = s->next();
        if (!item) return std::unexpected(VimraError::from_sql_engine_error(std::move(item.error())));
        return std::move(*item);
      });
}

// Row ids of the target (stable ids or addresses) as row addresses.
Result<RoaringBitmap64> ids_to_addresses(const Dataset& dataset, const RoaringBitmap64& ids) {
  if ((dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) == 0) return ids;
  VIMRA_ASSIGN_OR_RETURN(auto index, load_row_id_index(dataset));
  RoaringBitmap64 out;
  for (uint64_t id : ids.to_vector()) {
    auto address = index->get(id);
    if (!address) return std::unexpected(VimraError::internal(fmt::format("Row id {} is not in the row id index", id)));
    out.add(*address);
  }
  return out;
}

RowIdTreeMap tree_map_of(const RoaringBitmap64& addresses) {
  RowIdTreeMap map;
  for (const auto& [fragment, offsets] : addresses.bitmaps()) map.insert_bitmap(fragment, offsets);
  return map;
}

}  // namespace

// ---- actions, builder ----

Result<SourceMissingAction> SourceMissingAction::delete_if(const Dataset& dataset, std::string_view condition) {
  auto planner = sqlplan::FilterPlanner::make(dataset.manifest->schema.to_arrow());
  auto parsed = planner->parse_filter(condition);
  if (!parsed) return std::unexpected(VimraError::invalid_input(std::make_shared<const BoxedError<VimraError>>(parsed.error())));
  auto optimized = planner->optimize_expr(*parsed);
  if (!optimized) return std::unexpected(VimraError::invalid_input(std::make_shared<const BoxedError<VimraError>>(optimized.error())));
  return SourceMissingAction{Kind::DeleteIf, *optimized};
}

Result<MergeInsertBuilder> MergeInsertBuilder::try_new(std::shared_ptr<const Dataset> dataset,
                                                       std::vector<std::string> on) {
  if (on.empty()) return std::unexpected(VimraError::invalid_input("A merge insert operation must specify at least one on key"));
  MergeInsertParams params;
  params.on = std::move(on);
  return MergeInsertBuilder(std::move(dataset), std::move(params));
}

MergeInsertBuilder& MergeInsertBuilder::when_matched(MatchedRowAction action) {
  params_.when_matched = std::move(action);
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::when_not_matched(TargetMissingAction action) {
  params_.insert_not_matched = action == TargetMissingAction::InsertAll;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::when_not_matched_by_source(SourceMissingAction action) {
  params_.delete_not_matched_by_source = std::move(action);
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::retry_timeout(std::chrono::nanoseconds timeout) {
  params_.retry_timeout = timeout;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::conflict_retries(uint32_t retries) {
  params_.conflict_retries = retries;
  return *this;
}
MergeInsertBuilder& MergeInsertBuilder::skip_auto_cleanup(bool skip) {
  params_.skip_auto_cleanup = skip;
  return *this;
}

Result<MergeInsertJob> MergeInsertBuilder::build_job() const {
  if (params_.when_matched.kind == MatchedRowAction::Kind::DoNothing && !params_.insert_not_matched &&
      params_.delete_not_matched_by_source.kind == SourceMissingAction::Kind::Keep) {
    return std::unexpected(
        VimraError::invalid_input("The merge insert job is not configured to change the data in any way"));
  }
  return MergeInsertJob(dataset_, params_);
}

arrow::SchemaRef condition_schema(const arrow::Fields& fields) {
  return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("source", arrow::struct_(fields), false),
                                                       arrow::field("target", arrow::struct_(fields), false)});
}

Result<sql::ExprRef> assign_action(const MergeInsertParams& params, const arrow::SchemaRef& schema) {
  sql::ExprRef source_present;
  for (const auto& key : params.on) {
    auto test = sql::is_not_null(sql::qualified_col("source", key));
    source_present = source_present ? sql::and_(source_present, test) : test;
  }
  VIMRA_CHECK(source_present != nullptr, "a merge insert has at least one key");
  auto matched = sql::and_(source_present, sql::is_not_null(sql::qualified_col("target", "_rowaddr")));
  auto source_only = sql::and_(source_present, sql::is_null(sql::qualified_col("target", "_rowaddr")));
  auto u8 = [](uint8_t v) { return sql::lit(sql::ScalarValue::uint8(v)); };
  std::vector<std::pair<sql::ExprRef, sql::ExprRef>> clauses;
  if (params.insert_not_matched) clauses.emplace_back(source_only, u8(kActionInsert));
  if (params.when_matched.kind == MatchedRowAction::Kind::UpdateAll) {
    clauses.emplace_back(matched, u8(kActionUpdate));
  } else if (params.when_matched.kind == MatchedRowAction::Kind::UpdateIf) {
    // The condition names source.<col> and target.<col>: fields of the two sides.
    auto planner = sqlplan::FilterPlanner::make(condition_schema(schema->fields()));
    auto parsed = planner->parse_filter(params.when_matched.condition);
    if (!parsed) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("Failed to parse UpdateIf condition: {}", parsed.error().to_string())));
    }
    clauses.emplace_back(sql::and_(matched, *parsed), u8(kActionUpdate));
  }
  return sql::case_(nullptr, std::move(clauses), u8(kActionNothing));
}

Status check_merge_condition_is_boolean(const sql::PhysicalExpr& expr, const arrow::Schema& schema, bool update_if) {
  VIMRA_ASSIGN_OR_RETURN(auto type, expr.data_type(schema));
  if (type->id() == arrow::TypeId::Boolean) return {};
  if (update_if) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Merge insert conditions must be expressions that return a boolean value, received a 'when matched update "
        "if' expression ({}) which has data type {}",
        expr.to_string(), type->to_string())));
  }
  return std::unexpected(VimraError::invalid_input(
      fmt::format("Merge insert conditions must be expressions that return a boolean value, received expression ({}) "
                  "which has data type {}",
                  expr.to_string(), type->to_string())));
}

// ---- classification ----

MergeBatchProcessor::MergeBatchProcessor(MergeInsertParams params, sql::PhysicalExprRef update_condition,
                                         sql::PhysicalExprRef delete_condition, std::shared_ptr<std::mutex> stats_mu,
                                         std::shared_ptr<MergeStats> stats, std::shared_ptr<std::mutex> deleted_mu,
                                         std::shared_ptr<RoaringBitmap64> deleted_row_ids,
                                         arrow::Fields condition_fields, arrow::SchemaRef output_schema,
                                         bool with_row_addr)
    : params_(std::move(params)),
      update_condition_(std::move(update_condition)),
      delete_condition_(std::move(delete_condition)),
      stats_mu_(std::move(stats_mu)),
      stats_(std::move(stats)),
      deleted_mu_(std::move(deleted_mu)),
      deleted_row_ids_(std::move(deleted_row_ids)),
      condition_fields_(std::move(condition_fields)),
      output_schema_(std::move(output_schema)),
      with_row_addr_(with_row_addr) {}

sql::Result<std::vector<arrow::RecordBatch>> MergeBatchProcessor::process_batch(const arrow::RecordBatch& batch) const {
  std::lock_guard stats_lock(*stats_mu_);
  const size_t n = batch.num_columns();
  if (n % 2 == 0) VIMRA_CHECK(with_row_addr_, "assertion failed: self.with_row_addr");
  if (n % 2 == 1) VIMRA_CHECK(!with_row_addr_, "assertion failed: !self.with_row_addr");
  const size_t k = with_row_addr_ ? (n - 2) / 2 : (n - 1) / 2;
  const size_t row_id_col = k * 2;

  // Key positions in the source half; the target half repeats them K further on.
  std::vector<size_t> source_keys, target_keys;
  for (const auto& key : params_.on) {
    auto idx = output_schema_->index_of(key);
    if (!idx || *idx >= k) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Key column {} is not in the source", key))
                                 .into_sql_engine_error());
    }
    source_keys.push_back(*idx);
    target_keys.push_back(*idx + k);
  }
  VIMRA_ASSIGN_OR_RETURN(auto source_present, any_not_null(batch, source_keys));
  VIMRA_ASSIGN_OR_RETURN(auto target_present, any_not_null(batch, target_keys));
  VIMRA_ASSIGN_OR_RETURN(auto matched, bool_kernel(arrow::compute::and_(*source_present, *target_present)));
  VIMRA_ASSIGN_OR_RETURN(auto source_only,
                         bool_kernel(arrow::compute::and_(*source_present, *arrow::compute::not_(*target_present))));
  VIMRA_ASSIGN_OR_RETURN(auto target_only,
                         bool_kernel(arrow::compute::and_(*arrow::compute::not_(*source_present), *target_present)));

  std::lock_guard deleted_lock(*deleted_mu_);
  std::vector<arrow::RecordBatch> out;
  out.reserve(2);
  std::vector<size_t> emitted(k);
  for (size_t i = 0; i < k; ++i) emitted[i] = i;
  if (with_row_addr_) emitted.push_back(n - 1);

  if (params_.when_matched.kind != MatchedRowAction::Kind::DoNothing) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, filter_batch(batch, *matched));
    if (update_condition_ && rows.num_rows() > 0) {
      std::vector<arrow::ArrayRef> source_cols, target_cols;
      for (size_t i = 0; i < k; ++i) {
        source_cols.push_back(rows.column(i));
        target_cols.push_back(rows.column(i + k));
      }
      auto source_struct = arrow::StructArray::try_new_with_length(condition_fields_, source_cols, std::nullopt, rows.num_rows());
      auto target_struct = arrow::StructArray::try_new_with_length(condition_fields_, target_cols, std::nullopt, rows.num_rows());
      if (!source_struct) return std::unexpected(sql_arrow_error(source_struct.error()));
      if (!target_struct) return std::unexpected(sql_arrow_error(target_struct.error()));
      auto condition_batch =
          arrow::RecordBatch::try_new(condition_schema(condition_fields_), std::vector<arrow::ArrayRef>{*source_struct, *target_struct});
      if (!condition_batch) return std::unexpected(sql_arrow_error(condition_batch.error()));
      VIMRA_ASSIGN_OR_RETURN(auto value, update_condition_->evaluate(*condition_batch));
      VIMRA_ASSIGN_OR_RETURN(auto keep, condition_mask(value, rows.num_rows()));
      VIMRA_ASSIGN_OR_RETURN(rows, filter_batch(rows, *keep));
    }
    stats_->num_updated_rows += static_cast<uint64_t>(rows.num_rows());
    if (rows.num_rows() > 0) {
      add_row_ids(*deleted_row_ids_, *rows.column(row_id_col));
      VIMRA_ASSIGN_OR_RETURN(auto emitted_rows, project_under(rows, emitted, output_schema_));
      out.push_back(std::move(emitted_rows));
    }
  }
  if (params_.insert_not_matched) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, filter_batch(batch, *source_only));
    VIMRA_ASSIGN_OR_RETURN(auto emitted_rows, project_under(rows, emitted, output_schema_));
    stats_->num_inserted_rows += static_cast<uint64_t>(emitted_rows.num_rows());
    out.push_back(std::move(emitted_rows));
  }
  switch (params_.delete_not_matched_by_source.kind) {
    case SourceMissingAction::Kind::Keep:
      break;
    case SourceMissingAction::Kind::Delete: {
      auto ids = arrow::compute::filter(*batch.column(row_id_col), *target_only);
      if (!ids) return std::unexpected(sql_arrow_error(ids.error()));
      stats_->num_deleted_rows += static_cast<uint64_t>((*ids)->length());
      add_row_ids(*deleted_row_ids_, **ids);
      break;
    }
    case SourceMissingAction::Kind::DeleteIf: {
      VIMRA_CHECK(delete_condition_ != nullptr, "DeleteIf without its condition");
      std::vector<size_t> target_half;
      for (size_t i = k; i < n; ++i) target_half.push_back(i);
      auto projected = batch.project(target_half);
      if (!projected) return std::unexpected(sql_arrow_error(projected.error()));
      VIMRA_ASSIGN_OR_RETURN(auto rows, filter_batch(*projected, *target_only));
      // The condition names the target's columns without the prefix.
      arrow::Fields unprefixed;
      for (size_t i = 0; i < rows.num_columns(); ++i) {
        const auto& f = rows.schema()->field(i);
        std::string name = f->name().starts_with(kTargetPrefix) ? f->name().substr(kTargetPrefix.size()) : f->name();
        unprefixed.push_back(arrow::field(name, f->data_type(), f->is_nullable()));
      }
      auto renamed = arrow::RecordBatch::try_new(std::make_shared<arrow::Schema>(unprefixed), rows.columns());
      if (!renamed) return std::unexpected(sql_arrow_error(renamed.error()));
      VIMRA_ASSIGN_OR_RETURN(auto value, delete_condition_->evaluate(*renamed));
      VIMRA_ASSIGN_OR_RETURN(auto selected, condition_mask(value, rows.num_rows()));
      auto ids = arrow::compute::filter(*rows.column(rows.num_columns() - 1), *selected);
      if (!ids) return std::unexpected(sql_arrow_error(ids.error()));
      stats_->num_deleted_rows += static_cast<uint64_t>((*ids)->length());
      add_row_ids(*deleted_row_ids_, **ids);
      break;
    }
  }
  return out;
}

sql::SendableRecordBatchStream merge_batch_stream(sql::SendableRecordBatchStream input, MergeBatchProcessor processor) {
  return std::make_unique<ClassifiedStream>(std::move(input), std::move(processor));
}

// ---- the join ----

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
    VIMRA_TRY(check_partial_source(*dataset_, *source_schema));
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
  target_names.push_back("_rowid");
  if (!full_schema) target_names.push_back("_rowaddr");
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
  // join leaves them out instead of carrying each with a null source half.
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
    auto out = arrow::RecordBatch::try_new(full, std::move(cols));
    if (!out) return std::unexpected(sql::SqlError::from_arrow(out.error()));
    return std::optional<arrow::RecordBatch>(std::move(*out));
  });
}

// ---- one attempt ----

Result<MergeInsertOutcome> MergeInsertJob::execute(sql::SendableRecordBatchStream source) const {
  arrow::SchemaRef source_schema = source->schema();
  VIMRA_ASSIGN_OR_RETURN(Schema source_engine, Schema::try_from_arrow(*source_schema));
  const bool full_schema = source_has_full_schema(*dataset_, source_engine);
  // A searchable index on the key sends the job through the indexed join instead; the lookup
  // comes first, whatever the other conditions say.
  VIMRA_ASSIGN_OR_RETURN(auto key_index, find_key_index(*this));
  if (takes_full_schema_path(params_, key_index.has_value(), full_schema)) {
    return execute_full_schema_merge(dataset_, params_, std::move(source));
  }

  // Refusals before anything is read or written.
  if (!full_schema && params_.delete_not_matched_by_source.kind != SourceMissingAction::Kind::Keep) {
    return std::unexpected(VimraError::not_supported(
        "Deleting rows from the target table when there is no match in the source table is not supported when the "
        "source data has a different schema than the target data"));
  }
  sql::PhysicalExprRef delete_condition;
  if (params_.delete_not_matched_by_source.kind == SourceMissingAction::Kind::DeleteIf) {
    auto planner = sqlplan::FilterPlanner::make(source_schema);
    VIMRA_ASSIGN_OR_RETURN(auto optimized, planner->optimize_expr(params_.delete_not_matched_by_source.condition));
    VIMRA_ASSIGN_OR_RETURN(delete_condition, planner->create_physical_expr(*optimized));
    VIMRA_TRY(check_merge_condition_is_boolean(*delete_condition, *source_schema, false));
  }
  sql::PhysicalExprRef update_condition;
  if (params_.when_matched.kind == MatchedRowAction::Kind::UpdateIf) {
    auto schema = condition_schema(source_schema->fields());
    auto planner = sqlplan::FilterPlanner::make(schema);
    VIMRA_ASSIGN_OR_RETURN(auto parsed, planner->parse_filter(params_.when_matched.condition));
    VIMRA_ASSIGN_OR_RETURN(auto optimized, planner->optimize_expr(parsed));
    VIMRA_ASSIGN_OR_RETURN(update_condition, planner->create_physical_expr(*optimized));
    VIMRA_TRY(check_merge_condition_is_boolean(*update_condition, *schema, true));
  }
  arrow::SchemaRef output_schema = source_schema;
  if (!full_schema) {
    if (source_schema->field_with_name("_rowaddr") != nullptr) {
      return std::unexpected(VimraError::arrow("Schema error: Unable to add field _rowaddr: a field of that name exists"));
    }
    arrow::Fields fields = source_schema->fields();
    fields.push_back(arrow::field("_rowaddr", arrow::uint64(), true));
    output_schema = std::make_shared<arrow::Schema>(fields);
  }

  VIMRA_ASSIGN_OR_RETURN(auto joined, build_plan(std::move(source), full_schema));
  auto stats_mu = std::make_shared<std::mutex>();
  auto stats = std::make_shared<MergeStats>();
  auto deleted_mu = std::make_shared<std::mutex>();
  auto deleted = std::make_shared<RoaringBitmap64>();
  MergeBatchProcessor processor(params_, update_condition, delete_condition, stats_mu, stats, deleted_mu, deleted,
                                source_schema->fields(), output_schema, !full_schema);
  auto classified = merge_batch_stream(std::move(joined), std::move(processor));

  op::Update update;
  update.mem_wal_to_flush = params_.mem_wal_to_flush;
  std::optional<RowIdTreeMap> affected;
  if (full_schema) {
    VIMRA_ASSIGN_OR_RETURN(auto written,
                           write_fragments_internal(dataset_.get(), *dataset_->object_store, dataset_->base,
                                                    dataset_->manifest->schema, engine_stream(std::move(classified)),
                                                    WriteParams{}));
    if (written.blob) {
      return std::unexpected(VimraError::not_supported("Merge insert into a dataset with blob columns is not supported"));
    }
    update.new_fragments = std::move(written.default_fragments);
    RoaringBitmap64 ids;
    {
      std::lock_guard lock(*deleted_mu);
      ids = *deleted;
    }
    VIMRA_ASSIGN_OR_RETURN(RoaringBitmap64 addresses, ids_to_addresses(*dataset_, ids));
    VIMRA_ASSIGN_OR_RETURN(op::Delete del, delete_fragment_rows(*dataset_, addresses, ""));
    update.updated_fragments = std::move(del.updated_fragments);
    update.removed_fragment_ids = std::move(del.deleted_fragment_ids);
    affected = tree_map_of(addresses);
  } else {
    VIMRA_ASSIGN_OR_RETURN(ColumnUpdateResult columns, update_columns_by_fragment(dataset_, std::move(classified)));
    update.updated_fragments = std::move(columns.updated_fragments);
    update.new_fragments = std::move(columns.new_fragments);
    update.fields_modified = std::move(columns.fields_modified);
  }
  MergeStats counted;
  {
    std::lock_guard lock(*stats_mu);
    counted = *stats;
  }
  return MergeInsertOutcome{Transaction::create(dataset_->version(), Operation(std::move(update))), std::move(affected),
                            counted};
}

// ---- replayable sources ----

namespace {

class OneShotReplay final : public SourceReplay {
 public:
  explicit OneShotReplay(sql::SendableRecordBatchStream s) : stream_(std::move(s)) {}
  Result<std::optional<sql::SendableRecordBatchStream>> next() override {
    if (!stream_) return std::optional<sql::SendableRecordBatchStream>();
    return std::optional<sql::SendableRecordBatchStream>(std::move(stream_));
  }

 private:
  sql::SendableRecordBatchStream stream_;
};

class InMemoryReplay final : public SourceReplay {
 public:
  InMemoryReplay(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  Result<std::optional<sql::SendableRecordBatchStream>> next() override {
    // Batches share their column buffers: a replay copies no data.
    return std::optional<sql::SendableRecordBatchStream>(sql::memory_stream(schema_, batches_));
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<arrow::RecordBatch> batches_;
};

class SpillReplay final : public SourceReplay {
 public:
  SpillReplay(sqlplan::SpillDir dir, sqlplan::SpillReader reader, rt::Future<sqlplan::SpillWriter> feeding)
      : dir_(std::move(dir)), reader_(std::move(reader)), feeding_(std::move(feeding)) {}
  Result<std::optional<sql::SendableRecordBatchStream>> next() override {
    return std::optional<sql::SendableRecordBatchStream>(reader_.read());
  }

 private:
  // The folder goes (with the spill file) when the replay goes; the feeding task is not
  // waited for: it owns its writer and stops with the source.
  sqlplan::SpillDir dir_;
  sqlplan::SpillReader reader_;
  rt::Future<sqlplan::SpillWriter> feeding_;
};

}  // namespace

Result<std::unique_ptr<SourceReplay>> build_source_replay(sql::SendableRecordBatchStream source,
                                                          uint32_t conflict_retries, SourceSizeHint hint,
                                                          const std::function<void(const std::string&)>& on_spill_dir) {
  if (conflict_retries == 0) return std::make_unique<OneShotReplay>(std::move(source));
  if (hint.lower == 1 && hint.upper == 1) {
    arrow::SchemaRef schema = source->schema();
    VIMRA_ASSIGN_OR_RETURN(auto batches, sql::collect(*source));
    return std::make_unique<InMemoryReplay>(std::move(schema), std::move(batches));
  }
  VIMRA_ASSIGN_OR_RETURN(sqlplan::SpillDir dir, sqlplan::SpillDir::make());
  if (on_spill_dir) on_spill_dir(dir.path().string());
  auto [writer, reader] = sqlplan::start_spill(dir.spill_path(), source->schema(), sqlplan::kDefaultPoolBytes);
  auto feeding = sqlplan::spill_stream(std::move(writer), std::move(source));
  return std::make_unique<SpillReplay>(std::move(dir), std::move(reader), std::move(feeding));
}

// ---- the retry loop ----

namespace {

std::string timeout_message(uint32_t attempts, std::chrono::nanoseconds timeout) {
  const float seconds = static_cast<float>(static_cast<double>(timeout.count()) / 1e9);
  return fmt::format("Attempted {} times, but failed on retry_timeout of {:.3f} seconds.", attempts, seconds);
}

// Runs `f` on the task pool and waits at most until `deadline`; none when it passed first.
template <typename T, typename F>
std::optional<Result<T>> run_until(std::optional<rt::Instant> deadline, F f) {
  if (!deadline) return f();
  auto fut = rt::spawn(std::move(f));
  if (!fut.wait_until(*deadline)) return std::nullopt;  // dropped: the work owns what it touches
  auto r = fut.get();
  if (!r) return Result<T>(std::unexpected(VimraError::from_join_error(std::move(r.error()))));
  return std::move(*r);
}

}  // namespace

Result<std::pair<Dataset, MergeStats>> MergeInsertJob::execute_with_retries(sql::SendableRecordBatchStream source,
                                                                            const MergeRetryEnv& env,
                                                                            SourceSizeHint hint) const {
  const rt::Instant start = env.now();
  VIMRA_ASSIGN_OR_RETURN(auto replay, build_source_replay(std::move(source), params_.conflict_retries, hint,
                                                          env.on_spill_dir));
  auto current = std::make_shared<const Dataset>(*dataset_);
  SlotBackoff backoff;
  const auto timeout = params_.retry_timeout;
  auto deadline_for = [&](uint32_t attempt) -> std::optional<rt::Instant> {
    if (attempt == 0) return std::nullopt;
    auto elapsed = env.now() - start;
    auto left = elapsed > timeout ? std::chrono::nanoseconds(0)
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - elapsed);
    return rt::now() + left;
  };
  for (;;) {
    const uint32_t attempt = backoff.attempt();
    VIMRA_ASSIGN_OR_RETURN(auto stream, replay->next());
    if (!stream) return std::unexpected(VimraError::internal("The merge insert source can be read only once"));
    MergeInsertJob job(current, params_);
    auto executed = run_until<MergeInsertOutcome>(
        deadline_for(attempt), [job, s = std::make_shared<sql::SendableRecordBatchStream>(std::move(*stream))]() {
          return job.execute(std::move(*s));
        });
    if (!executed) return std::unexpected(VimraError::too_much_write_contention(timeout_message(attempt + 1, timeout)));
    VIMRA_ASSIGN_OR_RETURN(MergeInsertOutcome outcome, std::move(*executed));
    outcome.stats.num_attempts = attempt + 1;
    if (env.before_commit) env.before_commit(attempt);

    CommitConfig config;
    config.num_retries = 20;
    config.skip_auto_cleanup = params_.skip_auto_cleanup;
    auto committed = run_until<Dataset>(
        deadline_for(attempt),
        [current, config, txn = std::make_shared<Transaction>(outcome.transaction),
         affected = std::make_shared<std::optional<RowIdTreeMap>>(outcome.affected_rows)]() -> Result<Dataset> {
          VIMRA_ASSIGN_OR_RETURN(CommittedVersion v,
                                 commit_transaction(*current, *current->object_store, *current->commit_handler, *txn,
                                                    ManifestBuildOptions{}, config,
                                                    current->manifest_location.naming_scheme, *affected));
          Dataset next = *current;
          auto bitmap = std::make_shared<RoaringBitmap>();
          for (const auto& f : *v.manifest.fragments) bitmap->add(static_cast<uint32_t>(f.id));
          next.manifest = std::make_shared<const table_format::Manifest>(std::move(v.manifest));
          next.manifest_location = std::move(v.location);
          next.fragment_bitmap = std::move(bitmap);
          return next;
        });
    if (!committed) return std::unexpected(VimraError::too_much_write_contention(timeout_message(attempt + 1, timeout)));
    if (*committed) return std::pair<Dataset, MergeStats>(std::move(**committed), outcome.stats);
    VimraError error = std::move(committed->error());
    if (error.kind() != VimraError::Kind::RetryableCommitConflict) return std::unexpected(std::move(error));
    if (attempt >= params_.conflict_retries) {
      return std::unexpected(
          VimraError::too_much_write_contention(fmt::format("Attempted {} retries.", params_.conflict_retries)));
    }
    if (env.now() - start > timeout) {
      return std::unexpected(VimraError::too_much_write_contention(timeout_message(attempt + 1, timeout)));
    }
    if (attempt == 0) {
      auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.now() - start).count();
      backoff.set_unit(SlotBackoff::unit_from_elapsed(static_cast<uint64_t>(elapsed_ms)));
    }
    auto wait = std::chrono::milliseconds(backoff.next_backoff().count());
    auto wait_deadline = deadline_for(backoff.attempt());
    if (wait_deadline && rt::now() + wait > *wait_deadline) {
      env.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(*wait_deadline - rt::now()));
      return std::unexpected(VimraError::too_much_write_contention(timeout_message(backoff.attempt() + 1, timeout)));
    }
    env.sleep(wait);
    Dataset refreshed = *current;
    VIMRA_TRY(refreshed.checkout_latest());
    current = std::make_shared<const Dataset>(std::move(refreshed));
  }
}

}  // namespace vimra
