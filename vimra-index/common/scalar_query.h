#pragma once
// The queries a scalar index is searched with, one column at a time, and the answer it
// gives. A query prints itself for plan displays, turns back into the filter it stands for,
// compares itself with any other query and says whether an index's rows for it are only
// candidates. Queries never change once made; they are held through shared handles.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/expr.h"
#include "platform/sql/scalar.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-index/common/fts_query.h"

namespace vimra::index {

class AnyQuery {
 public:
  virtual ~AnyQuery() = default;
  // The variant and its fields, for diagnostics.
  virtual std::string debug_string() const = 0;
  // The text plan displays show for the query on `column`, e.g. "x = 5".
  virtual std::string format(const std::string& column) const = 0;
  // The filter over `column` the query stands for.
  virtual sql::ExprRef to_expr(const std::string& column) const = 0;
  // The same kind of query with equal contents.
  virtual bool dyn_eq(const AnyQuery& other) const = 0;
  // Whether the rows an index returns must be checked against the data.
  virtual bool needs_recheck() const = 0;
};

struct RangeBound {
  enum class Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  sql::ScalarValue value;  // unused for Unbounded

  static RangeBound included(sql::ScalarValue v) { return {Kind::Included, std::move(v)}; }
  static RangeBound excluded(sql::ScalarValue v) { return {Kind::Excluded, std::move(v)}; }
  static RangeBound unbounded() { return {}; }
  bool is_bounded() const { return kind != Kind::Unbounded; }
  // Same kind and, for a bounded end, equal values.
  bool operator==(const RangeBound& other) const;
  std::string debug_string() const;
};

// What a btree or bitmap index answers.
class SargableQuery final : public AnyQuery {
 public:
  enum class Kind : uint8_t { Range, IsIn, Equals, FullTextSearch, IsNull };

  static SargableQuery range(RangeBound lower, RangeBound upper);
  static SargableQuery is_in(std::vector<sql::ScalarValue> values);
  static SargableQuery equals(sql::ScalarValue value);
  static SargableQuery full_text_search(FullTextSearchQuery query);
  static SargableQuery is_null();

  Kind kind() const { return kind_; }
  const RangeBound& lower() const { return lower_; }            // Range
  const RangeBound& upper() const { return upper_; }            // Range
  const std::vector<sql::ScalarValue>& values() const { return values_; }  // IsIn
  const sql::ScalarValue& value() const { return value_; }      // Equals
  const FullTextSearchQuery& full_text() const { return *fts_; }  // FullTextSearch

  std::string debug_string() const override;
  // "x >= 1 && x < 5", "x IN [1,2,3]", "x = 5", "x IS NULL", "true", "fts(...)".
  std::string format(const std::string& column) const override;
  // A range of two included ends is BETWEEN; a full-text search is a call of "fts", which
  // no function answers: its rows can only come from the index.
  sql::ExprRef to_expr(const std::string& column) const override;
  bool dyn_eq(const AnyQuery& other) const override;
  bool needs_recheck() const override { return false; }

 private:
  SargableQuery() = default;
  Kind kind_ = Kind::IsNull;
  RangeBound lower_;
  RangeBound upper_;
  std::vector<sql::ScalarValue> values_;
  sql::ScalarValue value_;
  std::shared_ptr<const FullTextSearchQuery> fts_;
};

// What a label-list index answers: rows whose list holds every one, or any one, of the labels
// (all of one data type).
class LabelListQuery final : public AnyQuery {
 public:
  enum class Kind : uint8_t { HasAllLabels, HasAnyLabel };

  static LabelListQuery has_all_labels(std::vector<sql::ScalarValue> labels) {
    return LabelListQuery(Kind::HasAllLabels, std::move(labels));
  }
  static LabelListQuery has_any_label(std::vector<sql::ScalarValue> labels) {
    return LabelListQuery(Kind::HasAnyLabel, std::move(labels));
  }

  Kind kind() const { return kind_; }
  const std::vector<sql::ScalarValue>& labels() const { return labels_; }

  std::string debug_string() const override;
  // The display text of to_expr.
  std::string format(const std::string& column) const override;
  // array_has_all(column, [labels]) or array_has_any(column, [labels]).
  sql::ExprRef to_expr(const std::string& column) const override;
  bool dyn_eq(const AnyQuery& other) const override;
  bool needs_recheck() const override { return false; }

 private:
  LabelListQuery(Kind kind, std::vector<sql::ScalarValue> labels) : kind_(kind), labels_(std::move(labels)) {}
  Kind kind_;
  std::vector<sql::ScalarValue> labels_;
};

// A substring (n-gram index) or token (full-text index) query. It keeps the name of the
// function the filter called, so that it turns back into that same call.
// Rebuilt as contains(...), a case-sensitive substring test, a contains_tokens leaf would drop matched rows on recheck.
class TextQuery final : public AnyQuery {
 public:
  // StringContains through `contains`, the n-gram index's function.
  static TextQuery string_contains(std::string text) { return TextQuery(std::move(text), "contains"); }
  // StringContains through another function, e.g. "contains_tokens".
  static TextQuery string_contains(std::string text, std::string function) {
    return TextQuery(std::move(text), std::move(function));
  }

  const std::string& text() const { return text_; }
  const std::string& function() const { return function_; }

  std::string debug_string() const override;
  std::string format(const std::string& column) const override;
  sql::ExprRef to_expr(const std::string& column) const override;
  // The same text, byte for byte, through the same function.
  bool dyn_eq(const AnyQuery& other) const override;
  bool needs_recheck() const override { return true; }

 private:
  TextQuery(std::string text, std::string function) : text_(std::move(text)), function_(std::move(function)) {}
  std::string text_;
  std::string function_;
};

// How far the rows of an answer can be trusted. Codes 0, 1, 2 as stored.
enum class ResultKind : uint32_t {
  Exact = 0,    // exactly the rows that match
  AtMost = 1,   // every matching row, and maybe others: recheck them
  AtLeast = 2,  // only matching rows, but maybe not all of them
};

// "Exact", "AtMost", "AtLeast".
std::string_view to_string(ResultKind kind);

// The answer of a scalar index search: row addresses (or stable row ids) and their kind.
struct SearchResult {
  ResultKind kind = ResultKind::Exact;
  RowIdTreeMap rows;

  static SearchResult exact(RowIdTreeMap rows) { return {ResultKind::Exact, std::move(rows)}; }
  static SearchResult at_most(RowIdTreeMap rows) { return {ResultKind::AtMost, std::move(rows)}; }
  static SearchResult at_least(RowIdTreeMap rows) { return {ResultKind::AtLeast, std::move(rows)}; }
  bool operator==(const SearchResult&) const = default;
};

}  // namespace vimra::index
