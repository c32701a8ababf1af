/*
 * Splits a scan's filter into a part for scalar indices and a part for rows, and implements the
 * boolean tree that holds the index part. plan_filter simplifies the expression, lets
 * apply_scalar_indices walk it against a catalog, and gathers the outcome in a FilterPlan.
 * scalar_index_columns goes through the dataset's index metadata to produce that catalog. The walk
 * yields no index part and the catalog comes out empty, so a planned filter is left whole in
 * refine_expr.
 */
#include "vimra/scan/filter_plan.h"

#include <fmt/format.h>

#include "vimra-core/schema.h"
#include "vimra/commit/commit.h"

namespace vimra {

ScalarIndexExpr ScalarIndexExpr::not_(ScalarIndexExpr child) {
  ScalarIndexExpr e;
  e.kind_ = Kind::Not;
  e.left_ = std::make_unique<ScalarIndexExpr>(std::move(child));
  return e;
}

ScalarIndexExpr ScalarIndexExpr::and_(ScalarIndexExpr left, ScalarIndexExpr right) {
  ScalarIndexExpr e;
  e.kind_ = Kind::And;
  e.left_ = std::make_unique<ScalarIndexExpr>(std::move(left));
  e.right_ = std::make_unique<ScalarIndexExpr>(std::move(right));
  return e;
}

ScalarIndexExpr ScalarIndexExpr::or_(ScalarIndexExpr left, ScalarIndexExpr right) {
  ScalarIndexExpr e = and_(std::move(left), std::move(right));
  e.kind_ = Kind::Or;
  return e;
}

ScalarIndexExpr ScalarIndexExpr::query(ScalarIndexSearch search) {
  ScalarIndexExpr e;
  e.kind_ = Kind::Query;
  e.search_ = std::make_unique<ScalarIndexSearch>(std::move(search));
  return e;
}

// The unique_ptr members rule out a default copy, so each present child is cloned, recursing down
// to the leaves; absent ones stay null.
ScalarIndexExpr::ScalarIndexExpr(const ScalarIndexExpr& other) : kind_(other.kind_) {
  if (other.left_) left_ = std::make_unique<ScalarIndexExpr>(*other.left_);
  if (other.right_) right_ = std::make_unique<ScalarIndexExpr>(*other.right_);
  if (other.search_) search_ = std::make_unique<ScalarIndexSearch>(*other.search_);
}

ScalarIndexExpr& ScalarIndexExpr::operator=(const ScalarIndexExpr& other) {
  // The copy is finished before the move assignment touches this node, so an exception while
  // copying leaves the old tree whole.
  if (this != &other) *this = ScalarIndexExpr(other);
  return *this;
}

ScalarIndexExpr::~ScalarIndexExpr() = default;

bool ScalarIndexExpr::needs_recheck() const {
  switch (kind_) {
    case Kind::Not: return left_->needs_recheck();
    case Kind::And:
    case Kind::Or: return left_->needs_recheck() || right_->needs_recheck();
    case Kind::Query: return search_->query->needs_recheck();
  }
  return true;
}

sql::ExprRef ScalarIndexExpr::to_expr() const {
  switch (kind_) {
    case Kind::Not: return sql::not_(left_->to_expr());
    case Kind::And: return sql::and_(left_->to_expr(), right_->to_expr());
    case Kind::Or: return sql::or_(left_->to_expr(), right_->to_expr());
    case Kind::Query: break;
  }
  return search_->query->to_expr(search_->column);
}

std::string ScalarIndexExpr::to_string() const {
  switch (kind_) {
    case Kind::Not: return fmt::format("NOT({})", left_->to_string());
    case Kind::And: return fmt::format("AND({},{})", left_->to_string(), right_->to_string());
    case Kind::Or: return fmt::format("OR({},{})", left_->to_string(), right_->to_string());
    case Kind::Query: break;
  }
  return fmt::format("[{}]@{}", search_->query->format(search_->column), search_->index_name);
}

FilterPlan FilterPlan::refine_only(sql::ExprRef expr) {
  FilterPlan plan;
  plan.refine_expr = expr;
  plan.full_expr = std::move(expr);
  plan.skip_recheck = true;
  return plan;
}

FilterPlan FilterPlan::to_refine_only() const {
  // Without this check a plan with no filter would come back with skip_recheck set; here it stays
  // false.
  if (!full_expr) return FilterPlan{};
  return refine_only(full_expr);
}

const ScalarIndexCatalog::Entry* ScalarIndexCatalog::lookup(std::string_view column) const {
  // The map is keyed by std::string, so the view is copied for the search. The returned pointer is
  // good only as long as the catalog's entry.
  auto it = columns_.find(std::string(column));
  return it == columns_.end() ? nullptr : &it->second;
}

Result<FilterPlan> plan_filter(const sqlplan::FilterPlanner& planner, const sql::ExprRef& filter,
                               const ScalarIndexCatalog& catalog, bool use_scalar_index) {
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef simplified, planner.optimize_expr(filter));
  // Returns before the walk, so the nesting limit of apply_scalar_indices is not applied on this
  // path.
  if (!use_scalar_index) return FilterPlan::refine_only(std::move(simplified));
  VIMRA_ASSIGN_OR_RETURN(std::optional<FilterSplit> split, apply_scalar_indices(simplified, catalog, 0));
  // No split means no index applies, and the whole expression goes to the rows. It is copied, as
  // full_expr still needs it below.
  if (!split) split = FilterSplit{std::nullopt, simplified};
  FilterPlan plan;
  plan.refine_expr = std::move(split->refine);
  plan.full_expr = std::move(simplified);
  // Asked before index_query is moved out below: a moved-from tree has null children, and the walk
  // would follow them. Without an index part the flag is false.
  plan.skip_recheck = split->index_query ? !split->index_query->needs_recheck() : false;
  plan.index_query = std::move(split->index_query);
  return plan;
}

Result<std::optional<FilterSplit>> apply_scalar_indices(const sql::ExprRef& expr, const ScalarIndexCatalog& catalog,
                                                        size_t depth) {
  // The root is depth 0, so depths 0 to 499 pass. 500 conditions joined by AND in a left-leaning
  // chain put the deepest leaf at 499 and are accepted; one more reaches 500 and is refused.
  if (depth >= kMaxFilterDepth) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "the filter expression is too long, vimra limit the max number of conditions to {}", kMaxFilterDepth)));
  }
  // Every predicate is answered by a parser of its column's index kind, and no kind has one:
  // each leaf gives nothing, and so does every NOT, AND and OR over them. The children
  // are still walked, so the nesting limit holds the same on every dataset.
  if (const auto* u = expr->as<sql::UnaryExpr>(); u && u->op == sql::UnaryOp::Not) {
    VIMRA_TRY(apply_scalar_indices(u->expr, catalog, depth + 1));
  } else if (const auto* b = expr->as<sql::BinaryExpr>();
             b && (b->op == sql::Operator::And || b->op == sql::Operator::Or)) {
    VIMRA_TRY(apply_scalar_indices(b->left, catalog, depth + 1));
    VIMRA_TRY(apply_scalar_indices(b->right, catalog, depth + 1));
  }
  return std::optional<FilterSplit>();
}

namespace {

bool is_vector_type(const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::FixedSizeList) return true;
  if (type.id() != arrow::TypeId::List) return false;
  return type.field() && type.field()->data_type()->id() == arrow::TypeId::FixedSizeList;
}

// Only the message name after the type URL's last slash is compared; the host before it is not.
bool is_full_text_details(const table_format::IndexMetadata& index) {
  if (!index.index_details) return false;
  const std::string& url = index.index_details->type_url;
  const size_t slash = url.rfind('/');
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare message name would match
  // if npos were not ruled out.
  return slash != std::string::npos && url.substr(slash + 1) == "vimra.table.InvertedIndexDetails";
}

const Field* find_field_by_id(const Schema& schema, int32_t id) {
  for (const Field& f : schema.fields) {
    if (f.id == id) return &f;
    if (const Field* child = f.find_by_id(id)) return child;
  }
  return nullptr;
}

}  // namespace

bool scalar_index_can_be_searched(const table_format::IndexMetadata& index) {
  (void)index;
  return false;
}

Result<ScalarIndexCatalog> scalar_index_columns(const Dataset& dataset) {
  VIMRA_ASSIGN_OR_RETURN(auto indices, load_indices(dataset));
  const Schema& schema = dataset.manifest->schema;
  for (const table_format::IndexMetadata& index : *indices) {
    bool vector = false;
    for (const Field& f : schema.project_by_ids(index.fields, true).fields) {
      if (is_vector_type(*f.data_type())) vector = true;
    }
    const bool full_text = is_full_text_details(index);
    bool covers_current = false;
    // If the index or the dataset has no bitmap, the index counts as covering nothing. With index
    // fragments {1, 2} and dataset fragments {2, 3} the common set is {2}, which is enough.
    if (index.fragment_bitmap && dataset.fragment_bitmap) {
      RoaringBitmap common = *index.fragment_bitmap;
      common.intersect_with(*dataset.fragment_bitmap);
      covers_current = !common.is_empty();
    }
    // Tested before the field lookup, so an index passed over here raises no error even if its
    // field is gone from the schema.
    if (index.fields.size() != 1 || vector || !(full_text || covers_current)) continue;
    const Field* field = find_field_by_id(schema, index.fields.front());
    if (field == nullptr) {
      return std::unexpected(VimraError::internal(
          fmt::format("Index referenced a field with id {} which did not exist in the schema", index.fields.front())));
    }
    // The parser comes from the index kind; an index no search can open is passed over and
    // its column's predicates run on rows.
    if (!scalar_index_can_be_searched(index)) continue;
  }
  return ScalarIndexCatalog{};
}

}  // namespace vimra
