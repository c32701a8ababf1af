/*
 * Recognises filters that pin rows by id, address or offset, and turns them into a list of values
 * plus whatever condition is left over. from_filter recurses through AND and OR down to equalities
 * and IN lists, whose column and values the two helpers read. An empty result means the filter
 * does not have such a form.
 */
#include "vimra/scan/filter_take.h"

#include "platform/arrow/primitive_array.h"
#include "vimra-core/field.h"
#include "vimra-sqlplan/literal_coercion.h"

namespace vimra {

namespace {

std::optional<FilterTake::Kind> take_kind_of(const sql::Expr& expr) {
  const auto* column = expr.as<sql::Column>();
  if (!column || column->relation) return std::nullopt;
  if (column->name == kRowIdColumn) return FilterTake::Kind::RowIds;
  if (column->name == kRowAddrColumn) return FilterTake::Kind::RowAddresses;
  if (column->name == "_rowoffset") return FilterTake::Kind::RowOffsets;
  return std::nullopt;
}

std::optional<uint64_t> take_value_of(const sql::Expr& expr) {
  const auto* literal = expr.as<sql::Literal>();
  if (!literal) return std::nullopt;
  auto value = sqlplan::coerce_scalar_to_type(literal->value, arrow::uint64());
  if (!value || value->is_null()) return std::nullopt;
  return static_cast<const arrow::UInt64Array&>(*value->array()).value(0);
}

}  // namespace

std::optional<FilterTake> FilterTake::from_filter(const sql::Expr& expr) {
  if (const auto* binary = expr.as<sql::BinaryExpr>()) {
    if (binary->op == sql::Operator::Eq) {
      // Only the column-first form is matched: _rowid = 5 gives {5}, while 5 = _rowid gives none.
      auto kind = take_kind_of(*binary->left);
      if (!kind) return std::nullopt;
      auto value = take_value_of(*binary->right);
      if (!value) return std::nullopt;
      return FilterTake{*kind, {*value}, std::nullopt};
    }
    if (binary->op == sql::Operator::And) {
      auto left = from_filter(*binary->left);
      auto right = from_filter(*binary->right);
      // Exactly one side must be a take. Two are not intersected, so _rowid = 1 AND _rowid = 2
      // gives none.
      if (left.has_value() == right.has_value()) return std::nullopt;
      if (left) {
        // The other side joins what is already left over: (_rowid = 5 AND a > 1) AND b < 2 keeps
        // {5} with a > 1 AND b < 2.
        left->remainder = left->remainder ? sql::and_(*left->remainder, binary->right) : binary->right;
        return left;
      }
      right->remainder = right->remainder ? sql::and_(*right->remainder, binary->left) : binary->left;
      return right;
    }
    if (binary->op == sql::Operator::Or) {
      auto left = from_filter(*binary->left);
      auto right = from_filter(*binary->right);
      // A remainder belongs to its own side only, but a merged take has just one for all its
      // values.
      if (!left || !right || left->remainder || right->remainder) return std::nullopt;
      return merge(std::move(*left), std::move(*right));
    }
    return std::nullopt;
  }
  if (const auto* in = expr.as<sql::InList>()) {
    if (in->negated) return std::nullopt;
    auto kind = take_kind_of(*in->expr);
    if (!kind) return std::nullopt;
    FilterTake take{*kind, {}, std::nullopt};
    take.values.reserve(in->list.size());
    for (const auto& item : in->list) {
      auto value = take_value_of(*item);
      if (!value) return std::nullopt;
      take.values.push_back(*value);
    }
    return take;
  }
  return std::nullopt;
}

std::optional<FilterTake> FilterTake::merge(FilterTake left, FilterTake right) {
  if (left.kind != right.kind) return std::nullopt;
  // Duplicates stay, and right.remainder is dropped, so callers must pass takes without one, as
  // the OR case does.
  left.values.insert(left.values.end(), right.values.begin(), right.values.end());
  return left;
}

}  // namespace vimra
