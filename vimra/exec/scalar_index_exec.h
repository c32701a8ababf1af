#pragma once
// The plan node that answers the scalar-index part of a filter without reading table data:
// it evaluates the index expression against the dataset's indices and hands out one
// two-row batch, the serialized answer with the fragments every named index covers. The
// filtered read takes it as its index input.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-index/common/index_expr_result.h"
#include "vimra-index/common/scalar_index_loader.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_access/scalar_index_expr.h"

namespace vimra {

// The answer of the node's search and the fragments it covers, held where they lie.
struct SharedIndexAnswer {
  index::IndexExprResult result;
  std::shared_ptr<const RoaringBitmap> fragments_covered;
};

class ScalarIndexExec final : public sql::ExecutionPlan {
 public:
  // Indices are opened through `loader`; the dataset itself when none is given.
  ScalarIndexExec(std::shared_ptr<const Dataset> dataset, ScalarIndexExpr expr,
                  std::shared_ptr<const index::ScalarIndexLoader> loader = nullptr);

  const ScalarIndexExpr& expr() const { return expr_; }

  std::string name() const override { return "ScalarIndexExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  // No children: an empty list gives this node, any child is internal
  // "ScalarIndexExec does not have children".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // One batch on the index result schema, then the end; nothing runs before the first pull.
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  // The answer and the fragments it covers, as the first batch of `execute(partition)`
  // carries them (the same error when the search fails), recorded in the same metrics, for
  // a reader of this node that takes the answer itself instead of its serialized batch.
  sql::Result<index::DecodedIndexResult> answer(size_t partition) const;
  // `answer`, its covered fragments shared with the version's kept index list instead of
  // copied from it.
  sql::Result<SharedIndexAnswer> shared_answer(size_t partition) const;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  // Exactly two rows, nothing else known.
  sql::Result<sql::Statistics> statistics() const override;
  // "ScalarIndexQuery: query=AND([x = 5]@x_idx,...)"
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const index::ScalarIndexLoader> loader_;
  ScalarIndexExpr expr_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
