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

}  // namespace vimra
