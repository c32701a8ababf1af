/*
 * Sorts the rows of a source-target join into matched, source-only and target-only, and turns each
 * class into what the merge does with it. `assign_action` expresses the choice as a CASE inside a
 * query plan; `MergeBatchProcessor` makes it directly on joined batches, and `merge_batch_stream`
 * wraps that as a stream. The processor emits the rows to write, while the row ids to remove and
 * the counts collect in shared objects behind two mutexes. Those totals are complete only once the
 * stream has been read to its end.
 */
#include "vimra/merge_insert/classify.h"

#include <fmt/format.h>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/boolean.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/sql/evaluate.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/merge_insert/join.h"

namespace vimra {

namespace {

// A boolean kernel's failure is the engine's own, and crosses the plan as an engine error.
Result<std::shared_ptr<const arrow::BooleanArray>> bool_kernel(arrow::Result<std::shared_ptr<const arrow::BooleanArray>> r) {
  return VIMRA_TRY(std::move(r));
}

// Rows of `data` whose listed columns are not all null.
sql::Result<std::shared_ptr<const arrow::BooleanArray>> any_not_null(const arrow::RecordBatch& batch,
                                                                     const std::vector<size_t>& columns) {
  // At least one column is required: `at(0)` throws on an empty list.
  std::shared_ptr<const arrow::BooleanArray> out = arrow::compute::is_not_null(*batch.column(columns.at(0)));
  for (size_t i = 1; i < columns.size(); ++i) {
    auto next = arrow::compute::is_not_null(*batch.column(columns[i]));
    out = VIMRA_TRY(bool_kernel(arrow::compute::or_(*out, *next)));
  }
  return out;
}

// The condition's result as a row selection over `rows` rows: an array as it is; a scalar
// true every row, any other scalar none.
sql::Result<std::shared_ptr<const arrow::BooleanArray>> condition_mask(const sql::ColumnarValue& value,
                                                                       int64_t rows) {
  // A null scalar comes back as an empty optional, which does not equal true, so it selects no
  // rows, just as false does.
  if (value.is_scalar()) {
    auto v = std::get<sql::ScalarValue>(value.value).as_bool();
    return arrow::BooleanArray::from_vector(std::vector<bool>(static_cast<size_t>(rows), v == true));
  }
  auto array = std::dynamic_pointer_cast<const arrow::BooleanArray>(std::get<arrow::ArrayRef>(value.value));
  VIMRA_CHECK(array != nullptr, "boolean array");
  return array;
}

sql::Result<arrow::RecordBatch> filter_batch(const arrow::RecordBatch& batch, const arrow::BooleanArray& mask) {
  return VIMRA_TRY(arrow::compute::filter_record_batch(batch, mask));
}

sql::Result<arrow::RecordBatch> project_under(const arrow::RecordBatch& batch, const std::vector<size_t>& columns,
                                              const arrow::SchemaRef& schema) {
  // Columns are picked by position and then relabelled, so the caller's schema must list them in
  // the same order and with the same types.
  auto projected = VIMRA_TRY(batch.project(columns));
  return VIMRA_TRY(arrow::RecordBatch::try_new(schema, projected.columns()));
}

void add_row_ids(RoaringBitmap64& set, const arrow::Array& ids) {
  const auto* u64 = dynamic_cast<const arrow::UInt64Array*>(&ids);
  VIMRA_CHECK(u64 != nullptr, "primitive array");
  // Null ids are skipped. An id met twice is held once, so the set can be smaller than the row
  // counts kept beside it.
  for (int64_t i = 0; i < u64->length(); ++i)
    if (u64->is_valid(i)) set.add(u64->value(i));
}

// A stream of `schema` over `inner`'s items, as the SQL engine's kind. An input error, or a
// batch that fails to classify, is one item in that batch's place; the stream reads on after
// it (its consumers may stop there).
class ClassifiedStream final : public sql::RecordBatchStream {
 public:
  ClassifiedStream(sql::SendableRecordBatchStream input, MergeBatchProcessor processor)
      : input_(std::move(input)), processor_(std::move(processor)) {
    set_after_error(rt::AfterError::GoOn);
  }
  arrow::SchemaRef schema() const override { return processor_.output_schema(); }

 protected:
  result_type pull() override {
    // One input batch may yield no output batch, for instance when nothing matched and inserts are
    // off, so the loop reads on until there is something to return or the input ends. `pending_`
    // is emptied before the next read; if that read or the classification fails, the following
    // pull starts cleanly with the batch after it.
    for (;;) {
      if (pos_ < pending_.size()) return std::optional<arrow::RecordBatch>(std::move(pending_[pos_++]));
      pending_.clear();
      pos_ = 0;
      auto item = VIMRA_TRY(input_->next());
      if (!item.has_value()) return std::optional<arrow::RecordBatch>();
      pending_ = VIMRA_TRY(processor_.process_batch(*item));
    }
  }
  void on_end() override { input_.reset(); }

 private:
  sql::SendableRecordBatchStream input_;
  MergeBatchProcessor processor_;
  std::vector<arrow::RecordBatch> pending_;
  size_t pos_ = 0;
};

}  // namespace

// Both sides carry the same fields. The planner parses the update condition against this schema
// and `process_batch` builds its condition batch with it, so the two uses must stay in step.
arrow::SchemaRef condition_schema(const arrow::Fields& fields) {
  return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("source", arrow::struct_(fields), false),
                                                       arrow::field("target", arrow::struct_(fields), false)});
}

// Builds the CASE expression that gives a joined row its action code. A row counts as having a
// source only if all its keys are non-null, so for keys (a, b) a source row (1, null) falls
// through to `kActionNothing`. Target-only rows end there too, since their source keys are null:
// this expression has no clause for deletes. The insert and update clauses exclude each other, so
// their order does not affect the result.
Result<sql::ExprRef> assign_action(const MergeInsertParams& params, const arrow::SchemaRef& schema) {
  sql::ExprRef source_present;
  for (const auto& key : params.on) {
    auto test = sql::is_not_null(sql::qualified_col("source", key));
    source_present = source_present ? sql::and_(source_present, test) : test;
  }
  VIMRA_CHECK(source_present != nullptr, "a merge insert has at least one key");
  // The target's row address tells whether the join found a target row: it is null where there was
  // none.
  auto matched = sql::and_(source_present, sql::is_not_null(sql::qualified_col("target", std::string(kRowAddrColumn))));
  auto source_only = sql::and_(source_present, sql::is_null(sql::qualified_col("target", std::string(kRowAddrColumn))));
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
      return std::unexpected(VimraError::invalid_input(box_error(std::move(parsed).error()))
                                 .with_context("Failed to parse UpdateIf condition"));
    }
    clauses.emplace_back(sql::and_(matched, *parsed), u8(kActionUpdate));
  }
  return sql::case_(nullptr, std::move(clauses), u8(kActionNothing));
}

// Refuses a condition by its result type before it is run over rows. There is no cast: an Int32
// expression is an error, not a test for non-zero. `update_if` changes only the wording of the
// message.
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

// The statistics, the id set and their mutexes are held by shared pointer, so whoever keeps the
// other references can read the totals after the processor has been moved into a stream.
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

// Classifies one joined batch of K source columns, K target columns, the row id and, with
// `with_row_addr_`, the row address. It returns at most two batches, updated rows before inserted
// ones, and adds to the shared counts and id set on the way.
sql::Result<std::vector<arrow::RecordBatch>> MergeBatchProcessor::process_batch(const arrow::RecordBatch& batch) const {
  // Held for the whole call, with the id set's mutex taken later and always second. Code that
  // needs both must keep this order, or two threads could block each other.
  std::lock_guard stats_lock(*stats_mu_);
  const size_t n = batch.num_columns();
  // The parity of the column count shows whether a row address is there: 2K + 1 columns without
  // it, 2K + 2 with it.
  if (n % 2 == 0) VIMRA_CHECK(with_row_addr_, "assertion failed: self.with_row_addr");
  if (n % 2 == 1) VIMRA_CHECK(!with_row_addr_, "assertion failed: !self.with_row_addr");
  // With 8 columns and a row address, K is 3: source 0 to 2, target 3 to 5, row id 6, row address
  // 7.
  const size_t k = with_row_addr_ ? (n - 2) / 2 : (n - 1) / 2;
  const size_t row_id_col = k * 2;

  // Key positions in the source half; the target half repeats them K further on.
  std::vector<size_t> source_keys, target_keys;
  for (const auto& key : params_.on) {
    // The first K output columns are the source columns in order, so a position in the output
    // schema is also a position in the batch. With K = 3, a key at 1 has its target twin at 4; a
    // position of K or more lies outside the source half and is refused.
    auto idx = output_schema_->index_of(key);
    if (!idx || *idx >= k) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Key column {} is not in the source", key))
                                 .into_sql_engine_error());
    }
    source_keys.push_back(*idx);
    target_keys.push_back(*idx + k);
  }
  // One non-null key is enough for a side to count as present: keys (null, 7) are present, (null,
  // null) are not. A row with neither side present falls in none of the three classes below.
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
  // The address is the batch's last column. With K = 3 the emitted positions are 0, 1, 2 and 7:
  // new values from the source half, and the address from the joined row.
  if (with_row_addr_) emitted.push_back(n - 1);

  if (params_.when_matched.kind != MatchedRowAction::Kind::DoNothing) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, filter_batch(batch, *matched));
    // The condition sees matched rows only, and is not evaluated when there are none.
    if (update_condition_ && rows.num_rows() > 0) {
      std::vector<arrow::ArrayRef> source_cols, target_cols;
      for (size_t i = 0; i < k; ++i) {
        source_cols.push_back(rows.column(i));
        target_cols.push_back(rows.column(i + k));
      }
      // The two halves are packed into structs so that the condition can reach source and target
      // columns of the same name. `condition_fields_` must describe the K columns in batch order.
      auto source_struct = VIMRA_TRY(arrow::StructArray::try_new_with_length(condition_fields_, source_cols, std::nullopt, rows.num_rows()));
      auto target_struct = VIMRA_TRY(arrow::StructArray::try_new_with_length(condition_fields_, target_cols, std::nullopt, rows.num_rows()));
      auto condition_batch = VIMRA_TRY(arrow::RecordBatch::try_new(condition_schema(condition_fields_), std::vector<arrow::ArrayRef>{source_struct, target_struct}));
      VIMRA_ASSIGN_OR_RETURN(auto value, update_condition_->evaluate(condition_batch));
      VIMRA_ASSIGN_OR_RETURN(auto keep, condition_mask(value, rows.num_rows()));
      VIMRA_ASSIGN_OR_RETURN(rows, filter_batch(rows, *keep));
    }
    // Counted after the condition has filtered the rows, so a matched row that fails it is neither
    // updated, removed nor emitted.
    stats_->num_updated_rows += static_cast<uint64_t>(rows.num_rows());
    if (rows.num_rows() > 0) {
      // An update is a removal plus a write: the old row's id joins the deleted set while the
      // source's values are emitted. Such rows count as updated and not in `num_deleted_rows`.
      add_row_ids(*deleted_row_ids_, *rows.column(row_id_col));
      VIMRA_ASSIGN_OR_RETURN(auto emitted_rows, project_under(rows, emitted, output_schema_));
      out.push_back(std::move(emitted_rows));
    }
  }
  if (params_.insert_not_matched) {
    // Unlike the update branch, this one emits its batch even when it has no rows, so consumers
    // must accept empty batches.
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, filter_batch(batch, *source_only));
    VIMRA_ASSIGN_OR_RETURN(auto emitted_rows, project_under(rows, emitted, output_schema_));
    stats_->num_inserted_rows += static_cast<uint64_t>(emitted_rows.num_rows());
    out.push_back(std::move(emitted_rows));
  }
  switch (params_.delete_not_matched_by_source.kind) {
    case SourceMissingAction::Kind::Keep:
      break;
    case SourceMissingAction::Kind::Delete: {
      // Only the ids are needed here: target-only rows add nothing to the output batches.
      auto ids = VIMRA_TRY(arrow::compute::filter(*batch.column(row_id_col), *target_only));
      stats_->num_deleted_rows += static_cast<uint64_t>(ids->length());
      add_row_ids(*deleted_row_ids_, *ids);
      break;
    }
    case SourceMissingAction::Kind::DeleteIf: {
      VIMRA_CHECK(delete_condition_ != nullptr, "DeleteIf without its condition");
      std::vector<size_t> target_half;
      for (size_t i = k; i < n; ++i) target_half.push_back(i);
      auto projected = VIMRA_TRY(batch.project(target_half));
      // Filtering comes before the evaluation, so the condition is not run on rows that have a
      // source.
      VIMRA_ASSIGN_OR_RETURN(auto rows, filter_batch(projected, *target_only));
      // The condition names the target's columns without the prefix.
      arrow::Fields unprefixed;
      for (size_t i = 0; i < rows.num_columns(); ++i) {
        const auto& f = rows.schema()->field(i);
        std::string name = f->name().starts_with(kTargetPrefix) ? f->name().substr(kTargetPrefix.size()) : f->name();
        unprefixed.push_back(arrow::field(name, f->data_type(), f->is_nullable()));
      }
      auto renamed = VIMRA_TRY(arrow::RecordBatch::try_new(std::make_shared<arrow::Schema>(unprefixed), rows.columns()));
      VIMRA_ASSIGN_OR_RETURN(auto value, delete_condition_->evaluate(renamed));
      VIMRA_ASSIGN_OR_RETURN(auto selected, condition_mask(value, rows.num_rows()));
      auto ids = VIMRA_TRY(arrow::compute::filter(*rows.column(rows.num_columns() - 1), *selected));
      stats_->num_deleted_rows += static_cast<uint64_t>(ids->length());
      add_row_ids(*deleted_row_ids_, *ids);
      break;
    }
  }
  return out;
}

sql::SendableRecordBatchStream merge_batch_stream(sql::SendableRecordBatchStream input, MergeBatchProcessor processor) {
  return std::make_unique<ClassifiedStream>(std::move(input), std::move(processor));
}

}  // namespace vimra
