#pragma once
// The approximate nearest-neighbour search over the IVF indices of one column, as two plan
// nodes: `ANNIvfPartitionExec` ranks each index's partitions for the query (one row per
// index), `ANNIvfSubIndexExec` searches them. Each index searches its best
// `minimum_nprobes` partitions first (the early phase); once every index has, and fewer than
// k rows were found over all of them, an index goes on with further partitions up to
// `maximum_nprobes` while the rows found stay below the target (the late phase).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"
#include "vimra/scan/filter_plan.h"

namespace vimra {

// `__ivf_part_id` (List of UInt32, child "item" not nullable), then `__index_uuid` (Utf8);
// neither nullable. Built once.
const arrow::SchemaRef& ivf_partition_schema();

class ANNIvfPartitionExec final : public sql::ExecutionPlan {
 public:
  // No uuid: Execution "ANNIVFPartitionExec node: no index found for query"; a column that is
  // no vector column: the column check's error.
  static Result<std::shared_ptr<const ANNIvfPartitionExec>> try_new(std::shared_ptr<const Dataset> dataset,
                                                                   std::vector<std::string> index_uuids,
                                                                   index::VectorQuery query);

  std::string name() const override { return "ANNIVFPartitionExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  // None: this node; any: internal "ANNIVFPartitionExec node does not accept children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // One batch of one row per uuid, in uuid order; every index is opened and ranked at once.
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  // Rows exact: minimum_nprobes.
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "ANNIvfPartition: uuid={}, minimum_nprobes={}, maximum_nprobes={}, deltas={}".
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

  const std::vector<std::string>& index_uuids() const { return index_uuids_; }
  const index::VectorQuery& query() const { return query_; }

 private:
  ANNIvfPartitionExec(std::shared_ptr<const Dataset> dataset, std::vector<std::string> index_uuids,
                      index::VectorQuery query);

  std::shared_ptr<const Dataset> dataset_;
  index::VectorQuery query_;
  std::vector<std::string> index_uuids_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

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

// The counters a sub-index search adds to.
struct AnnSearchMetrics {
  std::shared_ptr<index::MetricsCollector> collector;  // indices_loaded, parts_loaded, index_comparisons
  std::shared_ptr<sql::Count> partitions_searched;
  std::shared_ptr<sql::Time> elapsed_compute;
  std::shared_ptr<sql::Count> output_rows;
  std::shared_ptr<sql::Timestamp> end_timestamp;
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

class ANNIvfSubIndexExec final : public sql::ExecutionPlan {
 public:
  // An input without `__ivf_part_id`: Index "ANNSubIndexExec node: input schema does not have
  // "__ivf_part_id" column".
  static Result<std::shared_ptr<const ANNIvfSubIndexExec>> try_new(sql::ExecutionPlanRef input,
                                                                  std::shared_ptr<const Dataset> dataset,
                                                                  std::vector<table_format::IndexMetadata> indices,
                                                                  index::VectorQuery query,
                                                                  PrefilterSource prefilter_source);

  std::string name() const override { return "ANNSubIndexExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override;
  // One or two children: the input, then the prefilter plan (dropped for a node without one).
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override;
  std::vector<bool> benefits_from_input_partitioning() const override;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  // Rows exact: k x refine factor x the input's rows (1 when unknown).
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "ANNSubIndex: name={}, k={}, deltas={}".
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

  const std::vector<table_format::IndexMetadata>& indices() const { return indices_; }
  const index::VectorQuery& query() const { return query_; }
  const PrefilterSource& prefilter_source() const { return prefilter_source_; }

 private:
  ANNIvfSubIndexExec(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                     std::vector<table_format::IndexMetadata> indices, index::VectorQuery query,
                     PrefilterSource prefilter_source);

  sql::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  std::vector<table_format::IndexMetadata> indices_;
  index::VectorQuery query_;
  PrefilterSource prefilter_source_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

// k x refine factor (1 when unset), saturating.
uint64_t ann_fetch(uint64_t k, std::optional<uint32_t> factor);

}  // namespace vimra
