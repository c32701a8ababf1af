#pragma once
// A filter judged against the least and greatest values of the string columns it names: a
// fragment whose values all lie outside what the filter can pass adds no row to a filtered
// read, so its rows need not be gathered, joined and filtered. Only filters that cannot fail
// are judged (AND, OR, = and IN between a string column and string literals), so a fragment
// left out could never have raised an error either.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/expr.h"
#include "vimra-encoding/v2_0/plain_views.h"

namespace vimra {

class BoundsFilter {
 public:
  using Bounds = encoding::v2_0::StringBoundsView;

  // None when the filter holds anything else, or names a column `schema` lacks or holds
  // other than strings.
  static std::optional<BoundsFilter> of(const sql::Expr& filter, const arrow::Schema& schema);

  // Whether no row whose values lie within their columns' bounds can pass the filter.
  // `bounds(column)` gives the bounds (std::optional<Bounds>) of a column of the schema the
  // filter was made for; a column without bounds may hold anything. Asked once per fragment
  // of a run, so no std::function is made for it.
  template <typename BoundsOf>
  bool excludes(const BoundsOf& bounds) const {
    return excludes(root_, bounds);
  }

 private:
  struct Node {
    enum class Kind { And, Or, Values } kind = Kind::Values;
    std::vector<Node> children;  // And, Or
    size_t column = 0;           // Values: the column is one of `values`
    std::vector<std::string> values;
  };
  static std::optional<Node> node_of(const sql::Expr& e, const arrow::Schema& schema, size_t depth);
  // Whether no value within `b` (none: any value) is one of the node's values.
  static bool excludes_values(const Node& n, const std::optional<Bounds>& b);

  template <typename BoundsOf>
  static bool excludes(const Node& n, const BoundsOf& bounds) {
    switch (n.kind) {
      case Node::Kind::And:
        for (const auto& c : n.children)
          if (excludes(c, bounds)) return true;
        return false;
      case Node::Kind::Or:
        for (const auto& c : n.children)
          if (!excludes(c, bounds)) return false;
        return true;
      case Node::Kind::Values:
        return excludes_values(n, bounds(n.column));
    }
    return false;
  }

  Node root_;
};

}  // namespace vimra
