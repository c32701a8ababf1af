#pragma once
// The check of a full-text search's rows on the text the plan reads for them anyway: the
// match or phrase search leaves its rows unchecked, the take above it reads the indexed
// column for the rows it keeps, and this node drops the rows whose text does not hold the
// query's terms (damage to a posting list that still decodes names other rows). A search
// whose column the plan does not read checks its rows itself, with a read of its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/plan.h"
#include "vimra/dataset/dataset.h"
#include "vimra/exec/fts_frame.h"

namespace vimra {

// What the check of one index search's rows needs, taken from the search node.
struct SearchTermsCheck {
  // The search, made to leave its rows unchecked.
  sql::ExecutionPlanRef unchecked;
  std::string column;
  SearchedTerms terms;
  // The most rows the search returns; none for all it finds.
  std::optional<size_t> limit;
};

// The check of `plan` when it is a match or phrase search over a top-level column that
// checks its own rows; none for any other plan.
std::optional<SearchTermsCheck> search_terms_check(const std::shared_ptr<const Dataset>& dataset,
                                                   const sql::ExecutionPlanRef& plan);

// The rows of `input` (which hold `column` and `_rowid`) whose text in `column`, cut by the
// analyzer of the column's index, holds what `terms` gives for that index; the columns, the
// order and the partitioning of `input` kept. The index is found on the first batch with
// rows (it is open by then: the search below opened it).
class TermsCheckExec final : public sql::ExecutionPlan {
 public:
  TermsCheckExec(std::shared_ptr<const Dataset> dataset, sql::ExecutionPlanRef input, std::string column,
                 SearchedTerms terms)
      : dataset_(std::move(dataset)), input_(std::move(input)), column_(std::move(column)), terms_(std::move(terms)) {}

  std::string name() const override { return "TermsCheckExec"; }
  const sql::PlanProperties& properties() const override { return input_->properties(); }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<bool> maintains_input_order() const override { return {true}; }
  sql::CardinalityEffect cardinality_effect() const override { return sql::CardinalityEffect::LowerEqual; }
  // "TermsCheck: column={column}"; "TermsCheck\ncolumn={column}" in the tree form.
  std::string display(sql::DisplayFormatType t) const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  sql::ExecutionPlanRef input_;
  std::string column_;
  SearchedTerms terms_;
};

}  // namespace vimra
