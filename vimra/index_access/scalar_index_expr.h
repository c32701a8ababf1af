#pragma once
// The part of a filter scalar indices answer: a boolean tree of searches, each a query
// addressed to one index on one column. Evaluated, it is one row mask over the answers,
// tagged with how far it can be trusted.

#include <memory>
#include <optional>
#include <string>

#include "platform/sql/expr.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-index/common/index_expr_result.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/common/scalar_index_loader.h"
#include "vimra-index/common/scalar_query.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

struct ScalarIndexSearch {
  std::string column;
  std::string index_name;
  std::shared_ptr<const index::AnyQuery> query;
  // Whether the column holds nulls: the complement of an answer over it then also holds the
  // null rows, which satisfy neither the query nor its negation.
  bool nullable = false;

  // ScalarIndexSearch { column: "x", index_name: "x_idx", query: Equals(Int64(5)) }
  std::string debug_string() const;
};

// A boolean tree of index searches. Copies are deep (a leaf's query is shared).
class ScalarIndexExpr {
 public:
  enum class Kind { Not, And, Or, Query };

  static ScalarIndexExpr not_(ScalarIndexExpr child);
  static ScalarIndexExpr and_(ScalarIndexExpr left, ScalarIndexExpr right);
  static ScalarIndexExpr or_(ScalarIndexExpr left, ScalarIndexExpr right);
  static ScalarIndexExpr query(ScalarIndexSearch search);

  ScalarIndexExpr(const ScalarIndexExpr& other);
  ScalarIndexExpr& operator=(const ScalarIndexExpr& other);
  ScalarIndexExpr(ScalarIndexExpr&&) noexcept = default;
  ScalarIndexExpr& operator=(ScalarIndexExpr&&) noexcept = default;
  ~ScalarIndexExpr();

  Kind kind() const { return kind_; }
  const ScalarIndexExpr& left() const { return *left_; }    // Not, And, Or
  const ScalarIndexExpr& right() const { return *right_; }  // And, Or
  const ScalarIndexSearch& search() const { return *search_; }  // Query
  ScalarIndexSearch& search() { return *search_; }

  // Whether the rows must be checked again: a leaf whose query needs it (leaves left to
  // right, the first true wins), or a NOT over a nullable column's leaf other than IS NULL.
  bool needs_recheck() const;
  // The same selection as a filter expression.
  sql::ExprRef to_expr() const;
  // "AND([x = 5]@x_idx,NOT([y IS NULL]@y_idx))"
  std::string to_string() const;

  // Searches every leaf in its index, opened through `loader`, and combines the answers
  // through the tree. The two sides of an AND or OR run at once (the right one as a task of
  // the task pool) and both finish; the left side's error wins. Blocks: call it outside the
  // CPU pool.
  Result<index::IndexExprResult> evaluate(const index::ScalarIndexLoader& loader,
                                          index::MetricsCollector& metrics) const;

 private:
  ScalarIndexExpr() = default;
  Kind kind_ = Kind::Query;
  std::unique_ptr<ScalarIndexExpr> left_;
  std::unique_ptr<ScalarIndexExpr> right_;
  std::unique_ptr<ScalarIndexSearch> search_;
};

// The fragments every index the expression names covers (the first entry of each name): a
// NOT covers its operand's, an AND and an OR alike the intersection of both sides'. An index
// not found, or without a fragment bitmap, is Internal.
Result<RoaringBitmap> index_fragments_covered(const ScalarIndexExpr& expr, const Dataset& dataset);
// The same fragments, shared: a single index's are the bitmap of the version's kept index
// list (held by the pointer), not a copy of it.
Result<std::shared_ptr<const RoaringBitmap>> shared_index_fragments_covered(const ScalarIndexExpr& expr,
                                                                           const Dataset& dataset);

}  // namespace vimra
