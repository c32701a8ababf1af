/*
 * Describes the write of a merge-insert's joined rows as a plan node that runs nothing itself. The
 * node holds its input plan, the dataset and the merge parameters, and rebuilding it over another
 * input goes back through `make`. Columns are chosen by name alone: one method finds the positions
 * the write reads, and `plan_input` turns them into a projection that drops the side prefixes.
 * Equality and hash look at the parameters, the input and the dataset's base path, and must stay
 * in agreement; the ordering looks at the parameters only.
 */
#include "vimra/merge_insert/write_node.h"

#include <fmt/format.h>

#include "platform/sql/exec/ops_projection.h"
#include "vimra-core/field.h"

namespace vimra {

namespace {

arrow::SchemaRef empty_schema() { return std::make_shared<arrow::Schema>(arrow::Fields{}); }

}  // namespace

// An empty name gives just the prefix, "source.", which the column selection below matches
// against.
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
  // Checked before the input count, so a call wrong in both reports the expressions.
  if (!exprs.empty()) return std::unexpected(sql::SqlError::internal("MergeInsertWriteNode does not accept expressions"));
  if (inputs.size() != 1) return std::unexpected(sql::SqlError::internal("MergeInsertWriteNode requires exactly one input"));
  return make(std::move(inputs[0]), dataset_, params_);
}

namespace {

// Two absent conditions are equal and an absent one differs from a present one; the null test must
// come first because the comparison dereferences both.
bool same_condition(const sql::ExprRef& a, const sql::ExprRef& b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// Compares field by field, so a new field of the parameters must be added here, or writes
// differing only in it count as equal.
bool same_params(const MergeInsertParams& a, const MergeInsertParams& b) {
  return a.on == b.on && a.when_matched.kind == b.when_matched.kind &&
         a.when_matched.condition == b.when_matched.condition && a.insert_not_matched == b.insert_not_matched &&
         a.delete_not_matched_by_source.kind == b.delete_not_matched_by_source.kind &&
         same_condition(a.delete_not_matched_by_source.condition, b.delete_not_matched_by_source.condition) &&
         a.conflict_retries == b.conflict_retries && a.retry_timeout == b.retry_timeout &&
         a.mem_wal_to_flush == b.mem_wal_to_flush && a.skip_auto_cleanup == b.skip_auto_cleanup;
}

// Mixes the running hash into itself, so the order of calls matters: keys [a, b] and [b, a]
// normally hash apart.
void hash_in(size_t& h, size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); }

}  // namespace

bool MergeInsertWriteNode::operator==(const MergeInsertWriteNode& other) const {
  return same_params(params_, other.params_) && input_ == other.input_ &&
         dataset_->base.as_str() == other.dataset_->base.as_str();
}

// Whatever is hashed here must also be compared by `==`, or equal nodes could land in different
// buckets. Absent optional parts add nothing.
size_t MergeInsertWriteNode::hash() const {
  const std::hash<std::string> text;
  size_t h = 0;
  for (const std::string& key : params_.on) hash_in(h, text(key));
  hash_in(h, static_cast<size_t>(params_.when_matched.kind));
  hash_in(h, text(params_.when_matched.condition));
  hash_in(h, params_.insert_not_matched);
  hash_in(h, static_cast<size_t>(params_.delete_not_matched_by_source.kind));
  if (params_.delete_not_matched_by_source.condition) hash_in(h, text(params_.delete_not_matched_by_source.condition->to_string()));
  hash_in(h, params_.conflict_retries);
  hash_in(h, static_cast<size_t>(params_.retry_timeout.count()));
  // Only the region goes in: entries differing elsewhere may collide, and `==` tells them apart.
  if (params_.mem_wal_to_flush) hash_in(h, text(params_.mem_wal_to_flush->id.region));
  hash_in(h, params_.skip_auto_cleanup);
  // The plan's address, not its content.
  hash_in(h, std::hash<const void*>()(input_.get()));
  hash_in(h, text(dataset_->base.as_str()));
  return h;
}

// The first differing field decides, so keys [a] sort before [b] even when the delete conditions
// differ. Input and dataset are not looked at: an equivalent result does not imply `==`.
std::optional<std::partial_ordering> MergeInsertWriteNode::partial_cmp(const MergeInsertWriteNode& other) const {
  const MergeInsertParams& a = params_;
  const MergeInsertParams& b = other.params_;
  if (auto c = a.on <=> b.on; c != 0) return c;
  if (auto c = a.when_matched.kind <=> b.when_matched.kind; c != 0) return c;
  if (auto c = a.when_matched.condition <=> b.when_matched.condition; c != 0) return c;
  if (auto c = a.insert_not_matched <=> b.insert_not_matched; c != 0) return c;
  if (auto c = a.delete_not_matched_by_source.kind <=> b.delete_not_matched_by_source.kind; c != 0) return c;
  // Conditions can be tested for equality here but not ranked, so a difference leaves the two
  // writes unordered.
  if (!same_condition(a.delete_not_matched_by_source.condition, b.delete_not_matched_by_source.condition)) {
    return std::nullopt;
  }
  if (auto c = a.conflict_retries <=> b.conflict_retries; c != 0) return c;
  if (auto c = a.retry_timeout <=> b.retry_timeout; c != 0) return c;
  if (a.mem_wal_to_flush != b.mem_wal_to_flush) return std::nullopt;
  return std::partial_ordering(a.skip_auto_cleanup <=> b.skip_auto_cleanup);
}

// For an input of source.id, source.v, target.id, target._rowaddr, action the list is 0, 1, 3, 4:
// the target's own key is dropped.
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
    // Cuts at the first dot only, so "source.a.b" becomes "a.b"; "action" has no dot and stays
    // whole.
    const auto dot = name.find('.');
    std::string bare = dot == std::string::npos ? name : name.substr(dot + 1);
    // The column is read by its position in the uncut input, hence `i` and not its place in the
    // projection.
    exprs.push_back({std::make_shared<const sql::PhysicalColumn>(name, i), std::move(bare)});
  }
  auto projected = VIMRA_TRY(sql::ProjectionExec::try_new(std::move(exprs), input_));
  return sql::ExecutionPlanRef(projected);
}

}  // namespace vimra
