#pragma once
// A scan's filter, planned: the part scalar indices answer (`index_query`), the part that runs
// on rows (`refine_expr`) and the whole filter (`full_expr`). The catalog says which columns
// carry a usable scalar index and how a predicate on one becomes an index query. No index
// kind answers a predicate, so every planned filter runs on rows: correct, only slower.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra-core/error.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"
#include "vimra-index/common/index_expr_result.h"
#include "vimra-index/common/scalar_query.h"
#include "vimra/index/index_search.h"

namespace vimra {

struct ScalarIndexSearch {
  std::string column;
  std::string index_name;
  std::shared_ptr<const index::AnyQuery> query;
};

// A boolean tree of index searches. Copies are deep.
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

  // Any leaf whose rows must be checked again; leaves left to right, first true wins.
  bool needs_recheck() const;
  // The same selection as a filter expression.
  sql::ExprRef to_expr() const;
  // "AND([x = 5]@x_idx,NOT([y IS NULL]@y_idx))"
  std::string to_string() const;

  // Searches every leaf's index of `dataset` and combines the answers through the tree. The
  // first error met, left before right, is returned; a leaf whose index no search can open
  // is NotSupported.
  Result<index::IndexExprResult> evaluate(const Dataset& dataset, index::MetricsCollector& metrics) const;

 private:
  ScalarIndexExpr() = default;
  Kind kind_ = Kind::Query;
  std::unique_ptr<ScalarIndexExpr> left_;
  std::unique_ptr<ScalarIndexExpr> right_;
  std::unique_ptr<ScalarIndexSearch> search_;
};

struct FilterPlan {
  std::optional<ScalarIndexExpr> index_query;
  sql::ExprRef refine_expr;  // null: none
  sql::ExprRef full_expr;    // null: none
  bool skip_recheck = false;

  // `expr` runs on rows, whole; no index takes part.
  static FilterPlan refine_only(sql::ExprRef expr);
  // The same plan without its index part: the whole filter runs on rows.
  FilterPlan to_refine_only() const;

  bool is_empty() const { return !index_query && !refine_expr && !full_expr; }
  bool has_any_filter() const { return refine_expr || index_query; }
};

// How an index search learns which rows pass the filter: not at all, from an index search
// answering the whole filter (`ScalarIndexQuery`), or from a read yielding the `_rowid` of
// every passing row (`FilteredRowIds`). Shared by every search node of one query.
struct PrefilterSource {
  enum class Kind { None, FilteredRowIds, ScalarIndexQuery };
  Kind kind = Kind::None;
  sql::ExecutionPlanRef plan;  // null for None
};

// Turns predicates on one indexed column into index queries; one per index kind.
class ScalarQueryParser;

// The columns that carry a usable scalar index: each column's Arrow type and the parser over
// all of its indices.
class ScalarIndexCatalog {
 public:
  struct Entry {
    arrow::DataTypeRef data_type;
    std::shared_ptr<const ScalarQueryParser> parser;
  };

  ScalarIndexCatalog() = default;
  explicit ScalarIndexCatalog(std::unordered_map<std::string, Entry> columns) : columns_(std::move(columns)) {}

  // Exact name; none for a column without a usable index.
  const Entry* lookup(std::string_view column) const;
  bool empty() const { return columns_.empty(); }
  size_t size() const { return columns_.size(); }

 private:
  std::unordered_map<std::string, Entry> columns_;
};

// The part of one sub-expression an index answers and the part left for rows; at least one
// is present.
struct FilterSplit {
  std::optional<ScalarIndexExpr> index_query;
  sql::ExprRef refine;  // null: none
};

inline constexpr size_t kMaxFilterDepth = 500;

// The index part of `expr`, none when no index applies. NOT, AND and OR nodes deeper than
// kMaxFilterDepth are InvalidInput, indexed columns or not.
Result<std::optional<FilterSplit>> apply_scalar_indices(const sql::ExprRef& expr, const ScalarIndexCatalog& catalog,
                                                        size_t depth);

// The filter planner's plan of `filter`: simplified again, then split by the catalog's
// indices when `use_scalar_index` is on. An error of the simplification is returned.
Result<FilterPlan> plan_filter(const sqlplan::FilterPlanner& planner, const sql::ExprRef& filter,
                               const ScalarIndexCatalog& catalog, bool use_scalar_index);

// Whether the query paths can open `index` and search it: the one rule every caller that
// looks for a usable scalar index goes through (the scan's catalog, merge-insert's key
// lookup). No scalar index kind can be opened, so none can; callers pass the index over and
// read rows instead, as they do for a dataset without indices.
bool scalar_index_can_be_searched(const table_format::IndexMetadata& index);

// The scalar indices of the dataset version that can answer a filter, by column. Vector
// indices, indices over several columns and indices that cover none of the version's
// fragments (full-text indices excepted) are passed over; no index kind answers a
// predicate, so every other index is passed over too and the catalog is empty. A used
// index naming a field the schema lacks is `Internal`.
Result<ScalarIndexCatalog> scalar_index_columns(const Dataset& dataset);

}  // namespace vimra
