/*
 * Builds a merge insert's settings, runs one attempt of it and repeats attempts until a commit
 * holds or the limits are reached. The builder turns its params into a job, whose `execute` checks
 * the source's text, picks a path by schema and key index, and returns an uncommitted transaction
 * with its counts. On the path handled here, the writer pulls a classified join stream, and the
 * classifier fills shared, locked state that is complete once the write returns.
 * `execute_with_retries` replays the source for each attempt, commits the outcome, and after a
 * retryable conflict waits, moves to the latest version and merges again.
 */
#include "vimra/merge_insert/merge_insert.h"

#include <atomic>

#include <fmt/format.h>

#include "vimra-core/field.h"
#include "vimra-core/tasks.h"
#include "vimra-sqlplan/background.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/commit/commit.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/merge_insert/classify.h"
#include "vimra/merge_insert/columns.h"
#include "vimra/merge_insert/join.h"
#include "vimra/merge_insert/planner.h"
#include "vimra/merge_insert/source_replay.h"
#include "vimra/write/delete.h"
#include "vimra/write/text_check.h"
#include "vimra/write/write.h"

namespace vimra {

namespace {

// Every comparison option off: names and types only.
bool source_has_full_schema(const Dataset& dataset, const Schema& source) {
  SchemaMatchOptions options;
  // A source column that differs from the dataset's in nullability alone still counts as the same
  // column, so such a source is written as whole rows and not as a column subset.
  options.nullability = NullabilityRule::Ignore;
  return fields_match(source.fields, dataset.manifest->schema.fields, options);
}

// Row ids of the target (stable ids or addresses) as row addresses.
Result<RoaringBitmap64> ids_to_addresses(const Dataset& dataset, const RoaringBitmap64& ids) {
  // Without stable row ids a row's id is its address, so the set goes back unchanged and no index
  // is loaded.
  if ((dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) == 0) return ids;
  VIMRA_ASSIGN_OR_RETURN(auto index, load_row_id_index(dataset));
  RoaringBitmap64 out;
  for (uint64_t id : ids.to_vector()) {
    auto address = index->get(id);
    // A skipped id would leave the old row live beside its rewritten copy, so an id the index
    // lacks ends the attempt.
    if (!address) return std::unexpected(VimraError::internal(fmt::format("Row id {} is not in the row id index", id)));
    out.add(*address);
  }
  return out;
}

std::string matched_name(const MatchedRowAction& a, bool with_condition) {
  switch (a.kind) {
    case MatchedRowAction::Kind::UpdateAll: return "UpdateAll";
    case MatchedRowAction::Kind::DoNothing: return "DoNothing";
    case MatchedRowAction::Kind::UpdateIf: return with_condition ? fmt::format("UpdateIf({})", a.condition) : "UpdateIf";
  }
  return "";
}

// The condition of DeleteIf is left out here; `merge_params_debug` prints it itself.
std::string source_missing_name(const SourceMissingAction& a) {
  switch (a.kind) {
    case SourceMissingAction::Kind::Keep: return "Keep";
    case SourceMissingAction::Kind::Delete: return "Delete";
    case SourceMissingAction::Kind::DeleteIf: return "DeleteIf";
  }
  return "";
}

}  // namespace

// ---- actions, builder ----

Result<SourceMissingAction> SourceMissingAction::delete_if(const Dataset& dataset, std::string_view condition) {
  // The text is parsed against the dataset's columns when the action is made, so a malformed
  // condition fails before any job exists. `execute` later plans the stored expression against the
  // source's schema.
  auto planner = sqlplan::FilterPlanner::make(dataset.manifest->schema.to_arrow());
  auto parsed = planner->parse_filter(condition);
  if (!parsed) return std::unexpected(VimraError::invalid_input(std::make_shared<const BoxedError<VimraError>>(parsed.error())));
  auto optimized = planner->optimize_expr(*parsed);
  if (!optimized) return std::unexpected(VimraError::invalid_input(std::make_shared<const BoxedError<VimraError>>(optimized.error())));
  return SourceMissingAction{Kind::DeleteIf, *optimized};
}

Result<MergeInsertBuilder> MergeInsertBuilder::try_new(std::shared_ptr<const Dataset> dataset,
                                                       std::vector<std::string> on) {
  // Emptiness is the one thing checked here. A key column the source lacks comes to light when the
  // join is set up.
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
  // The action is kept as a flag: with anything but InsertAll, source rows without a target match
  // are dropped.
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
  // One setting that changes data is enough. DoNothing for matched rows beside InsertAll still
  // builds a job, which adds the source rows whose key is new and leaves the others alone.
  if (params_.when_matched.kind == MatchedRowAction::Kind::DoNothing && !params_.insert_not_matched &&
      params_.delete_not_matched_by_source.kind == SourceMissingAction::Kind::Keep) {
    return std::unexpected(
        VimraError::invalid_input("The merge insert job is not configured to change the data in any way"));
  }
  return MergeInsertJob(dataset_, params_);
}

std::string merge_params_line(std::string_view head, const MergeInsertParams& p, bool with_condition) {
  // For head "MergeInsert", keys a and b, UpdateAll, inserts on and Keep, this gives "MergeInsert:
  // on=[a, b], when_matched=UpdateAll, when_not_matched=InsertAll,
  // when_not_matched_by_source=Keep".
  return fmt::format("{}: on=[{}], when_matched={}, when_not_matched={}, when_not_matched_by_source={}", head,
                     fmt::join(p.on, ", "), matched_name(p.when_matched, with_condition),
                     p.insert_not_matched ? "InsertAll" : "DoNothing", source_missing_name(p.delete_not_matched_by_source));
}

std::string merge_params_debug(const MergeInsertParams& p) {
  std::vector<std::string> keys;
  for (const auto& k : p.on) keys.push_back(fmt::format("\"{}\"", k));
  std::string matched = p.when_matched.kind == MatchedRowAction::Kind::UpdateIf
                            ? fmt::format("UpdateIf(\"{}\")", p.when_matched.condition)
                            : matched_name(p.when_matched, false);
  // DeleteIf needs its condition set, as `delete_if` does, because it is dereferenced here without
  // a test.
  std::string by_source = p.delete_not_matched_by_source.kind == SourceMissingAction::Kind::DeleteIf
                              ? fmt::format("DeleteIf({})", p.delete_not_matched_by_source.condition->to_string())
                              : source_missing_name(p.delete_not_matched_by_source);
  return fmt::format(
      "MergeInsertParams {{ on: [{}], when_matched: {}, insert_not_matched: {}, delete_not_matched_by_source: {}, "
      "conflict_retries: {}, retry_timeout: {}ns, mem_wal_to_flush: {}, skip_auto_cleanup: {} }}",
      fmt::join(keys, ", "), matched, p.insert_not_matched, by_source, p.conflict_retries, p.retry_timeout.count(),
      p.mem_wal_to_flush ? "Some(..)" : "None", p.skip_auto_cleanup);
}

// ---- one attempt ----

Result<MergeInsertOutcome> MergeInsertJob::execute(sql::SendableRecordBatchStream source) const {
  // The schema is taken first because the next statement moves `source` into the wrapping stream.
  arrow::SchemaRef source_schema = source->schema();
  // The source's rows are checked as they come, whichever road the job then takes.
  source = sql::stream_from_fn(source_schema, [in = std::shared_ptr<sql::RecordBatchStream>(std::move(source))]()
                                                  -> sql::BatchResult {
    // An empty item is the end of the stream and passes through unchecked. The check runs as
    // batches are pulled, so bad text in a late batch fails the attempt after earlier rows may
    // have been written, though before anything is committed.
    auto item = VIMRA_TRY(in->next());
    if (item) {
      if (auto checked = check_text_is_utf8(*item); !checked) return std::unexpected(checked.error().into_sql_engine_error());
    }
    return item;
  });
  VIMRA_ASSIGN_OR_RETURN(Schema source_engine, Schema::try_from_arrow(*source_schema));
  const bool full_schema = source_has_full_schema(*dataset_, source_engine);
  // A searchable index on the key sends the job through the indexed join instead; the lookup
  // comes first, whatever the other conditions say.
  VIMRA_ASSIGN_OR_RETURN(auto key_index, find_key_index(*this));
  // The index found here serves this choice alone; `build_plan` looks it up again when it picks
  // the join.
  if (takes_full_schema_path(params_, key_index.has_value(), full_schema)) {
    return execute_full_schema_merge(dataset_, params_, std::move(source));
  }

  // Refusals before anything is read or written: the conditions, the output layout, then
  // what a column subset cannot do.
  sql::PhysicalExprRef delete_condition;
  if (params_.delete_not_matched_by_source.kind == SourceMissingAction::Kind::DeleteIf) {
    // The delete condition is planned under the source's plain column names. That fits because a
    // source with other columns than the dataset's is refused below whenever deletion is asked
    // for.
    auto planner = sqlplan::FilterPlanner::make(source_schema);
    VIMRA_ASSIGN_OR_RETURN(auto optimized, planner->optimize_expr(params_.delete_not_matched_by_source.condition));
    VIMRA_ASSIGN_OR_RETURN(delete_condition, planner->create_physical_expr(*optimized));
    VIMRA_TRY(check_merge_condition_is_boolean(*delete_condition, *source_schema, false));
  }
  sql::PhysicalExprRef update_condition;
  if (params_.when_matched.kind == MatchedRowAction::Kind::UpdateIf) {
    // This condition is still text, unlike the delete condition, so it is parsed here too, and
    // against the schema derived from the source's fields rather than the source's own.
    auto schema = condition_schema(source_schema->fields());
    auto planner = sqlplan::FilterPlanner::make(schema);
    VIMRA_ASSIGN_OR_RETURN(auto parsed, planner->parse_filter(params_.when_matched.condition));
    VIMRA_ASSIGN_OR_RETURN(auto optimized, planner->optimize_expr(parsed));
    VIMRA_ASSIGN_OR_RETURN(update_condition, planner->create_physical_expr(*optimized));
    VIMRA_TRY(check_merge_condition_is_boolean(*update_condition, *schema, true));
  }
  arrow::SchemaRef output_schema = source_schema;
  if (!full_schema) {
    // A column subset is written back into existing rows, so its batches carry the row address
    // last: source columns id and v become id, v, _rowaddr. A source that already has that name
    // would give two fields of one name.
    if (source_schema->field_with_name(kRowAddrColumn) != nullptr) {
      return std::unexpected(VimraError::arrow("Schema error: Unable to add field _rowaddr: a field of that name exists"));
    }
    arrow::Fields fields = source_schema->fields();
    fields.push_back(row_addr_field());
    output_schema = std::make_shared<arrow::Schema>(fields);
  }
  // The subset branch below never reads `deleted`, so without this refusal the rows to delete
  // would silently stay.
  if (!full_schema && params_.delete_not_matched_by_source.kind != SourceMissingAction::Kind::Keep) {
    return std::unexpected(VimraError::not_supported(
        "Deleting rows from the target table when there is no match in the source table is not supported when the "
        "source data has a different schema than the target data"));
  }

  VIMRA_ASSIGN_OR_RETURN(auto joined, build_plan(std::move(source), full_schema));
  // The processor is moved into the stream and works while the write pulls it. Shared ownership
  // lets this function read the counts and the deleted rows afterwards, and the locks guard them
  // against the stream's side.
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
    // This write drives the join and the classification by pulling their stream. It must finish
    // before `deleted` is read, or rows replaced in later batches would be missed.
    VIMRA_ASSIGN_OR_RETURN(auto written,
                           write_fragments_internal(dataset_.get(), *dataset_->object_store, dataset_->base,
                                                    dataset_->manifest->schema, sqlplan::engine_stream(std::move(classified)),
                                                    WriteParams{}));
    // Blob columns need move stable row ids, which these write options leave off: the write
    // refuses them before it writes a blob part.
    VIMRA_CHECK(!written.blob, "a merge insert's write has no blob part");
    update.new_fragments = std::move(written.default_fragments);
    RoaringBitmap64 ids;
    {
      std::lock_guard lock(*deleted_mu);
      ids = *deleted;
    }
    // The classifier gathers row ids, but deletion works on addresses, and the two differ when the
    // dataset has stable row ids.
    VIMRA_ASSIGN_OR_RETURN(RoaringBitmap64 addresses, ids_to_addresses(*dataset_, ids));
    VIMRA_ASSIGN_OR_RETURN(op::Delete del, delete_fragment_rows(*dataset_, addresses, ""));
    // Fragments that keep some rows come back updated, while those left with none are listed by id
    // for removal. With 3 updates and 2 inserts, the new fragments hold 5 rows and 3 old ones are
    // marked deleted.
    update.updated_fragments = std::move(del.updated_fragments);
    update.removed_fragment_ids = std::move(del.deleted_fragment_ids);
    affected = RowIdTreeMap::from_roaring64(addresses);
  } else {
    // Here the changes go in column by column, so the update also names the fields it modified,
    // and `affected` stays empty.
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
  // The transaction names the version this attempt read, which lets the commit tell what other
  // writers have changed since.
  return MergeInsertOutcome{Transaction::create(dataset_->version(), Operation(std::move(update))), std::move(affected),
                            counted};
}

// ---- the retry loop ----

namespace {

std::string timeout_message(uint32_t attempts, std::chrono::nanoseconds timeout) {
  // A timeout of 1500000000 ns after 2 attempts reads "Attempted 2 times, but failed on
  // retry_timeout of 1.500 seconds."
  const float seconds = static_cast<float>(static_cast<double>(timeout.count()) / 1e9);
  return fmt::format("Attempted {} times, but failed on retry_timeout of {:.3f} seconds.", attempts, seconds);
}

// Runs `f` on the task pool and waits at most until `deadline`; none when it passed first,
// after `drop` told the work to stop. Only for work that publishes nothing: what it leaves
// behind is unreferenced.
template <typename T, typename F>
std::optional<Result<T>> run_until(std::optional<rt::Instant> deadline, F f, const std::function<void()>& drop) {
  // Without a deadline the work runs on the calling thread and `drop` is never called.
  if (!deadline) return f();
  auto fut = rt::spawn(std::move(f));
  if (!fut.wait_until(*deadline)) {
    drop();  // the work owns what it touches and ends at its next pull of the source
    return std::nullopt;
  }
  return join(std::move(fut));
}

// `source`, cut off once `dropped` is set: an attempt dropped at its deadline reads no more
// of it, and so stops instead of running on unseen.
sql::SendableRecordBatchStream until_dropped(sql::SendableRecordBatchStream source,
                                             std::shared_ptr<std::atomic<bool>> dropped) {
  auto schema = source->schema();
  return sql::stream_from_fn(
      std::move(schema), [source = std::shared_ptr<sql::RecordBatchStream>(std::move(source)), dropped]() -> sql::BatchResult {
        // The flag is looked at once per pull, so a batch already being produced is still
        // finished.
        if (dropped->load()) return std::unexpected(sql::SqlError::execution("the merge insert attempt was dropped"));
        return source->next();
      });
}

// `now` + `left`, or none when the sum is past what the clock can hold (no limit then).
std::optional<rt::Instant> deadline_after(rt::Instant now, std::chrono::nanoseconds left) {
  // The room left on the clock is compared with `left` before adding, since adding a huge timeout
  // to `now` first would overflow. A timeout of the largest nanosecond count therefore means no
  // limit.
  const auto room = rt::Instant::max() - now;
  if (left >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return std::nullopt;
  return now + std::chrono::duration_cast<rt::Instant::duration>(left);
}

}  // namespace

Result<std::pair<Dataset, MergeStats>> MergeInsertJob::execute_with_retries(sql::SendableRecordBatchStream source,
                                                                            const MergeRetryEnv& env) const {
  const rt::Instant start = env.now();
  VIMRA_ASSIGN_OR_RETURN(auto replay, build_source_replay(std::move(source), params_.conflict_retries, env.on_spill_dir));
  auto current = std::make_shared<const Dataset>(*dataset_);
  SlotBackoff backoff;
  const auto timeout = params_.retry_timeout;
  auto deadline_for = [&](uint32_t attempt) -> std::optional<rt::Instant> {
    // The first attempt has no deadline, so a merge that takes longer than the whole timeout can
    // still commit if it meets no conflict.
    if (attempt == 0) return std::nullopt;
    auto elapsed = env.now() - start;
    // The timeout spans the whole call, not one attempt: with 30 s allowed and 12 s gone, the
    // deadline lies 18 s ahead. Once the time is used up, `left` is held at zero rather than going
    // negative. Elapsed time comes from the environment's clock, while the deadline is set on the
    // runtime's clock, which the waits use.
    auto left = elapsed > timeout ? std::chrono::nanoseconds(0)
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - elapsed);
    return deadline_after(rt::now(), left);
  };
  for (;;) {
    const uint32_t attempt = backoff.attempt();
    VIMRA_ASSIGN_OR_RETURN(auto stream, replay->next());
    if (!stream) return std::unexpected(VimraError::internal("The merge insert source can be read only once"));
    // The job is built on `current`, not on this object's dataset, so a later attempt classifies
    // against the rows a competing writer has committed.
    MergeInsertJob job(current, params_);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto executed = run_until<MergeInsertOutcome>(
        deadline_for(attempt),
        [job, s = std::make_shared<sql::SendableRecordBatchStream>(until_dropped(std::move(*stream), dropped))]() {
          return job.execute(std::move(*s));
        },
        [dropped] { dropped->store(true); });
    if (!executed) return std::unexpected(VimraError::too_much_write_contention(timeout_message(attempt + 1, timeout)));
    VIMRA_ASSIGN_OR_RETURN(MergeInsertOutcome outcome, std::move(*executed));
    outcome.stats.num_attempts = attempt + 1;
    if (env.before_commit) env.before_commit(attempt);

    CommitConfig config;
    // These are the commit's own retries against the same merge result, apart from
    // `conflict_retries`, which counts reruns of the whole merge.
    config.num_retries = 20;
    config.skip_auto_cleanup = params_.skip_auto_cleanup;
    // A commit is not abandoned at the deadline: one dropped midway may still publish its
    // version, and the caller would hear of a failure for a change that holds. It is not
    // begun once the deadline has passed; a conflict it meets after that is the timeout.
    const auto commit_deadline = deadline_for(attempt);
    // A refusal by `may_commit` is reported as the timeout too, and it can stop even the first
    // attempt, which has no deadline.
    if ((commit_deadline && rt::now() >= *commit_deadline) || (env.may_commit && !env.may_commit())) {
      return std::unexpected(VimraError::too_much_write_contention(timeout_message(attempt + 1, timeout)));
    }
    // The lambda catches the macro's early return, so a failed commit lands in `committed` and its
    // kind can be examined instead of leaving the function.
    auto committed = [&]() -> Result<Dataset> {
      VIMRA_ASSIGN_OR_RETURN(CommittedVersion v,
                             commit_transaction(*current, *current->object_store, *current->commit_handler,
                                                outcome.transaction, ManifestBuildOptions{}, config,
                                                current->manifest_location.naming_scheme, outcome.affected_rows));
      // The new version's dataset keeps the store, commit handler and other settings of the
      // current one; the manifest and its location are replaced.
      Dataset next = *current;
      next.manifest = std::make_shared<const table_format::Manifest>(std::move(v.manifest));
      next.manifest_location = std::move(v.location);
      return next;
    }();
    if (committed) return std::pair<Dataset, MergeStats>(std::move(*committed), outcome.stats);
    VimraError error = std::move(committed.error());
    if (error.kind() != VimraError::Kind::RetryableCommitConflict) return std::unexpected(std::move(error));
    // Attempts count from zero, so 2 retries allow attempts 0, 1 and 2, and a conflict on attempt
    // 2 ends the loop. With 0 retries the first conflict is final.
    if (attempt >= params_.conflict_retries) {
      return std::unexpected(
          VimraError::too_much_write_contention(fmt::format("Attempted {} retries.", params_.conflict_retries)));
    }
    // This also covers the first attempt, which ran without a deadline: if it overran the timeout
    // and then met a conflict, no second one begins.
    if (env.now() - start > timeout) {
      return std::unexpected(VimraError::too_much_write_contention(timeout_message(attempt + 1, timeout)));
    }
    // The backoff unit is set once, from how long the first merge and its commit took, so waits
    // scale with the size of the job.
    if (attempt == 0) {
      auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.now() - start).count();
      backoff.set_unit(SlotBackoff::unit_from_elapsed(static_cast<uint64_t>(elapsed_ms)));
    }
    // Asking for the backoff also moves the attempt number on, so the deadline below is the next
    // attempt's and is not skipped as it would be for attempt 0.
    auto wait = std::chrono::milliseconds(backoff.next_backoff().count());
    auto wait_deadline = deadline_for(backoff.attempt());
    // When the wait would run past the deadline, the remaining time is slept out and the call then
    // fails without starting another merge.
    if (wait_deadline && rt::now() + wait > *wait_deadline) {
      env.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(*wait_deadline - rt::now()));
      return std::unexpected(VimraError::too_much_write_contention(timeout_message(backoff.attempt() + 1, timeout)));
    }
    env.sleep(wait);
    // `current` points to a const dataset that jobs share, so a copy is moved to the latest
    // version and then put in its place.
    Dataset refreshed = *current;
    VIMRA_TRY(refreshed.checkout_latest());
    current = std::make_shared<const Dataset>(std::move(refreshed));
  }
}

}  // namespace vimra
