/*
 * Turns the nodes of the SQL syntax tree back into SQL text, and builds those nodes with their
 * depth already worked out. New expressions go through make(), which takes the node, looks at its
 * direct children through children_of() and stores a depth one level above the deepest of them,
 * with extra levels for chains. Printing runs the other way: Expr::to_sql() visits the node and
 * recurses into its children, handing names, literals, types and operators to their own printers.
 * Nodes are shared as pointers to const, so a stored depth stays right for as long as the children
 * are reached through them.
 */
#include "platform/sql/ast.h"

#include <algorithm>

#include <fmt/format.h>

namespace sql::ast {

namespace {

// Merges a set of lambdas into one callable whose overloads std::visit picks from by node type.
// Neither visitor below has a catch-all lambda, so a new alternative in Expr::Node fails to
// compile until both handle it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Only the closing character is doubled inside the text, since that alone could end the quoted
// part early: it's becomes 'it''s', and a]b between brackets becomes [a]]b], while an inner [
// stays single. Empty text gives just the two delimiters.
std::string quoted(std::string_view text, char open, char close) {
  std::string out(1, open);
  for (char c : text) {
    out += c;
    if (c == close) out += c;
  }
  out += close;
  return out;
}

// Expression lists are parted by ", " and dotted names, in the overload below, by ".". Elements
// are dereferenced unchecked, so a list must hold no null pointers; an empty list gives an empty
// string.
std::string join(const std::vector<ExprPtr>& es) {
  std::string out;
  for (size_t i = 0; i < es.size(); ++i) {
    if (i > 0) out += ", ";
    out += es[i]->to_sql();
  }
  return out;
}

std::string join(const std::vector<Ident>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ".";
    out += parts[i].to_sql();
  }
  return out;
}

// Returns pointers to the child slots inside the node, not copies, so the result is valid only
// while that node stays alive and in place. Slots for optional parts are listed even when they
// hold null, and the caller has to test each one. Every lambda spells out the same vector type
// because std::visit needs one common return type.
std::vector<const ExprPtr*> children_of(const Expr::Node& node) {
  return std::visit(
      Overloaded{
          [](const Identifier&) { return std::vector<const ExprPtr*>{}; },
          [](const CompoundIdentifier&) { return std::vector<const ExprPtr*>{}; },
          [](const Literal&) { return std::vector<const ExprPtr*>{}; },
          [](const TypedString&) { return std::vector<const ExprPtr*>{}; },
          [](const Nested& n) { return std::vector<const ExprPtr*>{&n.expr}; },
          [](const IsCheck& n) { return std::vector<const ExprPtr*>{&n.expr}; },
          [](const IsDistinctFrom& n) { return std::vector<const ExprPtr*>{&n.left, &n.right}; },
          [](const Between& n) { return std::vector<const ExprPtr*>{&n.expr, &n.low, &n.high}; },
          [](const InList& n) {
            std::vector<const ExprPtr*> out{&n.expr};
            for (const auto& e : n.list) out.push_back(&e);
            return out;
          },
          [](const Like& n) { return std::vector<const ExprPtr*>{&n.expr, &n.pattern}; },
          [](const PatternMatch& n) { return std::vector<const ExprPtr*>{&n.expr, &n.pattern}; },
          [](const BinaryOp& n) { return std::vector<const ExprPtr*>{&n.left, &n.right}; },
          [](const UnaryOp& n) { return std::vector<const ExprPtr*>{&n.expr}; },
          [](const Cast& n) { return std::vector<const ExprPtr*>{&n.expr}; },
          [](const Function& n) {
            std::vector<const ExprPtr*> out;
            if (n.args) {
              // A wildcard argument, as in count(*), carries no expression, so its slot here may
              // be null.
              for (const auto& a : *n.args) out.push_back(&a.expr);
            }
            return out;
          },
          [](const Array& n) {
            std::vector<const ExprPtr*> out;
            for (const auto& e : n.elems) out.push_back(&e);
            return out;
          },
          [](const FieldAccess& n) {
            std::vector<const ExprPtr*> out{&n.root};
            for (const auto& a : n.accesses) {
              out.push_back(&a.key);
              // Only a slice can have an upper bound; for a dot or a subscript this adds an empty
              // slot.
              out.push_back(&a.upper);
            }
            return out;
          },
          [](const JsonAccess& n) {
            std::vector<const ExprPtr*> out{&n.value};
            // Key steps hold an Ident rather than an expression, so just the bracketed steps bring
            // a real child.
            for (const auto& step : n.path) out.push_back(&step.expr);
            return out;
          },
          [](const Case& n) {
            // The order differs from the written one, which is harmless to make(): it only takes
            // the maximum depth.
            std::vector<const ExprPtr*> out{&n.operand, &n.else_expr};
            for (const auto& [w, t] : n.when_then) {
              out.push_back(&w);
              out.push_back(&t);
            }
            return out;
          },
          [](const Tuple& n) {
            std::vector<const ExprPtr*> out;
            for (const auto& e : n.elems) out.push_back(&e);
            return out;
          },
      },
      node);
}

}  // namespace

std::string Ident::to_sql() const {
  if (quote == 0) return value;
  // An opening bracket is the one quote whose closing character differs; any other quote closes
  // with itself.
  char close = quote == '[' ? ']' : quote;
  return quoted(value, quote, close);
}

std::string Value::to_sql() const {
  switch (kind) {
    case ValueKind::Number: return text;
    case ValueKind::SingleQuoted: return quoted(text, '\'', '\'');
    case ValueKind::DoubleQuoted: return quoted(text, '"', '"');
    // Hex digits go between the quotes untouched, without the doubling the string kinds get.
    case ValueKind::HexString: return "X'" + text + "'";
    case ValueKind::NationalString: return "N" + quoted(text, '\'', '\'');
    case ValueKind::Boolean: return boolean ? "true" : "false";
    case ValueKind::Null: return "NULL";
    case ValueKind::Placeholder: return text;
  }
  return text;
}

// Gives one fixed spelling per operator. Expr has a member of the same name that hides this
// function, which is why the call in the visitor is qualified with ast::. The return after the
// switch is reached only by a value outside the enumerators.
const char* to_sql(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus: return "+";
    case BinaryOperator::Minus: return "-";
    case BinaryOperator::Multiply: return "*";
    case BinaryOperator::Divide: return "/";
    case BinaryOperator::Modulo: return "%";
    case BinaryOperator::StringConcat: return "||";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::GtEq: return ">=";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::NotEq: return "<>";
    case BinaryOperator::And: return "AND";
    case BinaryOperator::Or: return "OR";
    case BinaryOperator::Xor: return "XOR";
    case BinaryOperator::Spaceship: return "<=>";
    case BinaryOperator::BitwiseOr: return "|";
    case BinaryOperator::BitwiseAnd: return "&";
    case BinaryOperator::BitwiseXor: return "^";
    case BinaryOperator::ShiftLeft: return "<<";
    case BinaryOperator::ShiftRight: return ">>";
    case BinaryOperator::IntegerDivide: return "DIV";
    case BinaryOperator::RegexMatch: return "~";
    case BinaryOperator::RegexIMatch: return "~*";
    case BinaryOperator::RegexNotMatch: return "!~";
    case BinaryOperator::RegexNotIMatch: return "!~*";
    case BinaryOperator::Arrow: return "->";
    case BinaryOperator::LongArrow: return "->>";
  }
  return "?";
}

const char* name_of(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus: return "Plus";
    case UnaryOperator::Minus: return "Minus";
    case UnaryOperator::Not: return "Not";
    case UnaryOperator::BitwiseNot: return "BitwiseNot";
  }
  return "?";
}

std::string DataType::to_sql() const {
  std::string out = name;
  // Parentheses depend on has_args, not on the list being non-empty, so a type written with empty
  // ones keeps them. Numbers are parted by a bare comma: DECIMAL with 10 and 2 prints
  // DECIMAL(10,2).
  if (has_args) {
    out += "(";
    for (size_t i = 0; i < args.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(args[i]);
    out += ")";
  }
  if (time_zone) out += " WITH TIME ZONE";
  return out;
}

// Reads only the direct children, whose depths were fixed when they were built, so the cost does
// not grow with the size of the subtree. The node is moved into place first, because children_of()
// points into it. For a + b both leaves have depth 1, so the result has depth 2.
ExprPtr make(Expr::Node node) {
  auto e = std::make_shared<Expr>();
  e->node = std::move(node);
  int depth = 0;
  for (const ExprPtr* c : children_of(e->node)) {
    // Absent parts, such as the missing operand of a searched CASE, add nothing.
    if (*c) depth = std::max(depth, (*c)->depth);
  }
  // Each access of a chain (and each part of a dotted name after the first) wraps what
  // comes before it once converted, so a long chain is as deep as a nested expression.
  if (auto* fa = std::get_if<FieldAccess>(&e->node)) depth += static_cast<int>(fa->accesses.size());
  // For e:k.f the value has depth 1 and the path two steps, so the node ends up at 1 + 2 + 1 = 4.
  if (auto* ja = std::get_if<JsonAccess>(&e->node)) depth += static_cast<int>(ja->path.size());
  // A three-part name a.b.c has no children, so it gets 0 + 2 + 1 = 3, as deep as two nested
  // accesses around a leaf.
  if (auto* ci = std::get_if<CompoundIdentifier>(&e->node)) depth += static_cast<int>(ci->parts.size()) - 1;
  e->depth = depth + 1;
  return e;
}

// Operators add no parentheses of their own: grouping is printed only where the tree has a Nested
// node, so (a + b) * c needs one around the sum. The recursion goes as deep as the tree, and
// required children are dereferenced without a null check.
std::string Expr::to_sql() const {
  return std::visit(
      Overloaded{
          [](const Identifier& n) { return n.ident.to_sql(); },
          [](const CompoundIdentifier& n) { return join(n.parts); },
          [](const Literal& n) { return n.value.to_sql(); },
          [](const Nested& n) { return "(" + n.expr->to_sql() + ")"; },
          [](const IsCheck& n) {
            // Indexed by the numeric value of IsKind, so the texts must stay in the order of that
            // enum: NotTrue is 3 and picks " IS NOT TRUE".
            static constexpr const char* kText[] = {" IS NULL",  " IS NOT NULL",  " IS TRUE",    " IS NOT TRUE",
                                                    " IS FALSE", " IS NOT FALSE", " IS UNKNOWN", " IS NOT UNKNOWN"};
            return n.expr->to_sql() + kText[static_cast<int>(n.kind)];
          },
          [](const IsDistinctFrom& n) {
            return n.left->to_sql() + (n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ") + n.right->to_sql();
          },
          [](const Between& n) {
            return n.expr->to_sql() + (n.negated ? " NOT BETWEEN " : " BETWEEN ") + n.low->to_sql() + " AND " +
                   n.high->to_sql();
          },
          [](const InList& n) { return n.expr->to_sql() + (n.negated ? " NOT IN (" : " IN (") + join(n.list) + ")"; },
          [](const Like& n) {
            std::string out = n.expr->to_sql() + (n.negated ? " NOT " : " ") + (n.case_insensitive ? "ILIKE " : "LIKE ") +
                              n.pattern->to_sql();
            // An escape that is present but empty still prints, as ESCAPE ''.
            if (n.escape) out += " ESCAPE " + quoted(*n.escape, '\'', '\'');
            return out;
          },
          [](const PatternMatch& n) {
            return n.expr->to_sql() + (n.negated ? " NOT " : " ") + n.keyword + " " + n.pattern->to_sql();
          },
          [](const BinaryOp& n) { return n.left->to_sql() + " " + ast::to_sql(n.op) + " " + n.right->to_sql(); },
          [](const UnaryOp& n) -> std::string {
            switch (n.op) {
              case UnaryOperator::Plus: return "+" + n.expr->to_sql();
              case UnaryOperator::Minus: return "-" + n.expr->to_sql();
              case UnaryOperator::Not: return "NOT " + n.expr->to_sql();
              case UnaryOperator::BitwiseNot: return "~" + n.expr->to_sql();
            }
            return "?";
          },
          [](const Cast& n) -> std::string {
            switch (n.kind) {
              case CastKind::Cast: return "CAST(" + n.expr->to_sql() + " AS " + n.type.to_sql() + ")";
              case CastKind::TryCast: return "TRY_CAST(" + n.expr->to_sql() + " AS " + n.type.to_sql() + ")";
              case CastKind::SafeCast: return "SAFE_CAST(" + n.expr->to_sql() + " AS " + n.type.to_sql() + ")";
              case CastKind::DoubleColon: return n.expr->to_sql() + "::" + n.type.to_sql();
            }
            return "?";
          },
          [](const TypedString& n) { return n.type.to_sql() + " " + n.value.to_sql(); },
          [](const Function& n) {
            std::string out = join(n.name);
            // Without an argument list the bare name is printed, and the distinct flag is not
            // looked at; an empty list still gives name().
            if (!n.args) return out;
            out += "(";
            if (n.distinct) out += "DISTINCT ";
            for (size_t i = 0; i < n.args->size(); ++i) {
              const auto& a = (*n.args)[i];
              if (i > 0) out += ", ";
              if (a.kind == FunctionArg::Kind::Wildcard) {
                out += "*";
              } else if (a.kind == FunctionArg::Kind::Named) {
                out += a.name + " => " + a.expr->to_sql();
              } else {
                out += a.expr->to_sql();
              }
            }
            return out + ")";
          },
          [](const Array& n) { return "[" + join(n.elems) + "]"; },
          [](const FieldAccess& n) {
            std::string out = n.root->to_sql();
            for (const auto& a : n.accesses) {
              switch (a.kind) {
                case Access::Kind::Dot: out += "." + a.key->to_sql(); break;
                case Access::Kind::Subscript: out += "[" + a.key->to_sql() + "]"; break;
                case Access::Kind::Slice:
                  // Either bound may be missing, so a slice can print as [1:3], [:3], [1:] or [:].
                  out += "[" + (a.key ? a.key->to_sql() : "") + ":" + (a.upper ? a.upper->to_sql() : "") + "]";
                  break;
              }
            }
            return out;
          },
          [](const JsonAccess& n) {
            std::string out = n.value->to_sql();
            for (size_t i = 0; i < n.path.size(); ++i) {
              const auto& step = n.path[i];
              if (step.kind == JsonPathStep::Kind::Bracket) {
                out += "[" + step.expr->to_sql() + "]";
              } else {
                // Only the first step takes the colon. With the path k, [1], f after e, the pieces
                // are :k, [1] and .f, giving e:k[1].f.
                out += (i == 0 ? ":" : ".") + step.key.to_sql();
              }
            }
            return out;
          },
          [](const Case& n) {
            std::string out = "CASE";
            if (n.operand) out += " " + n.operand->to_sql();
            for (const auto& [w, t] : n.when_then) out += " WHEN " + w->to_sql() + " THEN " + t->to_sql();
            if (n.else_expr) out += " ELSE " + n.else_expr->to_sql();
            return out + " END";
          },
          [](const Tuple& n) { return "(" + join(n.elems) + ")"; },
      },
      node);
}

}  // namespace sql::ast
