#pragma once
// The plan node that appends `_distance` to every input row: the distance between the row's
// vector and a fixed query. It keeps every row; picking the nearest is the sort above it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra-linalg/distance_type.h"
#include "vimra/index_access/vector_column.h"

namespace vimra {

struct FilteredReadSlot;

class KNNVectorDistanceExec final : public sql::ExecutionPlan {
 public:
  // `parallelism`: distance tasks in flight per stream; none: the CPU-task thread count.
  static Result<std::shared_ptr<const KNNVectorDistanceExec>> try_new(sql::ExecutionPlanRef input, std::string column,
                                                                      arrow::ArrayRef query,
                                                                      linalg::DistanceType distance_type,
                                                                      std::optional<size_t> parallelism = std::nullopt);
  KNNVectorDistanceExec(sql::ExecutionPlanRef input, std::string column, arrow::ArrayRef query,
                        linalg::DistanceType distance_type, sql::PlanProperties properties,
                        std::optional<size_t> parallelism);

  const std::string& column() const { return column_; }
  linalg::DistanceType distance_type() const { return distance_type_; }
  std::optional<size_t> parallelism() const { return parallelism_; }

  std::string name() const override { return "KNNVectorDistanceExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // Per partition: the time spent pulling, the rows and the batches handed out.
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  sql::ExecutionPlanRef input_;
  arrow::ArrayRef query_;
  std::string column_;
  linalg::DistanceType distance_type_;
  sql::PlanProperties properties_;
  std::optional<size_t> parallelism_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
  // The stream of the filtered read this node scores in place (see execute).
  std::shared_ptr<FilteredReadSlot> read_slot_;
};

}  // namespace vimra
