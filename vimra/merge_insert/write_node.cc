#include "vimra/merge_insert/write_node.h"

#include <fmt/format.h>

#include "platform/sql/exec/ops_projection.h"
#include "vimra-core/field.h"

namespace vimra {

namespace {

arrow::SchemaRef empty_schema() { return std::make_shared<arrow::Schema>(arrow::Fields{}); }

}  // namespace

std::string sided(std::string_view side, std::string_view name) { return fmt::format("{}.{}", side, name); }

sql::Result<MergeInsertWriteNode> MergeInsertWriteNode::make(sql::ExecutionPlanRef input,
                                                             std::shared_ptr<const Dataset> dataset,
                                                             MergeInsertParams params) {
  return MergeInsertWriteNode(std::move(input), std::move(dataset), std::move(params), empty_schema());
}

std::string MergeInsertWriteNode::explain_text() const { return merge_params_line("MergeInsertWrite", params_, false); }

std::string MergeInsertWriteNode::debug_string() const {
  return fmt::format("MergeInsertWriteNode {{ input: {}, dataset: {}, params: {}, schema: {} }}",
                     input_->debug_string(), dataset_->uri, merge_params_debug(params_), schema_->debug_string());
}

sql::Result<MergeInsertWriteNode> MergeInsertWriteNode::with_exprs_and_inputs(
    std::vector<sql::ExprRef> exprs, std::vector<sql::ExecutionPlanRef> inputs) const {
  if (!exprs.empty()) return std::unexpected(sql::SqlError::internal("MergeInsertWriteNode does not accept expressions"));
  if (inputs.size() != 1) return std::unexpected(sql::SqlError::internal("MergeInsertWriteNode requires exactly one input"));
  return make(std::move(inputs[0]), dataset_, params_);
}

std::vector<std::vector<size_t>> MergeInsertWriteNode::necessary_children_exprs() const {
  const std::string source_prefix = sided(kSourceSide, "");
  const std::string target_rowaddr = sided(kTargetSide, kRowAddrColumn);
  std::vector<size_t> used;
  const auto& schema = *input_->schema();
  for (size_t i = 0; i < static_cast<size_t>(schema.num_fields()); ++i) {
    const std::string& name = schema.field(static_cast<int>(i))->name();
    if (name.starts_with(source_prefix) || name == target_rowaddr || name == kActionColumn) used.push_back(i);
  }
  return {used};
}

sql::Result<sql::ExecutionPlanRef> MergeInsertWriteNode::plan_input() const {
  const auto& schema = *input_->schema();
  std::vector<sql::ProjectionExpr> exprs;
  const std::vector<size_t> used = necessary_children_exprs().at(0);
  for (size_t i : used) {
    const std::string& name = schema.field(static_cast<int>(i))->name();
    const auto dot = name.find('.');
    std::string bare = dot == std::string::npos ? name : name.substr(dot + 1);
    exprs.push_back({std::make_shared<const sql::PhysicalColumn>(name, i), std::move(bare)});
  }
  auto projected = VIMRA_TRY(sql::ProjectionExec::try_new(std::move(exprs), input_));
  return sql::ExecutionPlanRef(projected);
}

}  // namespace vimra
