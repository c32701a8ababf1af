/*
 * Rewrites a finished physical plan from the top down, one node at a time. A take that sits over
 * another take is rebuilt as a single take on the lower one's input, with a projection on top
 * where the column order would change, and a projection that passes its input through untouched
 * gives way to that input. Both rules return a node they don't match as it came. The take rule
 * also carries a set of the nodes it made through the walk, while the projection rule keeps no
 * state.
 */
#include "vimra/scan/optimizer_rules.h"

#include <set>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_projection.h"
#include "vimra/exec/take.h"

namespace vimra {

namespace {

// The take directly under `outer`, looking through one batch-coalescing node.
const TakeExec* inner_take(const TakeExec& outer) {
  const sql::ExecutionPlan* child = outer.input().get();
  if (const auto* take = dynamic_cast<const TakeExec*>(child)) return take;
  if (const auto* coalesce = dynamic_cast<const sql::CoalesceBatchesExec*>(child)) {
    return dynamic_cast<const TakeExec*>(coalesce->input().get());
  }
  return nullptr;
}

// `merged` holds the takes this pass made: one under a reordering projection is reached
// again as that projection's child and is not merged a second time.
sql::Result<sql::ExecutionPlanRef> coalesce_take(sql::ExecutionPlanRef node, std::set<const sql::ExecutionPlan*>& made) {
  const auto* outer = dynamic_cast<const TakeExec*>(node.get());
  if (!outer || made.contains(outer)) return node;
  const TakeExec* inner = inner_take(*outer);
  if (!inner) return node;
  // One take of both sets of columns: the outer take's own projection would drop the
  // columns only the inner one read.
  Projection both = outer->output_projection();
  // Only field ids are merged; the projection's other settings stay the outer take's.
  both.field_ids.insert(inner->output_projection().field_ids.begin(), inner->output_projection().field_ids.end());
  const std::shared_ptr<const TakeExec> merged =
      VIMRA_TRY(TakeExec::try_new(outer->dataset(), inner->input(), std::move(both))).value_or(nullptr);
  // Starting below both takes also drops a coalescing node between them. This input stands in for
  // the pair when no merged take comes back.
  sql::ExecutionPlanRef rebuilt = inner->input();
  if (merged) {
    rebuilt = merged->batch_parallelism() == outer->batch_parallelism()
                  ? sql::ExecutionPlanRef(merged)
                  : sql::ExecutionPlanRef(merged->with_batch_parallelism(outer->batch_parallelism()));
    // Record the node that enters the plan: with a changed parallelism that is not `merged`
    // itself, and the walk compares addresses.
    made.insert(rebuilt.get());
  }

  const arrow::SchemaRef before = node->schema();
  const arrow::SchemaRef after = rebuilt->schema();
  bool same_order = true;
  for (size_t i = 0; i < std::min(before->num_fields(), after->num_fields()); ++i) {
    same_order = same_order && before->field(i)->name() == after->field(i)->name();
  }
  // Parents may refer to columns by index, so a changed order must be undone. With (x, a, b)
  // before and (x, b, a) after, position 1 differs, and the projection below picks indices 0, 2,
  // 1.
  if (same_order) return rebuilt;
  std::vector<sql::ProjectionExpr> columns;
  columns.reserve(before->num_fields());
  for (const auto& f : before->fields()) {
    auto column = VIMRA_TRY(sql::physical_col(f->name(), *after));
    columns.push_back({std::move(column), f->name()});
  }
  auto projection = VIMRA_TRY(sql::ProjectionExec::try_new(std::move(columns), std::move(rebuilt)));
  return sql::ExecutionPlanRef(std::move(projection));
}

bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  if (&a == &b) return true;
  if (a.num_fields() != b.num_fields() || a.metadata() != b.metadata()) return false;
  for (size_t i = 0; i < a.num_fields(); ++i) {
    if (!a.field(i)->equals(*b.field(i))) return false;
  }
  return true;
}

sql::Result<sql::ExecutionPlanRef> simplify_projection(sql::ExecutionPlanRef node) {
  const auto* projection = dynamic_cast<const sql::ProjectionExec*>(node.get());
  if (!projection) return node;
  if (!same_schema(*projection->input()->schema(), *projection->schema())) return node;
  const auto& exprs = projection->expr();
  for (size_t i = 0; i < exprs.size(); ++i) {
    // Equal schemas do not make an identity: two columns of one type may be swapped.
    const auto* column = dynamic_cast<const sql::PhysicalColumn*>(exprs[i].expr.get());
    // The index must match as well as the name, since names may repeat within a schema.
    if (!column || column->index() != i || column->name() != exprs[i].alias) return node;
  }
  return projection->input();
}

}  // namespace

sql::Result<sql::ExecutionPlanRef> CoalesceTake::optimize(sql::ExecutionPlanRef plan, const sql::SessionConfig&) const {
  // The set lives for one call, so the shared rule object holds no state between plans.
  std::set<const sql::ExecutionPlan*> made;
  return sql::transform_down(plan, [&made](sql::ExecutionPlanRef node) { return coalesce_take(std::move(node), made); });
}

sql::Result<sql::ExecutionPlanRef> SimplifyProjection::optimize(sql::ExecutionPlanRef plan,
                                                                const sql::SessionConfig&) const {
  return sql::transform_down(plan, simplify_projection);
}

const std::vector<std::shared_ptr<const sql::PhysicalOptimizerRule>>& scanner_optimizer_rules() {
  // Built once on first use and shared by every caller.
  static const std::vector<std::shared_ptr<const sql::PhysicalOptimizerRule>> rules{
      std::make_shared<const CoalesceTake>(), std::make_shared<const SimplifyProjection>()};
  return rules;
}

}  // namespace vimra
