#pragma once
// The plan node that gives rows carrying `_rowid` their `_rowaddr`: the input's columns pass
// through and the address of each row id is inserted at a chosen position. Without stable row
// ids a row id is its address and the column is shared; with them the version's row-id index
// maps each id, loaded once per output stream through the dataset's cache.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

class AddRowAddrExec final : public sql::ExecutionPlan {
 public:
  // Internal "rowid field not found in input schema" when the input has no `_rowid`.
  // `rowaddr_pos` may be at most the input's column count.
  static sql::Result<std::shared_ptr<const AddRowAddrExec>> try_new(sql::ExecutionPlanRef input,
                                                                    std::shared_ptr<const Dataset> dataset,
                                                                    size_t rowaddr_pos);

  size_t rowid_pos() const { return rowid_pos_; }
  size_t rowaddr_pos() const { return rowaddr_pos_; }

  std::string name() const override { return "AddRowAddrExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  arrow::SchemaRef schema() const override { return output_schema_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  // Exactly one child; otherwise internal "AddRowAddrExec: invalid number of children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  // The input's, with `_rowaddr` taking the null and distinct counts of `_rowid` and the
  // byte size grown by an estimate of the new column.
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  std::string display(sql::DisplayFormatType) const override { return "AddRowAddrExec"; }
  std::string debug_string() const override;

  AddRowAddrExec(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, size_t rowid_pos,
                 size_t rowaddr_pos, arrow::SchemaRef output_schema, sql::PlanProperties properties);

 private:
  sql::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  size_t rowid_pos_;
  size_t rowaddr_pos_;
  arrow::SchemaRef output_schema_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
