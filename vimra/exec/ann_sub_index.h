#pragma once
// The searching node of the approximate nearest-neighbour search over the IVF indices of one
// column: `ANNIvfSubIndexExec` searches the partitions `ANNIvfPartitionExec`
// (vimra/exec/ann_partition.h) ranked, each index in two phases (vimra/exec/ann_search.h).

#include <memory>
#include <optional>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_access/filter_plan.h"

namespace vimra {

class ANNIvfSubIndexExec final : public sql::ExecutionPlan {
 public:
  // An input without `__ivf_part_id`: Index "ANNSubIndexExec node: input schema does not have
  // "__ivf_part_id" column".
  static Result<std::shared_ptr<const ANNIvfSubIndexExec>> try_new(sql::ExecutionPlanRef input,
                                                                  std::shared_ptr<const Dataset> dataset,
                                                                  std::vector<table_format::IndexMetadata> indices,
                                                                  index::VectorQuery query,
                                                                  PrefilterSource prefilter_source);
  // The same over segments shared with their other holders.
  static Result<std::shared_ptr<const ANNIvfSubIndexExec>> try_new(
      sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
      std::shared_ptr<const std::vector<table_format::IndexMetadata>> indices, index::VectorQuery query,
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

  const std::vector<table_format::IndexMetadata>& indices() const { return *indices_; }
  const index::VectorQuery& query() const { return query_; }
  const PrefilterSource& prefilter_source() const { return prefilter_source_; }

 private:
  ANNIvfSubIndexExec(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                     std::shared_ptr<const std::vector<table_format::IndexMetadata>> indices, index::VectorQuery query,
                     PrefilterSource prefilter_source);

  sql::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  // Immutable, and shared with the node's copies and the plan that made it.
  std::shared_ptr<const std::vector<table_format::IndexMetadata>> indices_;
  index::VectorQuery query_;
  PrefilterSource prefilter_source_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

namespace ann_detail {

// The rows of a search over an index of one vector per row, each once. Index files carry no
// checksum: a damaged storage file (its row ids zeroed) named one row for many vectors, and
// the answer held that row several times over. An index of a multivector column holds a row
// once per vector, and its scoring expects every one: it keeps them all (`active` false).
class RowsOnce {
 public:
  // `expected`: how many rows the answer may hold (k x refine factor x partitions probed),
  // the table's first room; 0 when unknown.
  explicit RowsOnce(bool active, uint64_t expected = 0) : active_(active), expected_(expected) {}
  RowsOnce(RowsOnce&&) = default;
  RowsOnce& operator=(RowsOnce&&) = delete;
  ~RowsOnce();
  // The batch without the rows (column 1, the row ids) an earlier row of this or an earlier
  // batch named; a null row id is always kept. The batch itself when it drops none.
  Result<arrow::RecordBatch> keep_new(arrow::RecordBatch batch);

 private:
  // Whether `id` is seen for the first time; it is seen from then on.
  bool first_sight(uint64_t id);
  void grow();

  bool active_;
  uint64_t expected_;
  // The ids seen, by open addressing (a power of two of slots, at most half of them full);
  // the id kFree marks a free slot and is told by `free_id_seen_`.
  static constexpr uint64_t kFree = ~uint64_t{0};
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
  int shift_ = 64;
  bool free_id_seen_ = false;
};

}  // namespace ann_detail

}  // namespace vimra
