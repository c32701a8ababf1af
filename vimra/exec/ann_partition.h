#pragma once
// The ranking node of the approximate nearest-neighbour search over the IVF indices of one
// column: `ANNIvfPartitionExec` ranks each index's partitions for the query (one row per
// index), which `ANNIvfSubIndexExec` (vimra/exec/ann_sub_index.h) then searches.

#include <memory>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra/dataset/dataset.h"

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
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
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

}  // namespace vimra
