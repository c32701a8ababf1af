#include "vimra/exec/ann_search.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <unordered_set>

#include "platform/arrow/primitive_array.h"
#include "platform/rt/blocking.h"
#include "platform/rt/pool.h"
#include "vimra-core/arrow_error.h"
#include "vimra-linalg/normalize.h"

namespace vimra {

namespace {

// Works run one after another on the pulling task, in order: what a window of one does,
// without handing each one to another task and waiting for it.
class InlineWorks final : public Stream<arrow::RecordBatch> {
 public:
  // A work's error is its item; the works after it still run.
  explicit InlineWorks(BoxStream<Work<arrow::RecordBatch>> source) : source_(std::move(source)) {
    set_after_error(rt::AfterError::GoOn);
  }

 protected:
  result_type pull() override {
    auto work = VIMRA_TRY(source_->next());
    if (!work) return std::optional<arrow::RecordBatch>();
    auto result = VIMRA_TRY((*work)());
    return std::optional<arrow::RecordBatch>(std::move(result));
  }
  void on_end() override { source_.reset(); }

 private:
  BoxStream<Work<arrow::RecordBatch>> source_;
};

}  // namespace

namespace ann_detail {

std::string nprobes_debug(const std::optional<uint64_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; }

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

Result<index::VectorQuery> query_for(const index::VectorSearchIndex& index, const index::VectorQuery& query) {
  index::VectorQuery copy = query;
  if (index.metric_type() == linalg::DistanceType::Cosine && copy.key) {
    auto normalized = linalg::normalize_vector(*copy.key);
    if (!normalized) return std::unexpected(sql_item(sql::SqlError::from_arrow(normalized.error())));
    copy.key = std::move(*normalized);
  }
  return copy;
}

VimraError sql_item(sql::SqlError e) { return VimraError::wrapped(box_error(std::move(e))); }

sql::SqlError to_sql_error(const VimraError& e) {
  if (ErrorPtr inner = e.wrapped_error()) {
    if (const sql::SqlError* s = inner->as<sql::SqlError>()) return *s;
  }
  return e.into_sql_engine_error();
}

BoxStream<arrow::RecordBatch> phase_window(BoxStream<Work<arrow::RecordBatch>> source, size_t n, bool small) {
  if (n <= 1 || small) return std::make_unique<InlineWorks>(std::move(source));
  return rt::ordered_window<arrow::RecordBatch, VimraError>(std::move(source), n, join_error_map(),
                                                           rt::TaskPool::global(), rt::WindowErrors::GoOn);
}

}  // namespace ann_detail

namespace {

using ann_detail::EndingStream;
using ann_detail::phase_window;
using ann_detail::query_for;
using ann_detail::sql_item;

size_t window_of(size_t n) { return std::max<size_t>(n, 1); }

// Searches of fewer values than this (rows x dimension over the partitions of one phase)
// cost less than handing them to other tasks and waking the caller: they run inline.
constexpr uint64_t kInlineSearchValues = uint64_t{1} << 23;

// The values the partitions [first, last) of `ids` store; partitions the index does not
// describe count as none.
uint64_t phase_values(const index::VectorSearchIndex& index, const arrow::UInt32Array& ids, uint64_t first,
                      uint64_t last) {
  const uint64_t dim = std::max<uint64_t>(index.ivf_model().dimension(), 1);
  uint64_t rows = 0;
  for (uint64_t i = first; i < last && i < static_cast<uint64_t>(ids.length()); ++i) {
    const uint64_t n = index.partition_rows(ids.value(static_cast<int64_t>(i)));
    rows = n > std::numeric_limits<uint64_t>::max() - rows ? std::numeric_limits<uint64_t>::max() : rows + n;
  }
  return rows > std::numeric_limits<uint64_t>::max() / dim ? std::numeric_limits<uint64_t>::max() : rows * dim;
}

// What every partition search of one index's query shares, behind one count: a work per
// partition then copies one handle, not the index's (whose count every query on every core
// takes), nor the query's column name and key.
struct SearchFrame {
  SearchFrame(index::VectorSearchIndexRef i, const index::VectorQuery& q, index::PreFilterRef p,
              std::shared_ptr<AnnSearchMetrics> m, std::shared_ptr<EarlySearchState> s)
      : index(std::move(i)), query(q), prefilter(std::move(p)), metrics(std::move(m)), state(std::move(s)) {
    // Only a cosine index needs a query of its own (the key normalized), made once for all
    // the partitions; its failure is each search's.
    if (index->metric_type() == linalg::DistanceType::Cosine) normalized = query_for(*index, query);
  }
  index::VectorSearchIndexRef index;
  index::VectorQuery query;
  index::PreFilterRef prefilter;
  std::shared_ptr<AnnSearchMetrics> metrics;
  std::shared_ptr<EarlySearchState> state;
  std::optional<Result<index::VectorQuery>> normalized;
};

// The partitions searched after one on the same thread, the next and the one after it; -1
// where there is none.
struct Ahead {
  int64_t next = -1, after = -1;
};

// The search of one partition, as both phases run it.
Work<arrow::RecordBatch> partition_work(std::shared_ptr<const SearchFrame> frame, uint32_t partition_id, bool late,
                                        Ahead ahead = {}) {
  return [frame = std::move(frame), partition_id, late, ahead]() mutable -> Result<arrow::RecordBatch> {
    const SearchFrame& f = *frame;
    // The entry of the next partition, and the table place of the one after it (whose entry
    // the next search asks for), arrive while this one is searched: each probed partition's
    // entry was a miss that took ~8% of a one-thread IVF_PQ query (ann_search_bench nprobe
    // 32 refine 4).
    if (ahead.after >= 0) f.index->prefetch_partition(static_cast<size_t>(ahead.after), true);
    if (ahead.next >= 0) f.index->prefetch_partition(static_cast<size_t>(ahead.next), false);
    sql::ScopedTimer timer(f.metrics->elapsed_compute);
    if (f.normalized && !*f.normalized) return std::unexpected(f.normalized->error());
    const index::VectorQuery& copy = f.normalized ? **f.normalized : f.query;
    if (late) f.metrics->partitions_searched->add(1);
    auto found = f.index->search_in_partition(partition_id, copy, f.prefilter, *f.metrics->collector);
    if (!found) {
      std::string text = fmt::format("Failed to calculate KNN: {}", found.error().to_string());
      return std::unexpected(
          sql_item(sql::SqlError::carrying(sql::SqlErrorKind::Execution, std::move(text), std::move(found).error())));
    }
    const uint64_t rows = static_cast<uint64_t>(found->num_rows());
    f.metrics->output_rows->add(rows);
    if (late) {
      f.state->add_found(rows);
    } else if (found->num_columns() >= 2) {
      f.state->collect(arrow::as<arrow::UInt64Array>(*found->column(1)));
    }
    return std::move(*found);
  };
}

}  // namespace

uint64_t ann_fetch(uint64_t k, std::optional<uint32_t> factor) {
  const uint64_t f = factor.value_or(1);
  if (f != 0 && k > std::numeric_limits<uint64_t>::max() / f) return std::numeric_limits<uint64_t>::max();
  return k * f;
}

// ---- the shared early state ----

EarlySearchState::EarlySearchState(uint64_t k, size_t indices) : k_(k), remaining_(indices) {
  collected_.reserve(static_cast<size_t>(std::min<uint64_t>(k, 1 << 16)));
  if (remaining_ == 0) done_ = true;
}

void EarlySearchState::collect(const arrow::UInt64Array& ids) {
  std::lock_guard lock(mu_);
  const uint64_t room = k_ - std::min<uint64_t>(k_, collected_.size());
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(room, static_cast<uint64_t>(ids.length())));
  for (int64_t i = 0; i < n; ++i) collected_.push_back(ids.value(i));
}

void EarlySearchState::complete_locked() {
  found_.store(collected_.size());
  done_ = true;
  cv_.notify_all();
}

void EarlySearchState::leave(size_t n) {
  std::lock_guard lock(mu_);
  if (done_ || n == 0) return;
  remaining_ -= std::min(n, remaining_);
  if (remaining_ == 0) complete_locked();
}

bool EarlySearchState::arrive_and_wait() {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      remaining_ -= std::min<size_t>(1, remaining_);
      if (remaining_ == 0) complete_locked();
    }
    if (done_ || cancelled_) return done_ && !cancelled_;
  }
  // Counted as blocked, the waiting task lets the pool start a worker for the deltas still
  // queued: with as many deltas as busy workers, a wait it did not know of held every
  // worker and the deltas that would have ended the wait never ran.
  rt::detail::BlockingRegion blocking;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || cancelled_; });
  return done_ && !cancelled_;
}

void EarlySearchState::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

std::vector<uint64_t> EarlySearchState::collected() const {
  std::lock_guard lock(mu_);
  return collected_;
}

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
  const uint64_t last = std::min<uint64_t>(end, static_cast<uint64_t>(partition_ids->length()));
  auto frame = std::make_shared<const SearchFrame>(index, query, prefilter, metrics, state);
  // The found counter is read as each position is handed out, so searches already in flight
  // are not yet counted: up to `window` may start past the point where the target is met.
  auto source = rt::stream_from_fn<Work<arrow::RecordBatch>, VimraError>(
      [=, next = start]() mutable -> std::expected<std::optional<Work<arrow::RecordBatch>>, VimraError> {
        if (next >= last || state->found() >= target) return std::optional<Work<arrow::RecordBatch>>();
        const uint32_t id = partition_ids->value(static_cast<int64_t>(next++));
        return std::optional<Work<arrow::RecordBatch>>(partition_work(frame, id, true));
      });
  auto on_end = [metrics] { metrics->end_timestamp->record(); };
  // Only a window of one runs inline here: a wider window hands out its positions before
  // the searches in flight are counted, and the inline form would search fewer. A position
  // is taken only when the caller asks for more, so the rows of every result handed over
  // and of every search finished by then count.
  const size_t n = window_of(window);
  BoxStream<arrow::RecordBatch> searches =
      n <= 1 ? phase_window(std::move(source), n, false)
             : rt::ordered_window<arrow::RecordBatch, VimraError>(std::move(source), n, join_error_map(),
                                                                  rt::TaskPool::global(), rt::WindowErrors::GoOn,
                                                                  rt::WindowRefill::OnPull);
  return std::make_unique<EndingStream<decltype(on_end)>>(std::move(searches), std::move(on_end));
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
    early_ = std::min<uint64_t>(query_.minimum_nprobes, static_cast<uint64_t>(ids_->length()));
    metrics_->partitions_searched->add(early_);
    // A partition's error is its item; the partitions after it are still searched.
    set_after_error(rt::AfterError::GoOn);
  }
  ~IndexSearchStream() override {
    // A stream dropped before its wait never arrives there.
    if (!decided_) state_->leave();
    // Reads started ahead end before the stream does.
    phase_.reset();
    for (const auto& p : preloads_) p.wait();
  }

 protected:
  result_type pull() override {
    if (!phase_ && !decided_) {
      // The early searches are fixed in advance and come out in rank order either way.
      const bool small = phase_values(*index_, *ids_, 0, early_) <= kInlineSearchValues;
      const bool inline_phase = small || window_of(window_) <= 1;
      // Run one after another, the searches would read their partitions one after another:
      // the partitions not in memory are read side by side first, each search waiting for
      // its own, at most the window's number of reads at once (as many as the searches a
      // window would run). The same partitions are searched in the same order. (Every search
      // as a task of a window of C, each loading its own partition, gives the same rows; with
      // this form ann_search_bench's IVF_FLAT nprobe 8 runs 12,699 queries/s on one thread
      // beside FAISS's 7,772.)
      const size_t lanes = window_of(window_);
      std::vector<bool> in_memory(static_cast<size_t>(early_), true);
      size_t missing = 0;
      if (inline_phase && lanes >= 2) {
        for (uint64_t i = 0; i < early_; ++i) {
          in_memory[i] = index_->partition_in_memory(ids_->value(static_cast<int64_t>(i)));
          if (!in_memory[i]) ++missing;
        }
      }
      // Lane j reads the missing partitions j, j + lanes, ... one after another, telling each
      // search when its partition is in.
      std::vector<std::vector<std::pair<uint32_t, rt::Promise<void>>>> lane_loads(std::min(lanes, missing));
      std::vector<Work<arrow::RecordBatch>> works;
      auto frame = std::make_shared<const SearchFrame>(index_, query_, prefilter_, metrics_, state_);
      size_t next_missing = 0;
      // Searches run one after another on this thread ask ahead for the partitions after them.
      const bool one_by_one = small || window_of(window_) <= 1;
      auto id_at = [&](uint64_t i) -> int64_t {
        return one_by_one && i < early_ ? static_cast<int64_t>(ids_->value(static_cast<int64_t>(i))) : -1;
      };
      if (one_by_one && early_ > 0) index_->prefetch_partition(ids_->value(0), true);
      if (one_by_one && early_ > 1) index_->prefetch_partition(ids_->value(1), true);
      for (uint64_t i = 0; i < early_; ++i) {
        const uint32_t id = ids_->value(static_cast<int64_t>(i));
        Work<arrow::RecordBatch> work = partition_work(frame, id, false, Ahead{id_at(i + 1), id_at(i + 2)});
        if (missing >= 2 && !in_memory[i]) {
          rt::Promise<void> promise;
          rt::SharedFuture<void> loaded(promise.future());
          lane_loads[next_missing++ % lane_loads.size()].emplace_back(id, std::move(promise));
          work = [loaded = std::move(loaded), work = std::move(work)]() mutable {
            loaded.wait();
            return work();
          };
        }
        works.push_back(std::move(work));
      }
      if (missing >= 2) {
        for (auto& loads : lane_loads) {
          preloads_.emplace_back(rt::spawn_blocking([index = index_, metrics = metrics_, loads = std::move(loads)]() mutable {
            for (auto& [id, promise] : loads) {
              index->preload_partition(id, *metrics->collector);
              promise.set_value();
            }
          }));
        }
      }
      phase_ = phase_window(rt::stream_from_vector<Work<arrow::RecordBatch>, VimraError>(std::move(works)),
                            window_of(window_), small);
    }
    for (;;) {
      if (phase_) {
        auto item = phase_->next();
        if (!item || item->has_value()) return item;
        phase_.reset();
      }
      if (decided_) return std::optional<arrow::RecordBatch>();
      decided_ = true;
      VIMRA_ASSIGN_OR_RETURN(phase_, late_decision());
      if (!phase_) return std::optional<arrow::RecordBatch>();
    }
  }

 private:
  // What follows the early phase: nothing, the shortcut batch, or the late phase.
  Result<BoxStream<arrow::RecordBatch>> late_decision() {
    const uint64_t length = static_cast<uint64_t>(ids_->length());
    const uint64_t maximum = query_.maximum_nprobes.value_or(length);
    if (maximum == query_.minimum_nprobes) {
      state_->leave();
      return nullptr;
    }
    if (!state_->arrive_and_wait()) return nullptr;
    const uint64_t found = state_->found();
    const uint64_t k = state_->k();
    if (found >= k) return nullptr;
    uint64_t target = k;
    if (prefilter_) {
      // With no early search the prefilter may not have been awaited by anyone yet.
      VIMRA_TRY(prefilter_->wait_for_ready());
      std::shared_ptr<const RowIdMask> mask = prefilter_->mask();
      std::optional<uint64_t> admitted;
      if (mask && mask->allow_list) admitted = mask->allow_list->len();
      if (admitted) {
        if (found < *admitted && *admitted <= k) {
          auto addresses = mask->allowed_addresses();
          if (addresses) {
            if (!state_->take_shortcut()) return nullptr;
            return shortcut_batch(*addresses);
          }
        }
        target = std::min(k, *admitted);
      }
    }
    return late_partition_search(index_, ids_, query_.minimum_nprobes, maximum, target, state_, query_, prefilter_,
                                 metrics_, window_);
  }

  // Every admitted row the early phases did not find, at an infinite distance.
  BoxStream<arrow::RecordBatch> shortcut_batch(AllowedAddressIter addresses) {
    const std::vector<uint64_t> seen_list = state_->collected();
    const std::unordered_set<uint64_t> seen(seen_list.begin(), seen_list.end());
    std::vector<uint64_t> rows;
    while (auto a = addresses.next()) {
      if (!seen.count(*a)) rows.push_back(*a);
    }
    std::vector<float> distances(rows.size(), std::numeric_limits<float>::infinity());
    auto batch = arrow::RecordBatch::try_new(index::ann_result_schema(),
                                             {arrow::Float32Array::from_vector(std::move(distances)),
                                              arrow::UInt64Array::from_vector(std::move(rows))});
    // One item: the batch, or the error that made it.
    return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
        [batch = std::move(batch), done = false]() mutable -> Result<std::optional<arrow::RecordBatch>> {
          if (done) return std::optional<arrow::RecordBatch>();
          done = true;
          return std::optional<arrow::RecordBatch>(VIMRA_TRY(std::move(batch)));
        });
  }

  index::VectorSearchIndexRef index_;
  std::shared_ptr<const arrow::UInt32Array> ids_;
  index::VectorQuery query_;
  index::PreFilterRef prefilter_;
  std::shared_ptr<AnnSearchMetrics> metrics_;
  std::shared_ptr<EarlySearchState> state_;
  size_t window_;
  uint64_t early_ = 0;
  BoxStream<arrow::RecordBatch> phase_;
  bool decided_ = false;
  std::vector<rt::SharedFuture<void>> preloads_;
};

}  // namespace

BoxStream<arrow::RecordBatch> index_partition_search(index::VectorSearchIndexRef index,
                                                     std::shared_ptr<const arrow::UInt32Array> partition_ids,
                                                     index::VectorQuery query, index::PreFilterRef prefilter,
                                                     std::shared_ptr<AnnSearchMetrics> metrics,
                                                     std::shared_ptr<EarlySearchState> state, size_t window) {
  return std::make_unique<IndexSearchStream>(std::move(index), std::move(partition_ids), std::move(query),
                                             std::move(prefilter), std::move(metrics), std::move(state), window);
}

}  // namespace vimra
