/*
 * Searches the deltas of a vector index for nearest neighbours with two plan nodes. The first
 * opens each index and emits one row for it, the ranked partition ids and the index uuid; the
 * second reads those rows and searches the partitions. A search has an early phase over the first
 * minimum_nprobes partitions and a late phase that runs only if all indices together found fewer
 * than k rows. The phases are joined by one EarlySearchState per execution: each expected index
 * must either arrive at its wait or leave it, or the others stay parked until the output is
 * dropped and cancels the wait.
 */
#include "vimra/exec/ann.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/channel.h"
#include "platform/rt/pool.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-linalg/normalize.h"
#include "vimra/exec/fts_frame.h"
#include "vimra/exec/knn.h"
#include "vimra/index/index_search.h"
#include "vimra/index/vector_index_open.h"

namespace vimra {

namespace {

std::string nprobes_debug(const std::optional<uint64_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; }

// Prints the length of the key in place of its values, so the text stays short for long vectors; a
// missing key shows as 0 values.
std::string query_debug(const index::VectorQuery& q) {
  return fmt::format(
      "Query {{ column: \"{}\", key: [{} values], k: {}, lower_bound: {}, upper_bound: {}, minimum_nprobes: {}, "
      "maximum_nprobes: {}, ef: {}, refine_factor: {}, metric_type: {}, use_index: {} }}",
      q.column, q.key ? q.key->length() : 0, q.k, q.lower_bound ? fmt::format("Some({})", *q.lower_bound) : "None",
      q.upper_bound ? fmt::format("Some({})", *q.upper_bound) : "None", q.minimum_nprobes,
      nprobes_debug(q.maximum_nprobes), nprobes_debug(q.ef),
      q.refine_factor ? fmt::format("Some({})", *q.refine_factor) : "None", linalg::to_string(q.metric_type),
      q.use_index);
}

// The query as an index of this distance searches it: a Cosine index gets a unit-length copy
// of the key, the caller's query is left as it is.
Result<index::VectorQuery> query_for(const index::VectorSearchIndex& index, const index::VectorQuery& query) {
  // The copy is needed because one query is shared by the works of all partitions and indices,
  // which may run at the same time and may differ in distance type.
  index::VectorQuery copy = query;
  if (index.metric_type() == linalg::DistanceType::Cosine && copy.key) {
    copy.key = VIMRA_TRY(linalg::normalize_vector(*copy.key));
  }
  return copy;
}

// A window of 0 counts as 1, so a phase can always move forward.
size_t window_of(size_t n) { return std::max<size_t>(n, 1); }

// Works run one after another on the pulling task, in order: what a window of one does,
// without handing each one to another task and waiting for it.
class InlineWorks final : public Stream<arrow::RecordBatch> {
 public:
  explicit InlineWorks(BoxStream<Work<arrow::RecordBatch>> source) : source_(std::move(source)) {}

 protected:
  // Runs one work per pull, so nothing is started ahead of the reader and each work sees all that
  // the ones before it recorded. A work that fails gives its error as the item of that pull.
  result_type pull() override {
    auto work = VIMRA_TRY(source_->next());
    if (!work) return std::optional<arrow::RecordBatch>();
    auto result = VIMRA_TRY((*work)());
    return std::optional<arrow::RecordBatch>(std::move(result));
  }
  // Lets go of the works, and of the indices and states they capture, as soon as the stream is
  // over.
  void on_end() override { source_.reset(); }

 private:
  BoxStream<Work<arrow::RecordBatch>> source_;
};

// Searches of fewer values than this (rows x dimension over the partitions of one phase)
// cost less than handing them to other tasks and waking the caller: they run inline.
constexpr uint64_t kInlineSearchValues = uint64_t{1} << 23;

// The values the partitions [first, last) of `ids` hold; partitions the model does not
// describe count as none.
uint64_t phase_values(const index::VectorSearchIndex& index, const arrow::UInt32Array& ids, uint64_t first,
                      uint64_t last) {
  const index::IvfModel& model = index.ivf_model();
  // A dimension of 0 counts as 1, which also keeps the division in the overflow check below valid.
  const uint64_t dim = std::max<uint64_t>(model.dimension(), 1);
  uint64_t rows = 0;
  // The range may reach past the ranked ids; it is cut at their end.
  for (uint64_t i = first; i < last && i < static_cast<uint64_t>(ids.length()); ++i) {
    const uint32_t p = ids.value(static_cast<int64_t>(i));
    if (p < model.lengths.size()) rows += model.lengths[p];
  }
  // Saturates where the product would wrap, so a huge phase can't pass for a small one. At
  // dimension 128 the inline limit of 2^23 values is reached by 65536 rows.
  return rows > std::numeric_limits<uint64_t>::max() / dim ? std::numeric_limits<uint64_t>::max() : rows * dim;
}

// A window of `n` over the works, or the works inline when one at a time is all the window
// allows or the phase is small.
BoxStream<arrow::RecordBatch> phase_window(BoxStream<Work<arrow::RecordBatch>> source, size_t n, bool small) {
  // Both forms give the results in the order of the works; they differ only in where the works run
  // and how many overlap.
  if (n <= 1 || small) return std::make_unique<InlineWorks>(std::move(source));
  return ordered_window<arrow::RecordBatch>(std::move(source), n);
}

// The search of one partition, as both phases run it; of the partition `held` holds when it
// holds one.
Work<arrow::RecordBatch> partition_work(index::VectorSearchIndexRef index, uint32_t partition_id,
                                        const index::VectorQuery& query, index::PreFilterRef prefilter,
                                        std::shared_ptr<AnnSearchMetrics> metrics,
                                        std::shared_ptr<EarlySearchState> state, bool late,
                                        index::HeldPartition held = {}) {
  // The work owns all it needs, because it may run on another task after the caller has returned.
  // It is mutable since `held` is given away when it runs.
  return [index = std::move(index), partition_id, query, prefilter = std::move(prefilter),
          metrics = std::move(metrics), state = std::move(state), late,
          held = std::move(held)]() mutable -> Result<arrow::RecordBatch> {
    sql::ScopedTimer timer(metrics->elapsed_compute);
    VIMRA_ASSIGN_OR_RETURN(index::VectorQuery copy, query_for(*index, query));
    // Early partitions are not counted here: the IndexSearchStream constructor has already added
    // them in one step.
    if (late) metrics->partitions_searched->add(1);
    // A held entry goes straight to the search and is given up with it. Without one, the index
    // looks the partition up by its id.
    auto found = held.entry != nullptr
                     ? index->search_in_held_partition(partition_id, std::exchange(held, {}), copy, prefilter,
                                                       *metrics->collector)
                     : index->search_in_partition(partition_id, copy, prefilter, *metrics->collector);
    if (!found) {
      return std::unexpected(VimraError::execution(fmt::format("Failed to calculate KNN: {}", found.error().to_string())));
    }
    const uint64_t rows = static_cast<uint64_t>(found->num_rows());
    metrics->output_rows->add(rows);
    // An early search hands over its row ids, since the shortcut batch must later leave them out.
    // A late search only raises the found counter, which is what stops late_partition_search from
    // handing out more positions.
    if (late) {
      state->add_found(rows);
    } else if (found->num_columns() >= 2) {
      // Column 1 holds the row ids and column 0 the distances, the same layout that shortcut_batch
      // builds.
      state->collect(arrow::as<arrow::UInt64Array>(*found->column(1)));
    }
    return std::move(*found);
  };
}

// Items of a window as a plain stream that reports through `on_end` once it is over.
template <typename F>
class EndingStream final : public Stream<arrow::RecordBatch> {
 public:
  EndingStream(BoxStream<arrow::RecordBatch> inner, F on_end) : inner_(std::move(inner)), on_end_(std::move(on_end)) {}

 protected:
  result_type pull() override { return inner_->next(); }
  // The inner stream is released first, so its works are gone by the time the callback reports the
  // end.
  void on_end() override {
    inner_.reset();
    on_end_();
  }

 private:
  BoxStream<arrow::RecordBatch> inner_;
  F on_end_;
};

}  // namespace

// Rows to fetch for `k` results that are refined afterwards: k = 10 with factor 3 gives 30, and no
// factor counts as 1. A product that would overflow becomes the largest uint64; a factor of 0
// gives 0 and is kept out of the division.
uint64_t ann_fetch(uint64_t k, std::optional<uint32_t> factor) {
  const uint64_t f = factor.value_or(1);
  if (f != 0 && k > std::numeric_limits<uint64_t>::max() / f) return std::numeric_limits<uint64_t>::max();
  return k * f;
}

// One row stands for one index: its partition ids in rank order as a list, next to its uuid. Both
// ends of the exchange find the columns by these names. The schema is built once and shared by all
// callers.
const arrow::SchemaRef& ivf_partition_schema() {
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("__ivf_part_id", arrow::list(arrow::field("item", arrow::uint32(), false)), false),
      arrow::field("__index_uuid", arrow::utf8(), false)});
  return schema;
}

// ---- the ranking node ----

ANNIvfPartitionExec::ANNIvfPartitionExec(std::shared_ptr<const Dataset> dataset, std::vector<std::string> index_uuids,
                                         index::VectorQuery query)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      index_uuids_(std::move(index_uuids)),
      properties_(sql::EquivalenceProperties(ivf_partition_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {}

Result<std::shared_ptr<const ANNIvfPartitionExec>> ANNIvfPartitionExec::try_new(std::shared_ptr<const Dataset> dataset,
                                                                               std::vector<std::string> index_uuids,
                                                                               index::VectorQuery query) {
  VIMRA_TRY(check_vector_column_type(*dataset->manifest->schema.to_arrow(), query.column));
  // display() takes the first uuid without a check and relies on the list not being empty.
  if (index_uuids.empty()) {
    return std::unexpected(VimraError::execution("ANNIVFPartitionExec node: no index found for query"));
  }
  return std::shared_ptr<const ANNIvfPartitionExec>(
      new ANNIvfPartitionExec(std::move(dataset), std::move(index_uuids), std::move(query)));
}

sql::Result<sql::ExecutionPlanRef> ANNIvfPartitionExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("ANNIVFPartitionExec node does not accept children"));
  // With no children to replace, the node can stand for itself. The cast is needed because a const
  // method gets a pointer to const from shared_from_this().
  return std::const_pointer_cast<sql::ExecutionPlan>(shared_from_this());
}

sql::Result<sql::Statistics> ANNIvfPartitionExec::statistics() const {
  sql::Statistics s = sql::Statistics::new_unknown(*schema());
  s.num_rows = sql::Precision<size_t>::exact(static_cast<size_t>(query_.minimum_nprobes));
  return s;
}

sql::Result<sql::Statistics> ANNIvfPartitionExec::partition_statistics(std::optional<size_t> partition) const {
  // The node has the single partition 0. Passing no partition asks about the whole node and gives
  // the same unknown statistics.
  if (partition && *partition >= 1) {
    return std::unexpected(
        sql::SqlError::internal(fmt::format("Invalid partition index: {}, the partition count is {}", *partition, 1)));
  }
  return sql::Statistics::new_unknown(*schema());
}

std::string ANNIvfPartitionExec::display(sql::DisplayFormatType t) const {
  const std::string sep = t == sql::DisplayFormatType::TreeRender ? "\n" : ", ";
  const std::string head = t == sql::DisplayFormatType::TreeRender ? "ANNIvfPartition\n" : "ANNIvfPartition: ";
  // Only the first uuid is printed; `deltas` tells how many indices there are.
  return fmt::format("{}uuid={}{}minimum_nprobes={}{}maximum_nprobes={}{}deltas={}", head, index_uuids_.front(), sep,
                     query_.minimum_nprobes, sep, nprobes_debug(query_.maximum_nprobes), sep, index_uuids_.size());
}

std::string ANNIvfPartitionExec::debug_string() const {
  return fmt::format("ANNIvfPartitionExec {{ dataset: Dataset {{ uri: \"{}\", version: {} }}, query: {}, index_uuids: [{}], "
                     "properties: .., metrics: .. }}",
                     dataset_->uri, dataset_->version(), query_debug(query_), fmt::join(index_uuids_, ", "));
}

sql::Result<sql::SendableRecordBatchStream> ANNIvfPartitionExec::execute(size_t partition,
                                                                         const sql::TaskContextRef&) const {
  auto collector = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  sql::MetricBuilder builder(*metrics_, partition);
  auto ranked = builder.counter("partitions_ranked");
  auto deltas = builder.counter("deltas_searched");
  builder.start_timestamp()->record();
  auto baseline = std::make_shared<sql::BaselineMetrics>(*metrics_, partition);
  // Counted when the plan is executed, before any index has been opened.
  deltas->add(index_uuids_.size());

  std::vector<Work<arrow::RecordBatch>> works;
  for (const std::string& uuid : index_uuids_) {
    works.emplace_back([dataset = dataset_, query = query_, uuid, collector, ranked,
                        baseline]() -> Result<arrow::RecordBatch> {
      // Opening comes before the timer starts, so time spent loading the index does not count as
      // compute time.
      VIMRA_ASSIGN_OR_RETURN(auto index, dataset->open_vector_index(query.column, uuid, *collector));
      sql::ScopedTimer timer(baseline->elapsed_compute());
      VIMRA_ASSIGN_OR_RETURN(index::VectorQuery copy, query_for(*index, query));
      ranked->add(index->total_partitions());
      auto found = index->find_partitions(copy);
      if (!found) {
        return std::unexpected(VimraError::execution(fmt::format("Failed to find partitions: {}", found.error().to_string())));
      }
      // Two offsets make a list array of one row: with 20 ranked partitions they are {0, 20}, and
      // row 0 spans all 20 ids.
      std::vector<int32_t> offsets{0, static_cast<int32_t>(found->ids->length())};
      auto list = VIMRA_TRY(arrow::ListArray::try_new(arrow::field("item", arrow::uint32(), false),
                                            arrow::Buffer::from_vector(std::move(offsets)), found->ids, std::nullopt));
      auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(
          ivf_partition_schema(), {list, arrow::StringArray::from_vector(std::vector<std::string_view>{uuid})}));
      baseline->record_output(1);
      return batch;
    });
  }
  // One index is ranked on the pulling task: there is nothing to overlap it with.
  const size_t n = works.size();
  // The window is as wide as the number of indices, so all of them can be opened and ranked at
  // once, while the rows still come out in the order of the uuids.
  auto window = phase_window(rt::stream_from_vector<Work<arrow::RecordBatch>, VimraError>(std::move(works)), n, n == 1);
  auto on_end = [baseline] { baseline->done(); };
  // A BoxStream can't be copied; behind a shared pointer the closure below can be.
  auto inner = std::make_shared<BoxStream<arrow::RecordBatch>>(
      std::make_unique<EndingStream<decltype(on_end)>>(std::move(window), std::move(on_end)));
  return sql::stream_from_fn(ivf_partition_schema(), [inner]() -> sql::BatchResult {
    return VIMRA_TRY((*inner)->next());
  });
}

// ---- the shared early state ----

EarlySearchState::EarlySearchState(uint64_t k, size_t indices) : k_(k), remaining_(indices) {
  // The reservation stops at 65536 ids, so a very large k does not claim its memory up front; the
  // vector still grows beyond that when needed.
  collected_.reserve(static_cast<size_t>(std::min<uint64_t>(k, 1 << 16)));
  // With no index to wait for, the wait is over from the start.
  if (remaining_ == 0) done_ = true;
}

// Keeps at most k ids over all early searches: with k = 10 and 7 collected, a batch of 5 adds its
// first 3. A total below k therefore means that no early id was cut off, which shortcut_batch
// depends on.
void EarlySearchState::collect(const arrow::UInt64Array& ids) {
  std::lock_guard lock(mu_);
  const uint64_t room = k_ - std::min<uint64_t>(k_, collected_.size());
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(room, static_cast<uint64_t>(ids.length())));
  for (int64_t i = 0; i < n; ++i) collected_.push_back(ids.value(i));
}

// Ends the early phase for all indices; the caller must hold mu_. The number of collected ids
// becomes the starting value of the found counter, to which late searches then add.
void EarlySearchState::complete_locked() {
  found_.store(collected_.size());
  done_ = true;
  cv_.notify_all();
}

// Gives up `n` places for indices that will not arrive. The count is clamped at zero, and nothing
// happens once the wait is over. If these were the last open places, the ones already waiting are
// released.
void EarlySearchState::leave(size_t n) {
  std::lock_guard lock(mu_);
  if (done_ || n == 0) return;
  remaining_ -= std::min(n, remaining_);
  if (remaining_ == 0) complete_locked();
}

// Blocks until each index has arrived or left. With three indices, if one leaves and one arrives,
// the arrival of the third brings the count to 0 and wakes the waiting one, while the third goes
// on without blocking. A cancelled state gives false, even when the early phase was complete.
bool EarlySearchState::arrive_and_wait() {
  std::unique_lock lock(mu_);
  if (!done_) {
    remaining_ -= std::min<size_t>(1, remaining_);
    if (remaining_ == 0) complete_locked();
  }
  // The wait releases the lock, so others can arrive meanwhile, and the predicate guards against
  // wake-ups without a cause.
  cv_.wait(lock, [&] { return done_ || cancelled_; });
  return done_ && !cancelled_;
}

// The flag is never taken back: searches parked in the wait return false, and so do those that
// arrive later.
void EarlySearchState::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

// Returns a copy made under the lock, so the caller can read it without holding mu_.
std::vector<uint64_t> EarlySearchState::collected() const {
  std::lock_guard lock(mu_);
  return collected_;
}

// The atomic exchange lets exactly one caller get true, however many indices ask at once.
bool EarlySearchState::take_shortcut() {
  bool expected = false;
  return shortcut_taken_.compare_exchange_strong(expected, true);
}

// ---- the two phases of one index ----

BoxStream<arrow::RecordBatch> late_partition_search(index::VectorSearchIndexRef index,
                                                    std::shared_ptr<const arrow::UInt32Array> partition_ids,
                                                    uint64_t start, uint64_t end, uint64_t target,
                                                    std::shared_ptr<EarlySearchState> state, index::VectorQuery query,
                                                    index::PreFilterRef prefilter,
                                                    std::shared_ptr<AnnSearchMetrics> metrics, size_t window) {
  // `end` may exceed the ranked ids; the smaller of the two bounds the phase. A `start` at or past
  // it gives an empty phase.
  const uint64_t last = std::min<uint64_t>(end, static_cast<uint64_t>(partition_ids->length()));
  // The found counter is read as each position is handed out, so searches already in flight
  // are not yet counted: up to `window` may start past the point where the target is met.
  auto source = rt::stream_from_fn<Work<arrow::RecordBatch>, VimraError>(
      [=, next = start]() mutable -> std::expected<std::optional<Work<arrow::RecordBatch>>, VimraError> {
        // Ends the source, not the searches already handed out: their results still come through
        // the window.
        if (next >= last || state->found() >= target) return std::optional<Work<arrow::RecordBatch>>();
        const uint32_t id = partition_ids->value(static_cast<int64_t>(next++));
        return std::optional<Work<arrow::RecordBatch>>(partition_work(index, id, query, prefilter, metrics, state, true));
      });
  auto on_end = [metrics] { metrics->end_timestamp->record(); };
  // Only a window of one runs inline here: a wider window hands out its positions before
  // the searches in flight are counted, and the inline form would search fewer.
  return std::make_unique<EndingStream<decltype(on_end)>>(phase_window(std::move(source), window_of(window), false),
                                                          std::move(on_end));
}

namespace {

class IndexSearchStream final : public Stream<arrow::RecordBatch> {
 public:
  IndexSearchStream(index::VectorSearchIndexRef index, std::shared_ptr<const arrow::UInt32Array> ids,
                    index::VectorQuery query, index::PreFilterRef prefilter, std::shared_ptr<AnnSearchMetrics> metrics,
                    std::shared_ptr<EarlySearchState> state, size_t window)
      : index_(std::move(index)),
        ids_(std::move(ids)),
        query_(std::move(query)),
        prefilter_(std::move(prefilter)),
        metrics_(std::move(metrics)),
        state_(std::move(state)),
        window_(window) {
    // The early phase can't be longer than the ranking: a minimum of 20 with 12 ranked partitions
    // gives 12 early searches.
    early_ = std::min<uint64_t>(query_.minimum_nprobes, static_cast<uint64_t>(ids_->length()));
    // Counted as planned, before any of them has run.
    metrics_->partitions_searched->add(early_);
  }
  // The destructor leaves the wait only if the decision was never reached. From then on
  // late_decision() has itself left or arrived, so the stream gives up its place once and not
  // twice.
  ~IndexSearchStream() override {
    // A stream dropped before its wait never arrives there.
    if (!decided_) state_->leave();
    // Reads started ahead end before the stream does.
    phase_.reset();
    for (const auto& p : preloads_) p.wait();
  }

 protected:
  // Moves through the early phase, the decision and the late phase. The set-up below runs on the
  // first pull only: when the early phase is dropped, decided_ becomes true before the same pull
  // can return.
  result_type pull() override {
    if (!phase_ && !decided_) {
      // The early searches are fixed in advance and come out in rank order either way.
      const bool small = phase_values(*index_, *ids_, 0, early_) <= kInlineSearchValues;
      // This must agree with the choice phase_window makes below, because holding partitions and
      // reading ahead are meant for searches that run one after another.
      const bool inline_phase = small || window_of(window_) <= 1;
      // Run one after another, the searches would read their partitions one after another:
      // the partitions not in memory are read side by side first, each search waiting for
      // its own. The same partitions are searched in the same order.
      // The partitions found in memory are held for their searches, which then look them up
      // no second time.
      std::vector<index::HeldPartition> held(static_cast<size_t>(early_));
      // Stays 0 when the phase is not inline; then nothing is held or read ahead, and each search
      // looks its partition up by itself.
      size_t missing = 0;
      if (inline_phase) {
        for (uint64_t i = 0; i < early_; ++i) {
          held[i] = index_->hold_partition(ids_->value(static_cast<int64_t>(i)));
          if (!held[i].in_memory) ++missing;
        }
      }
      std::vector<Work<arrow::RecordBatch>> works;
      for (uint64_t i = 0; i < early_; ++i) {
        const uint32_t id = ids_->value(static_cast<int64_t>(i));
        // Has to be read before held[i] is moved into the work on the next line.
        const bool read_ahead = !held[i].in_memory;
        Work<arrow::RecordBatch> work =
            partition_work(index_, id, query_, prefilter_, metrics_, state_, false, std::move(held[i]));
        // One missing partition has no other read to overlap with, so its own search loads it.
        // With two or more, each gets a blocking task of its own, and total reading time comes
        // closer to that of the slowest read.
        if (missing >= 2 && read_ahead) {
          // The task captures the index and the metrics by value, which keeps both alive for as
          // long as the read runs.
          rt::SharedFuture<void> loaded(rt::spawn_blocking([index = index_, id, metrics = metrics_] {
            index->preload_partition(id, *metrics->collector);
          }));
          // One copy of the future is kept for the destructor, which waits even for reads whose
          // search never ran; the other goes into the wrapped work.
          preloads_.push_back(loaded);
          // The wrapper takes the place of the plain work, so its position, and with it the rank
          // order of the results, is unchanged.
          work = [loaded = std::move(loaded), work = std::move(work)]() mutable {
            loaded.wait();
            return work();
          };
        }
        works.push_back(std::move(work));
      }
      phase_ = phase_window(rt::stream_from_vector<Work<arrow::RecordBatch>, VimraError>(std::move(works)),
                            window_of(window_), small);
    }
    // Passes on items or errors of the current phase. When the phase ends, the loop either
    // finishes or takes the decision and goes round once more with the late phase.
    for (;;) {
      if (phase_) {
        auto item = phase_->next();
        if (!item || item->has_value()) return item;
        phase_.reset();
      }
      if (decided_) return std::optional<arrow::RecordBatch>();
      // Set before the decision is taken, so if that fails, a later pull does not arrive a second
      // time and the destructor does not leave again.
      decided_ = true;
      VIMRA_ASSIGN_OR_RETURN(phase_, late_decision());
      if (!phase_) return std::optional<arrow::RecordBatch>();
    }
  }

 private:
  // What follows the early phase: nothing, the shortcut batch, or the late phase.
  Result<BoxStream<arrow::RecordBatch>> late_decision() {
    const uint64_t length = static_cast<uint64_t>(ids_->length());
    // Without a maximum, all ranked partitions may be searched.
    const uint64_t maximum = query_.maximum_nprobes.value_or(length);
    // Equal bounds leave no room for a late phase, so this index gives up its place instead of
    // waiting for the others.
    if (maximum == query_.minimum_nprobes) {
      state_->leave();
      return nullptr;
    }
    // Arriving here is correct only because the early phase has been drained: all its ids are in
    // the shared state. False means the output is gone, and the stream just ends.
    if (!state_->arrive_and_wait()) return nullptr;
    const uint64_t found = state_->found();
    const uint64_t k = state_->k();
    // The early searches of all indices together already have k rows, so no index searches
    // further.
    if (found >= k) return nullptr;
    uint64_t target = k;
    if (prefilter_) {
      // With no early search the prefilter may not have been awaited by anyone yet.
      VIMRA_TRY(prefilter_->wait_for_ready());
      std::shared_ptr<const RowIdMask> mask = prefilter_->mask();
      std::optional<uint64_t> admitted;
      // Only an allow list tells how many rows can match at all. Without one the target stays k.
      if (mask && mask->allow_list) admitted = mask->allow_list->len();
      if (admitted) {
        // With k = 10, 6 rows admitted and 4 found, all admitted rows belong in the result, so the
        // other 2 can be listed without any search. If the mask can't list its addresses, the late
        // phase runs instead.
        if (found < *admitted && *admitted <= k) {
          auto addresses = mask->allowed_addresses();
          if (addresses) {
            // All indices may come to this point with the same mask. One emits the missing rows
            // and the others end, or each row would appear once per index.
            if (!state_->take_shortcut()) return nullptr;
            return shortcut_batch(*addresses);
          }
        }
        // No more rows than the filter admits can be found: with k = 10 and 6 admitted the late
        // phase stops at 6. If the early phase already found those 6, it hands out nothing.
        target = std::min(k, *admitted);
      }
    }
    return late_partition_search(index_, ids_, query_.minimum_nprobes, maximum, target, state_, query_, prefilter_,
                                 metrics_, window_);
  }

  // Every admitted row the early phases did not find, at an infinite distance.
  BoxStream<arrow::RecordBatch> shortcut_batch(AllowedAddressIter addresses) {
    // Complete at this point: all early phases are over, and fewer than k ids were found, so the
    // cap in collect() cut none off.
    const std::vector<uint64_t> seen_list = state_->collected();
    const std::unordered_set<uint64_t> seen(seen_list.begin(), seen_list.end());
    std::vector<uint64_t> rows;
    while (auto a = addresses.next()) {
      if (!seen.count(*a)) rows.push_back(*a);
    }
    // Infinity puts these rows behind all rows with a finite computed distance when results are
    // sorted by ascending distance.
    std::vector<float> distances(rows.size(), std::numeric_limits<float>::infinity());
    auto batch = arrow::RecordBatch::try_new(index::ann_result_schema(),
                                             {arrow::Float32Array::from_vector(std::move(distances)),
                                              arrow::UInt64Array::from_vector(std::move(rows))});
    std::vector<Result<arrow::RecordBatch>> items;
    if (batch) {
      items.push_back(std::move(*batch));
    } else {
      // A failure to build the batch is delivered as the stream's only item, so the reader gets it
      // like any other search error.
      items.push_back(std::unexpected(VimraError::from_arrow_error(batch.error())));
    }
    return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
        [items = std::move(items), i = size_t{0}]() mutable -> std::expected<std::optional<arrow::RecordBatch>, VimraError> {
          if (i >= items.size()) return std::optional<arrow::RecordBatch>();
          auto& item = items[i++];
          if (!item) return std::unexpected(std::move(item).error());
          return std::optional<arrow::RecordBatch>(std::move(*item));
        });
  }

  index::VectorSearchIndexRef index_;
  std::shared_ptr<const arrow::UInt32Array> ids_;
  index::VectorQuery query_;
  // Null when there is nothing to filter; execute() drops a prefilter that is empty.
  index::PreFilterRef prefilter_;
  std::shared_ptr<AnnSearchMetrics> metrics_;
  std::shared_ptr<EarlySearchState> state_;
  size_t window_;
  uint64_t early_ = 0;
  // Null before the first pull, after the end, and when the decision leads to no further search.
  BoxStream<arrow::RecordBatch> phase_;
  bool decided_ = false;
  std::vector<rt::SharedFuture<void>> preloads_;
};

}  // namespace

// Nothing is searched until the stream is pulled, but it owns one place in `state` from the start.
// Make one stream for each index counted there: pulled to its end or dropped, it gives that place
// up.
BoxStream<arrow::RecordBatch> index_partition_search(index::VectorSearchIndexRef index,
                                                     std::shared_ptr<const arrow::UInt32Array> partition_ids,
                                                     index::VectorQuery query, index::PreFilterRef prefilter,
                                                     std::shared_ptr<AnnSearchMetrics> metrics,
                                                     std::shared_ptr<EarlySearchState> state, size_t window) {
  return std::make_unique<IndexSearchStream>(std::move(index), std::move(partition_ids), std::move(query),
                                             std::move(prefilter), std::move(metrics), std::move(state), window);
}

// ---- the sub-index node ----

ANNIvfSubIndexExec::ANNIvfSubIndexExec(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                                       std::vector<table_format::IndexMetadata> indices, index::VectorQuery query,
                                       PrefilterSource prefilter_source)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      indices_(std::move(indices)),
      query_(std::move(query)),
      prefilter_source_(std::move(prefilter_source)),
      properties_(sql::EquivalenceProperties(index::ann_result_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Final, sql::Boundedness::Bounded()) {}

Result<std::shared_ptr<const ANNIvfSubIndexExec>> ANNIvfSubIndexExec::try_new(
    sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, std::vector<table_format::IndexMetadata> indices,
    index::VectorQuery query, PrefilterSource prefilter_source) {
  // Only the partition column is checked here; the uuid column is checked when a batch arrives.
  if (!input->schema()->field_with_name("__ivf_part_id")) {
    return std::unexpected(
        VimraError::index(fmt::format("ANNSubIndexExec node: input schema does not have \"{}\" column", "__ivf_part_id")));
  }
  return std::shared_ptr<const ANNIvfSubIndexExec>(new ANNIvfSubIndexExec(
      std::move(input), std::move(dataset), std::move(indices), std::move(query), std::move(prefilter_source)));
}

// The order matters: the input is first and the prefilter plan, if there is one, second.
// with_new_children() reads them back by these positions.
std::vector<sql::ExecutionPlanRef> ANNIvfSubIndexExec::children() const {
  std::vector<sql::ExecutionPlanRef> out{input_};
  if (prefilter_source_.kind != PrefilterSource::Kind::None && prefilter_source_.plan) out.push_back(prefilter_source_.plan);
  return out;
}

sql::Result<sql::ExecutionPlanRef> ANNIvfSubIndexExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.empty() || children.size() > 2) {
    return std::unexpected(sql::SqlError::internal("ANNSubIndexExec node must have exactly one or two (prefilter) child"));
  }
  // With a single child, the prefilter plan of this node is kept. The copy leaves this node's own
  // source untouched.
  PrefilterSource source = prefilter_source_;
  if (children.size() == 2 && source.kind != PrefilterSource::Kind::None) source.plan = children[1];
  return std::shared_ptr<sql::ExecutionPlan>(
      new ANNIvfSubIndexExec(children[0], dataset_, indices_, query_, std::move(source)));
}

std::vector<sql::Distribution> ANNIvfSubIndexExec::required_input_distribution() const {
  // Sized from children(), so there is one entry per child with or without a prefilter plan. Each
  // child must be a single partition, as this node has only one itself.
  return std::vector<sql::Distribution>(children().size(), sql::Distribution{sql::Distribution::Kind::SinglePartition, {}});
}

std::vector<bool> ANNIvfSubIndexExec::benefits_from_input_partitioning() const {
  return std::vector<bool>(children().size(), false);
}

sql::Result<sql::Statistics> ANNIvfSubIndexExec::statistics() const { return sql::Statistics::new_unknown(*schema()); }

sql::Result<sql::Statistics> ANNIvfSubIndexExec::partition_statistics(std::optional<size_t> partition) const {
  VIMRA_ASSIGN_OR_RETURN(sql::Statistics in, input_->partition_statistics(partition));
  sql::Statistics s = sql::Statistics::new_unknown(*schema());
  // Each input row stands for one index, and an unknown row count is taken as 1.
  const uint64_t rows = in.num_rows.get().value_or(1);
  const uint64_t fetch = ann_fetch(query_.k, query_.refine_factor);
  // Two rows with k = 10 and factor 3 give 2 * 30 = 60. Testing rows for 0 first keeps the
  // division valid, and an overflow saturates.
  const uint64_t total = rows != 0 && fetch > std::numeric_limits<uint64_t>::max() / rows ? std::numeric_limits<uint64_t>::max()
                                                                                           : fetch * rows;
  s.num_rows = sql::Precision<size_t>::exact(static_cast<size_t>(total));
  return s;
}

std::string ANNIvfSubIndexExec::display(sql::DisplayFormatType t) const {
  const std::string name = indices_.empty() ? std::string() : indices_.front().name;
  // The k shown is the number fetched before refinement: k = 10 with factor 3 prints 30.
  const uint64_t k = ann_fetch(query_.k, query_.refine_factor);
  if (t == sql::DisplayFormatType::TreeRender) {
    return fmt::format("ANNSubIndex\nname={}\nk={}\ndeltas={}", name, k, indices_.size());
  }
  return fmt::format("ANNSubIndex: name={}, k={}, deltas={}", name, k, indices_.size());
}

std::string ANNIvfSubIndexExec::debug_string() const {
  std::vector<std::string> names;
  for (const auto& i : indices_) names.push_back(fmt::format("Index {{ uuid: {}, name: \"{}\" }}", uuid_to_string(i.uuid), i.name));
  return fmt::format("ANNIvfSubIndexExec {{ input: {}, dataset: Dataset {{ uri: \"{}\", version: {} }}, indices: [{}], "
                     "query: {}, prefilter_source: {}, properties: .., metrics: .. }}",
                     input_->name(), dataset_->uri, dataset_->version(), fmt::join(names, ", "), query_debug(query_),
                     prefilter_source_.debug_string());
}

namespace {

using Item = sql::Result<arrow::RecordBatch>;

// The output of one execution: items of every index's search as they come. Dropping it
// cancels the cross-index wait so that no search stays parked.
class SubIndexOutput final : public sql::RecordBatchStream {
 public:
  SubIndexOutput(rt::Receiver<Item> rx, std::shared_ptr<EarlySearchState> state)
      : rx_(std::move(rx)), state_(std::move(state)) {}
  // Cancelling wakes searches that are parked in the cross-index wait. Closing the receiver then
  // makes further sends fail, which is what ends the drain loops still running.
  ~SubIndexOutput() override {
    state_->cancel();
    rx_.close();
  }
  arrow::SchemaRef schema() const override { return index::ann_result_schema(); }

 protected:
  result_type pull() override {
    auto item = rx_.recv();
    // Nothing more can come once all senders are gone, which means the reading task and each
    // search task have finished.
    if (!item) return std::optional<arrow::RecordBatch>();
    if (!*item) return std::unexpected(std::move(*item).error());
    return std::optional<arrow::RecordBatch>(std::move(**item));
  }

 private:
  rt::Receiver<Item> rx_;
  std::shared_ptr<EarlySearchState> state_;
};

// Drains one index's search into the output; stops when the output is gone.
void drain(Stream<arrow::RecordBatch>& search, rt::Sender<Item>& tx) {
  // An error is sent as the last item of its search; the searches of other indices go on. On
  // return the task drops its search, whose destructor leaves the wait if it had not got that far.
  for (;;) {
    auto item = search.next();
    if (!item) {
      (void)tx.send(std::unexpected(item.error().into_sql_engine_error()));
      return;
    }
    if (!*item) return;
    if (!tx.send(std::move(**item))) return;
  }
}

// The output of an execution over one index: the pulling task reads the ranked rows, opens
// the index and runs its search itself. With one index the cross-index wait has no one else
// to wait for, so nothing needs a task of its own.
class SingleIndexOutput final : public sql::RecordBatchStream {
 public:
  SingleIndexOutput(std::shared_ptr<sql::RecordBatchStream> input, std::shared_ptr<const Dataset> dataset,
                    index::VectorQuery query, size_t expected, index::PreFilterRef prefilter,
                    std::shared_ptr<AnnSearchMetrics> metrics, std::shared_ptr<EarlySearchState> state)
      : input_(std::move(input)),
        dataset_(std::move(dataset)),
        query_(std::move(query)),
        expected_(expected),
        prefilter_(std::move(prefilter)),
        metrics_(std::move(metrics)),
        state_(std::move(state)) {}
  ~SingleIndexOutput() override {
    // The search goes first: its destructor gives up its place and waits for reads it started
    // ahead.
    search_.reset();
    state_->cancel();
  }
  arrow::SchemaRef schema() const override { return index::ann_result_schema(); }

 protected:
  result_type pull() override {
    // Takes the nearest source that still has something: the running search, then the next row of
    // the current batch, then the next input batch. Searches thus run strictly one after another.
    for (;;) {
      if (search_) {
        auto item = VIMRA_TRY(search_->next());
        if (item) return std::optional<arrow::RecordBatch>(std::move(*item));
        search_.reset();
      }
      if (row_ < rows_in_batch()) {
        // A row that fails to start gives its error for this pull. Since start_row() has already
        // moved on, the next pull continues with the row after it.
        VIMRA_TRY(start_row());
        continue;
      }
      // The input is dropped once it ends, so pulling again after the end stays at the end and
      // does not leave the wait twice.
      if (input_ == nullptr) return std::optional<arrow::RecordBatch>();
      auto batch = VIMRA_TRY(input_->next());
      if (!batch) {
        input_.reset();
        // Rows that never came belong to indices that will never arrive at the wait.
        if (rows_ < expected_) state_->leave(expected_ - rows_);
        return std::optional<arrow::RecordBatch>();
      }
      batch_ = std::move(*batch);
      row_ = 0;
    }
  }

 private:
  int64_t rows_in_batch() const { return batch_ ? batch_->num_rows() : 0; }

  sql::Result<void> start_row() {
    auto parts = batch_->column_by_name("__ivf_part_id");
    auto uuids = batch_->column_by_name("__index_uuid");
    VIMRA_CHECK(parts != nullptr && uuids != nullptr);
    const auto& lists = arrow::as<arrow::ListArray>(*parts);
    const auto& texts = arrow::as<arrow::StringArray>(*uuids);
    // Both counters advance before anything can fail. A failed row is therefore not tried again
    // and counts as having come; its place is given up by the leave() below and not once more at
    // the end of the input.
    const int64_t r = row_++;
    ++rows_;
    // The offset and length cut this row's ids out of the shared values array: offsets {0, 20}
    // give slice(0, 20) for row 0. The cast gives null when the values are not UInt32.
    auto ids = std::dynamic_pointer_cast<const arrow::UInt32Array>(
        lists.values()->slice(lists.value_offset(r), lists.value_length(r)));
    const std::string uuid(texts.value(r));
    auto opened = dataset_->open_vector_index(query_.column, uuid, *metrics_->collector);
    if (!opened || ids == nullptr) {
      state_->leave();
      const std::string text = opened ? "partition ids are not UInt32" : opened.error().to_string();
      return std::unexpected(sql::SqlError::execution(text));
    }
    // From here the search stream owns this index's place in the wait.
    search_ = index_partition_search(std::move(*opened), std::move(ids), query_, prefilter_, metrics_, state_,
                                     get_num_compute_intensive_cpus());
    return {};
  }

  std::shared_ptr<sql::RecordBatchStream> input_;
  std::shared_ptr<const Dataset> dataset_;
  index::VectorQuery query_;
  size_t expected_;
  index::PreFilterRef prefilter_;
  std::shared_ptr<AnnSearchMetrics> metrics_;
  std::shared_ptr<EarlySearchState> state_;
  std::optional<arrow::RecordBatch> batch_;
  // The next row to start within batch_; reset with each new batch.
  int64_t row_ = 0;
  // Rows started over all batches, compared with expected_ when the input ends.
  size_t rows_ = 0;
  BoxStream<arrow::RecordBatch> search_;
};

}  // namespace

sql::Result<sql::SendableRecordBatchStream> ANNIvfSubIndexExec::execute(size_t partition,
                                                                        const sql::TaskContextRef& ctx) const {
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream input, input_->execute(partition, ctx));
  auto metrics = std::make_shared<AnnSearchMetrics>();
  metrics->collector = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  sql::MetricBuilder builder(*metrics_, partition);
  metrics->partitions_searched = builder.counter("partitions_searched");
  builder.start_timestamp()->record();
  // Only taken here; the time is recorded when a late phase ends.
  metrics->end_timestamp = builder.end_timestamp();
  metrics->elapsed_compute = builder.elapsed_compute();
  metrics->output_rows = builder.output_rows();

  auto prefilter = build_prefilter(ctx, partition, prefilter_source_, dataset_, indices_);
  if (!prefilter) return std::unexpected(prefilter.error().into_sql_engine_error());
  // A prefilter that removes nothing is no prefilter: the searches skip asking it.
  index::PreFilterRef shared_prefilter;
  if (!(*prefilter)->is_empty()) shared_prefilter = std::move(*prefilter);
  // One place per index, on the expectation that the input brings one row for each.
  auto state = std::make_shared<EarlySearchState>(query_.k, indices_.size());
  if (indices_.size() == 1) {
    return sql::SendableRecordBatchStream(std::make_unique<SingleIndexOutput>(
        std::shared_ptr<sql::RecordBatchStream>(std::move(input)), dataset_, query_, indices_.size(),
        std::move(shared_prefilter), std::move(metrics), std::move(state)));
  }
  // Unbounded, so a search never blocks on a slow reader; results wait in the channel's memory
  // instead.
  auto [tx, rx] = rt::unbounded<Item>();

  // Indices open in input order, each one's search starting as soon as it is open.
  rt::spawn([input = std::shared_ptr<sql::RecordBatchStream>(std::move(input)), dataset = dataset_, query = query_,
             expected = indices_.size(), prefilter = shared_prefilter, metrics, state, tx = std::move(tx)]() mutable {
    size_t rows = 0;
    const size_t window = get_num_compute_intensive_cpus();
    for (bool more = true; more;) {
      auto batch = input->next();
      if (!batch) {
        (void)tx.send(std::unexpected(std::move(batch).error()));
        break;
      }
      if (!*batch) break;
      auto parts = (*batch)->column_by_name("__ivf_part_id");
      auto uuids = (*batch)->column_by_name("__index_uuid");
      VIMRA_CHECK(parts != nullptr && uuids != nullptr);
      const auto& lists = arrow::as<arrow::ListArray>(*parts);
      const auto& texts = arrow::as<arrow::StringArray>(*uuids);
      // `rows` also advances for a row that fails to open, because that one leaves the wait by
      // itself and must not be counted as missing at the end.
      for (int64_t r = 0; r < lists.length() && more; ++r, ++rows) {
        auto ids = std::dynamic_pointer_cast<const arrow::UInt32Array>(
            lists.values()->slice(lists.value_offset(r), lists.value_length(r)));
        const std::string uuid(texts.value(r));
        auto opened = dataset->open_vector_index(query.column, uuid, *metrics->collector);
        if (!opened || ids == nullptr) {
          // Leaving comes before reporting, so the other indices are not held up by one that can't
          // be searched.
          state->leave();
          const std::string text = opened ? "partition ids are not UInt32" : opened.error().to_string();
          // False once the output is gone, which stops both loops. Otherwise the remaining indices
          // are still opened and searched.
          more = static_cast<bool>(tx.send(std::unexpected(sql::SqlError::execution(text))));
          continue;
        }
        auto search = index_partition_search(std::move(*opened), std::move(ids), query, prefilter, metrics, state, window);
        // Each search needs a task of its own: arriving at the wait blocks, so run one after
        // another the first would wait for searches that had not started. Each task holds a copy
        // of `tx`, which keeps the output open until the last search ends.
        rt::spawn([search = std::shared_ptr<Stream<arrow::RecordBatch>>(std::move(search)), tx]() mutable {
          drain(*search, tx);
        });
      }
    }
    // Rows that never came belong to indices that will never arrive at the wait.
    if (rows < expected) state->leave(expected - rows);
  });
  return sql::SendableRecordBatchStream(std::make_unique<SubIndexOutput>(std::move(rx), std::move(state)));
}

}  // namespace vimra
