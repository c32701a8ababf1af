/*
 * Builds one physical plan for a whole upsert attempt and runs it to an uncommitted transaction.
 * The plan scans the target narrowly, renames both sides' columns so they can't clash, joins them
 * with the source as the hashed side, computes an action per joined row and ends in the write
 * node. Running it means draining that node's stream first and only then asking the same node for
 * its statistics, transaction and affected rows, because the stream itself carries no rows. The
 * path predicate must have said yes beforehand, as target rows without a source match never reach
 * the write node.
 */
#include "vimra/merge_insert/planner.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/udf.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra/merge_insert/classify.h"
#include "vimra/merge_insert/exec_node.h"
#include "vimra/scan/table_provider.h"

namespace vimra {

namespace {

// Columns named "source.x" / "target.x" for the sides' columns, as the join names them; an
// UpdateIf condition's "source.x" (a field of the struct "source") becomes the same column.
sql::Result<sql::ExprRef> flatten_sides(const sql::ExprRef& e) {
  // Goes from the root down, so a whole get_field call is replaced before its bare base column is
  // looked at alone. With a nested field, get_field(get_field(source, 'a'), 'b'), the outer call
  // stays, since its base is no column, and the inner one becomes the column source.a.
  return sql::transform_down(e, [](const sql::ExprRef& node) -> sql::Result<sql::ExprRef> {
    if (const auto* c = node->as<sql::Column>()) {
      if (c->relation) return sql::col(sided(*c->relation, c->name));
      return node;
    }
    if (const auto* f = node->as<sql::ScalarFunction>(); f != nullptr && f->name == "get_field" && f->args.size() == 2) {
      const auto* base = f->args[0]->as<sql::Column>();
      const auto* key = f->args[1]->as<sql::Literal>();
      if (base != nullptr && !base->relation && (base->name == kSourceSide || base->name == kTargetSide) && key != nullptr) {
        if (auto name = key->value.as_str()) return sql::col(sided(base->name, *name));
      }
    }
    return node;
  });
}

}  // namespace

sql::Result<std::optional<sql::ExecutionPlanRef>> MergeInsertPlanner::plan_extension(
    const ExtensionNode& node, const std::vector<sql::ExecutionPlanRef>& logical_inputs,
    const std::vector<sql::ExecutionPlanRef>& physical_inputs) const {
  const auto* write = dynamic_cast<const MergeInsertWriteNode*>(&node);
  // An empty optional, not an error, says that the node is of another kind.
  if (write == nullptr) return std::optional<sql::ExecutionPlanRef>();
  if (logical_inputs.size() != 1 || physical_inputs.size() != 1) {
    return std::unexpected(sql::SqlError::internal("Inconsistent number of inputs"));
  }
  return std::optional<sql::ExecutionPlanRef>(
      std::make_shared<const FullSchemaMergeInsertExec>(physical_inputs[0], write->dataset(), write->params()));
}

// ---- the full-schema attempt ----

bool takes_full_schema_path(const MergeInsertParams& params, bool key_index_found, bool source_full_schema) {
  // The delete actions are excluded because the join planned below emits no unmatched target rows,
  // so nothing would be there to delete. UpdateAll with Keep, a full source and no key index gives
  // true; the same job with DeleteIf gives false.
  return !key_index_found && params.when_matched.kind != MatchedRowAction::Kind::DoNothing && source_full_schema &&
         params.delete_not_matched_by_source.kind == SourceMissingAction::Kind::Keep;
}

Result<sql::ExecutionPlanRef> plan_full_schema_merge(const std::shared_ptr<const Dataset>& dataset,
                                                     const MergeInsertParams& params,
                                                     sql::SendableRecordBatchStream source) {
  arrow::SchemaRef dataset_arrow = dataset->manifest->schema.to_arrow();
  for (const auto& key : params.on) {
    if (dataset_arrow->field_with_name(key) == nullptr) {
      return std::unexpected(VimraError::schema(fmt::format("Key column {} is not in the source", key)));
    }
  }
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef action, assign_action(params, dataset_arrow));
  // The flat form serves twice: it tells which target columns to scan, and it is compiled against
  // the joined schema, whose columns carry these same flat names.
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef flat_action, flatten_sides(action));
  if (params.when_matched.kind == MatchedRowAction::Kind::UpdateIf) {
    // The condition must say yes or no; checked on the sides' own schema before anything runs.
    auto planner = sqlplan::FilterPlanner::make(condition_schema(dataset_arrow->fields()));
    // These parsed forms serve the check alone; the action column is compiled from flat_action.
    VIMRA_ASSIGN_OR_RETURN(auto parsed, planner->parse_filter(params.when_matched.condition));
    VIMRA_ASSIGN_OR_RETURN(auto optimized, planner->optimize_expr(parsed));
    VIMRA_ASSIGN_OR_RETURN(auto physical, planner->create_physical_expr(*optimized));
    VIMRA_TRY(check_merge_condition_is_boolean(*physical, *planner->schema(), true));
  }

  // The target: its keys, what the condition reads of it, and the row address; nothing else
  // of the (possibly very large) table is read.
  VIMRA_ASSIGN_OR_RETURN(VimraTableProvider provider, VimraTableProvider::make(dataset, false, true, false));
  // Duplicates and names outside the dataset do no harm here, because the loop over the schema
  // picks each column at most once and in schema order. For columns id, v, w with key id and the
  // condition source.v > target.v, positions becomes 0, 1 and then the row address.
  std::vector<std::string> wanted(params.on.begin(), params.on.end());
  const std::string target_prefix = sided(kTargetSide, "");
  for (const auto& c : sql::referenced_columns(flat_action)) {
    if (c.name.starts_with(target_prefix)) wanted.push_back(c.name.substr(target_prefix.size()));
  }
  std::vector<size_t> positions;
  for (size_t i = 0; i < static_cast<size_t>(dataset_arrow->num_fields()); ++i) {
    if (std::find(wanted.begin(), wanted.end(), dataset_arrow->field(static_cast<int>(i))->name()) != wanted.end())
      positions.push_back(i);
  }
  // The provider must expose the row address, or this optional is empty.
  positions.push_back(*provider.row_addr_idx());
  // No filter and no limit: a target row left out would make its source row look unmatched and be
  // inserted a second time.
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef target, provider.scan(positions, {}, std::nullopt));

  // Renames by position and leaves the values alone. Both sides have a column such as id, so
  // without the prefix a lookup by name in the joined schema would be ambiguous.
  auto with_side = [](sql::ExecutionPlanRef plan, std::string_view side) -> sql::Result<sql::ExecutionPlanRef> {
    std::vector<sql::ProjectionExpr> exprs;
    const auto& schema = *plan->schema();
    for (size_t i = 0; i < static_cast<size_t>(schema.num_fields()); ++i) {
      const std::string& name = schema.field(static_cast<int>(i))->name();
      exprs.push_back({std::make_shared<const sql::PhysicalColumn>(name, i), sided(side, name)});
    }
    auto projected = VIMRA_TRY(sql::ProjectionExec::try_new(std::move(exprs), std::move(plan)));
    return sql::ExecutionPlanRef(projected);
  };
  VIMRA_ASSIGN_OR_RETURN(auto target_side, with_side(target, kTargetSide));
  // The stream is moved into the plan and can be read once, so another attempt needs a new stream
  // and a new plan.
  VIMRA_ASSIGN_OR_RETURN(auto source_side, with_side(sqlplan::OneShotExec::make(std::move(source)), kSourceSide));

  // The source is hashed: the target may hold millions of rows. Source rows without a match
  // stay when they may be inserted; target rows without one are never needed here.
  sql::JoinOn on;
  // Each pair is source first, target second, matching the order of the join's inputs.
  for (const auto& key : params.on) {
    VIMRA_ASSIGN_OR_RETURN(auto l, sql::physical_col(sided(kSourceSide, key), *source_side->schema()));
    VIMRA_ASSIGN_OR_RETURN(auto r, sql::physical_col(sided(kTargetSide, key), *target_side->schema()));
    on.emplace_back(l, r);
  }
  // With source ids 1, 2 and target ids 2, 3, Left yields 1 with null target columns and 2 with
  // its match, while Inner yields only 2. Target id 3 appears in neither.
  VIMRA_ASSIGN_OR_RETURN(auto join, sql::HashJoinExec::try_new(source_side, target_side, std::move(on),
                                                               params.insert_not_matched ? sql::JoinType::Left
                                                                                         : sql::JoinType::Inner));
  // The join's small batches (a few matches per probed target batch) go on as they are:
  // gathering them first copies every row once more and made the merge slower.
  // Target columns first, then the source's, then the action.
  const auto& joined = *join->schema();
  // The join puts source columns first, so this is where the target's begin. With three columns on
  // each side, the output takes 3, 4, 5, then 0, 1, 2, then the action.
  const size_t source_width = static_cast<size_t>(source_side->schema()->num_fields());
  std::vector<sql::ProjectionExpr> exprs;
  for (size_t i = source_width; i < static_cast<size_t>(joined.num_fields()); ++i)
    exprs.push_back({std::make_shared<const sql::PhysicalColumn>(joined.field(static_cast<int>(i))->name(), i),
                     joined.field(static_cast<int>(i))->name()});
  for (size_t i = 0; i < source_width; ++i)
    exprs.push_back({std::make_shared<const sql::PhysicalColumn>(joined.field(static_cast<int>(i))->name(), i),
                     joined.field(static_cast<int>(i))->name()});
  // Compiled against the join's schema, not the reordered output, since every expression of a
  // projection reads its input.
  VIMRA_ASSIGN_OR_RETURN(auto action_expr, sql::create_physical_expr(*flat_action, joined, sql::ExecutionProps{}));
  exprs.push_back({action_expr, std::string(kActionColumn)});
  VIMRA_ASSIGN_OR_RETURN(auto with_action, sql::ProjectionExec::try_new(std::move(exprs), join));

  VIMRA_ASSIGN_OR_RETURN(MergeInsertWriteNode node, MergeInsertWriteNode::make(with_action, dataset, params));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef write_input, node.plan_input());
  // The logical inputs are only counted; the write node is built on write_input.
  VIMRA_ASSIGN_OR_RETURN(auto planned, MergeInsertPlanner{}.plan_extension(node, node.inputs(), {write_input}));
  VIMRA_CHECK(planned.has_value(), "the merge-insert planner plans its own node");
  return *planned;
}

Result<MergeInsertOutcome> execute_full_schema_merge(const std::shared_ptr<const Dataset>& dataset,
                                                     const MergeInsertParams& params,
                                                     sql::SendableRecordBatchStream source) {
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, plan_full_schema_merge(dataset, params, std::move(source)));
  const size_t partitions = plan->properties().partitioning.partition_count();
  // Only partition 0 is run below, so rows in further partitions would be lost silently.
  if (partitions != 1) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Expected exactly 1 partition, got {}", partitions)));
  }
  sqlplan::PlanRunOptions options;
  options.spill_enabled = true;
  sql::SessionContext context = sqlplan::sql_context_for(options);
  VIMRA_ASSIGN_OR_RETURN(auto stream, plan->execute(0, sqlplan::task_context_for(context, options)));
  // This single pull drives the write, which must be complete when it returns, as the results are
  // read right after.
  VIMRA_ASSIGN_OR_RETURN(auto first, stream->next());
  if (first && first->num_rows() > 0) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("Expected no output from write operation, got {} rows", first->num_rows())));
  }
  // The results live on the node, so the plan must outlive the stream's run.
  const auto* write = dynamic_cast<const FullSchemaMergeInsertExec*>(plan.get());
  if (write == nullptr) return std::unexpected(VimraError::internal("Expected FullSchemaMergeInsertExec"));
  auto stats = write->merge_stats();
  if (!stats) return std::unexpected(VimraError::internal("Merge stats not available - execution may not have completed"));
  auto transaction = write->transaction();
  if (!transaction) {
    return std::unexpected(VimraError::internal("Transaction not available - execution may not have completed"));
  }
  return MergeInsertOutcome{std::move(*transaction), write->affected_rows(), *stats};
}

}  // namespace vimra
