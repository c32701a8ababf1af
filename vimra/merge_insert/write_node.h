#pragma once
// The logical write node of a full-schema merge-insert. Columns between the join and the
// write carry their side in their name ("source.id", "target._rowaddr"); the node keeps what
// the write reads and gives it back under the columns' own names.

#include <compare>
#include <cstddef>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra/dataset/dataset.h"
#include "vimra/merge_insert/merge_insert.h"

namespace vimra {

inline constexpr std::string_view kSourceSide = "source";
inline constexpr std::string_view kTargetSide = "target";
// "source.id": a column of one side, as the join names it.
std::string sided(std::string_view side, std::string_view name);

// A node of a plan still to be made physical: the planner asks extension planners for it.
class ExtensionNode {
 public:
  virtual ~ExtensionNode() = default;
  virtual std::string name() const = 0;
  virtual std::vector<sql::ExecutionPlanRef> inputs() const = 0;
};

// Writing the merge-insert's joined rows; no output columns. Its input names its columns
// with their side ("source.x", "target.x") and has the unqualified "action".
class MergeInsertWriteNode final : public ExtensionNode {
 public:
  static sql::Result<MergeInsertWriteNode> make(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                                                MergeInsertParams params);

  std::string name() const override { return "MergeInsertWrite"; }
  std::vector<sql::ExecutionPlanRef> inputs() const override { return {input_}; }
  const sql::ExecutionPlanRef& input() const { return input_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const MergeInsertParams& params() const { return params_; }
  const arrow::SchemaRef& schema() const { return schema_; }

  // "MergeInsertWrite: on=[id], when_matched=UpdateIf, when_not_matched=InsertAll,
  // when_not_matched_by_source=Keep": conditions by name only.
  std::string explain_text() const;
  std::string debug_string() const;
  // The same node over `inputs`; internal errors "MergeInsertWriteNode does not accept
  // expressions" and "MergeInsertWriteNode requires exactly one input".
  sql::Result<MergeInsertWriteNode> with_exprs_and_inputs(std::vector<sql::ExprRef> exprs,
                                                          std::vector<sql::ExecutionPlanRef> inputs) const;
  // The same write: equal parameters (every field), the same input plan and a dataset of the
  // same base path; the hash agrees with it.
  bool operator==(const MergeInsertWriteNode& other) const;
  size_t hash() const;
  // Two writes ordered by their parameters, the key column lists first; unordered where two
  // delete conditions or two memory write-ahead entries differ.
  std::optional<std::partial_ordering> partial_cmp(const MergeInsertWriteNode& other) const;
  // Positions of the input columns the write reads: every "source." column, "target._rowaddr"
  // and "action", in input order. One list for the one input.
  std::vector<std::vector<size_t>> necessary_children_exprs() const;
  // The input cut to those columns, each under its own name (no side).
  sql::Result<sql::ExecutionPlanRef> plan_input() const;

 private:
  MergeInsertWriteNode(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, MergeInsertParams params,
                       arrow::SchemaRef schema)
      : input_(std::move(input)), dataset_(std::move(dataset)), params_(std::move(params)), schema_(std::move(schema)) {}
  sql::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
  arrow::SchemaRef schema_;
};

}  // namespace vimra
