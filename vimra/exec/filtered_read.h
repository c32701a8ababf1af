#pragma once
// The leaf plan node of every scan of 2.x data: reads the rows of a dataset's fragments with
// an optional filter, an optional row range counted before the filter and an optional
// scalar-index result (its child), spread over one or several output partitions.
//
// One execution builds one FilteredReadStream (the first partition polled builds it, the
// others find it): fragments are loaded, their row ranges planned, and one read task per
// fragment spawned ahead of the consumers; the partition streams run the batch tasks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/deletion.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-io/scheduler.h"
#include "vimra-table/row_id_sequence.h"
#include "vimra/exec/filtered_read_joins.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/exec/filtered_read_planning.h"
#include "vimra/exec/io_metrics.h"
#include "vimra/fragment/fragment.h"
#include "vimra-index/common/index_expr_result.h"
#include "vimra/exec/scan_settings.h"

namespace vimra {

// The decoded output of the index input.
struct IndexRowSelection {
  index::ResultKind kind = index::ResultKind::Exact;
  RowIdMask mask;
  // Never null; shared with the version's kept index list when the answer came as it is.
  std::shared_ptr<const RoaringBitmap> covered_fragments;
};

// The index input's first batch: 3 columns (binary mask lists, UInt32 kind, binary covered
// fragments), 2 rows. Every byte is checked: a damaged batch is an error.
Result<std::shared_ptr<const IndexRowSelection>> decode_index_batch(const arrow::RecordBatch& batch);

struct FilteredReadMetrics {
  std::shared_ptr<sql::Count> fragments_scanned, ranges_scanned, rows_scanned;
  IoMetrics io;
  static FilteredReadMetrics registered(sql::ExecutionPlanMetricsSet& set);
};

// The plan's rows cut into pieces of `piece_rows` rows (a multiple of its batch size; the
// last piece may hold fewer), in the order the plan reads them: each piece starts at a batch
// boundary of the whole plan, so the pieces' batches are the plan's batches.
std::vector<FragmentReadPlan> split_into_pieces(FragmentReadPlan plan, uint64_t piece_rows);

struct BatchScorer;

// Bytes per row of the schema's fixed-width columns (variable-width ones count nothing).
uint64_t fixed_row_bytes(const arrow::Schema& schema);

struct FragmentReadOutput {
  // Each batch comes filtered (and scored, when read_fragment was given a scorer) by the
  // task that decoded it. Null: the rows are in `ready`.
  BatchFutureStream batch_tasks;
  // The rows already read and filtered, last batch first.
  std::vector<arrow::RecordBatch> ready;
  arrow::SchemaRef output_schema;
  // A run whose every data file was held in memory: its reads cost no I/O.
  bool read_from_memory = false;
  // Set when the batch tasks read more rows each than a batch handed out holds: the plan
  // (its ranges sorted) and the batch size handed out, so that a batch task that fails is
  // read again a batch size at a time. `handed_out` counts the batch tasks handed on.
  std::shared_ptr<const FragmentReadPlan> again;
  uint64_t again_rows = 0;
  uint64_t handed_out = 0;
};

// Opens the fragment for the projection plus the filter's columns and starts nothing else:
// rows are read as the batch futures are pulled, each batch filtered and then scored (when
// `scorer` is given) in the task that decoded it, while its bytes are in that core's cache.
// With `again_rows` below the plan's batch size, the output keeps what reads a failed batch
// task again in batches of `again_rows` rows.
Result<FragmentReadOutput> read_fragment(FragmentReadPlan plan, std::shared_ptr<const BatchScorer> scorer = nullptr,
                                         uint64_t again_rows = 0);
// The plans' rows read on the calling thread, filtered and joined into `ready`. Every plan
// has the same projection and filter.
// Each plan's ranges are sorted, and may be moved out. With `keep_views`, a run without a
// filter whose fragments' files are all held in memory gives a batch per fragment over the
// held images instead, none of their values copied (the caller scores each where it lies).
Result<FragmentReadOutput> read_fragment_run(std::span<FragmentReadPlan> run, bool keep_views = false);
// One piece of a fragment (of at most one batch of rows) read and filtered on the calling
// thread, its pages read there too: the batch read_fragment would give for those rows.
Result<arrow::RecordBatch> read_fragment_piece(FragmentReadPlan plan);
// read_fragment_piece's batch scored, read and scored in parts of at most `part_rows` rows
// (0: as one) on the calling thread: each part's values are scored while its read has left
// them in this core's cache, and the parts' values are copied into one batch. The batch the
// piece read as one and then scored would give, in rows and values.
Result<arrow::RecordBatch> read_scored_piece(FragmentReadPlan plan, const BatchScorer& scorer, uint64_t part_rows);

// The rows of `batch` the filter keeps, reduced to `output_schema`.
Result<arrow::RecordBatch> apply_refine_filter(const arrow::RecordBatch& batch, const sql::PhysicalExpr& filter,
                                               const arrow::SchemaRef& output_schema);

// Work a parent node hands to the read it drives, done on each non-empty batch by the task
// that read it while the batch's bytes are still in that core's cache (the flat search's
// distances). The batches then have `schema`; the parent hands them on as its own output.
struct BatchScorer {
  std::function<Result<arrow::RecordBatch>(arrow::RecordBatch)> score;
  arrow::SchemaRef schema;
};

// What one hand-out of the stream holds, in order: one batch, or the batches of a run whose
// fragments' rows are kept where they lie (one batch each) rather than copied into one. A
// fragment of a run that fails holds its error in its place, among its run-mates' rows.
using FilteredBatches = std::vector<Result<arrow::RecordBatch>>;
// A hand-out task: run once, on any thread.
using FilteredBatchTask = std::function<Result<FilteredBatches>()>;
// The batches of a run under way.
using RunBatchesFuture = rt::Future<Result<FilteredBatches>>;
// A hand-out under way: read, decoded and filtered by the tasks that produce it.
class FilteredBatchFuture {
 public:
  static FilteredBatchFuture ready(arrow::RecordBatch batch);
  explicit FilteredBatchFuture(table_format::BatchFuture one) : one_(std::move(one)) {}
  explicit FilteredBatchFuture(RunBatchesFuture run) : run_(std::move(run)) {}
  // A batch whose read fails gives what `again` gives instead (its rows read again in
  // smaller batches, each with its rows or its error).
  FilteredBatchFuture&& with_read_again(std::function<FilteredBatches()> again) && {
    again_ = std::move(again);
    return std::move(*this);
  }

  bool valid() const { return one_ ? one_->valid() : run_ && run_->valid(); }
  void cancel() const;
  void wait(std::source_location where = std::source_location::current()) const;
  // Waits for the batches; taken once.
  Result<FilteredBatches> join();

 private:
  std::optional<table_format::BatchFuture> one_;
  std::optional<RunBatchesFuture> run_;
  std::function<FilteredBatches()> again_;
};

// A std::deque made on its first push. A deque allocates its map and a block when made,
// and most streams (a point lookup's, read as one run on the consumer's thread) never put
// anything in theirs: made at once, the stream's two and its partition's one cost a point
// lookup 6 of its ~450 allocations. The same bounds and order as the deque it holds.
template <typename T>
class DequeOnUse {
 public:
  bool empty() const { return !d_ || d_->empty(); }
  size_t size() const { return d_ ? d_->size() : 0; }
  T& front() { return d_->front(); }
  void push_back(T v) { made().push_back(std::move(v)); }
  void pop_front() { d_->pop_front(); }
  template <typename It>
  void insert_front(It first, It last) {
    auto& d = made();
    d.insert(d.begin(), first, last);
  }
  // Every item, front first (none when nothing was ever pushed).
  template <typename F>
  void for_each(F&& f) {
    if (d_) for (auto& v : *d_) f(v);
  }

 private:
  std::deque<T>& made() {
    if (!d_) d_.emplace();
    return *d_;
  }
  std::optional<std::deque<T>> d_;
};

class FilteredReadStream {
 public:
  // The fragment opens still under way are waited for: none outlives the stream.
  ~FilteredReadStream();
  static sql::Result<std::shared_ptr<FilteredReadStream>> try_new(std::shared_ptr<const Dataset> dataset,
                                                                  FilteredReadOptions options,
                                                                  sql::ExecutionPlanMetricsSet& metrics,
                                                                  std::shared_ptr<const IndexRowSelection> selection,
                                                                  const ScanSettings& settings,
                                                                  std::shared_ptr<const BatchScorer> scorer = nullptr,
                                                                  std::shared_ptr<QueryOpenedFiles> query_files = nullptr);
  sql::SendableRecordBatchStream partition_stream(const std::shared_ptr<FilteredReadStream>& self,
                                                  sql::ExecutionPlanMetricsSet& metrics, size_t partition);

  // The next batch task in fragment order, an error in a failed fragment's place, or the end.
  Result<std::optional<FilteredBatchTask>> next_task();
  // The same batch as a started computation: it is filtered and scored by the task that
  // decodes it, so no task of its own waits for the decode.
  Result<std::optional<FilteredBatchFuture>> next_future();

  // The batches' schema: the scorer's when there is one.
  const arrow::SchemaRef& output_schema() const { return scorer_ ? scorer_->schema : output_schema_; }
  // The most rows of a batch handed out; reads may be cut in larger batches.
  uint64_t output_batch_size() const { return output_batch_size_; }
  void partition_ended();

 private:
  FilteredReadThreadingMode threading_mode_;
  arrow::SchemaRef output_schema_;
  std::shared_ptr<const BatchScorer> scorer_;  // null: batches are handed out as read
  uint64_t output_batch_size_ = 1;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  FilteredReadMetrics metrics_;
  std::atomic<uint64_t> active_partitions_{0};
  std::atomic<bool> totals_added_{false};

  std::mutex mu_;  // the task stream
  size_t readahead_ = 1;
  // Runs of small fragments started and not yet handed on while their files are held in
  // memory: they wait on no I/O, so the cores bound them (with the batches the partitions
  // keep under way), not the store's I/O parallelism.
  size_t held_readahead_ = 1;
  // Whether the stream's first small plan read only held files (looked up once).
  std::atomic<bool> runs_held_{false};
  // Whether the first small plan's fragment was looked up in the opened-file cache: a stream
  // over held files starts its first runs under the bound of held runs, not the readahead.
  bool held_looked_up_ = false;
  // Rows per piece of a fragment read by several tasks (0: none); a fragment of at most
  // twice this many rows is read as one.
  uint64_t piece_rows_ = 0;
  // Bytes per row of the output's fixed-width columns: what bounds a run's join.
  uint64_t run_row_bytes_ = 0;
  // Rows per part of a scored piece (read_scored_piece).
  uint64_t scored_part_rows() const;
  // The plans in fragment order: the pieces of a split fragment first, then the planned list
  // from next_planned_ on. A run's task reads its plans in the list, not moved out of it.
  DequeOnUse<FragmentReadPlan> pieces_;
  std::shared_ptr<std::vector<FragmentReadPlan>> planned_;
  size_t next_planned_ = 0;
  bool plans_empty() const;
  FragmentReadPlan& front_plan();
  void pop_plan();
  // Reads started and not yet handed on, in plan order: a fragment read as a stream of
  // batches (`read`), or a run of small fragments, whose batches (none when no row is left)
  // are handed on as one hand-out under way without waiting for them (`run`).
  struct Outstanding {
    std::optional<rt::Future<Result<FragmentReadOutput>>> read;
    std::optional<RunBatchesFuture> run;
  };
  DequeOnUse<Outstanding> outstanding_;
  std::optional<FragmentReadOutput> current_;

  // What next_task and next_future hand out: a batch already read, or one under way; either
  // comes filtered and scored.
  struct NextBatch {
    std::optional<arrow::RecordBatch> ready;
    std::optional<table_format::BatchFuture> pending;
    std::optional<RunBatchesFuture> run;
    // For `pending`: what reads its rows again when it fails.
    std::function<FilteredBatches()> again;
  };
  Result<std::optional<NextBatch>> next_batch();
  // The steps of next_batch, under mu_. The next batch of the read handed on last (current_),
  // or none once it has no more, and then it is let go.
  Result<std::optional<NextBatch>> next_of_current();
  // The front plan, a piece, handed out as a batch under way.
  NextBatch start_piece();
  // Whether the front plan's read may start now: fewer reads are under way than the bound
  // for its kind (a run of held files, or any other read).
  bool room_for_front_plan();
  // The front plan cut into pieces, which then stand before the rest.
  void split_front_plan();
  // The front plan read as a stream of batches, by a task of its own.
  void start_fragment_read();
  // A run of small fragments from the front of the planned list, of at most `limit` rows,
  // started; a run that is the whole read is done here instead and handed out as it is.
  std::optional<NextBatch> start_run(uint64_t limit);
  // Reads started from the front of the plans until the readahead is reached, a piece is at
  // the front, or the plans end; a run that is the whole read is handed out as it is.
  std::optional<NextBatch> start_reads();
  static FilteredBatchFuture next_future_of(NextBatch next);
};

// A set of partition numbers: those below 64 as bits, the rest in a std::set. (A std::set
// alone made a node for the one partition of every query: an allocation of a point lookup's
// ~410.)
class PartitionSet {
 public:
  bool contains(size_t p) const { return p < 64 ? (low_ >> p & 1) != 0 : high_.contains(p); }
  void insert(size_t p) {
    if (p < 64) {
      low_ |= uint64_t{1} << p;
    } else {
      high_.insert(p);
    }
  }
  void clear() {
    low_ = 0;
    high_.clear();
  }

 private:
  uint64_t low_ = 0;
  std::set<size_t> high_;
};

// Where a FilteredReadExec's executions find the stream the first partition polled built.
struct FilteredReadSlot {
  std::mutex mu;
  std::shared_ptr<FilteredReadStream> stream;
  // The partitions whose streams the current execution has handed out.
  PartitionSet taken;
};

class FilteredReadExec final : public sql::ExecutionPlan {
 public:
  // With deleted rows `_rowid` is switched on. InvalidInput when nothing is selected;
  // NotSupported for a range after the filter; InvalidInput for a batch size or a
  // MultiplePartitions count of 0, and for a scan range together with an index input.
  static Result<std::shared_ptr<const FilteredReadExec>> try_new(std::shared_ptr<const Dataset> dataset,
                                                                 FilteredReadOptions options,
                                                                 sql::ExecutionPlanRef index_input,
                                                                 ScanSettings settings = ScanSettings::from_process());

  const FilteredReadOptions& options() const { return options_; }
  const sql::ExecutionPlanRef& index_input() const { return index_input_; }

  std::string name() const override { return "FilteredReadExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override;
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  using Slot = FilteredReadSlot;
  // execute, with `scorer` done on every batch by the task that read it. The caller keeps
  // `slot` (one per caller node), so its scored execution never shares a stream with a plain one.
  sql::Result<sql::SendableRecordBatchStream> execute_scored(size_t partition, const sql::TaskContextRef& ctx,
                                                             std::shared_ptr<const BatchScorer> scorer,
                                                             const std::shared_ptr<Slot>& slot) const;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

  FilteredReadExec(std::shared_ptr<const Dataset> dataset, FilteredReadOptions options, sql::PlanProperties properties,
                   std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics, sql::ExecutionPlanRef index_input,
                   ScanSettings settings);

 private:
  std::shared_ptr<const Dataset> dataset_;
  FilteredReadOptions options_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_;
  sql::ExecutionPlanRef index_input_;
  std::shared_ptr<Slot> running_stream_ = std::make_shared<Slot>();
  ScanSettings settings_;
};

}  // namespace vimra
