#pragma once
// Splitting a filter into the part scalar indices answer and the part left for rows. Each
// indexed column carries a parser per index that turns a predicate on the column into an
// index query; the split walks the filter's NOT, AND and OR nodes, fuses two comparisons of
// one column into a range, and leaves to the rows what no index answers.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/sql/expr.h"
#include "vimra-core/error.h"
#include "vimra-index/common/scalar_query.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_access/scalar_index_expr.h"

namespace vimra {

// The part of one sub-expression an index answers and the part left for rows; at least one
// is present. Its rows are the index query's rows that also pass the refine.
struct FilterSplit {
  std::optional<ScalarIndexExpr> index_query;
  sql::ExprRef refine;  // null: none
};

// Turns predicates on one column into a query of one index (`index_name`). Each answers none
// when the index cannot serve the predicate, else a split of a single leaf and no refine.
class ScalarQueryParser {
 public:
  virtual ~ScalarQueryParser() = default;
  virtual std::string debug_string() const = 0;
  virtual std::optional<FilterSplit> parse_between(const std::string& column, const index::RangeBound& low,
                                                   const index::RangeBound& high) const;
  virtual std::optional<FilterSplit> parse_in_list(const std::string& column,
                                                   const std::vector<sql::ScalarValue>& values) const;
  virtual std::optional<FilterSplit> parse_is_bool(const std::string& column, bool value) const;
  virtual std::optional<FilterSplit> parse_is_null(const std::string& column) const;
  // One of =, !=, <, <=, >, >=; != is answered as = (the caller negates it).
  virtual std::optional<FilterSplit> parse_comparison(const std::string& column, const sql::ScalarValue& value,
                                                      sql::Operator op) const;
  // A call whose first argument is the column (of `type`).
  virtual std::optional<FilterSplit> parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                                    const sql::ScalarFunction& call) const;
};

// Range, membership, boolean, null and comparison predicates, answered by btree and bitmap
// indices; never a function.
class SargableQueryParser final : public ScalarQueryParser {
 public:
  explicit SargableQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string debug_string() const override;
  std::optional<FilterSplit> parse_between(const std::string& column, const index::RangeBound& low,
                                           const index::RangeBound& high) const override;
  std::optional<FilterSplit> parse_in_list(const std::string& column,
                                           const std::vector<sql::ScalarValue>& values) const override;
  std::optional<FilterSplit> parse_is_bool(const std::string& column, bool value) const override;
  std::optional<FilterSplit> parse_is_null(const std::string& column) const override;
  std::optional<FilterSplit> parse_comparison(const std::string& column, const sql::ScalarValue& value,
                                              sql::Operator op) const override;

 private:
  std::string index_name_;
};

// array_has_all(column, [labels]) and array_has_any(column, [labels]), for label-list indices.
class LabelListQueryParser final : public ScalarQueryParser {
 public:
  explicit LabelListQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string debug_string() const override;
  std::optional<FilterSplit> parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                            const sql::ScalarFunction& call) const override;

 private:
  std::string index_name_;
};

// contains(column, 'text'), for n-gram indices.
class TextQueryParser final : public ScalarQueryParser {
 public:
  explicit TextQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string debug_string() const override;
  std::optional<FilterSplit> parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                            const sql::ScalarFunction& call) const override;

 private:
  std::string index_name_;
};

// contains_tokens(column, 'text'), for full-text indices.
class FtsQueryParser final : public ScalarQueryParser {
 public:
  explicit FtsQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string debug_string() const override;
  std::optional<FilterSplit> parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                            const sql::ScalarFunction& call) const override;

 private:
  std::string index_name_;
};

// The parsers of every index on one column, asked in order; the first answer wins.
class MultiQueryParser final : public ScalarQueryParser {
 public:
  explicit MultiQueryParser(std::vector<std::shared_ptr<const ScalarQueryParser>> parsers)
      : parsers_(std::move(parsers)) {}
  void add(std::shared_ptr<const ScalarQueryParser> parser) { parsers_.push_back(std::move(parser)); }
  const std::vector<std::shared_ptr<const ScalarQueryParser>>& parsers() const { return parsers_; }
  std::string debug_string() const override;
  std::optional<FilterSplit> parse_between(const std::string& column, const index::RangeBound& low,
                                           const index::RangeBound& high) const override;
  std::optional<FilterSplit> parse_in_list(const std::string& column,
                                           const std::vector<sql::ScalarValue>& values) const override;
  std::optional<FilterSplit> parse_is_bool(const std::string& column, bool value) const override;
  std::optional<FilterSplit> parse_is_null(const std::string& column) const override;
  std::optional<FilterSplit> parse_comparison(const std::string& column, const sql::ScalarValue& value,
                                              sql::Operator op) const override;
  std::optional<FilterSplit> parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                            const sql::ScalarFunction& call) const override;

 private:
  std::vector<std::shared_ptr<const ScalarQueryParser>> parsers_;
};

// The columns that carry a usable scalar index, by exact name: each column's Arrow type, its
// nullability and the parser over all of its indices.
class ScalarIndexCatalog {
 public:
  struct Entry {
    arrow::DataTypeRef data_type;
    bool nullable = true;
    std::shared_ptr<const MultiQueryParser> parser;
  };

  ScalarIndexCatalog() = default;
  explicit ScalarIndexCatalog(std::unordered_map<std::string, Entry> columns) : columns_(std::move(columns)) {}

  // None for a column without a usable index.
  const Entry* lookup(std::string_view column) const;
  bool empty() const { return columns_.empty(); }
  size_t size() const { return columns_.size(); }

 private:
  std::unordered_map<std::string, Entry> columns_;
};

inline constexpr size_t kMaxFilterDepth = 500;

// The index part of `expr` and what is left for rows; none when no index applies. NOT, AND
// and OR nodes at depth kMaxFilterDepth or deeper are InvalidInput, indexed columns or not.
// A comparison or BETWEEN with a null value, and a NOT IN list holding a null, give no index
// query (their rows are unknown to an index); an IN list's nulls match nothing and are left
// out.
Result<std::optional<FilterSplit>> apply_scalar_indices(const sql::ExprRef& expr, const ScalarIndexCatalog& catalog,
                                                        size_t depth);

// `value` (a literal, a cast of one, or arrow_cast of two literals) as a scalar of `type`;
// none when it is none of those or does not convert.
std::optional<sql::ScalarValue> literal_as_column_type(const sql::ExprRef& value, const arrow::DataTypeRef& type);

// The scalar indices of the version that can answer a filter, by column: single-column
// indices that are not vector indices and cover a current fragment (full-text indices
// whatever they cover). An index whose field the schema no longer has is an Internal error
// ("Index referenced a field with id {} which did not exist in the schema"). Text
// columns take the parser of their index's kind (a label-list index there takes none), list
// columns the label-list parser, every other column the range parser.
Result<ScalarIndexCatalog> scalar_index_columns(const Dataset& dataset);
// The same catalog, made once for a version and kept by the calling thread for the few
// versions it planned last: a version's manifest never changes, nor the indices it lists.
Result<std::shared_ptr<const ScalarIndexCatalog>> kept_scalar_index_columns(const Dataset& dataset);

}  // namespace vimra
