#include "vimradb/table_merge_insert.h"

#include <atomic>

#include "platform/rt/pool.h"
#include "vimra-core/tasks.h"
#include "vimra-sqlplan/background.h"
#include "vimra/merge_insert/merge_insert.h"

namespace vimradb {

namespace {

Result<MergeInsertResult> finish(DatasetConsistencyWrapper& holder,
                                 vimra::Result<std::pair<vimra::Dataset, vimra::MergeStats>> done) {
  if (!done) holder.catch_up_after(done.error());
  auto merged = VIMRA_TRY(std::move(done));
  const uint64_t version = merged.first.version();
  holder.set_latest(std::move(merged.first));
  return MergeInsertResult{version, merged.second.num_inserted_rows, merged.second.num_updated_rows,
                           merged.second.num_deleted_rows};
}

// `source`, cut off once the caller abandoned the job (`state` 2): the attempt that is running
// reads no more of it and stops, where reading on would run a job nobody waits for over a
// source that may never end (and the program would wait for it at quit).
class AbandonableSource final : public sql::RecordBatchStream {
 public:
  AbandonableSource(sql::SendableRecordBatchStream source, std::shared_ptr<const std::atomic<int>> state)
      : schema_(source->schema()), source_(std::move(source)), state_(std::move(state)) {
    set_after_error(source_->after_error());
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    if (state_->load() == 2) {
      // The one item after the cut: nothing is read after it.
      set_after_error(rt::AfterError::End);
      return std::unexpected(sql::SqlError::execution("the merge insert was abandoned at its timeout"));
    }
    return source_->next();
  }
  void on_end() override { source_.reset(); }
  rt::SizeHint remaining() const override { return source_->size_hint(); }

  arrow::SchemaRef schema_;
  sql::SendableRecordBatchStream source_;
  std::shared_ptr<const std::atomic<int>> state_;
};

}  // namespace

Result<MergeInsertResult> merge_insert_table(DatasetConsistencyWrapper& holder, const MergeInsertRequest& request,
                                             std::unique_ptr<vimra::sqlplan::RecordBatchReader> new_rows) {
  // The job works on its own copy: the holder is free for other operations meanwhile.
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<const vimra::Dataset> dataset, holder.copy_for_change());
  VIMRA_ASSIGN_OR_RETURN(auto builder, vimra::MergeInsertBuilder::try_new(dataset, request.on));
  if (request.update_matched) {
    builder.when_matched(request.update_matched_condition
                             ? vimra::MatchedRowAction::update_if(*request.update_matched_condition)
                             : vimra::MatchedRowAction::update_all());
  }
  builder.when_not_matched(request.insert_not_matched ? vimra::TargetMissingAction::InsertAll
                                                      : vimra::TargetMissingAction::DoNothing);
  if (request.delete_not_matched_by_source) {
    if (request.delete_not_matched_by_source_condition) {
      VIMRA_ASSIGN_OR_RETURN(auto action, vimra::SourceMissingAction::delete_if(
                                              *dataset, *request.delete_not_matched_by_source_condition));
      builder.when_not_matched_by_source(std::move(action));
    } else {
      builder.when_not_matched_by_source(vimra::SourceMissingAction::delete_());
    }
  }
  if (request.timeout) builder.retry_timeout(*request.timeout);
  VIMRA_ASSIGN_OR_RETURN(vimra::MergeInsertJob job, builder.build_job());

  // 0: running, 1: a commit begun, 2: abandoned by the caller. A job the caller gave up on
  // reads no more of its source and begins no commit after; one that had begun one is waited
  // for, so the caller hears what became of its change (told "timed out", it would see the
  // change land all the same).
  auto state = std::make_shared<std::atomic<int>>(0);
  // The stream tells the reader's size hint.
  sql::SendableRecordBatchStream source =
      std::make_unique<AbandonableSource>(vimra::sqlplan::stream_from_reader(std::move(new_rows)), state);
  vimra::MergeRetryEnv env;
  env.may_commit = [state] {
    int seen = 0;
    return state->compare_exchange_strong(seen, 1) || seen == 1;
  };
  auto run = [job = std::move(job), source = std::make_shared<sql::SendableRecordBatchStream>(std::move(source)),
              env = std::move(env)]() { return job.execute_with_retries(std::move(*source), env); };
  if (!request.timeout) return finish(holder, run());
  const auto now = rt::now();
  const bool representable = *request.timeout < rt::Instant::max() - now;
  auto fut = rt::spawn(std::move(run));
  if (representable && !fut.wait_until(now + std::chrono::duration_cast<rt::Instant::duration>(*request.timeout))) {
    int seen = 0;
    if (state->compare_exchange_strong(seen, 2)) {
      // Abandoned before any commit: its source is cut, the job owns what it touches and
      // ends at its next pull; the handle stays.
      return std::unexpected(VimraDBError::runtime("merge insert timed out"));
    }
    // Its retries stop at the same deadline, so this wait ends with the commit it began.
  }
  return finish(holder, vimra::join(std::move(fut)));
}

}  // namespace vimradb
