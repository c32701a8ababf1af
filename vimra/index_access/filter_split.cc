/*
 * Turns a filter tree into index queries plus leftover row predicates, and builds the per-column
 * catalog that this needs. The catalog comes first: build_scalar_index_columns picks the dataset's
 * eligible indices and files a parser for each under its column's path. apply_scalar_indices then
 * recurses through the filter, matches column references against that catalog, converts literals
 * to the column's type and asks the column's parser for a leaf query. An answer of none travels up
 * as "leave this to the rows", so an enclosing AND can still use its other side while an enclosing
 * OR or NOT gives up too. kept_scalar_index_columns holds finished catalogs per thread, keyed by
 * dataset version.
 */
#include "vimra/index_access/filter_split.h"

#include <fmt/format.h>

#include "platform/arrow/list_array.h"
#include "platform/sql/udf.h"
#include "vimra-core/recent_values.h"
#include "vimra-index/common/index_type.h"
#include "vimra-sqlplan/literal_coercion.h"
#include "vimra/dataset/index_list.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/dataset/kept_version.h"
#include "vimra/dataset/scalar_index_open.h"

namespace vimra {

namespace {

// Builds the single-leaf split that the parsers return. The leaf's nullable flag is not known
// here; with_nullability fills it in from the catalog entry afterwards.
FilterSplit leaf(const std::string& column, const std::string& index_name, std::shared_ptr<const index::AnyQuery> query) {
  return FilterSplit{ScalarIndexExpr::query(ScalarIndexSearch{column, index_name, std::move(query), false}), nullptr};
}

// Moves a concrete query into shared const storage and wraps it in a leaf. Despite the name it
// serves label-list and text queries too, since Q can be any type that converts to an AnyQuery
// pointer.
template <typename Q>
std::optional<FilterSplit> sargable(const std::string& column, const std::string& index_name, Q query) {
  return leaf(column, index_name, std::make_shared<const Q>(std::move(query)));
}

std::string quoted_parser(std::string_view type, const std::string& index_name) {
  // Doubled braces are fmt's escape for literal ones, so an index named a_idx prints as
  // SargableQueryParser { index_name: "a_idx" }.
  return fmt::format("{} {{ index_name: \"{}\" }}", type, index_name);
}

}  // namespace

// ---- the parsers ----

std::optional<FilterSplit> ScalarQueryParser::parse_between(const std::string&, const index::RangeBound&,
                                                            const index::RangeBound&) const {
  // The base class answers none to each kind of predicate, so a parser overrides just the ones its
  // index can serve. None is not an error: it leaves the predicate to the rows, or to the next
  // parser in a MultiQueryParser.
  return std::nullopt;
}
std::optional<FilterSplit> ScalarQueryParser::parse_in_list(const std::string&, const std::vector<sql::ScalarValue>&) const {
  return std::nullopt;
}
std::optional<FilterSplit> ScalarQueryParser::parse_is_bool(const std::string&, bool) const { return std::nullopt; }
std::optional<FilterSplit> ScalarQueryParser::parse_is_null(const std::string&) const { return std::nullopt; }
std::optional<FilterSplit> ScalarQueryParser::parse_comparison(const std::string&, const sql::ScalarValue&,
                                                               sql::Operator) const {
  return std::nullopt;
}
std::optional<FilterSplit> ScalarQueryParser::parse_function(const std::string&, const arrow::DataTypeRef&,
                                                             const sql::ScalarFunction&) const {
  return std::nullopt;
}

std::string SargableQueryParser::debug_string() const { return quoted_parser("SargableQueryParser", index_name_); }

std::optional<FilterSplit> SargableQueryParser::parse_between(const std::string& column, const index::RangeBound& low,
                                                              const index::RangeBound& high) const {
  return sargable(column, index_name_, index::SargableQuery::range(low, high));
}

std::optional<FilterSplit> SargableQueryParser::parse_in_list(const std::string& column,
                                                              const std::vector<sql::ScalarValue>& values) const {
  return sargable(column, index_name_, index::SargableQuery::is_in(values));
}

std::optional<FilterSplit> SargableQueryParser::parse_is_bool(const std::string& column, bool value) const {
  return sargable(column, index_name_, index::SargableQuery::equals(sql::ScalarValue::boolean(value)));
}

std::optional<FilterSplit> SargableQueryParser::parse_is_null(const std::string& column) const {
  return sargable(column, index_name_, index::SargableQuery::is_null());
}

// Expresses an ordering operator as a range open on one side: x < 5 becomes (unbounded, excluded
// 5) and x >= 5 becomes (included 5, unbounded).
std::optional<FilterSplit> SargableQueryParser::parse_comparison(const std::string& column, const sql::ScalarValue& v,
                                                                 sql::Operator op) const {
  using index::RangeBound;
  using index::SargableQuery;
  switch (op) {
    case sql::Operator::Lt: return sargable(column, index_name_, SargableQuery::range(RangeBound::unbounded(), RangeBound::excluded(v)));
    case sql::Operator::LtEq: return sargable(column, index_name_, SargableQuery::range(RangeBound::unbounded(), RangeBound::included(v)));
    case sql::Operator::Gt: return sargable(column, index_name_, SargableQuery::range(RangeBound::excluded(v), RangeBound::unbounded()));
    case sql::Operator::GtEq: return sargable(column, index_name_, SargableQuery::range(RangeBound::included(v), RangeBound::unbounded()));
    // NotEq yields the same query as Eq, so the result on its own is the opposite of what was
    // asked. split_comparison negates it; any new caller that passes NotEq has to do the same.
    case sql::Operator::Eq:
    case sql::Operator::NotEq: return sargable(column, index_name_, SargableQuery::equals(v));
    default: return std::nullopt;
  }
}

std::string LabelListQueryParser::debug_string() const { return quoted_parser("LabelListQueryParser", index_name_); }

std::optional<FilterSplit> LabelListQueryParser::parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                                                const sql::ScalarFunction& call) const {
  // The argument count is checked before args[1] is read. The first argument needs no check here,
  // because apply_scalar_indices has already matched it to the indexed column.
  if (call.args.size() != 2) return std::nullopt;
  const bool all = call.name == "array_has_all";
  if (!all && call.name != "array_has_any") return std::nullopt;
  // Converting the literal to the column's own list type gives the labels the element type of the
  // column. A literal that does not convert, a null list or a column of another type ends in none.
  std::optional<sql::ScalarValue> list = literal_as_column_type(call.args[1], type);
  if (!list || list->is_null() || list->data_type()->id() != arrow::TypeId::List) return std::nullopt;
  const auto& lists = arrow::as<arrow::ListArray>(*list->array());
  // A list scalar is held as an array with one row, so row 0 contains the labels. For
  // array_has_any(tags, ['a', 'b']) items has length 2 and the loop collects a and b.
  const arrow::ArrayRef items = lists.value(0);
  std::vector<sql::ScalarValue> labels;
  labels.reserve(static_cast<size_t>(items->length()));
  for (int64_t i = 0; i < items->length(); ++i) {
    auto label = sql::ScalarValue::from_array(*items, i);
    // One unreadable label abandons the whole query. Leaving it out would change the answer:
    // has_all would ask for too little and has_any would miss rows.
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  auto query = all ? index::LabelListQuery::has_all_labels(std::move(labels))
                   : index::LabelListQuery::has_any_label(std::move(labels));
  return sargable(column, index_name_, std::move(query));
}

namespace {

// The text of a call's second argument as a value of the column's type, when it is a
// non-null string of one of `types`.
std::optional<std::string> text_argument(const sql::ScalarFunction& call, const arrow::DataTypeRef& type,
                                         std::initializer_list<arrow::TypeId> types) {
  if (call.args.size() != 2) return std::nullopt;
  std::optional<sql::ScalarValue> text = literal_as_column_type(call.args[1], type);
  if (!text || text->is_null()) return std::nullopt;
  // The type tested is the one after conversion to the column's type, so `types` in effect limits
  // which columns a parser serves. It also ensures that as_str below is called on a string value.
  if (std::find(types.begin(), types.end(), text->data_type()->id()) == types.end()) return std::nullopt;
  return std::string(*text->as_str());
}

}  // namespace

std::string TextQueryParser::debug_string() const { return quoted_parser("TextQueryParser", index_name_); }

std::optional<FilterSplit> TextQueryParser::parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                                           const sql::ScalarFunction& call) const {
  if (call.name != "contains") return std::nullopt;
  auto text = text_argument(call, type, {arrow::TypeId::Utf8, arrow::TypeId::LargeUtf8});
  if (!text) return std::nullopt;
  return sargable(column, index_name_, index::TextQuery::string_contains(std::move(*text), "contains"));
}

std::string FtsQueryParser::debug_string() const { return quoted_parser("FtsQueryParser", index_name_); }

std::optional<FilterSplit> FtsQueryParser::parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                                          const sql::ScalarFunction& call) const {
  if (call.name != "contains_tokens") return std::nullopt;
  // Just Utf8 is accepted here, while TextQueryParser also takes LargeUtf8. A contains_tokens call
  // on a LargeUtf8 column therefore gets no answer from this parser.
  auto text = text_argument(call, type, {arrow::TypeId::Utf8});
  if (!text) return std::nullopt;
  return sargable(column, index_name_, index::TextQuery::string_contains(std::move(*text), "contains_tokens"));
}

std::string MultiQueryParser::debug_string() const {
  std::string list;
  // The separator is chosen from the list as it stands before the append, so the first parser gets
  // none and later ones are preceded by a comma.
  for (const auto& p : parsers_) list += (list.empty() ? "" : ", ") + p->debug_string();
  return "MultiQueryParser { parsers: [" + list + "] }";
}

// Expands to the whole body of a method, including its final return, so nothing may follow it
// there. Parsers are tried in the order they were added, which is the order of the dataset's index
// list. If a text column has an n-gram index and then a btree, x = 'a' gets none from the first
// and is answered by the second.
#define VIMRA_FIRST_ANSWER(call)                    \
  for (const auto& p : parsers_) {                  \
    if (auto split = p->call) return split;         \
  }                                                 \
  return std::nullopt

std::optional<FilterSplit> MultiQueryParser::parse_between(const std::string& column, const index::RangeBound& low,
                                                           const index::RangeBound& high) const {
  VIMRA_FIRST_ANSWER(parse_between(column, low, high));
}
std::optional<FilterSplit> MultiQueryParser::parse_in_list(const std::string& column,
                                                           const std::vector<sql::ScalarValue>& values) const {
  VIMRA_FIRST_ANSWER(parse_in_list(column, values));
}
std::optional<FilterSplit> MultiQueryParser::parse_is_bool(const std::string& column, bool value) const {
  VIMRA_FIRST_ANSWER(parse_is_bool(column, value));
}
std::optional<FilterSplit> MultiQueryParser::parse_is_null(const std::string& column) const {
  VIMRA_FIRST_ANSWER(parse_is_null(column));
}
std::optional<FilterSplit> MultiQueryParser::parse_comparison(const std::string& column, const sql::ScalarValue& value,
                                                              sql::Operator op) const {
  VIMRA_FIRST_ANSWER(parse_comparison(column, value, op));
}
std::optional<FilterSplit> MultiQueryParser::parse_function(const std::string& column, const arrow::DataTypeRef& type,
                                                            const sql::ScalarFunction& call) const {
  VIMRA_FIRST_ANSWER(parse_function(column, type, call));
}

#undef VIMRA_FIRST_ANSWER

// The match is exact, and a nested column is found by its dotted path, such as a.b. The returned
// pointer refers into the catalog's map, so the catalog must outlive its use.
const ScalarIndexCatalog::Entry* ScalarIndexCatalog::lookup(std::string_view column) const {
  auto it = columns_.find(std::string(column));
  return it == columns_.end() ? nullptr : &it->second;
}

// ---- the literal rule ----

std::optional<sql::ScalarValue> literal_as_column_type(const sql::ExprRef& value, const arrow::DataTypeRef& type) {
  // A plain literal is converted directly to the column's type, so that the index compares values
  // of one type.
  if (const auto* l = value->as<sql::Literal>()) return sqlplan::coerce_scalar_to_type(l->value, type);
  if (const auto* c = value->as<sql::Cast>()) {
    const auto* l = c->expr->as<sql::Literal>();
    if (l == nullptr) return std::nullopt;
    // The written cast is applied first and the result is then converted to the column's type.
    // Skipping the first step would compare with the original literal wherever the cast changes
    // the value. A failed cast gives none, not an error, and the predicate stays with the rows.
    auto cast = l->value.cast_to(c->type, !c->try_cast);
    if (!cast) return std::nullopt;
    return sqlplan::coerce_scalar_to_type(*cast, type);
  }
  const auto* f = value->as<sql::ScalarFunction>();
  if (f == nullptr || f->name != "arrow_cast" || f->args.size() != 2) return std::nullopt;
  const auto* operand = f->args[0]->as<sql::Literal>();
  const auto* target = f->args[1]->as<sql::Literal>();
  if (operand == nullptr || target == nullptr) return std::nullopt;
  // The result type of arrow_cast depends on the value of its second argument, not on that
  // argument's type. The function itself is therefore asked for its return field with both
  // literals supplied. For arrow_cast(5, 'Int16') that field is Int16, so 5 is cast to Int16 and
  // then converted to the column's type.
  auto udf = sql::resolve_scalar_function(*f);
  if (!udf) return std::nullopt;
  sql::ReturnFieldArgs args;
  args.arg_fields = {arrow::field("expression", operand->value.data_type(), true),
                     arrow::field("datatype", target->value.data_type(), true)};
  args.scalar_arguments = {operand->value, target->value};
  auto field = (*udf)->return_field_from_args(args);
  if (!field) return std::nullopt;
  auto cast = operand->value.cast_to((*field)->data_type());
  if (!cast) return std::nullopt;
  return sqlplan::coerce_scalar_to_type(*cast, type);
}

// ---- the split ----

namespace {

// The catalog entry of an operand that is a column reference, and the column's name.
struct IndexedColumn {
  // Both pointers are borrowed, the name from the expression node and the entry from the catalog,
  // so this value must not outlive either of them.
  const std::string* name = nullptr;
  const ScalarIndexCatalog::Entry* entry = nullptr;
};

std::optional<IndexedColumn> indexed_column(const sql::ExprRef& e, const ScalarIndexCatalog& catalog) {
  const auto* c = e->as<sql::Column>();
  if (c == nullptr) return std::nullopt;
  const ScalarIndexCatalog::Entry* entry = catalog.lookup(c->name);
  if (entry == nullptr) return std::nullopt;
  return IndexedColumn{&c->name, entry};
}

// A parser's split with its leaf told whether the column holds nulls.
std::optional<FilterSplit> with_nullability(std::optional<FilterSplit> split, const IndexedColumn& column) {
  // Just a split whose top node is a Query leaf is changed. Callers must therefore apply this
  // before negate, which wraps the leaf in a NOT node and would put it out of reach.
  if (split && split->index_query && split->index_query->kind() == ScalarIndexExpr::Kind::Query) {
    split->index_query->search().nullable = column.entry->nullable;
  }
  return split;
}

std::optional<FilterSplit> negate(std::optional<FilterSplit> split) {
  if (!split) return std::nullopt;
  // NOT (index AND refine) equals NOT index OR NOT refine, and a split can only express an AND of
  // its two parts. With both present the answer is none, and the whole NOT expression is left to
  // the rows.
  if (split->index_query && split->refine) return std::nullopt;
  if (split->index_query) return FilterSplit{ScalarIndexExpr::not_(std::move(*split->index_query)), nullptr};
  return FilterSplit{std::nullopt, sql::not_(split->refine)};
}

bool is_range_operator(sql::Operator op) {
  return op == sql::Operator::Lt || op == sql::Operator::LtEq || op == sql::Operator::Gt || op == sql::Operator::GtEq;
}

// x AND y over two comparisons of one column that bound it from both sides: one range.
std::optional<FilterSplit> fused_range(const sql::BinaryExpr& x, const sql::BinaryExpr& y,
                                       const ScalarIndexCatalog& catalog) {
  if (!is_range_operator(x.op) || !is_range_operator(y.op)) return std::nullopt;
  const auto* cx = x.left->as<sql::Column>();
  const auto* cy = y.left->as<sql::Column>();
  // Both comparisons need the column on their left side and the same column name. One catalog
  // lookup is then enough for the pair.
  if (cx == nullptr || cy == nullptr || cx->name != cy->name) return std::nullopt;
  auto column = indexed_column(x.left, catalog);
  if (!column) return std::nullopt;
  auto a = literal_as_column_type(x.right, column->entry->data_type);
  auto b = literal_as_column_type(y.right, column->entry->data_type);
  if (!a || !b || a->is_null() || b->is_null()) return std::nullopt;
  const bool x_lower = x.op == sql::Operator::Gt || x.op == sql::Operator::GtEq;
  const bool y_lower = y.op == sql::Operator::Gt || y.op == sql::Operator::GtEq;
  // Two bounds on the same side, such as x > 3 AND x > 5, are not a range. None sends split_and on
  // to combine them as two separate index queries.
  if (x_lower == y_lower) return std::nullopt;
  auto bound = [](sql::Operator op, sql::ScalarValue v) {
    return op == sql::Operator::Lt || op == sql::Operator::Gt ? index::RangeBound::excluded(std::move(v))
                                                             : index::RangeBound::included(std::move(v));
  };
  // The operands may come in either order. For x <= 7 AND x > 3, x_lower is false, so low comes
  // from the second comparison as excluded 3 and high from the first as included 7.
  index::RangeBound low = x_lower ? bound(x.op, *a) : bound(y.op, *b);
  index::RangeBound high = x_lower ? bound(y.op, *b) : bound(x.op, *a);
  return with_nullability(column->entry->parser->parse_between(*column->name, low, high), *column);
}

Result<std::optional<FilterSplit>> split_and(const sql::BinaryExpr& b, const ScalarIndexCatalog& catalog, size_t depth) {
  const auto* x = b.left->as<sql::BinaryExpr>();
  const auto* y = b.right->as<sql::BinaryExpr>();
  if (x != nullptr && y != nullptr) {
    // Fusing is tried before the recursion, since afterwards the two sides would already be
    // separate half-open queries. If the column's parser has no answer for a range, the sides are
    // still split one by one below.
    if (auto range = fused_range(*x, *y, catalog)) return range;
  }
  // Both sides are split before either result is looked at, so a depth error on one side fails the
  // filter even when the other side has an index query.
  VIMRA_ASSIGN_OR_RETURN(std::optional<FilterSplit> left, apply_scalar_indices(b.left, catalog, depth + 1));
  VIMRA_ASSIGN_OR_RETURN(std::optional<FilterSplit> right, apply_scalar_indices(b.right, catalog, depth + 1));
  if (left && right) {
    FilterSplit out;
    // The index parts are joined by AND, and so are the refines. With (a = 1 AND f(c)) AND b = 2,
    // where a and b are indexed and f(c) is not answerable, the result is the index query a = 1
    // AND b = 2 with refine f(c).
    if (left->index_query && right->index_query) {
      out.index_query = ScalarIndexExpr::and_(std::move(*left->index_query), std::move(*right->index_query));
    } else {
      out.index_query = left->index_query ? std::move(left->index_query) : std::move(right->index_query);
    }
    if (left->refine && right->refine) {
      out.refine = sql::and_(left->refine, right->refine);
    } else {
      out.refine = left->refine ? left->refine : right->refine;
    }
    return std::optional<FilterSplit>(std::move(out));
  }
  if (left) {
    // The side without an answer joins the refine as a whole. Dropping it would let through rows
    // that fail it: a = 1 AND f(c) must keep f(c) as a check on the rows that the index returns.
    left->refine = left->refine ? sql::and_(left->refine, b.right) : b.right;
    return left;
  }
  if (right) {
    right->refine = right->refine ? sql::and_(right->refine, b.left) : b.left;
    return right;
  }
  return std::optional<FilterSplit>();
}

Result<std::optional<FilterSplit>> split_or(const sql::BinaryExpr& b, const ScalarIndexCatalog& catalog, size_t depth) {
  VIMRA_ASSIGN_OR_RETURN(std::optional<FilterSplit> left, apply_scalar_indices(b.left, catalog, depth + 1));
  VIMRA_ASSIGN_OR_RETURN(std::optional<FilterSplit> right, apply_scalar_indices(b.right, catalog, depth + 1));
  // An OR needs a pure index answer from both sides. In a = 1 OR f(c), rows that pass f(c) but
  // have a = 2 are missing from the index result, and a refine can only remove rows, not bring
  // them back.
  if (!left || !right || !left->index_query || !right->index_query || left->refine || right->refine) {
    return std::optional<FilterSplit>();
  }
  return std::optional<FilterSplit>(
      FilterSplit{ScalarIndexExpr::or_(std::move(*left->index_query), std::move(*right->index_query)), nullptr});
}

std::optional<FilterSplit> split_comparison(const sql::BinaryExpr& b, const ScalarIndexCatalog& catalog) {
  // The column is looked for on the left only, so 5 < x gets no index query here while x > 5 does.
  auto column = indexed_column(b.left, catalog);
  if (!column) return std::nullopt;
  auto value = literal_as_column_type(b.right, column->entry->data_type);
  // An index knows no row whose comparison with null is true; the rows decide (none pass).
  if (!value || value->is_null()) return std::nullopt;
  // The parser answers != as =, so x != 5 arrives as equals 5 and is turned round by negate below.
  // The nullable flag is set first, while the leaf is still the top node.
  auto split = with_nullability(column->entry->parser->parse_comparison(*column->name, *value, b.op), *column);
  return b.op == sql::Operator::NotEq ? negate(std::move(split)) : split;
}

std::optional<FilterSplit> split_between(const sql::Between& b, const ScalarIndexCatalog& catalog) {
  auto column = indexed_column(b.expr, catalog);
  if (!column) return std::nullopt;
  auto low = literal_as_column_type(b.low, column->entry->data_type);
  auto high = literal_as_column_type(b.high, column->entry->data_type);
  if (!low || !high || low->is_null() || high->is_null()) return std::nullopt;
  // BETWEEN includes both ends: x BETWEEN 3 AND 7 asks for included 3 to included 7. NOT BETWEEN
  // negates that same query instead of building two outer ranges.
  auto split = with_nullability(column->entry->parser->parse_between(*column->name, index::RangeBound::included(*low),
                                                                     index::RangeBound::included(*high)),
                                *column);
  return b.negated ? negate(std::move(split)) : split;
}

std::optional<FilterSplit> split_in_list(const sql::InList& in, const ScalarIndexCatalog& catalog) {
  auto column = indexed_column(in.expr, catalog);
  if (!column) return std::nullopt;
  std::vector<sql::ScalarValue> values;
  values.reserve(in.list.size());
  for (const auto& item : in.list) {
    auto v = literal_as_column_type(item, column->entry->data_type);
    // An item that is no literal, or does not convert to the column's type, gives up the whole
    // list. Skipping it like a null would lose the rows equal to it, or keep them under NOT IN.
    if (!v) return std::nullopt;
    // A null item matches no row; beside NOT it makes every row unknown, which only the
    // rows can tell.
    if (v->is_null()) {
      if (in.negated) return std::nullopt;
      continue;
    }
    values.push_back(std::move(*v));
  }
  // For x IN (1, NULL, 3) the parser receives 1 and 3. A list holding nothing but nulls reaches it
  // as an empty list.
  auto split = with_nullability(column->entry->parser->parse_in_list(*column->name, values), *column);
  return in.negated ? negate(std::move(split)) : split;
}

}  // namespace

// Dispatches on the node type; NOT, AND and OR recurse, and other nodes are answered here or by a
// split_ helper. None means the caller has to evaluate `expr` on the rows in full. An error is
// returned for excessive depth, not for predicates that no index can serve.
Result<std::optional<FilterSplit>> apply_scalar_indices(const sql::ExprRef& expr, const ScalarIndexCatalog& catalog,
                                                        size_t depth) {
  // The check covers any node that reaches this function, leaves included. Starting at depth 0, a
  // chain nested 500 operators deep puts its innermost operand at depth 500 and is rejected, which
  // also bounds the recursion on the stack.
  if (depth >= kMaxFilterDepth) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "the filter expression is too long, vimra limit the max number of conditions to {}", kMaxFilterDepth)));
  }
  // A bare boolean column used as a predicate means that its value is true, so it becomes the same
  // query as IS TRUE. A bare column of another type falls through to none.
  const bool is_boolean_column = [&] {
    auto column = indexed_column(expr, catalog);
    return column && column->entry->data_type->id() == arrow::TypeId::Boolean;
  }();
  if (is_boolean_column) {
    auto column = *indexed_column(expr, catalog);
    return with_nullability(column.entry->parser->parse_is_bool(*column.name, true), column);
  }
  if (const auto* u = expr->as<sql::UnaryExpr>()) {
    if (u->op == sql::UnaryOp::Not) {
      VIMRA_ASSIGN_OR_RETURN(std::optional<FilterSplit> inner, apply_scalar_indices(u->expr, catalog, depth + 1));
      return negate(std::move(inner));
    }
    auto column = indexed_column(u->expr, catalog);
    if (!column) return std::optional<FilterSplit>();
    const auto& parser = *column->entry->parser;
    const bool boolean = column->entry->data_type->id() == arrow::TypeId::Boolean;
    switch (u->op) {
      case sql::UnaryOp::IsNull: return with_nullability(parser.parse_is_null(*column->name), *column);
      // IS NOT NULL has no query of its own; it is the negated IS NULL leaf, flagged for
      // nullability before it is wrapped.
      case sql::UnaryOp::IsNotNull: return negate(with_nullability(parser.parse_is_null(*column->name), *column));
      case sql::UnaryOp::IsTrue:
        if (boolean) return with_nullability(parser.parse_is_bool(*column->name, true), *column);
        break;
      // IS FALSE asks for the value false and is not built as the negation of IS TRUE, which in
      // SQL also holds for a null.
      case sql::UnaryOp::IsFalse:
        if (boolean) return with_nullability(parser.parse_is_bool(*column->name, false), *column);
        break;
      default: break;
    }
    return std::optional<FilterSplit>();
  }
  if (const auto* b = expr->as<sql::BinaryExpr>()) {
    switch (b->op) {
      case sql::Operator::And: return split_and(*b, catalog, depth);
      case sql::Operator::Or: return split_or(*b, catalog, depth);
      case sql::Operator::Eq:
      case sql::Operator::NotEq:
      case sql::Operator::Lt:
      case sql::Operator::LtEq:
      case sql::Operator::Gt:
      case sql::Operator::GtEq: return split_comparison(*b, catalog);
      default: return std::optional<FilterSplit>();
    }
  }
  if (const auto* between = expr->as<sql::Between>()) return split_between(*between, catalog);
  if (const auto* in = expr->as<sql::InList>()) return split_in_list(*in, catalog);
  if (const auto* call = expr->as<sql::ScalarFunction>()) {
    // A call without arguments has no front() to read. The column must be the first argument; in
    // any other position the call is left to the rows.
    if (call->args.empty()) return std::optional<FilterSplit>();
    auto column = indexed_column(call->args.front(), catalog);
    if (!column) return std::optional<FilterSplit>();
    return with_nullability(column->entry->parser->parse_function(*column->name, column->entry->data_type, *call),
                            *column);
  }
  return std::optional<FilterSplit>();
}

// ---- the catalog ----

namespace {

// Recognises a fixed-size list, or a list whose items are fixed-size lists. Other lists are not
// vectors here and can still carry a label-list index.
bool is_vector_type(const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::FixedSizeList) return true;
  if (type.id() != arrow::TypeId::List) return false;
  return type.field() && type.field()->data_type()->id() == arrow::TypeId::FixedSizeList;
}

// Looks at each top-level field and then at its descendants. The pointer refers into `schema` and
// is valid only as long as that is.
const Field* field_by_id(const Schema& schema, int32_t id) {
  for (const Field& f : schema.fields) {
    if (f.id == id) return &f;
    if (const Field* child = f.find_by_id(id)) return child;
  }
  return nullptr;
}

}  // namespace

namespace {

// The catalog; `probe_failed` is set when an index was passed over because its probe failed.
Result<ScalarIndexCatalog> build_scalar_index_columns(const Dataset& dataset, bool& probe_failed) {
  VIMRA_ASSIGN_OR_RETURN(auto indices, load_indices(dataset));
  std::unordered_map<std::string, ScalarIndexCatalog::Entry> columns;
  if (indices->empty()) return ScalarIndexCatalog{};
  const Schema& schema = dataset.manifest->schema;
  for (const table_format::IndexMetadata& index : *indices) {
    // Besides multi-column indices this drops one with no fields, so the calls to fields.front()
    // below have an element to read.
    if (index.fields.size() != 1) continue;
    bool vector = false;
    for (const Field& f : schema.project_by_ids(index.fields, true).fields) {
      if (is_vector_type(*f.data_type())) vector = true;
    }
    if (vector) continue;
    const bool full_text = index::scalar_kind_from_details(index) == index::IndexType::Inverted;
    bool covers_current = false;
    if (index.fragment_bitmap) {
      // Works on a copy because the intersection changes the bitmap in place. An index over
      // fragments {0, 1} in a dataset that now holds {2, 3} leaves nothing in common and is
      // skipped unless it is full-text. An index without a bitmap counts as covering nothing.
      RoaringBitmap common = *index.fragment_bitmap;
      common.intersect_with(dataset.fragment_bitmap());
      covers_current = !common.is_empty();
    }
    if (!full_text && !covers_current) continue;
    const Field* field = field_by_id(schema, index.fields.front());
    if (field == nullptr) {
      return std::unexpected(VimraError::internal(fmt::format(
          "Index referenced a field with id {} which did not exist in the schema", index.fields.front())));
    }
    const arrow::DataTypeRef type = field->data_type();
    std::string path;
    if (auto chain = schema.field_path_by_id(field->id)) {
      // Joins the names along the chain with dots, so field b inside a becomes a.b.
      for (const Field* f : *chain) path += (path.empty() ? "" : ".") + f->name;
    }
    std::shared_ptr<const ScalarQueryParser> parser;
    switch (type->id()) {
      case arrow::TypeId::Utf8:
      case arrow::TypeId::LargeUtf8: {
        // Text columns can carry several kinds of index that answer different predicates, so the
        // kind must be known before a parser is chosen. The other types are decided by the column
        // type alone.
        VIMRA_ASSIGN_OR_RETURN(ScalarIndexType kind, detect_scalar_index_type(dataset, index, path));
        switch (kind) {
          case ScalarIndexType::BTree:
          case ScalarIndexType::Bitmap: parser = std::make_shared<SargableQueryParser>(index.name); break;
          case ScalarIndexType::NGram: parser = std::make_shared<TextQueryParser>(index.name); break;
          case ScalarIndexType::Inverted: parser = std::make_shared<FtsQueryParser>(index.name); break;
          case ScalarIndexType::LabelList: break;
        }
        break;
      }
      case arrow::TypeId::List: parser = std::make_shared<LabelListQueryParser>(index.name); break;
      default: parser = std::make_shared<SargableQueryParser>(index.name); break;
    }
    if (!parser) continue;
    // An index of a kind this build cannot open answers nothing; its column's predicates run
    // on rows, as without it. An index whose kind cannot be told is passed over too. Taken
    // into the plan, it would fail every filter on its column at its open, though the rows
    // can be read.
    auto usable = can_open_scalar_index(dataset, index, path);
    // A failed probe and a clear "cannot open" both skip the index, but only the failure sets the
    // flag. A clear no can be kept with the catalog, while a failure may not recur.
    if (!usable) probe_failed = true;
    if (!usable || !*usable) continue;
    // Keyed by the column's whole path: under its own name alone, an index on a nested `a.b`
    // would answer the filters on a top-level `b` with the rows of another column.
    auto [it, fresh] = columns.try_emplace(path.empty() ? field->name : path);
    if (fresh) {
      it->second.data_type = type;
      it->second.nullable = field->nullable;
      it->second.parser = std::make_shared<MultiQueryParser>(std::vector<std::shared_ptr<const ScalarQueryParser>>{parser});
    } else {
      // The entry exposes its parser as const, but the object was created non-const a few lines
      // above, so casting that away is permitted. The catalog has not been handed out yet, so no
      // reader sees the list change. Appending gives earlier indices precedence.
      std::const_pointer_cast<MultiQueryParser>(it->second.parser)->add(std::move(parser));
    }
  }
  return ScalarIndexCatalog(std::move(columns));
}

}  // namespace

Result<ScalarIndexCatalog> scalar_index_columns(const Dataset& dataset) {
  // The flag is dropped because this function builds a new catalog on each call and keeps none.
  bool probe_failed = false;
  return build_scalar_index_columns(dataset, probe_failed);
}

namespace {

// A catalog and the version it was made for.
struct KeptCatalog {
  KeptVersion version;
  // Shared ownership lets a caller go on using a catalog after its slot in the kept list has been
  // reused.
  std::shared_ptr<const ScalarIndexCatalog> catalog;

  bool matches(const Dataset& dataset) const { return version.is(dataset); }
};

}  // namespace

Result<std::shared_ptr<const ScalarIndexCatalog>> kept_scalar_index_columns(const Dataset& dataset) {
  // Each thread has its own list, so no locking is needed, at the price of building a version's
  // catalog once per thread that plans on it.
  thread_local RecentValues<KeptCatalog, 8> kept;
  if (const KeptCatalog* k = kept.find([&](const KeptCatalog& c) { return c.matches(dataset); })) return k->catalog;
  bool probe_failed = false;
  auto catalog = std::make_shared<const ScalarIndexCatalog>(VIMRA_TRY(build_scalar_index_columns(dataset, probe_failed)));
  // Failures are not kept: a read that failed once may succeed the next time. Nor is a map
  // that passed over an index whose probe failed, or one transient store error would leave
  // that index unused on this thread until the version changes.
  if (dataset.manifest && !probe_failed) kept.put(KeptCatalog{KeptVersion::of(dataset), catalog});
  return catalog;
}

}  // namespace vimra
