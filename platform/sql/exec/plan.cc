/*
 * Supplies the defaults a plan node inherits when it declares nothing about its inputs or
 * statistics, and the recursive walks over a plan tree: printing, visiting, collecting and
 * rewriting. Both rewrites share unchanged nodes with the old tree: they compare child pointers,
 * not contents, and call with_new_children only where a pointer or the number of children differs.
 * The first error ends a rewrite or a collection and is returned in place of a partial result.
 */
#include "platform/sql/exec/plan.h"

#include <fmt/format.h>

namespace sql {

std::string Partitioning::to_string() const {
  switch (kind) {
    case Kind::RoundRobinBatch: return "RoundRobinBatch(" + std::to_string(count) + ")";
    case Kind::Hash: {
      std::string out = "Hash([";
      for (size_t i = 0; i < hash_exprs.size(); ++i) {
        if (i > 0) out += ", ";
        out += hash_exprs[i]->to_string();
      }
      return out + "], " + std::to_string(count) + ")";
    }
    case Kind::Unknown: return "UnknownPartitioning(" + std::to_string(count) + ")";
  }
  return "UnknownPartitioning(" + std::to_string(count) + ")";
}

Statistics Statistics::new_unknown(const arrow::Schema& schema) {
  Statistics s;
  // Default-constructed entries are Absent, as are the row count and byte size. There is one entry
  // per schema field, so callers can index by column number.
  s.column_statistics.resize(schema.num_fields());
  return s;
}

std::vector<Distribution> ExecutionPlan::required_input_distribution() const {
  // Value-initialised entries have kind Unspecified, so no child is constrained; a leaf gives an
  // empty list.
  return std::vector<Distribution>(children().size());
}

std::vector<std::optional<LexOrdering>> ExecutionPlan::required_input_ordering() const {
  return std::vector<std::optional<LexOrdering>>(children().size());
}

std::vector<bool> ExecutionPlan::maintains_input_order() const { return std::vector<bool>(children().size(), false); }

std::vector<bool> ExecutionPlan::benefits_from_input_partitioning() const {
  return std::vector<bool>(children().size(), true);
}

Result<Statistics> ExecutionPlan::statistics() const { return Statistics::new_unknown(*schema()); }

Result<Statistics> ExecutionPlan::partition_statistics(std::optional<size_t> partition) const {
  const size_t count = properties().partitioning.partition_count();
  // Valid indexes run from 0 to count - 1: with 4 partitions, 4 is refused. nullopt asks for the
  // whole output and skips the check.
  if (partition && *partition >= count) {
    return std::unexpected(
        SqlError::internal(fmt::format("Invalid partition index: {}, the partition count is {}", *partition, count)));
  }
  return Statistics::new_unknown(*schema());
}

namespace {

void display_into(const ExecutionPlan& plan, DisplayFormatType t, bool show_metrics, size_t depth, std::string& out) {
  std::string indent(depth * 2, ' ');
  std::string text = plan.display(t);
  if (show_metrics) {
    auto m = plan.metrics();
    text += ", metrics=[" + (m ? m->to_string() : std::string()) + "]";
  }
  // A node's text may span lines (the tree form): every line gets the node's indentation.
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out += indent;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    // The last line has no newline after it in the text, so the test comes after the append; even
    // an empty text prints one line.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (const auto& c : plan.children()) display_into(*c, t, show_metrics, depth + 1, out);
}

}  // namespace

std::string displayable(const ExecutionPlan& plan, DisplayFormatType t, bool show_metrics) {
  std::string out;
  display_into(plan, t, show_metrics, 0, out);
  return out;
}

void visit_plan(const ExecutionPlanRef& plan, const std::function<void(const ExecutionPlan&)>& f) {
  f(*plan);
  for (const auto& c : plan->children()) visit_plan(c, f);
}

Result<std::vector<arrow::RecordBatch>> collect_plan(const ExecutionPlanRef& plan, const TaskContextRef& ctx) {
  std::vector<arrow::RecordBatch> out;
  size_t n = plan->properties().partitioning.partition_count();
  for (size_t p = 0; p < n; ++p) {
    auto stream = VIMRA_TRY(plan->execute(p, ctx));
    auto batches = VIMRA_TRY(collect(*stream));
    for (auto& b : batches) out.push_back(std::move(b));
  }
  return out;
}

namespace {

// Rebuilds `node` over `children` when any of them differs from what it has.
Result<ExecutionPlanRef> with_children_if_changed(ExecutionPlanRef node, std::vector<ExecutionPlanRef> children) {
  auto old = node->children();
  bool changed = old.size() != children.size();
  // A different count already means changed and skips the loop, so children[i] stays in range.
  for (size_t i = 0; !changed && i < old.size(); ++i) changed = old[i] != children[i];
  if (!changed) return node;
  return node->with_new_children(std::move(children));
}

}  // namespace

Result<ExecutionPlanRef> transform_down(const ExecutionPlanRef& plan,
                                        const std::function<Result<ExecutionPlanRef>(ExecutionPlanRef)>& f) {
  // The walk continues below what f returned, so an f that wraps its node in a new parent meets
  // that node again and has to recognise it, or the recursion does not end.
  auto self = f(plan);
  if (!self) return self;
  // The pointer refers to a child reference held by the node, so self must stay alive while it is
  // used.
  if (const ExecutionPlanRef* only = (*self)->single_child()) {
    auto t = transform_down(*only, f);
    if (!t) return t;
    if (*t == *only) return self;
    return (*self)->with_new_children({std::move(*t)});
  }
  // The children are listed once: a node whose children all come back as they were is kept.
  std::vector<ExecutionPlanRef> children = (*self)->children();
  bool changed = false;
  for (auto& c : children) {
    auto t = transform_down(c, f);
    if (!t) return t;
    changed = changed || *t != c;
    c = std::move(*t);
  }
  if (!changed) return self;
  return (*self)->with_new_children(std::move(children));
}

Result<ExecutionPlanRef> transform_up(const ExecutionPlanRef& plan,
                                      const std::function<Result<ExecutionPlanRef>(ExecutionPlanRef)>& f) {
  std::vector<ExecutionPlanRef> children;
  for (const auto& c : plan->children()) {
    auto t = transform_up(c, f);
    if (!t) return t;
    children.push_back(std::move(*t));
  }
  // f sees a node only after its subtree is done, already over the rewritten children; what f
  // returns is not walked again.
  auto rebuilt = with_children_if_changed(plan, std::move(children));
  if (!rebuilt) return rebuilt;
  return f(std::move(*rebuilt));
}

}  // namespace sql
