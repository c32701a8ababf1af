#include "vimra/fragment/value_bounds.h"

namespace vimra {

namespace {

// Deeper filters are not judged: each level costs a frame of the walk.
constexpr size_t kMaxDepth = 64;

bool holds_strings(const arrow::DataType& t) {
  return t.id() == arrow::TypeId::Utf8 || t.id() == arrow::TypeId::LargeUtf8;
}

// The string column `e` names in `schema`; none for anything else.
std::optional<size_t> string_column(const sql::Expr& e, const arrow::Schema& schema) {
  const auto* c = e.as<sql::Column>();
  if (c == nullptr) return std::nullopt;
  const std::optional<size_t> i = schema.index_of(c->name);
  if (!i || !holds_strings(*schema.field(*i)->data_type())) return std::nullopt;
  return i;
}

// A string literal's value, or none for a null of a string type (which no row equals);
// nothing at all for any other expression.
std::optional<std::optional<std::string>> string_literal(const sql::Expr& e) {
  const auto* l = e.as<sql::Literal>();
  if (l == nullptr || !holds_strings(*l->value.data_type())) return std::nullopt;
  if (l->value.is_null()) return std::optional<std::string>();
  const auto v = l->value.as_str();
  if (!v) return std::nullopt;
  return std::optional<std::string>(std::string(*v));
}

}  // namespace

std::optional<BoundsFilter::Node> BoundsFilter::node_of(const sql::Expr& e, const arrow::Schema& schema,
                                                        size_t depth) {
  if (depth >= kMaxDepth) return std::nullopt;
  if (const auto* b = e.as<sql::BinaryExpr>()) {
    if (!b->left || !b->right) return std::nullopt;
    if (b->op == sql::Operator::And || b->op == sql::Operator::Or) {
      auto l = node_of(*b->left, schema, depth + 1);
      if (!l) return std::nullopt;
      auto r = node_of(*b->right, schema, depth + 1);
      if (!r) return std::nullopt;
      Node n;
      n.kind = b->op == sql::Operator::And ? Node::Kind::And : Node::Kind::Or;
      n.children.push_back(std::move(*l));
      n.children.push_back(std::move(*r));
      return n;
    }
    if (b->op != sql::Operator::Eq) return std::nullopt;
    auto column = string_column(*b->left, schema);
    auto value = string_literal(*b->right);
    if (!column || !value) {
      column = string_column(*b->right, schema);
      value = string_literal(*b->left);
    }
    if (!column || !value) return std::nullopt;
    Node n;
    n.column = *column;
    if (*value) n.values.push_back(std::move(**value));
    return n;
  }
  if (const auto* in = e.as<sql::InList>()) {
    if (in->negated || !in->expr) return std::nullopt;
    auto column = string_column(*in->expr, schema);
    if (!column) return std::nullopt;
    Node n;
    n.column = *column;
    for (const auto& item : in->list) {
      if (!item) return std::nullopt;
      auto value = string_literal(*item);
      if (!value) return std::nullopt;
      if (*value) n.values.push_back(std::move(**value));
    }
    return n;
  }
  return std::nullopt;
}

std::optional<BoundsFilter> BoundsFilter::of(const sql::Expr& filter, const arrow::Schema& schema) {
  auto root = node_of(filter, schema, 0);
  if (!root) return std::nullopt;
  BoundsFilter f;
  f.root_ = std::move(*root);
  return f;
}

bool BoundsFilter::excludes_values(const Node& n, const std::optional<Bounds>& b) {
  // Without bounds only a list that no value can equal (nulls alone) passes no row.
  if (!b) return n.values.empty();
  // string_view orders by unsigned byte values, as the comparison kernels do.
  for (const auto& v : n.values)
    if (!(std::string_view(v) < b->least) && !(b->greatest < std::string_view(v))) return false;
  return true;
}

}  // namespace vimra
