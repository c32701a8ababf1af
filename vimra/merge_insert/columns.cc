#include "vimra/merge_insert/columns.h"

#include <fmt/format.h>

#include <set>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-file/file_version.h"
#include "vimra-io/object_store.h"
#include "vimra/fragment/fragment.h"
#include "vimra/write/updater.h"
#include "vimra/write/write.h"
#include "platform/rt/task_set.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/ops_sort.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/partition_by_column.h"

namespace vimra {

namespace {

// The rows without `_rowaddr`.
Result<arrow::RecordBatch> without_row_addr(const arrow::RecordBatch& rows) {
  auto idx = rows.schema()->index_of(kRowAddrColumn);
  if (!idx) return rows;
  VIMRA_ASSIGN_OR_RETURN(auto out, rows.remove_column(*idx));
  return out;
}

// What one group's task made.
struct GroupOutcome {
  std::optional<Fragment> updated;
  std::vector<Fragment> inserted;
};

// The new rows as fragments of the dataset, in its storage version.
Result<std::vector<Fragment>> write_inserted_rows(const Dataset& dataset, const arrow::RecordBatch& rows) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch data, without_row_addr(rows));
  VIMRA_ASSIGN_OR_RETURN(Schema write_schema,
                         dataset.manifest->schema.project_by_schema(*data.schema(), MissingMode::Fail, true));
  WriteParams params;
  params.mode = WriteMode::Append;
  auto stream = arrow::with_schema<VimraError>(data.schema(), rt::stream_from_vector<arrow::RecordBatch, VimraError>({data}));
  VIMRA_ASSIGN_OR_RETURN(FragmentWriteResult written,
                         write_fragments_internal(&dataset, *dataset.object_store, dataset.base, write_schema,
                                                  std::move(stream), std::move(params)));
  if (written.blob) return std::unexpected(VimraError::not_supported("Inserting blob columns through a column subset"));
  return std::move(written.default_fragments);
}

}  // namespace

Result<Fragment> update_fragment_columns(const FileFragment& fragment, const arrow::RecordBatch& rows) {
  const Dataset& dataset = *fragment.dataset();
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch updates, without_row_addr(rows));
  VIMRA_ASSIGN_OR_RETURN(Schema write_schema,
                         dataset.manifest->schema.project_by_schema(*updates.schema(), MissingMode::Fail, true));
  VIMRA_ASSIGN_OR_RETURN(uint64_t physical, fragment.physical_rows());
  VIMRA_ASSIGN_OR_RETURN(auto deletions, fragment.get_deletion_vector());
  const bool no_deletions = !deletions || deletions->len() == 0;
  VIMRA_ASSIGN_OR_RETURN(VimraFileVersion version, datafile::parse_file_version(dataset.manifest->data_storage_format.version));
  // A version-1 file holds its rows in batches that every file of the fragment must share:
  // written in one batch, or cut to the first batch's row count where the fragment's
  // batches differ in size (files of older writers), the new file would leave every read
  // of the table failing. The updater below writes it along the fragment's own batches, at
  // the price of reading the updated columns' old values.
  if (no_deletions && physical == static_cast<uint64_t>(updates.num_rows()) && version != VimraFileVersion::Legacy) {
    // Every row replaced: the new values are the whole file.
    VIMRA_ASSIGN_OR_RETURN(auto writer, create_data_file_writer(*dataset.object_store, dataset.base, write_schema, version));
    VIMRA_TRY(writer->write({updates}));
    VIMRA_ASSIGN_OR_RETURN(auto finished, writer->finish());
    Fragment out = fragment.metadata();
    out.files.push_back(std::move(finished.second));
    return out;
  }

  std::vector<std::string> names;
  for (const auto& f : updates.schema()->fields()) names.push_back(f->name());
  names.push_back(std::string(kRowAddrColumn));
  VIMRA_ASSIGN_OR_RETURN(Updater updater,
                         open_fragment_updater(fragment, names,
                                               UpdaterSchemas(write_schema, dataset.manifest->schema), std::nullopt));
  auto new_addrs = std::dynamic_pointer_cast<const arrow::UInt64Array>(rows.column_by_name(kRowAddrColumn));
  VIMRA_CHECK(new_addrs != nullptr, "the rows to update carry their UInt64 addresses");
  int64_t cursor = 0;
  std::vector<size_t> value_columns(updates.num_columns());
  for (size_t i = 0; i < value_columns.size(); ++i) value_columns[i] = i;
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(const arrow::RecordBatch* old, updater.next());
    if (old == nullptr) break;
    auto old_addrs = std::dynamic_pointer_cast<const arrow::UInt64Array>(old->column_by_name(kRowAddrColumn));
    VIMRA_CHECK(old_addrs != nullptr, "the updater reads addresses");
    // The old values in the order of the new ones, then one pick per row: the new value
    // where the cursor's address is this row's.
    std::vector<arrow::ArrayRef> old_columns;
    for (const auto& f : updates.schema()->fields()) old_columns.push_back(old->column_by_name(f->name()));
    std::vector<std::vector<std::pair<size_t, size_t>>> picks(updates.num_columns());
    std::vector<std::pair<size_t, size_t>> pick;
    pick.reserve(static_cast<size_t>(old->num_rows()));
    for (int64_t i = 0; i < old->num_rows(); ++i) {
      if (cursor < new_addrs->length() && new_addrs->value(cursor) == old_addrs->value(i)) {
        pick.emplace_back(1, static_cast<size_t>(cursor++));
      } else {
        pick.emplace_back(0, static_cast<size_t>(i));
      }
    }
    std::vector<arrow::ArrayRef> merged;
    for (size_t c = 0; c < old_columns.size(); ++c) {
      auto m = VIMRA_TRY(arrow::compute::interleave({old_columns[c], updates.column(c)}, pick));
      merged.push_back(m);
    }
    VIMRA_ASSIGN_OR_RETURN(auto batch, arrow::RecordBatch::try_new(write_schema.to_arrow(), std::move(merged)));
    VIMRA_TRY(updater.update(std::move(batch)));
  }
  if (cursor != new_addrs->length()) {
    // Refused, not skipped: passing over an address the fragment no longer holds would
    // silently drop every later update of this fragment.
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Row address {} is not a live row of fragment {}", new_addrs->value(cursor), fragment.id())));
  }
  return updater.finish();
}

namespace {

constexpr std::string_view kFragmentIdColumn = "_fragment_id";

// The classified rows with `_fragment_id` (`_rowaddr` >> 32) added, sorted by `_rowaddr`,
// nulls (the new rows) first, through a sort that spills to disk rather than holding every
// row, cut into one run per fragment.
Result<std::unique_ptr<sqlplan::ColumnRunStream>> rows_by_fragment(sql::SendableRecordBatchStream classified,
                                                                   const sql::TaskContextRef& ctx) {
  arrow::SchemaRef schema = classified->schema();
  auto addr_index = schema->index_of(kRowAddrColumn);
  VIMRA_CHECK(addr_index.has_value(), "classified rows carry _rowaddr");
  sql::ExecutionPlanRef source = sqlplan::OneShotExec::make(std::move(classified));
  auto planner = sqlplan::FilterPlanner::make(schema);
  VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef fragment_id,
                         planner->create_physical_expr(*sql::binary(sql::col(std::string(kRowAddrColumn)),
                                                                    sql::Operator::BitwiseShiftRight,
                                                                    sql::lit(sql::ScalarValue::int32(32)))));
  std::vector<sql::ProjectionExpr> columns;
  for (size_t i = 0; i < schema->fields().size(); ++i) {
    const std::string& name = schema->field(static_cast<int>(i))->name();
    columns.push_back({std::make_shared<const sql::PhysicalColumn>(name, i), name});
  }
  columns.push_back({std::move(fragment_id), std::string(kFragmentIdColumn)});
  VIMRA_ASSIGN_OR_RETURN(auto with_fragment, sql::ProjectionExec::try_new(std::move(columns), std::move(source)));
  sql::LexOrdering by_address{sql::PhysicalSortExpr{
      std::make_shared<const sql::PhysicalColumn>(std::string(kRowAddrColumn), *addr_index), sql::SortOptions{false, true}}};
  VIMRA_ASSIGN_OR_RETURN(auto sorted, sql::SortExec::try_new(std::move(by_address), std::move(with_fragment)));
  VIMRA_ASSIGN_OR_RETURN(auto runs, sqlplan::partition_by_column(sorted, ctx, {std::string(kFragmentIdColumn)}));
  return runs;
}

// The rows of one group as one batch; two source rows for one target row would write two
// values into one row's place.
Result<arrow::RecordBatch> group_rows(const arrow::SchemaRef& schema, std::vector<arrow::RecordBatch> batches) {
  arrow::RecordBatch rows =
      batches.size() == 1 ? std::move(batches.front()) : VIMRA_TRY(arrow::compute::concat_batches(schema, batches));
  auto addrs = std::dynamic_pointer_cast<const arrow::UInt64Array>(rows.column_by_name(kRowAddrColumn));
  VIMRA_CHECK(addrs != nullptr, "_rowaddr is UInt64");
  for (int64_t i = 1; i < addrs->length(); ++i) {
    if (addrs->is_valid(i) && addrs->is_valid(i - 1) && addrs->value(i - 1) == addrs->value(i)) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "Ambiguous merge insert: more than one source row matches the target row at address {}", addrs->value(i))));
    }
  }
  return rows;
}

}  // namespace

Result<ColumnUpdateResult> update_columns_by_fragment(std::shared_ptr<const Dataset> dataset,
                                                      sql::SendableRecordBatchStream classified) {
  sqlplan::PlanRunOptions options;
  options.spill_enabled = true;
  options.partitions = std::min<size_t>(get_num_compute_intensive_cpus(), 8);
  const sql::SessionContext context = sqlplan::build_sql_context(options);
  const sql::TaskContextRef ctx = sqlplan::task_context_for(context, options);
  VIMRA_ASSIGN_OR_RETURN(auto groups, rows_by_fragment(std::move(classified), ctx));
  const arrow::SchemaRef schema = groups->output_schema();

  // The groups whose tasks run are held in the context's pool; a group the pool refuses
  // waits for a running task to give its share back, or goes on counted as 0 when none runs.
  sql::MemoryReservation reservation = sql::MemoryConsumer("MergeInsert").register_with(ctx->memory_pool());
  const uint64_t parallelism = std::max<uint64_t>(1, VIMRA_TRY(io::get_io_parallelism(*dataset->object_store)));
  rt::TaskSet<Result<std::pair<GroupOutcome, size_t>>> running;
  ColumnUpdateResult result;
  auto finish_one = [&]() -> Status {
    auto joined = running.join_next();
    VIMRA_CHECK(joined.has_value(), "a task is running");
    if (!joined->has_value()) return std::unexpected(VimraError::from_join_error(std::move(*joined).error()));
    VIMRA_ASSIGN_OR_RETURN(auto done, std::move(**joined));
    reservation.shrink(std::min(done.second, reservation.size()));
    if (done.first.updated) result.updated_fragments.push_back(std::move(*done.first.updated));
    for (auto& f : done.first.inserted) result.new_fragments.push_back(std::move(f));
    return {};
  };
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(auto next, groups->next());
    if (!next) break;
    sqlplan::ColumnPartition group = std::move(*next);
    size_t size = 0;
    for (const auto& b : group.batches) size += static_cast<size_t>(b.memory_size());
    while (running.len() >= parallelism) VIMRA_TRY(finish_one());
    while (!reservation.try_grow(size)) {
      if (running.empty()) {
        size = 0;
        break;
      }
      VIMRA_TRY(finish_one());
    }
    const sql::ScalarValue& key = group.key.front();
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, group_rows(schema, std::move(group.batches)));
    if (key.is_null()) {
      running.spawn([dataset, rows = std::move(rows), size]() -> Result<std::pair<GroupOutcome, size_t>> {
        VIMRA_ASSIGN_OR_RETURN(auto fragments, write_inserted_rows(*dataset, rows));
        return std::pair{GroupOutcome{std::nullopt, std::move(fragments)}, size};
      });
      continue;
    }
    if (key.data_type()->id() != arrow::TypeId::UInt64) {
      return std::unexpected(VimraError::internal(fmt::format("Got non-fragment id from merge result: {}", key.to_string())));
    }
    const uint64_t id = static_cast<uint64_t>(*key.as_i64());
    auto fragment = FileFragment::get_by_id(*dataset, id);
    if (!fragment) {
      return std::unexpected(VimraError::internal(fmt::format("Got non-existent fragment id from merge result: {}", id)));
    }
    running.spawn([fragment = std::move(*fragment), rows = std::move(rows), size]() -> Result<std::pair<GroupOutcome, size_t>> {
      VIMRA_ASSIGN_OR_RETURN(Fragment updated, update_fragment_columns(fragment, rows));
      return std::pair{GroupOutcome{std::move(updated), {}}, size};
    });
  }
  while (!running.empty()) VIMRA_TRY(finish_one());
  reservation.free();

  // The rewritten fields now live in each fragment's newest file; older files let go of them.
  std::set<uint32_t> modified;
  for (auto& fragment : result.updated_fragments) {
    std::set<int32_t> ids(fragment.files.back().fields.begin(), fragment.files.back().fields.end());
    for (int32_t id : ids)
      if (id >= 0) modified.insert(static_cast<uint32_t>(id));
    for (size_t i = 0; i + 1 < fragment.files.size(); ++i)
      for (size_t k = 0; k < fragment.files[i].fields.size(); ++k)
        if (ids.contains(fragment.files[i].fields[k])) fragment.files[i].fields.set(k, -2);
  }
  result.fields_modified.assign(modified.begin(), modified.end());
  return result;
}

}  // namespace vimra
