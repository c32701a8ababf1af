#pragma once
// The scoring of a multivector query: one nearest-neighbour result list per query vector,
// merged into one row per row id whose `_distance` is the number of query vectors less the
// summed similarities (1 - distance); a list that missed a row counts its farthest match's
// similarity for it instead.

#include <memory>
#include <vector>

#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra-index/vector/vector_query.h"

namespace vimra {

class MultivectorScoringExec final : public sql::ExecutionPlan {
 public:
  MultivectorScoringExec(std::vector<sql::ExecutionPlanRef> inputs, index::VectorQuery query);

  std::string name() const override { return "MultivectorScoringExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return inputs_; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // Every input to its end, then one batch (no rows when no input gave any).
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<sql::Distribution> required_input_distribution() const override;
  std::vector<bool> benefits_from_input_partitioning() const override;
  // Rows inexact: k x refine factor.
  sql::Result<sql::Statistics> statistics() const override;
  // "MultivectorScoring: k={}".
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::vector<sql::ExecutionPlanRef> inputs_;
  index::VectorQuery query_;
  sql::PlanProperties properties_;
};

// The scoring itself over the inputs' batches in arrival order: each input is read by a task
// of its own, and the first error of any input is the answer.
sql::Result<arrow::RecordBatch> score_multivector_results(std::vector<sql::SendableRecordBatchStream> inputs,
                                                          const index::VectorQuery& query);

}  // namespace vimra
