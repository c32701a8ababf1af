#pragma once
// The plan node that lists the row ids a scalar-index expression selects within a list of
// fragments, deleted rows left out: the source of plans that read the matching rows by id.
// It reads no table data. An AtMost answer's ids are candidates: whoever plans the node over
// an expression whose `needs_recheck()` is true filters the rows read for them again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-index/common/scalar_index_loader.h"
#include "vimra-table/fragment.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_access/scalar_index_expr.h"

namespace vimra {

class MaterializeIndexExec final : public sql::ExecutionPlan {
 public:
  using Fragments = table_format::FragmentList;

  // Indices are opened through `loader`; the dataset itself when none is given.
  MaterializeIndexExec(std::shared_ptr<const Dataset> dataset, ScalarIndexExpr expr, Fragments fragments,
                       std::shared_ptr<const index::ScalarIndexLoader> loader = nullptr);

  std::string name() const override { return "MaterializeIndexExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  // No children: an empty list gives this node, any child is internal
  // "MaterializeIndexExec does not have children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // `_rowid` batches of the session's batch size (the last one shorter); none when nothing
  // matches. Nothing runs before the first pull.
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  // "MaterializeIndex: query=..."
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const index::ScalarIndexLoader> loader_;
  ScalarIndexExpr expr_;
  Fragments fragments_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

// The ids of `fragments`' rows that `mask` selects: row addresses, or stable row ids when
// the dataset keeps them. Walks follow the fragment list, an allow list its own order.
Result<std::shared_ptr<const arrow::UInt64Array>> materialize_mask_row_ids(
    const RowIdMask& mask, const Dataset& dataset, const table_format::FragmentSeq& fragments);

}  // namespace vimra
