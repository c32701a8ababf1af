#pragma once
// Merge-insert (upsert): source rows joined with a dataset on key columns; matched target
// rows are updated, unmatched source rows inserted and target rows the source lacks kept or
// deleted, as the job's actions say. One attempt (`MergeInsertJob::execute`) writes the new
// files and hands back an uncommitted Update; `execute_with_retries` commits it and redoes
// the whole attempt on the newest version when another writer's commit conflicts.
//
// A source with the dataset's whole schema, a matched action and target-only rows kept goes
// through one plan ending in the write node (planner.h). Every other attempt goes through
// the joined stream (join.h, indexed_join.h): the source (build side of a hash join, held in
// memory) against a scan of the target, classified batch by batch (classify.h). A source
// with every column of the dataset writes whole rows as new fragments and marks the old rows
// deleted; a source with only some columns rewrites those columns of the fragments it
// touches (one new data file per fragment, columns.h) and writes new rows as new fragments.
// The retry loop reads the source again for every attempt (source_replay.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rt/clock.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/expr.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// What happens to a target row that a source row matches.
struct MatchedRowAction {
  enum class Kind : uint8_t { UpdateAll, UpdateIf, DoNothing };
  Kind kind = Kind::DoNothing;
  std::string condition;  // UpdateIf: SQL over `source.<col>` and `target.<col>`, parsed per attempt

  static MatchedRowAction update_all() { return {Kind::UpdateAll, {}}; }
  static MatchedRowAction do_nothing() { return {Kind::DoNothing, {}}; }
  static MatchedRowAction update_if(std::string_view condition) { return {Kind::UpdateIf, std::string(condition)}; }
};

// What happens to a source row without a matching target row.
enum class TargetMissingAction : uint8_t { InsertAll, DoNothing };

// What happens to a target row that no source row matches.
struct SourceMissingAction {
  enum class Kind : uint8_t { Keep, Delete, DeleteIf };
  Kind kind = Kind::Keep;
  sql::ExprRef condition;  // DeleteIf: parsed and simplified against the dataset's schema

  static SourceMissingAction keep() { return {Kind::Keep, nullptr}; }
  static SourceMissingAction delete_() { return {Kind::Delete, nullptr}; }
  // InvalidInput wrapping the planner's error when the text does not parse or type-check.
  static Result<SourceMissingAction> delete_if(const Dataset& dataset, std::string_view condition);
};

struct MergeInsertParams {
  std::vector<std::string> on;
  MatchedRowAction when_matched;
  bool insert_not_matched = true;
  SourceMissingAction delete_not_matched_by_source;
  uint32_t conflict_retries = 10;
  std::chrono::nanoseconds retry_timeout = std::chrono::seconds(30);
  std::optional<MemWal> mem_wal_to_flush;
  bool skip_auto_cleanup = false;
};

struct MergeStats {
  uint64_t num_inserted_rows = 0;
  uint64_t num_updated_rows = 0;
  uint64_t num_deleted_rows = 0;
  uint32_t num_attempts = 0;
  uint64_t bytes_written = 0;
  uint64_t num_files_written = 0;
};

// One attempt's uncommitted result.
struct MergeInsertOutcome {
  Transaction transaction;
  std::optional<RowIdTreeMap> affected_rows;  // rows updated or deleted (whole-row writes only)
  MergeStats stats;
};

// What the retry loop takes from its surroundings; tests replace the waits and may act
// between an attempt and its commit.
struct MergeRetryEnv {
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { rt::sleep(d); };
  // The time the retry budget and the backoff are measured in.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Called with the attempt number (from 0) after the attempt's files are written and
  // before its commit.
  std::function<void(uint32_t)> before_commit;
  // Asked right before each commit is begun: false ends the run with the timeout's error and
  // nothing committed (a caller that stopped waiting must not see its change land after).
  std::function<bool()> may_commit;
  // Called with the spill folder when the source goes through one.
  std::function<void(const std::string&)> on_spill_dir;
};

class MergeInsertJob {
 public:
  MergeInsertJob(std::shared_ptr<const Dataset> dataset, MergeInsertParams params)
      : dataset_(std::move(dataset)), params_(std::move(params)) {}

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const MergeInsertParams& params() const { return params_; }

  // One attempt over `source` (read once); nothing is committed.
  Result<MergeInsertOutcome> execute(sql::SendableRecordBatchStream source) const;
  // Attempts and commits until one commit holds, within `conflict_retries` and
  // `retry_timeout`; the dataset at the committed version and that attempt's counters.
  // A source that announces exactly one batch (its size hint) is held in memory for the
  // retries; any other is spilled.
  Result<std::pair<Dataset, MergeStats>> execute_with_retries(sql::SendableRecordBatchStream source,
                                                              const MergeRetryEnv& env = {}) const;

  // The joined stream of one attempt: through the key column's scalar index when target rows
  // the source lacks are kept and `find_key_index` finds one, else `join_with_target`.
  Result<sql::SendableRecordBatchStream> build_plan(sql::SendableRecordBatchStream source, bool full_schema) const;
  // The same layout with the target rows found through `index` on the single key column and
  // taken by row id, beside a scan of the fragments the index does not cover; null keys
  // match each other.
  Result<sql::SendableRecordBatchStream> indexed_join(sql::SendableRecordBatchStream source,
                                                      const table_format::IndexMetadata& index) const;

  // The source beside the target rows with equal keys: source columns, "target_"-prefixed
  // target columns (all of them for a full-schema source, else the source's), the target's
  // `_rowid`, and for a partial source its `_rowaddr`.
  Result<sql::SendableRecordBatchStream> join_with_target(sql::SendableRecordBatchStream source,
                                                          bool full_schema) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
};

// The scalar index of the job's single key column that a search can use; none for several
// keys (without looking) or when the column has none.
Result<std::optional<table_format::IndexMetadata>> find_key_index(const MergeInsertJob& job);

class MergeInsertBuilder {
 public:
  // InvalidInput "A merge insert operation must specify at least one on key" for no key.
  static Result<MergeInsertBuilder> try_new(std::shared_ptr<const Dataset> dataset, std::vector<std::string> on);

  MergeInsertBuilder& when_matched(MatchedRowAction action);
  MergeInsertBuilder& when_not_matched(TargetMissingAction action);
  MergeInsertBuilder& when_not_matched_by_source(SourceMissingAction action);
  MergeInsertBuilder& retry_timeout(std::chrono::nanoseconds timeout);
  MergeInsertBuilder& conflict_retries(uint32_t retries);
  MergeInsertBuilder& skip_auto_cleanup(bool skip);

  // InvalidInput "The merge insert job is not configured to change the data in any way"
  // when no action changes anything. The builder stays usable.
  Result<MergeInsertJob> build_job() const;

  const MergeInsertParams& params() const { return params_; }

 private:
  MergeInsertBuilder(std::shared_ptr<const Dataset> dataset, MergeInsertParams params)
      : dataset_(std::move(dataset)), params_(std::move(params)) {}
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
};

// The UInt8 action of a joined row, in the column "action": 0 nothing, 1 update, 2 insert,
// 3 delete.
inline constexpr uint8_t kActionNothing = 0;
inline constexpr uint8_t kActionUpdate = 1;
inline constexpr uint8_t kActionInsert = 2;
inline constexpr uint8_t kActionDelete = 3;
inline constexpr std::string_view kActionColumn = "action";

// "{head}: on=[id], when_matched=UpdateIf(cond), when_not_matched=InsertAll,
// when_not_matched_by_source=Keep": the one-line text of the merge plan nodes; the UpdateIf
// condition only `with_condition`.
std::string merge_params_line(std::string_view head, const MergeInsertParams& params, bool with_condition);
// "MergeInsertParams { on: [\"id\"], when_matched: ..., skip_auto_cleanup: false }"
std::string merge_params_debug(const MergeInsertParams& params);

}  // namespace vimra
