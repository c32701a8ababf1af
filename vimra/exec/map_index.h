#pragma once
// The plan node that turns key values into the row ids of the dataset rows holding them,
// through a scalar index instead of a scan: each input batch (keys in its first column)
// becomes one IN-list search of the named index and one output batch of `_rowid`s, ascending,
// without rows deleted since the index was built or rows of fragments gone since.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_mask.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

class MapIndexExec final : public sql::ExecutionPlan {
 public:
  // No check is made here: a missing index is the error of the output stream.
  MapIndexExec(std::shared_ptr<const Dataset> dataset, std::string column_name, std::string index_name,
               sql::ExecutionPlanRef input);

  const std::string& column_name() const { return column_name_; }
  const std::string& index_name() const { return index_name_; }

  std::string name() const override { return "MapIndexExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  // Exactly one child; otherwise internal "MapIndexExec requires exactly one child".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  // The node reports no metrics, though its executions count their index work.
  std::optional<sql::MetricsSet> metrics() const override { return std::nullopt; }
  // Internal "Invalid partition index: {}, the partition count is {}" past partition 0.
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "IndexedLookup"
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::string column_name_;
  std::string index_name_;
  sql::ExecutionPlanRef input_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
