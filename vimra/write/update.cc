/*
 * Updates rows by writing changed copies of them into new fragments and deleting the originals,
 * both in one commit. UpdateBuilder parses and type-checks the condition and the assignments, then
 * build() plans them into an UpdateJob. The job's rewrite() scans the matching rows, captures
 * their row ids on the way, applies the assignments batch by batch and works out the deletions; it
 * commits nothing. execute() commits that result, and on a retryable conflict waits, moves to the
 * latest version and rewrites from the start, within a retry count and a time limit.
 */
#include "vimra/write/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "platform/arrow/compute/cast.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/backoff.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-file/file_version.h"
#include "vimra-sqlplan/background.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-table/row_id_storage.h"
#include "vimra/commit/commit_entries.h"
#include "vimra/write/delete.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/exec/row_id_tap.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/text_check.h"
#include "vimra/write/write.h"

namespace vimra {

namespace {

// The result is InvalidInput whatever kind `e` was; `e` stays reachable as its source.
VimraError invalid_with_source(VimraError e) { return VimraError::invalid_input(box_error(std::move(e))); }

bool has_non_default_storage(const Schema& schema) {
  return std::any_of(schema.fields.begin(), schema.fields.end(),
                     [](const Field& f) { return f.storage_class != StorageClass::Default; });
}

// The scan gives the dataset's fields (name, type, metadata) in order with the same schema
// metadata. A column the scan marks nullable where the dataset does not is accepted: plans
// that take the remaining columns late mark them so, and the write checks every batch
// against the dataset's nullability anyway.
bool scan_matches_dataset(const arrow::Schema& dataset, const arrow::Schema& scan) {
  if (dataset.fields().size() != scan.fields().size() || dataset.metadata() != scan.metadata()) return false;
  for (size_t i = 0; i < dataset.fields().size(); ++i) {
    const auto& x = *dataset.fields()[i];
    const auto& y = *scan.fields()[i];
    if (x.name() != y.name() || !x.data_type()->equals(*y.data_type()) || (x.is_nullable() && !y.is_nullable()) ||
        x.metadata() != y.metadata()) {
      return false;
    }
  }
  return true;
}

std::string pull_failure_text(rt::OneshotError e) {
  return e == rt::OneshotError::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
}

// The captured stable ids cut into one inline sequence per new fragment, in order.
Status assign_row_ids(std::vector<Fragment>& fragments, const table_format::RowIdSequence& captured) {
  // Ids are dealt out by row count alone: 10 captured ids over fragments of 6 and 4 rows give the
  // first 6 to the first fragment. This is right only while rows are written in the order they
  // were scanned, which update_stream keeps. A fragment without a row count is taken as having 0
  // rows.
  std::vector<uint64_t> lengths;
  for (const Fragment& f : fragments) lengths.push_back(f.physical_rows.value_or(0));
  auto cut = table_format::cut_id_sequences({captured}, lengths);
  if (!cut) {
    // error text kept as a display: ids that do not cut into the new fragments are Internal with the cutting's
    // display (its message alone is empty: the cutting refuses as InvalidInput, whose text is its source)
    return std::unexpected(VimraError::internal(
        fmt::format("Captured row ids not equal to number of rows written: {}", cut.error().to_string())));
  }
  for (size_t i = 0; i < fragments.size(); ++i) {
    auto bytes = table_format::write_row_ids((*cut)[i]);
    fragments[i].row_id_meta = table_format::RowIdMeta::inline_bytes(std::string(bytes.begin(), bytes.end()));
  }
  return {};
}

}  // namespace

// ---- builder ----

UpdateBuilder::UpdateBuilder(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}

// Parses the filter against the schema of the builder's dataset version. A second call replaces
// the earlier condition instead of adding to it, and a failed call leaves the earlier one in
// place. With no condition set, the scan gets no filter and all rows are updated.
Result<UpdateBuilder*> UpdateBuilder::set_condition(std::string_view filter) {
  auto planner = sqlplan::FilterPlanner::make(dataset_->manifest->schema.to_arrow());
  auto parsed = planner->parse_filter(filter);
  if (!parsed) return std::unexpected(invalid_with_source(std::move(parsed.error())));
  auto optimized = planner->optimize_expr(*parsed);
  if (!optimized) return std::unexpected(invalid_with_source(std::move(optimized.error())));
  condition_ = std::move(*optimized);
  return this;
}

// Plans `expression` as the new value of `column`, bringing it to the column's type when the two
// differ. updates_ is changed only in the last step, so a refused call leaves earlier assignments
// as they were.
Result<UpdateBuilder*> UpdateBuilder::set(std::string_view column, std::string_view expression) {
  const Schema& schema = dataset_->manifest->schema;
  const Field* field = schema.field(column);
  if (field == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Column '{}' does not exist in dataset schema: {}", column, schema.debug_string())));
  }
  // Comes after the lookup, so a dotted name that matches nothing is reported as missing, and one
  // that finds a nested field as not supported.
  if (column.find('.') != std::string_view::npos) {
    return std::unexpected(
        VimraError::not_supported(fmt::format("Nested column references are not yet supported. Referenced: {}", column)));
  }
  auto arrow_schema = schema.to_arrow();
  auto planner = sqlplan::FilterPlanner::make(arrow_schema);
  auto parsed = planner->parse_expr(expression);
  if (!parsed) return std::unexpected(invalid_with_source(std::move(parsed.error())));
  arrow::DataTypeRef dest = field->data_type();
  auto type = (*parsed)->data_type(*arrow_schema);
  if (!type) return std::unexpected(invalid_with_source(VimraError::from_sql_engine_error(std::move(type.error()))));
  sql::ExprRef expr = *parsed;
  if (!(*type)->equals(*dest)) {
    const auto* literal = expr->as<sql::Literal>();
    // A list literal meant for a fixed-size list column, such as a vector, is converted here and
    // now, so a literal that cannot be converted fails in set(). The result already has the
    // column's type and needs no cast expression.
    if (literal != nullptr && dest->id() == arrow::TypeId::FixedSizeList &&
        (literal->value.data_type()->id() == arrow::TypeId::List ||
         literal->value.data_type()->id() == arrow::TypeId::LargeList)) {
      auto converted = literal->value.cast_to(dest, /*safe=*/false);
      if (!converted) {
        return std::unexpected(VimraError::arrow(fmt::format("Failed to cast {} to {} during planning",
                                                             literal->value.data_type()->to_string(), dest->to_string())));
      }
      expr = sql::lit(std::move(*converted));
    } else {
      // A cast that cannot be made is refused here, not when the update is built.
      if (!arrow::compute::can_cast(**type, *dest)) {
        return std::unexpected(invalid_with_source(VimraError::from_sql_engine_error(sql::SqlError::plan(
            fmt::format("Unsupported CAST from {} to {}", (*type)->to_string(), dest->to_string())))));
      }
      expr = sql::cast(expr, dest);
    }
  }
  auto optimized = planner->optimize_expr(expr);
  if (!optimized) return std::unexpected(invalid_with_source(std::move(optimized.error())));
  // Setting a column twice keeps the later expression in the earlier one's place, so a column name
  // appears at most once in updates_.
  auto existing = std::find_if(updates_.begin(), updates_.end(), [&](const auto& u) { return u.first == column; });
  if (existing != updates_.end()) {
    existing->second = std::move(*optimized);
  } else {
    updates_.emplace_back(std::string(column), std::move(*optimized));
  }
  return this;
}

// Leaves the builder unchanged, so it can be built from again. The expressions are planned once,
// over this version's schema, and shared by pointer with each attempt the job makes.
Result<UpdateJob> UpdateBuilder::build() const {
  const Schema& schema = dataset_->manifest->schema;
  if (has_non_default_storage(schema)) {
    return std::unexpected(VimraError::not_supported("Updating datasets containing non-default storage columns"));
  }
  auto planner = sqlplan::FilterPlanner::make(schema.to_arrow());
  auto map = std::make_shared<UpdateMap>();
  for (const auto& [name, expr] : updates_) {
    VIMRA_ASSIGN_OR_RETURN(auto physical, planner->create_physical_expr(*expr));
    map->emplace_back(name, std::move(physical));
  }
  if (map->empty()) return std::unexpected(VimraError::invalid_input("No updates provided"));
  UpdateJob job;
  job.dataset = dataset_;
  job.condition = condition_;
  job.updates = std::move(map);
  job.conflict_retries = conflict_retries_;
  job.retry_timeout = retry_timeout_;
  return job;
}

// ---- the update stream ----

Result<arrow::RecordBatch> apply_updates(const arrow::RecordBatch& batch, const UpdateMap& updates) {
  // Every expression sees the batch as read, then all columns are replaced together: applied
  // one after another, a = b, b = a would lose a's values in an order nothing fixes.
  std::vector<arrow::ArrayRef> values;
  values.reserve(updates.size());
  for (const auto& [name, expr] : updates) {
    auto value = VIMRA_TRY(expr->evaluate(batch));
    auto array = VIMRA_TRY(value.to_array(batch.num_rows()));
    // Checked on the computed array, since an expression can produce text that was not in the
    // batch. The row in the message counts within this batch.
    VIMRA_TRY(check_text_is_utf8(*array, name));
    values.push_back(std::move(array));
  }
  arrow::RecordBatch out = batch;
  // values[i] belongs to updates[i]. Replacing by name keeps the column order, and columns without
  // an assignment pass through as read.
  for (size_t i = 0; i < updates.size(); ++i) {
    out = VIMRA_TRY(RecordBatchExt::replace_column_by_name(out, updates[i].first, values[i]));
  }
  return out;
}

// Reading stays apart from computing: the source is pulled one batch at a time, and each batch
// becomes a piece of work, with up to `width` of them in flight. Results come out in input order,
// which the captured row ids depend on, as they are matched to the written rows by position.
sql::SendableRecordBatchStream update_stream(sql::SendableRecordBatchStream input,
                                             std::shared_ptr<const UpdateMap> updates, size_t width) {
  // Taken before `input` is moved from; the output has the same schema because updates replace
  // columns and add none.
  auto schema = input->schema();
  auto source = std::shared_ptr<sql::RecordBatchStream>(std::move(input));
  auto works = rt::stream_from_fn<Work<arrow::RecordBatch>, VimraError>(
      [source, updates, ended = false]() mutable -> Result<std::optional<Work<arrow::RecordBatch>>> {
        if (ended) return std::optional<Work<arrow::RecordBatch>>();
        auto item = source->next();
        // A value holding nothing is the end of the input. Both this and an error set `ended`, so
        // the source is not pulled again after either.
        if (item && !item->has_value()) {
          ended = true;
          return std::optional<Work<arrow::RecordBatch>>();
        }
        if (!item) ended = true;
        // An input error travels as its batch's result, in its place.
        Work<arrow::RecordBatch> work = [item = std::move(item), updates]() mutable -> Result<arrow::RecordBatch> {
          auto batch = VIMRA_TRY(std::move(item));
          return apply_updates(*batch, *updates);
        };
        return std::optional<Work<arrow::RecordBatch>>(std::move(work));
      });
  // A width of 0 is raised to 1, as a window with no room could never make progress.
  auto boxed = ordered_window<arrow::RecordBatch>(std::move(works), std::max<size_t>(width, 1));
  std::shared_ptr<typename decltype(boxed)::element_type> window(std::move(boxed));
  return sql::stream_from_fn(schema, [window]() -> sql::BatchResult {
    return VIMRA_TRY(window->next());
  });
}

// ---- one attempt ----

Result<UpdateData> UpdateJob::rewrite() const {
  // The attempt works on its own copy of the dataset, so scan, write and deletion all refer to the
  // same version.
  auto attempt_dataset = std::make_shared<const Dataset>(*dataset);
  Scanner scanner(attempt_dataset);
  scanner.with_row_id();
  if (condition) scanner.set_filter_expr(*condition);
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream scan, scanner.into_stream());
  const bool stable = (attempt_dataset->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  // Takes the row ids out of the stream as it passes and gathers them in `collected`. The
  // remaining columns must be the dataset's own, which the check below holds to, because they are
  // written back as whole rows.
  VIMRA_ASSIGN_OR_RETURN(auto tapped, tap_row_ids(std::move(scan), stable));
  auto& [stream, collected] = tapped;
  auto expected = attempt_dataset->manifest->schema.to_arrow();
  if (!scan_matches_dataset(*expected, *stream->schema())) {
    return std::unexpected(VimraError::internal(
        fmt::format("Expected schema {} but got {}", expected->debug_string(), stream->schema()->debug_string())));
  }
  auto updated = update_stream(std::move(stream), updates, get_num_compute_intensive_cpus());
  // New files use the file version the dataset already has, not a default.
  VIMRA_ASSIGN_OR_RETURN(auto version,
                         datafile::parse_file_version(attempt_dataset->manifest->data_storage_format.version));
  WriteParams params;
  params.data_storage_version = version;
  // Append here governs how fragments are written; the commit itself is made later, as an Update
  // operation.
  params.mode = WriteMode::Append;
  auto data = sqlplan::engine_stream(std::move(updated));
  VIMRA_ASSIGN_OR_RETURN(FragmentWriteResult written,
                         write_fragments_internal(attempt_dataset.get(), *attempt_dataset->object_store,
                                                  attempt_dataset->base, attempt_dataset->manifest->schema,
                                                  std::move(data), params));
  if (written.blob) return std::unexpected(VimraError::not_supported("Updating blob columns"));
  // Must come after the write, which has by then drained the scan. try_recv does not wait, so
  // asking earlier would find nothing.
  auto ids = collected.try_recv();
  if (!ids) {
    return std::unexpected(VimraError::internal(fmt::format("Failed to receive row ids: {}", pull_failure_text(ids.error()))));
  }
  UpdateData out;
  out.new_fragments = std::move(written.default_fragments);
  // Where the ids form a sequence, the rewritten rows keep the ids they had, so the new fragments
  // have to carry them.
  if (const auto* sequence = ids->sequence()) VIMRA_TRY(assign_row_ids(out.new_fragments, *sequence));
  VIMRA_ASSIGN_OR_RETURN(auto index, load_row_id_index(*attempt_dataset));
  // Deletion works on row addresses, so captured ids are first translated, with the index to look
  // them up in.
  VIMRA_ASSIGN_OR_RETURN(RowAddresses found, ids->to_row_addresses(index.get()));
  RoaringBitmap64 addresses = std::move(found).take();
  // Removes the originals of the rows just rewritten; without it each updated row would exist
  // twice. Fragments left with no rows come back as ids to drop, the others as changed records.
  // The operation is not committed itself: its parts go into the Update.
  VIMRA_ASSIGN_OR_RETURN(op::Delete removed, delete_fragment_rows(*attempt_dataset, addresses, ""));
  out.removed_fragment_ids = std::move(removed.deleted_fragment_ids);
  out.updated_fragments = std::move(removed.updated_fragments);
  // Moves the bitmap away, so it has to follow the deletion, which still reads it.
  out.affected_rows = RowIdTreeMap::from_roaring64(std::move(addresses));
  for (const Fragment& f : out.new_fragments) out.rows_written += f.physical_rows.value_or(0);
  return out;
}

// ---- the retry loop ----

namespace {

// `dataset` must be the version `data` was rewritten from: its number becomes the transaction's
// read version, against which conflicts are judged. The affected rows go to the commit builder and
// are not part of the operation.
Result<std::shared_ptr<const Dataset>> commit_attempt(const std::shared_ptr<const Dataset>& dataset, UpdateData data) {
  op::Update update;
  update.removed_fragment_ids = std::move(data.removed_fragment_ids);
  update.updated_fragments = std::move(data.updated_fragments);
  update.new_fragments = std::move(data.new_fragments);
  Transaction txn = Transaction::create(dataset->version(), std::move(update));
  CommitBuilder builder(dataset);
  builder.with_affected_rows(std::move(data.affected_rows));
  VIMRA_ASSIGN_OR_RETURN(Dataset committed, builder.execute(std::move(txn)));
  return std::make_shared<const Dataset>(std::move(committed));
}

// `attempts` counts from 1, so callers add one to the backoff's count from 0. A limit of 1500 ms
// is printed as 1.500 seconds.
VimraError out_of_time(uint32_t attempts, std::chrono::nanoseconds timeout) {
  const float seconds = static_cast<float>(std::chrono::duration<double>(timeout).count());
  return VimraError::too_much_write_contention(
      fmt::format("\nAttempted {} times, but failed on retry_timeout of {:.3f} seconds.", attempts, seconds));
}

}  // namespace

// Runs one attempt and up to conflict_retries more: with 2, attempts 0, 1 and 2 may run, and a
// conflict on the last ends the job. The time limit covers rewriting, committing and waiting
// together, measured from the start. It can end a retry's rewrite or a wait, but not the first
// rewrite or a commit under way.
Result<UpdateJobResult> UpdateJob::execute() const {
  const rt::Instant start = clock->now();
  std::shared_ptr<const Dataset> current = dataset;
  SlotBackoff backoff(2, 50, 2, Xoshiro256pp::from_os_random());
  const uint32_t max_retries = conflict_retries;
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - start); };
  // Held at 0 once the limit has passed, so waits and sleeps never get a negative duration.
  auto remaining = [&] { return std::max(std::chrono::nanoseconds(0), retry_timeout - elapsed()); };
  for (;;) {
    if (backoff.attempt() > max_retries) {
      return std::unexpected(VimraError::too_much_write_contention(fmt::format("\nAttempted {} retries.", max_retries)));
    }
    UpdateJob attempt = *this;
    attempt.dataset = current;
    Result<UpdateData> data = [&]() -> Result<UpdateData> {
      // The first attempt is never cut short; later ones share what is left of the limit.
      if (backoff.attempt() == 0) return attempt.rewrite();
      // The job is captured by value, so the task owns what it uses and does not depend on this
      // frame after the wait is given up.
      auto future = rt::spawn([attempt]() { return attempt.rewrite(); });
      if (!future.wait_for(remaining())) return std::unexpected(out_of_time(backoff.attempt() + 1, retry_timeout));
      return join(std::move(future));
    }();
    // An error from the rewrite ends the job at once; only conflicts in the commit are retried.
    UpdateData rewritten = VIMRA_TRY(std::move(data));
    // Read before `rewritten` is moved into the commit. It counts this attempt's rows, so
    // conflicted attempts add nothing to the result.
    const uint64_t rows = rewritten.rows_written;
    if (before_commit) before_commit(backoff.attempt());
    // A commit once started runs to its end: abandoning one that then succeeds would report
    // a failure for a change that is in.
    auto committed = commit_attempt(current, std::move(rewritten));
    // Only a retryable conflict starts another attempt.
    if (committed || committed.error().kind() != VimraError::Kind::RetryableCommitConflict) {
      return UpdateJobResult{VIMRA_TRY(std::move(committed)), rows};
    }
    if (backoff.attempt() >= max_retries) {
      return std::unexpected(VimraError::too_much_write_contention(fmt::format("\nAttempted {} retries.", max_retries)));
    }
    if (elapsed() > retry_timeout) return std::unexpected(out_of_time(backoff.attempt() + 1, retry_timeout));
    // The first attempt's duration sets the scale of the waits, so slow updates back off longer
    // than quick ones. It has to be set before next_backoff is asked for the first wait.
    if (backoff.attempt() == 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
      backoff.set_unit(SlotBackoff::unit_from_elapsed(static_cast<uint64_t>(ms)));
    }
    const rt::Duration wait = to_sleep_duration(backoff.next_backoff());
    // A wait that would overrun the limit is cut to what is left, and the job then fails without
    // another attempt. With a limit of 10 s, 9.8 s gone and a wait of 400 ms, it sleeps 200 ms and
    // reports the timeout.
    if (wait > remaining()) {
      clock->sleep_for(remaining());
      // The wait is for the next attempt, which the count already includes.
      return std::unexpected(out_of_time(backoff.attempt() + 1, retry_timeout));
    }
    clock->sleep_for(wait);
    // `current` is shared and const, so a copy is moved to the latest version. The next attempt
    // scans that version afresh, applying the condition and assignments to the rows as the
    // competing writer left them; reusing the old rewrite would lose those changes.
    Dataset refreshed = *current;
    VIMRA_TRY(refreshed.checkout_latest());
    current = std::make_shared<const Dataset>(std::move(refreshed));
  }
}

}  // namespace vimra
