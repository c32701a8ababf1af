#pragma once
// The search of one IVF index as the ANN nodes run it (vimra/exec/ann_partition.h ranks an
// index's partitions for the query, vimra/exec/ann_sub_index.h searches them). Each index
// searches its best `minimum_nprobes` partitions first (the early phase); once every index
// has, and fewer than k rows were found over all of them, an index goes on with further
// partitions up to `maximum_nprobes` while the rows found stay below the target (the late
// phase).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sql/error.h"
#include "platform/sql/exec/metrics.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/vector/vector_index.h"

namespace vimra {

// What the indices of one sub-index search share: the row ids their early phases found (at
// most k), the rows found over all of them, and the wait at which every index meets after
// its early phase. An index that will never arrive (it failed to open, has no late phase, or
// its input row never came) leaves, so the wait always completes.
class EarlySearchState {
 public:
  EarlySearchState(uint64_t k, size_t indices);

  // Keeps the first of `ids` while fewer than k are kept.
  void collect(const arrow::UInt64Array& ids);
  // `n` indices will not arrive at the wait.
  void leave(size_t n = 1);
  // Arrives at the wait; returns once every index has arrived or left (true), or the search
  // was cancelled (false). The last to arrive sets `found` to the rows collected.
  bool arrive_and_wait();
  // Wakes every waiter for good: the consumer is gone.
  void cancel();

  uint64_t k() const { return k_; }
  uint64_t found() const { return found_.load(); }
  void add_found(uint64_t n) { found_.fetch_add(n); }
  std::vector<uint64_t> collected() const;
  // True for the one index that takes the prefilter shortcut.
  bool take_shortcut();

 private:
  void complete_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> collected_;
  const uint64_t k_;
  std::atomic<uint64_t> found_{0};
  size_t remaining_;
  bool done_ = false;
  bool cancelled_ = false;
  std::atomic<bool> shortcut_taken_{false};
};

// The counters a sub-index search adds to. Shared by the output and every search of one
// execution; not copied.
struct AnnSearchMetrics {
  std::shared_ptr<index::MetricsCollector> collector;  // indices_loaded, parts_loaded, index_comparisons
  std::shared_ptr<sql::Count> partitions_searched;
  std::shared_ptr<sql::Time> elapsed_compute;
  std::shared_ptr<sql::Count> output_rows;
  // Set by every late phase that ends; an execution none of whose late phases ended (none ran,
  // or the output was dropped first) ends when the last of its holders lets go.
  std::shared_ptr<sql::Timestamp> end_timestamp;

  AnnSearchMetrics() = default;
  AnnSearchMetrics(const AnnSearchMetrics&) = delete;
  AnnSearchMetrics& operator=(const AnnSearchMetrics&) = delete;
  ~AnnSearchMetrics() {
    if (end_timestamp != nullptr && end_timestamp->value() == 0) end_timestamp->record();
  }
};

// The late phase of one index: positions [start, min(end, partition count)) of its ranked
// partitions, at most `window` searches in flight or held, results in position order. A
// position is taken only while `state.found()` is below `target`; once it is not, nothing
// further starts. Every result's rows are added to `found`.
BoxStream<arrow::RecordBatch> late_partition_search(index::VectorSearchIndexRef index,
                                                    std::shared_ptr<const arrow::UInt32Array> partition_ids,
                                                    uint64_t start, uint64_t end, uint64_t target,
                                                    std::shared_ptr<EarlySearchState> state, index::VectorQuery query,
                                                    index::PreFilterRef prefilter,
                                                    std::shared_ptr<AnnSearchMetrics> metrics, size_t window);

// Both phases of one index: the early phase over the first min(minimum_nprobes, L)
// positions, then the late decision (none, the prefilter shortcut batch, or the late phase).
// Adds the early count to `partitions_searched` when built.
BoxStream<arrow::RecordBatch> index_partition_search(index::VectorSearchIndexRef index,
                                                     std::shared_ptr<const arrow::UInt32Array> partition_ids,
                                                     index::VectorQuery query, index::PreFilterRef prefilter,
                                                     std::shared_ptr<AnnSearchMetrics> metrics,
                                                     std::shared_ptr<EarlySearchState> state, size_t window);

// k x refine factor (1 when unset), saturating.
uint64_t ann_fetch(uint64_t k, std::optional<uint32_t> factor);


// What the two ANN nodes share besides the search.
namespace ann_detail {

// "Some(n)" or "None".
std::string nprobes_debug(const std::optional<uint64_t>& n);
// The query as the nodes' debug texts show it.
std::string query_debug(const index::VectorQuery& q);

// The query as an index of this distance searches it: a Cosine index gets a unit-length copy
// of the key, the caller's query is left as it is. A key that cannot be normalized is the
// SQL layer's Arrow error (`sql_item`).
Result<index::VectorQuery> query_for(const index::VectorSearchIndex& index, const index::VectorQuery& query);

// An error the searches hand to the SQL layer as a SQL error of its own kind and text (a
// search's "Failed to calculate KNN: {}", a normalization's Arrow error), carried through the
// engine's streams wrapped and given back whole by `to_sql_error`; any other engine error
// becomes the SQL layer's execution error holding its display text.
VimraError sql_item(sql::SqlError e);
sql::SqlError to_sql_error(const VimraError& e);

// A window of `n` over the works, or the works inline when one at a time is all the window
// allows or the phase is small. An error is an item in its work's place, and the works after
// it still run.
BoxStream<arrow::RecordBatch> phase_window(BoxStream<Work<arrow::RecordBatch>> source, size_t n, bool small);

// Items of a window as a plain stream that reports through `on_end` once it is over.
template <typename F>
class EndingStream final : public Stream<arrow::RecordBatch> {
 public:
  EndingStream(BoxStream<arrow::RecordBatch> inner, F on_end) : inner_(std::move(inner)), on_end_(std::move(on_end)) {
    // Whether an error ends it is the inner stream's matter.
    this->set_after_error(inner_->after_error());
  }

 protected:
  result_type pull() override { return inner_->next(); }
  void on_end() override {
    inner_.reset();
    on_end_();
  }

 private:
  BoxStream<arrow::RecordBatch> inner_;
  F on_end_;
};

}  // namespace ann_detail

}  // namespace vimra
