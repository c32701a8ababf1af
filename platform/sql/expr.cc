/*
 * Implements the SQL expression tree: printing, comparing, typing and rewriting immutable nodes
 * that are shared through ExprRef. Each node holds one alternative of a variant, and most methods
 * visit it and recurse into the child expressions. Typing resolves columns against a schema passed
 * in by the caller, so the tree itself is not bound to one. Rewrites take a node's children(),
 * transform them and rebuild through with_new_children(), so those two must agree on the order of
 * children. Nodes are not changed once built, which lets a rewritten tree share its untouched
 * parts with the old one.
 */
#include "platform/sql/expr.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/sql/type_coercion.h"
#include "platform/sql/udf.h"

namespace sql {

// Joins a set of lambdas into one callable for std::visit, which picks the lambda by the type of
// the node. Without a generic lambda in the set, a node type that has no lambda of its own fails
// to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

const char* operator_text(Operator op) {
  switch (op) {
    case Operator::Eq: return "=";
    case Operator::NotEq: return "!=";
    case Operator::Lt: return "<";
    case Operator::LtEq: return "<=";
    case Operator::Gt: return ">";
    case Operator::GtEq: return ">=";
    case Operator::IsDistinctFrom: return "IS DISTINCT FROM";
    case Operator::IsNotDistinctFrom: return "IS NOT DISTINCT FROM";
    case Operator::Plus: return "+";
    case Operator::Minus: return "-";
    case Operator::Multiply: return "*";
    case Operator::Divide: return "/";
    case Operator::Modulo: return "%";
    case Operator::And: return "AND";
    case Operator::Or: return "OR";
    case Operator::StringConcat: return "||";
    case Operator::BitwiseShiftRight: return ">>";
  }
  return "?";
}

// Higher binds tighter. The numbers are compared with those in node_precedence() and with the
// limits passed to child_text(), so all of them have to be changed together. The value 20 is
// reserved for comparisons: is_comparison() tests for it, and data_type() gives Boolean to
// whatever passes that test.
int operator_precedence(Operator op) {
  switch (op) {
    case Operator::Or: return 5;
    case Operator::And: return 10;
    case Operator::Eq:
    case Operator::NotEq:
    case Operator::Lt:
    case Operator::LtEq:
    case Operator::Gt:
    case Operator::GtEq:
    case Operator::IsDistinctFrom:
    case Operator::IsNotDistinctFrom: return 20;
    case Operator::BitwiseShiftRight: return 25;
    case Operator::Plus:
    case Operator::Minus: return 30;
    case Operator::StringConcat: return 30;
    case Operator::Multiply:
    case Operator::Divide:
    case Operator::Modulo: return 40;
  }
  return 0;
}

bool is_comparison(Operator op) { return operator_precedence(op) == 20; }

// The operator to use once the operands change places: a < b becomes b > a. This is not negation.
// Operators outside the six listed give nullopt, the IS DISTINCT FROM pair included, so callers
// have to handle that result.
std::optional<Operator> swap_comparison(Operator op) {
  switch (op) {
    case Operator::Eq: return Operator::Eq;
    case Operator::NotEq: return Operator::NotEq;
    case Operator::Lt: return Operator::Gt;
    case Operator::Gt: return Operator::Lt;
    case Operator::LtEq: return Operator::GtEq;
    case Operator::GtEq: return Operator::LtEq;
    default: return std::nullopt;
  }
}

// The operator that is true where the given one is false: NOT (a < b) becomes a >= b. With a null
// operand the six ordinary comparisons give null before and after the change, while the IS
// DISTINCT FROM pair gives true or false both times.
std::optional<Operator> negate_comparison(Operator op) {
  switch (op) {
    case Operator::Eq: return Operator::NotEq;
    case Operator::NotEq: return Operator::Eq;
    case Operator::Lt: return Operator::GtEq;
    case Operator::LtEq: return Operator::Gt;
    case Operator::Gt: return Operator::LtEq;
    case Operator::GtEq: return Operator::Lt;
    case Operator::IsDistinctFrom: return Operator::IsNotDistinctFrom;
    case Operator::IsNotDistinctFrom: return Operator::IsDistinctFrom;
    default: return std::nullopt;
  }
}

namespace {

// Display strength of a node: binary nodes by operator; postfix tests and the keyword
// predicates bind like comparisons; everything else is atomic.
int node_precedence(const Expr& e) {
  if (auto* b = e.as<BinaryExpr>()) return operator_precedence(b->op);
  if (auto* u = e.as<UnaryExpr>()) {
    // Between AND (10) and the comparisons (20): NOT over a = b prints as NOT a = b, while a NOT
    // used as an operand of = is put in parentheses.
    if (u->op == UnaryOp::Not) return 15;
    if (u->op == UnaryOp::Negative) return 50;
    return 20;
  }
  if (e.as<Between>() || e.as<Like>() || e.as<InList>()) return 20;
  // The lowest strength, so an alias used as an operand always gets parentheses.
  if (e.as<Alias>()) return 0;
  return 100;
}

// The child's text, in parentheses when it binds less tightly than its place requires.
std::string child_text(const ExprRef& child, int min_precedence) {
  std::string t = child->to_string();
  if (node_precedence(*child) < min_precedence) return "(" + t + ")";
  return t;
}

std::string join(const std::vector<ExprRef>& es) {
  std::string out;
  for (size_t i = 0; i < es.size(); ++i) {
    if (i > 0) out += ", ";
    out += es[i]->to_string();
  }
  return out;
}

// The sizes are compared first because this form of std::equal reads as many elements from b as a
// has.
bool all_equal(const std::vector<ExprRef>& a, const std::vector<ExprRef>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), expr_equal);
}

}  // namespace

// The pointer test settles shared subtrees without walking them and makes two null references
// equal. A null and a non-null one differ. Case relies on this for its optional operand and ELSE.
bool expr_equal(const ExprRef& a, const ExprRef& b) {
  if (a == b) return true;
  return a && b && *a == *b;
}

std::string Expr::to_string() const {
  return std::visit(
      Overloaded{
          [](const Column& c) { return c.relation ? *c.relation + "." + c.name : c.name; },
          [](const Literal& l) { return l.value.to_sql(); },
          [](const BinaryExpr& b) {
            // For a - (b - c) the strength is 30 and the right child needs 31, so the parentheses
            // stay; (a - b) - c prints as a - b - c. Nested ANDs print flat, so two trees with
            // different grouping can have the same text.
            int p = operator_precedence(b.op);
            // Left-associative: an equal-strength right child needs parentheses, except
            // for AND and OR, where grouping does not change the meaning.
            bool assoc = b.op == Operator::And || b.op == Operator::Or;
            return child_text(b.left, p) + " " + operator_text(b.op) + " " + child_text(b.right, assoc ? p : p + 1);
          },
          [](const UnaryExpr& u) -> std::string {
            switch (u.op) {
              // The limit is NOT's own strength: NOT NOT a needs no parentheses, but NOT (a AND b)
              // does, as 10 is below 15.
              case UnaryOp::Not: return "NOT " + child_text(u.expr, 15);
              case UnaryOp::Negative: {
                // "--" would start a comment: a negative operand is put in parentheses.
                std::string x = child_text(u.expr, 100);
                // A nested negation already comes back in parentheses from child_text(). What the
                // test catches is an atomic child whose text starts with a minus sign, such as a
                // literal printed as -5, which becomes -(-5).
                return x.starts_with("-") ? "-(" + x + ")" : "-" + x;
              }
              // 21 is one above the comparisons, so a comparison or another postfix test used as
              // the operand is put in parentheses, as in (a = b) IS NULL. An operand such as a + 1
              // is left bare.
              case UnaryOp::IsNull: return child_text(u.expr, 21) + " IS NULL";
              case UnaryOp::IsNotNull: return child_text(u.expr, 21) + " IS NOT NULL";
              case UnaryOp::IsTrue: return child_text(u.expr, 21) + " IS TRUE";
              case UnaryOp::IsFalse: return child_text(u.expr, 21) + " IS FALSE";
              case UnaryOp::IsNotTrue: return child_text(u.expr, 21) + " IS NOT TRUE";
              case UnaryOp::IsNotFalse: return child_text(u.expr, 21) + " IS NOT FALSE";
            }
            return "?";
          },
          [](const Between& b) {
            // With a limit of 21 on the bounds, an AND inside one of them is put in parentheses
            // and cannot be confused with the AND that separates low from high.
            return child_text(b.expr, 21) + (b.negated ? " NOT BETWEEN " : " BETWEEN ") + child_text(b.low, 21) +
                   " AND " + child_text(b.high, 21);
          },
          [](const Like& l) {
            std::string op = l.case_insensitive ? "ILIKE" : "LIKE";
            std::string out = child_text(l.expr, 21) + (l.negated ? " NOT " : " ") + op + " " + child_text(l.pattern, 21);
            // A quote used as the escape character is doubled, as SQL requires inside a quoted
            // string, which gives ESCAPE ''''.
            if (l.escape) out += fmt::format(" ESCAPE '{}'", *l.escape == '\'' ? std::string("''") : std::string(1, *l.escape));
            return out;
          },
          [](const InList& i) {
            // List items need no parentheses of their own, since the commas and the closing
            // bracket delimit them.
            return child_text(i.expr, 21) + (i.negated ? " NOT IN (" : " IN (") + join(i.list) + ")";
          },
          [](const Cast& c) {
            return std::string(c.try_cast ? "TRY_CAST(" : "CAST(") + c.expr->to_string() + " AS " + c.type->to_string() + ")";
          },
          [](const ScalarFunction& f) { return f.name + "(" + join(f.args) + ")"; },
          [](const Case& c) {
            std::string out = "CASE";
            if (c.operand) out += " " + c.operand->to_string();
            for (const auto& [w, t] : c.when_then) out += " WHEN " + w->to_string() + " THEN " + t->to_string();
            if (c.else_expr) out += " ELSE " + c.else_expr->to_string();
            return out + " END";
          },
          [](const AggregateFunction& a) {
            std::string name = a.kind == AggregateKind::Count ? "count" : "max";
            // An aggregate without arguments prints a star, so count({}, false) reads count(*).
            std::string args = a.args.empty() ? "*" : join(a.args);
            return name + "(" + (a.distinct ? "DISTINCT " : "") + args + ")";
          },
          [](const Alias& a) { return a.expr->to_string() + " AS " + a.name; },
      },
      node_);
}

// Compares structure, not meaning: a + b and b + a are different. Children are compared
// recursively through expr_equal().
bool Expr::operator==(const Expr& other) const {
  // Ensures that both sides hold the same alternative; otherwise the std::get below would throw.
  if (node_.index() != other.node_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(other.node_);
        if constexpr (std::is_same_v<T, Column>) {
          return a.relation == b.relation && a.name == b.name;
        } else if constexpr (std::is_same_v<T, Literal>) {
          return a.value == b.value;
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          return a.op == b.op && expr_equal(a.left, b.left) && expr_equal(a.right, b.right);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          return a.op == b.op && expr_equal(a.expr, b.expr);
        } else if constexpr (std::is_same_v<T, Between>) {
          return a.negated == b.negated && expr_equal(a.expr, b.expr) && expr_equal(a.low, b.low) &&
                 expr_equal(a.high, b.high);
        } else if constexpr (std::is_same_v<T, Like>) {
          return a.negated == b.negated && a.escape == b.escape && a.case_insensitive == b.case_insensitive &&
                 expr_equal(a.expr, b.expr) && expr_equal(a.pattern, b.pattern);
        } else if constexpr (std::is_same_v<T, InList>) {
          return a.negated == b.negated && expr_equal(a.expr, b.expr) && all_equal(a.list, b.list);
        } else if constexpr (std::is_same_v<T, Cast>) {
          // Types are held by reference, so type_equals() compares what they describe and not
          // which object they are.
          return a.try_cast == b.try_cast && arrow::type_equals(a.type, b.type) && expr_equal(a.expr, b.expr);
        } else if constexpr (std::is_same_v<T, ScalarFunction>) {
          // Only the name and the arguments count. The third member, which call() sets to null,
          // plays no part in equality.
          return a.name == b.name && all_equal(a.args, b.args);
        } else if constexpr (std::is_same_v<T, Case>) {
          if (!expr_equal(a.operand, b.operand) || !expr_equal(a.else_expr, b.else_expr)) return false;
          if (a.when_then.size() != b.when_then.size()) return false;
          for (size_t i = 0; i < a.when_then.size(); ++i) {
            if (!expr_equal(a.when_then[i].first, b.when_then[i].first) ||
                !expr_equal(a.when_then[i].second, b.when_then[i].second))
              return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, AggregateFunction>) {
          return a.kind == b.kind && a.distinct == b.distinct && all_equal(a.args, b.args);
        } else {
          // Alias is what remains here. A node type added without a branch of its own would also
          // land here, and compiles only if it has both a name and an expr.
          return a.name == b.name && expr_equal(a.expr, b.expr);
        }
      },
      node_);
}

// The order is a contract with with_new_children(), which hands the list back by position.
// Optional parts that are absent are left out, not returned as nulls: CASE x WHEN 1 THEN a ELSE b
// END gives x, 1, a, b.
std::vector<ExprRef> Expr::children() const {
  return std::visit(
      Overloaded{
          [](const Column&) { return std::vector<ExprRef>{}; },
          [](const Literal&) { return std::vector<ExprRef>{}; },
          [](const BinaryExpr& b) { return std::vector<ExprRef>{b.left, b.right}; },
          [](const UnaryExpr& u) { return std::vector<ExprRef>{u.expr}; },
          [](const Between& b) { return std::vector<ExprRef>{b.expr, b.low, b.high}; },
          [](const Like& l) { return std::vector<ExprRef>{l.expr, l.pattern}; },
          [](const InList& i) {
            std::vector<ExprRef> out{i.expr};
            out.insert(out.end(), i.list.begin(), i.list.end());
            return out;
          },
          [](const Cast& c) { return std::vector<ExprRef>{c.expr}; },
          [](const ScalarFunction& f) { return f.args; },
          [](const Case& c) {
            std::vector<ExprRef> out;
            if (c.operand) out.push_back(c.operand);
            for (const auto& [w, t] : c.when_then) {
              out.push_back(w);
              out.push_back(t);
            }
            if (c.else_expr) out.push_back(c.else_expr);
            return out;
          },
          [](const AggregateFunction& a) { return a.args; },
          [](const Alias& a) { return std::vector<ExprRef>{a.expr}; },
      },
      node_);
}

// Returns a new node with the same operator, flags, names and types but other children. The list
// must have the length and order that children() gives. Where positions are fixed, at() throws
// std::out_of_range on a list that is too short; function and aggregate calls take the whole list
// as their arguments.
ExprRef Expr::with_new_children(const std::vector<ExprRef>& c) const {
  // A shallow copy: the child references are copied, not the subtrees, and the original node,
  // which others may share, stays as it was.
  Node n = node_;
  std::visit(Overloaded{
                 [](Column&) {},
                 [](Literal&) {},
                 [&](BinaryExpr& b) { b.left = c.at(0), b.right = c.at(1); },
                 [&](UnaryExpr& u) { u.expr = c.at(0); },
                 [&](Between& b) { b.expr = c.at(0), b.low = c.at(1), b.high = c.at(2); },
                 [&](Like& l) { l.expr = c.at(0), l.pattern = c.at(1); },
                 [&](InList& i) {
                   // Besides setting the operand, at(0) throws on an empty list, so begin() + 1
                   // below is never formed from one.
                   i.expr = c.at(0);
                   i.list.assign(c.begin() + 1, c.end());
                 },
                 [&](Cast& x) { x.expr = c.at(0); },
                 [&](ScalarFunction& f) { f.args = c; },
                 [&](Case& x) {
                   size_t k = 0;
                   // The copied node tells which optional parts exist, so k advances exactly as
                   // children() pushed them. A rewrite cannot add or remove an operand or an ELSE
                   // this way.
                   if (x.operand) x.operand = c.at(k++);
                   for (auto& [w, t] : x.when_then) {
                     w = c.at(k++);
                     t = c.at(k++);
                   }
                   if (x.else_expr) x.else_expr = c.at(k++);
                 },
                 [&](AggregateFunction& a) { a.args = c; },
                 [&](Alias& a) { a.expr = c.at(0); },
             },
             n);
  return std::make_shared<const Expr>(std::move(n));
}

// The output column name, which to_field() uses. A column gives its bare name without the
// relation, an alias its own name, and anything else its text, so a + 1 is named "a + 1". A change
// to to_string() therefore changes column names too.
std::string Expr::name() const {
  if (auto* c = as<Column>()) return c->name;
  if (auto* a = as<Alias>()) return a->name;
  return to_string();
}

namespace {

// Searches by the bare name; the relation is used only in the error text. The list of valid names
// is built only after the search has failed.
Result<arrow::FieldRef> lookup(const Column& c, const arrow::Schema& schema) {
  if (auto f = schema.field_with_name(c.name)) return f;
  std::string valid;
  for (const auto& f : schema.fields()) valid += (valid.empty() ? "" : ", ") + f->name();
  std::string shown = c.relation ? *c.relation + "." + c.name : c.name;
  return std::unexpected(SqlError::schema(fmt::format("No field named {}. Valid fields are {}.", shown, valid)));
}

bool is_null_type(const arrow::DataTypeRef& t) { return t->id() == arrow::TypeId::Null; }

}  // namespace

Result<arrow::DataTypeRef> arithmetic_result_type(const arrow::DataTypeRef& l, const arrow::DataTypeRef& r) {
  // An untyped NULL takes the type of the other side. If both are untyped, the result is the Null
  // type.
  if (is_null_type(l)) return r;
  if (is_null_type(r)) return l;
  if (arrow::type_equals(l, r)) return l;
  // The same common type coercion gives, so that an expression folded before coercion has
  // the type it would have had after it.
  if (l->is_numeric() && r->is_numeric()) {
    if (auto t = arithmetic_coercion(l, r)) return *t;
  }
  return std::unexpected(
      SqlError::plan(fmt::format("Cannot do arithmetic on {} and {}", l->to_string(), r->to_string())));
}

Result<arrow::DataTypeRef> Expr::data_type(const arrow::Schema& schema) const {
  // std::visit needs the same return type from every lambda, hence the Result wrapped here and the
  // return types spelled out below.
  auto boolean = [] { return Result<arrow::DataTypeRef>(arrow::boolean()); };
  return std::visit(
      Overloaded{
          [&](const Column& c) -> Result<arrow::DataTypeRef> {
            auto f = VIMRA_TRY(lookup(c, schema));
            return f->data_type();
          },
          [&](const Literal& l) -> Result<arrow::DataTypeRef> { return l.value.data_type(); },
          [&](const BinaryExpr& b) -> Result<arrow::DataTypeRef> {
            // The result type is known from the operator alone, so the operands are not looked at.
            // Success here does not show that the columns below exist in the schema.
            if (is_comparison(b.op) || b.op == Operator::And || b.op == Operator::Or) return boolean();
            if (b.op == Operator::StringConcat) return arrow::utf8();
            auto l = b.left->data_type(schema);
            // The left type decides a shift; the right operand is not typed at all.
            if (!l) return l;
            // An untyped NULL shifted is an Int64 null, as compilation types it.
            if (b.op == Operator::BitwiseShiftRight) return is_null_type(*l) ? arrow::int64() : *l;
            auto r = b.right->data_type(schema);
            if (!r) return r;
            return arithmetic_result_type(*l, *r);
          },
          [&](const UnaryExpr& u) -> Result<arrow::DataTypeRef> {
            if (u.op == UnaryOp::Negative) return u.expr->data_type(schema);
            return boolean();
          },
          [&](const Between&) { return boolean(); },
          [&](const Like&) { return boolean(); },
          [&](const InList&) { return boolean(); },
          [&](const Cast& c) -> Result<arrow::DataTypeRef> { return c.type; },
          [&](const ScalarFunction& f) -> Result<arrow::DataTypeRef> {
            // nullable() asks the same function, so a call's type and nullability come from one
            // source.
            auto field = VIMRA_TRY(scalar_function_field(f, schema));
            return field->data_type();
          },
          [&](const Case& c) -> Result<arrow::DataTypeRef> {
            // The common type of the values, as compilation chooses it.
            arrow::DataTypeRef out = arrow::null();
            auto consider = [&](const ExprRef& e) -> Result<void> {
              auto t = VIMRA_TRY(e->data_type(schema));
              // Untyped NULL branches ahead of the first typed value do not fix the type: THEN
              // NULL followed by THEN 1 takes the type of 1. If every branch is untyped, the
              // result stays Null.
              if (is_null_type(out)) {
                out = t;
              } else if (auto common = comparison_coercion(out, t)) {
                out = *common;
              }
              return {};
            };
            for (const auto& [w, t] : c.when_then) {
              VIMRA_TRY(consider(t));
            }
            if (c.else_expr) {
              VIMRA_TRY(consider(c.else_expr));
            }
            return out;
          },
          [&](const AggregateFunction& a) -> Result<arrow::DataTypeRef> {
            // A count is Int64 whatever it counts, so its arguments are not resolved.
            if (a.kind == AggregateKind::Count) return arrow::int64();
            if (a.args.size() != 1) return std::unexpected(SqlError::plan("max takes exactly one argument"));
            return a.args[0]->data_type(schema);
          },
          [&](const Alias& a) { return a.expr->data_type(schema); },
      },
      node_);
}

// Tells whether the result may be null, leaning towards yes: a AND b counts as nullable when
// either side is, although false AND NULL is false.
Result<bool> Expr::nullable(const arrow::Schema& schema) const {
  auto any_nullable = [&](const std::vector<ExprRef>& es) -> Result<bool> {
    for (const auto& e : es) {
      auto n = e->nullable(schema);
      // Stops at the first error or the first nullable expression, so an error in a later one is
      // not reported. An empty list gives false.
      if (!n || *n) return n;
    }
    return false;
  };
  return std::visit(
      Overloaded{
          [&](const Column& c) -> Result<bool> {
            auto f = VIMRA_TRY(lookup(c, schema));
            return f->is_nullable();
          },
          [&](const Literal& l) -> Result<bool> { return l.value.is_null(); },
          [&](const BinaryExpr& b) -> Result<bool> {
            // These two treat null as an ordinary value and always answer true or false.
            if (b.op == Operator::IsDistinctFrom || b.op == Operator::IsNotDistinctFrom) return false;
            return any_nullable({b.left, b.right});
          },
          [&](const UnaryExpr& u) -> Result<bool> {
            // NOT and minus pass a null through, while the IS tests turn it into true or false.
            if (u.op == UnaryOp::Not || u.op == UnaryOp::Negative) return u.expr->nullable(schema);
            return false;
          },
          [&](const Cast& c) -> Result<bool> { return c.try_cast ? Result<bool>(true) : c.expr->nullable(schema); },
          [&](const ScalarFunction& f) -> Result<bool> {
            auto field = VIMRA_TRY(scalar_function_field(f, schema));
            return field->is_nullable();
          },
          [&](const Case& c) -> Result<bool> {
            // Without an ELSE, a row that matches no branch gives null. The conditions are left
            // out below, because a null condition only skips its branch and does not become the
            // result.
            if (!c.else_expr) return true;
            std::vector<ExprRef> outs{c.else_expr};
            for (const auto& [w, t] : c.when_then) outs.push_back(t);
            return any_nullable(outs);
          },
          [&](const AggregateFunction& a) -> Result<bool> { return a.kind != AggregateKind::Count; },
          [&](const Alias& a) { return a.expr->nullable(schema); },
          [&](const auto&) { return any_nullable(children()); },
      },
      node_);
}

Result<arrow::FieldRef> Expr::to_field(const arrow::Schema& schema) const {
  auto t = VIMRA_TRY(data_type(schema));
  auto n = VIMRA_TRY(nullable(schema));
  return arrow::field(name(), t, n);
}

// Walks the tree depth first, each node before its children. Stop or an error returns through
// every level and ends the whole walk. Jump skips only the children of the current node and is
// turned into Continue, so its siblings are still visited.
Result<Recursion> visit(const ExprRef& e, const std::function<Result<Recursion>(const Expr&)>& f) {
  auto r = f(*e);
  if (!r || *r == Recursion::Stop) return r;
  if (*r == Recursion::Jump) return Recursion::Continue;
  for (const auto& c : e->children()) {
    auto cr = visit(c, f);
    if (!cr || *cr == Recursion::Stop) return cr;
  }
  return Recursion::Continue;
}

namespace {

// The node over rewritten children; the same node when no child changed.
Result<ExprRef> map_children(const ExprRef& e, const std::function<Result<ExprRef>(const ExprRef&)>& f) {
  auto kids = e->children();
  bool changed = false;
  for (auto& k : kids) {
    auto n = f(k);
    if (!n) return n;
    // Compares references, not structure. A rewrite should return the reference it was given when
    // it changes nothing; an equal copy would cause every ancestor to be rebuilt.
    changed |= *n != k;
    k = std::move(*n);
  }
  return changed ? e->with_new_children(kids) : e;
}

}  // namespace

// Children go first, so f sees a node whose children are already rewritten. With constant folding,
// (1 + 2) * 3 becomes 3 * 3 and then 9 in one pass. What f returns is not walked again.
Result<ExprRef> transform_up(const ExprRef& e, const Rewrite& f) {
  auto rebuilt = map_children(e, [&](const ExprRef& c) { return transform_up(c, f); });
  if (!rebuilt) return rebuilt;
  return f(*rebuilt);
}

// f goes first, and the walk continues into the children of what it returned. A rewrite that wraps
// its input, such as x into NOT x, would meet x again below and never finish.
Result<ExprRef> transform_down(const ExprRef& e, const Rewrite& f) {
  auto n = f(e);
  if (!n) return n;
  return map_children(*n, [&](const ExprRef& c) { return transform_down(c, f); });
}

// Lists distinct columns in the order in which they first appear. The relation is part of the
// identity, so a and t.a are two entries. The callback never fails or stops, which is why the
// result of the walk can be discarded.
std::vector<Column> referenced_columns(const ExprRef& e) {
  std::vector<Column> out;
  (void)visit(e, [&](const Expr& x) -> Result<Recursion> {
    if (auto* c = x.as<Column>()) {
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const Column& o) { return o.name == c->name && o.relation == c->relation; });
      if (!seen) out.push_back(*c);
    }
    return Recursion::Continue;
  });
  return out;
}

namespace {
// The builders below all end here and check nothing. Children must not be null, since printing and
// typing dereference them; the exceptions are the operand and the ELSE of case_().
ExprRef make(Expr::Node n) { return std::make_shared<const Expr>(std::move(n)); }
}  // namespace

ExprRef col(std::string name) { return make(Column{std::nullopt, std::move(name)}); }
ExprRef qualified_col(std::string relation, std::string name) { return make(Column{std::move(relation), std::move(name)}); }
ExprRef lit(ScalarValue v) { return make(Literal{std::move(v)}); }
ExprRef binary(ExprRef l, Operator op, ExprRef r) { return make(BinaryExpr{std::move(l), op, std::move(r)}); }
ExprRef and_(ExprRef l, ExprRef r) { return binary(std::move(l), Operator::And, std::move(r)); }
ExprRef or_(ExprRef l, ExprRef r) { return binary(std::move(l), Operator::Or, std::move(r)); }
ExprRef eq(ExprRef l, ExprRef r) { return binary(std::move(l), Operator::Eq, std::move(r)); }
ExprRef unary(UnaryOp op, ExprRef e) { return make(UnaryExpr{op, std::move(e)}); }
ExprRef not_(ExprRef e) { return unary(UnaryOp::Not, std::move(e)); }
ExprRef is_null(ExprRef e) { return unary(UnaryOp::IsNull, std::move(e)); }
ExprRef is_not_null(ExprRef e) { return unary(UnaryOp::IsNotNull, std::move(e)); }
ExprRef between(ExprRef e, ExprRef low, ExprRef high, bool negated) {
  // The braces fill the members in order, and the place of `negated` varies: second in Between,
  // first in Like, last in InList.
  return make(Between{std::move(e), negated, std::move(low), std::move(high)});
}
ExprRef like(ExprRef e, ExprRef pattern, bool negated, std::optional<char> escape, bool case_insensitive) {
  return make(Like{negated, std::move(e), std::move(pattern), escape, case_insensitive});
}
ExprRef in_list(ExprRef e, std::vector<ExprRef> list, bool negated) {
  return make(InList{std::move(e), std::move(list), negated});
}
ExprRef cast(ExprRef e, arrow::DataTypeRef type) { return make(Cast{std::move(e), std::move(type), false}); }
ExprRef try_cast(ExprRef e, arrow::DataTypeRef type) { return make(Cast{std::move(e), std::move(type), true}); }
ExprRef call(std::string name, std::vector<ExprRef> args) { return make(ScalarFunction{std::move(name), std::move(args), nullptr}); }
// A null operand makes the form CASE WHEN condition, and a null else_expr means that there is no
// ELSE, which makes the result nullable.
ExprRef case_(ExprRef operand, std::vector<std::pair<ExprRef, ExprRef>> when_then, ExprRef else_expr) {
  return make(Case{std::move(operand), std::move(when_then), std::move(else_expr)});
}
ExprRef count(std::vector<ExprRef> args, bool distinct) {
  return make(AggregateFunction{AggregateKind::Count, std::move(args), distinct});
}
// Takes a single expression because data_type() rejects a max with any other number of arguments.
ExprRef max(ExprRef arg) { return make(AggregateFunction{AggregateKind::Max, {std::move(arg)}, false}); }
ExprRef alias(ExprRef e, std::string name) { return make(Alias{std::move(e), std::move(name)}); }

}  // namespace sql
