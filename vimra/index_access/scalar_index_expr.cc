#include "vimra/index_access/scalar_index_expr.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/rt/pool.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/tasks.h"
#include "vimra-index/common/index.h"
#include "vimra/dataset/index_list.h"
#include "vimra/dataset/index_lookup.h"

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

ScalarIndexExpr::ScalarIndexExpr(const ScalarIndexExpr& other) : kind_(other.kind_) {
  if (other.left_) left_ = std::make_unique<ScalarIndexExpr>(*other.left_);
  if (other.right_) right_ = std::make_unique<ScalarIndexExpr>(*other.right_);
  if (other.search_) search_ = std::make_unique<ScalarIndexSearch>(*other.search_);
}

ScalarIndexExpr& ScalarIndexExpr::operator=(const ScalarIndexExpr& other) {
  if (this != &other) *this = ScalarIndexExpr(other);
  return *this;
}

ScalarIndexExpr::~ScalarIndexExpr() = default;

namespace {

// Whether the complement of the subtree's answer would take in null rows that satisfy
// neither side: some leaf over a nullable column whose query is not IS NULL (which holds on
// nulls exactly).
bool negation_takes_in_nulls(const ScalarIndexExpr& e) {
  switch (e.kind()) {
    case ScalarIndexExpr::Kind::Not: return negation_takes_in_nulls(e.left());
    case ScalarIndexExpr::Kind::And:
    case ScalarIndexExpr::Kind::Or: return negation_takes_in_nulls(e.left()) || negation_takes_in_nulls(e.right());
    case ScalarIndexExpr::Kind::Query: break;
  }
  const ScalarIndexSearch& s = e.search();
  if (!s.nullable) return false;
  const auto* sargable = dynamic_cast<const index::SargableQuery*>(s.query.get());
  return sargable == nullptr || sargable->kind() != index::SargableQuery::Kind::IsNull;
}

}  // namespace

bool ScalarIndexExpr::needs_recheck() const {
  switch (kind_) {
    case Kind::Not: return negation_takes_in_nulls(*left_) || left_->needs_recheck();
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

std::string ScalarIndexSearch::debug_string() const {
  return debug::Struct("ScalarIndexSearch")
      .field("column", column)
      .field("index_name", index_name)
      .field_text("query", query ? query->debug_string() : "None")
      .finish();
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

Result<index::IndexExprResult> ScalarIndexExpr::evaluate(const index::ScalarIndexLoader& loader,
                                                         index::MetricsCollector& metrics) const {
  switch (kind_) {
    case Kind::Query: {
      VIMRA_ASSIGN_OR_RETURN(index::ScalarIndexRef opened, loader.load_index(search_->column, search_->index_name, metrics));
      VIMRA_ASSIGN_OR_RETURN(index::SearchResult found, opened->search(*search_->query, metrics));
      return index::IndexExprResult{found.kind, RowIdMask::from_allowed(std::move(found.rows))};
    }
    case Kind::Not: {
      VIMRA_ASSIGN_OR_RETURN(index::IndexExprResult child, left_->evaluate(loader, metrics));
      index::IndexExprResult negated = index::IndexExprResult::not_(std::move(child));
      // The complement holds the null rows too: only an upper bound of the answer.
      if (negated.kind == index::ResultKind::Exact && negation_takes_in_nulls(*left_)) {
        negated.kind = index::ResultKind::AtMost;
      }
      return negated;
    }
    case Kind::And:
    case Kind::Or: break;
  }
  // Both sides run to their end; the left side's error wins when both fail. The task is
  // always waited for, so it may use this tree, the loader and the metrics.
  auto right_task = rt::spawn([this, &loader, &metrics] { return right_->evaluate(loader, metrics); });
  Result<index::IndexExprResult> left = left_->evaluate(loader, metrics);
  Result<index::IndexExprResult> right = join(std::move(right_task));
  auto l = VIMRA_TRY(std::move(left));
  auto r = VIMRA_TRY(std::move(right));
  if (kind_ == Kind::And) return index::IndexExprResult::and_(std::move(l), std::move(r));
  return index::IndexExprResult::or_(std::move(l), std::move(r));
}

Result<std::shared_ptr<const RoaringBitmap>> shared_index_fragments_covered(const ScalarIndexExpr& expr,
                                                                           const Dataset& dataset) {
  switch (expr.kind()) {
    case ScalarIndexExpr::Kind::Query: {
      // The first entry of the name, looked up in the version's kept list: copies of every
      // entry of the name (load_indices_by_name) cost a point lookup ~10 allocations.
      VIMRA_ASSIGN_OR_RETURN(auto all, load_indices(dataset));
      const std::string_view name = expr.search().index_name;
      const auto first = std::find_if(all->begin(), all->end(), [&](const IndexMetadata& e) { return e.name == name; });
      // The query was planned from this version's indices, and scalar indices always record
      // their fragments: a miss is the engine's fault, reported rather than assumed away.
      if (first == all->end()) {
        return std::unexpected(VimraError::internal("Index not found even though it must have been found earlier"));
      }
      if (!first->fragment_bitmap) {
        return std::unexpected(VimraError::internal("scalar indices should always have a fragment bitmap"));
      }
      // The kept list's own bitmap, held through the list (never changed once kept): a copy
      // cost a point lookup ~4 allocations.
      return std::shared_ptr<const RoaringBitmap>(all, &*first->fragment_bitmap);
    }
    case ScalarIndexExpr::Kind::Not:
      // Negation changes which rows match, not which fragments an index covers.
      return shared_index_fragments_covered(expr.left(), dataset);
    case ScalarIndexExpr::Kind::And:
    case ScalarIndexExpr::Kind::Or: {
      VIMRA_ASSIGN_OR_RETURN(auto left, shared_index_fragments_covered(expr.left(), dataset));
      VIMRA_ASSIGN_OR_RETURN(auto right, shared_index_fragments_covered(expr.right(), dataset));
      // A fragment is answered by the indices only when every one of them covers it.
      auto covered = std::make_shared<RoaringBitmap>(*left);
      covered->intersect_with(*right);
      return std::shared_ptr<const RoaringBitmap>(std::move(covered));
    }
  }
  return std::unexpected(VimraError::internal("unknown scalar index expression kind"));
}

Result<RoaringBitmap> index_fragments_covered(const ScalarIndexExpr& expr, const Dataset& dataset) {
  VIMRA_ASSIGN_OR_RETURN(auto covered, shared_index_fragments_covered(expr, dataset));
  return *covered;
}

}  // namespace vimra
